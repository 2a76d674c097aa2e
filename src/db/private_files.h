// Creating the places where the history lives so that only the user can read
// them: the dictations are private text.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace murenta {

// Creates dir and every missing parent, each new one with mode 0700; existing
// directories are left as they are. Fails with the operating system's text.
Result<void> create_private_directories(const std::filesystem::path& dir);

// Creates file empty with mode 0600 when nothing exists at that name yet;
// an existing entry is left untouched. Fails with the operating system's text.
Result<void> create_private_file_if_missing(const std::filesystem::path& file);

}  // namespace murenta
