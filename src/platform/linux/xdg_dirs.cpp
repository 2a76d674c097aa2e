/*
 * Finds a user's base directory by trying sources in order, where an empty path from one means "go
 * on to the next". A relative value is passed over just like an unset one.
 */
#include "platform/linux/xdg_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace murenta {
namespace {

std::filesystem::path absolute_env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return {};
    std::filesystem::path path(value);
    // Relative values are invalid by the XDG rules and would follow the working directory.
    return path.is_absolute() ? path : std::filesystem::path{};
}

std::filesystem::path passwd_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, so a fixed starting size takes over.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small for the entry; other errors end the loop with `found`
    // still null.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return {};
    // `pw_dir` points into `buffer`, so the path must copy it before returning.
    return found->pw_dir;
}

}  // namespace

std::filesystem::path xdg_base_directory(const char* variable, const std::filesystem::path& under_home) {
    if (auto base = absolute_env_path(variable); !base.empty()) return base;
    std::filesystem::path home = absolute_env_path("HOME");
    if (home.empty()) home = passwd_home();
    if (home.empty()) return {};
    return home / under_home;
}

}  // namespace murenta
