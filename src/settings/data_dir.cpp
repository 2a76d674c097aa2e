/*
 * Resolves the per-user data directory and creates directories on demand. Creation tries the full
 * path first and recurses towards the root only while a parent is missing.
 */
#include "settings/data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/xdg_dirs.h"
#include "core/os_error.h"

namespace murenta {
namespace {

constexpr const char* app_identifier = "com.murenta.app";

// Follows symbolic links, so a link to a directory counts as one.
bool is_existing_directory(const std::filesystem::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

Result<std::filesystem::path> data_dir_from_environment() {
    const std::filesystem::path base = xdg_base_directory("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
    if (base.empty()) return fail("unknown path");
    return base / app_identifier;
}

Result<void> create_private_dir(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    // Kept now: the stat below may overwrite errno.
    const int first_error = errno;
    if (first_error != ENOENT) {
        if (is_existing_directory(dir)) return {};
        return fail(os_error_text(first_error));
    }
    // A parent is missing: make it, then try again.
    const auto parent = dir.parent_path();
    // Ends the recursion: "/" is its own parent, and a bare relative name has none.
    if (parent.empty() || parent == dir) return fail(os_error_text(first_error));
    if (auto made = create_private_dir(parent); !made) return made;
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    const int second_error = errno;
    // Another process may have made it meanwhile, or the recursion did: "a/b/" has the parent
    // "a/b".
    if (is_existing_directory(dir)) return {};
    return fail(os_error_text(second_error));
}

}  // namespace murenta
