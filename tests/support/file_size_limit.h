// A full disk for the writes of one scope: the file-size limit makes every
// write past `bytes` fail with EFBIG (a write that crosses it stops short
// there), for root too, and SIGXFSZ is ignored so that the write reports the
// failure instead of ending the process. Both are restored when dropped.
#pragma once

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>

namespace murenta::testing {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit_), 0);
        rlimit limit = old_limit_;
        limit.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_limit_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    void (*old_handler_)(int);
    rlimit old_limit_{};
};

}  // namespace murenta::testing
