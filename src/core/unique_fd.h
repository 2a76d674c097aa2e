// An owned POSIX file descriptor and the one write loop over it.
#pragma once

#include <string_view>
#include <utility>

#include "core/result.h"

namespace murenta {

// Closes its descriptor when dropped; close() reports close's own failure.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now and reports close's own failure (a delayed write error).
    Result<void> close();
    void reset();

private:
    int fd_;
};

// Writes every byte, retrying short writes and EINTR; fails with the
// operating system's text. Blocks as the file does.
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace murenta
