// The operating system's own sentence for an errno value, as the settings
// layer passes it on: "No such file or directory (os error 2)".
#pragma once

#include <string>

namespace murenta {

std::string os_error_text(int error_number);

}  // namespace murenta
