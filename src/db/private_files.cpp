#include "db/private_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/os_error.h"

namespace murenta {
namespace {

Failure os_failure(int error) { return fail(os_error_text(error)); }

bool is_existing_directory(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

Result<void> create_private_directories(const std::filesystem::path& dir) {
    // Walk down from the root so that each missing level is made by us with
    // our mode, not with the umask's default.
    std::filesystem::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        if (part.empty()) continue;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        const int error = errno;
        if (error == EEXIST && is_existing_directory(prefix)) continue;
        return os_failure(error == EEXIST ? ENOTDIR : error);
    }
    return {};
}

Result<void> create_private_file_if_missing(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return {};
        return os_failure(errno);
    }
    ::close(fd);
    return {};
}

}  // namespace murenta
