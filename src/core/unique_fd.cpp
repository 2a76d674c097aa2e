/*
 * Closes descriptors and writes whole buffers, turning errno into text.
 */
#include "core/unique_fd.h"

#include <unistd.h>

#include <cerrno>

#include "core/os_error.h"

namespace murenta {

Result<void> UniqueFd::close() {
    // fd_ is emptied before the close, so the destructor does not repeat one that failed.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return fail(os_error_text(errno));
    return {};
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) return fail("failed to write whole buffer");
        // After 3 of 10 bytes are written, the next call starts at the fourth.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace murenta
