#include "settings/data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "settings/os_error.h"

namespace murenta {
namespace {

constexpr const char* app_identifier = "com.murenta.app";

std::filesystem::path absolute_env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return {};
    std::filesystem::path path(value);
    // Relative values are invalid by the XDG rules and would follow the working directory.
    return path.is_absolute() ? path : std::filesystem::path{};
}

std::filesystem::path passwd_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return {};
    return found->pw_dir;
}

bool is_existing_directory(const std::filesystem::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

Result<std::filesystem::path> data_dir_from_environment() {
    std::filesystem::path base = absolute_env_path("XDG_DATA_HOME");
    if (base.empty()) {
        std::filesystem::path home = absolute_env_path("HOME");
        if (home.empty()) home = passwd_home();
        if (home.empty()) return fail("unknown path");
        base = home / ".local" / "share";
    }
    return base / app_identifier;
}

Result<void> create_private_dir(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    const int first_error = errno;
    if (first_error != ENOENT) {
        if (is_existing_directory(dir)) return {};
        return fail(os_error_text(first_error));
    }
    // A parent is missing: make it, then try again.
    const auto parent = dir.parent_path();
    if (parent.empty() || parent == dir) return fail(os_error_text(first_error));
    if (auto made = create_private_dir(parent); !made) return made;
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    const int second_error = errno;
    if (is_existing_directory(dir)) return {};
    return fail(os_error_text(second_error));
}

}  // namespace murenta
