// The two places the Linux key protection keeps its per-user secret, as text
// (Base64 of the 32 bytes). Internal to the Linux back end.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace murenta::protection_store {

// Whether the Secret Service answered, and what it holds for purpose.
struct SecretServiceAnswer {
    bool answered = false;             // false: no service on the session bus, or it refused
    std::optional<std::string> value;  // set when an item was found
};

// Blocks for one D-Bus round trip (and, on a desktop, any unlock prompt).
SecretServiceAnswer secret_service_lookup(const std::string& purpose);
Result<void> secret_service_store(const std::string& purpose, const std::string& value);

// The secret file: nullopt when it does not exist; an error when it exists
// but cannot be read.
Result<std::optional<std::string>> read_secret_file(const std::filesystem::path& file);

// Writes value to file (folder 0700, file 0600) unless a file already exists,
// in which case its content is returned instead: two processes starting at
// once end up with the same secret. Returns the content now in the file.
Result<std::string> create_secret_file(const std::filesystem::path& file, const std::string& value);

}  // namespace murenta::protection_store
