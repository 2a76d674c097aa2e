// The user's base directories by the XDG rules.
#pragma once

#include <filesystem>

namespace murenta {

// $variable when it holds an absolute path; otherwise the home directory
// ($HOME, else the password entry's) joined with `under_home`. Empty when the
// user has no home. Resolves only; creates nothing.
std::filesystem::path xdg_base_directory(const char* variable, const std::filesystem::path& under_home);

}  // namespace murenta
