#include "support/x_display_number.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace murenta::testing {

namespace {

std::string lock_path(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

}  // namespace

std::vector<int> display_numbers_to_try() {
    std::vector<int> numbers;
    for (int number = 140 + static_cast<int>(::getpid() % 400), tries = 0; tries < 40; ++number, ++tries)
        numbers.push_back(number);
    return numbers;
}

bool display_number_taken(int number) {
    return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
           std::filesystem::exists(lock_path(number));
}

bool display_number_held_by(int number, pid_t server) {
    // The server writes its process id into the lock, in text, before it
    // makes its sockets.
    std::ifstream lock(lock_path(number));
    long holder = 0;
    return lock >> holder && holder == static_cast<long>(server);
}

}  // namespace murenta::testing
