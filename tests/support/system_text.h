// What the program says for an errno value, in the language of the test run's
// locale: the C library translates its own sentences, so a suite registered
// under pt_BR.UTF-8 expects "É um diretório (os error 21)" where the plain run
// expects "Is a directory (os error 21)".
#pragma once

#include <cstring>
#include <string>

namespace murenta::testing {

inline std::string system_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace murenta::testing
