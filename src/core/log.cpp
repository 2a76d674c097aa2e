/*
 * Builds each line whole, then writes and flushes it under one lock that stdout and stderr share.
 */
#include "core/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace murenta {
namespace {

std::mutex& output_lock() {
    static std::mutex lock;
    return lock;
}

void write_whole(std::FILE* stream, const std::string& line) {
    std::lock_guard guard(output_lock());
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

void log_line(std::string_view message) {
    std::string line;
    // 11 is the prefix's 10 characters plus the newline, so the appends do not allocate again.
    line.reserve(message.size() + 11);
    line.append("[murenta] ").append(message).push_back('\n');
    write_whole(stdout, line);
}

void log_error_line(std::string_view message) {
    std::string line(message);
    line.push_back('\n');
    write_whole(stderr, line);
}

}  // namespace murenta
