// The per-user data directory, where every file of the program lives.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace murenta {

// Any thread, never blocks beyond reading the environment and the passwd
// entry. $XDG_DATA_HOME (when set to an absolute path), else
// $HOME/.local/share, else the passwd entry's home + "/.local/share", joined
// with "com.murenta.app". Fails with "unknown path" when no home is known.
// Resolves only: creates nothing.
Result<std::filesystem::path> data_dir_from_environment();

// Creates dir and every missing parent with mode 0700; an existing directory
// is fine. Fails with "<system message> (os error N)".
Result<void> create_private_dir(const std::filesystem::path& dir);

}  // namespace murenta
