// Input overflows, counted on the real-time capture thread and reported from
// a thread of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "platform/audio_device.h"

namespace murenta {

// The capture callback runs on PortAudio's real-time thread, where a lock or
// a write to a terminal can make it miss the next buffer. It only counts
// overflows; this reporter's own thread passes the count on, at most once a
// second, and what is left when the stream closes.
class OverflowReporter {
public:
    explicit OverflowReporter(StreamErrorCallback report) : report_(std::move(report)) {}
    ~OverflowReporter() { stop(); }
    OverflowReporter(const OverflowReporter&) = delete;
    OverflowReporter& operator=(const OverflowReporter&) = delete;

    // Capture thread; lock-free.
    void count() noexcept { overflows_.fetch_add(1, std::memory_order_relaxed); }

    // Owner's thread.
    void start() {
        if (!report_ || thread_.joinable()) return;
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }

    // Owner's thread; waits for the reporter's last report.
    void stop() {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        thread_.join();
    }

private:
    void run(std::stop_token stop) {
        std::mutex idle;
        std::unique_lock lock(idle);
        while (!stop.stop_requested()) {
            wake_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
            flush();
        }
        flush();  // a stop before the first wait
    }

    void flush() {
        const std::uint64_t now = overflows_.load(std::memory_order_relaxed);
        if (now == reported_) return;
        const std::uint64_t lost = now - reported_;
        reported_ = now;
        report_("estouro na entrada: amostras perdidas em " + std::to_string(lost) +
                (lost == 1 ? " buffer" : " buffers"));
    }

    StreamErrorCallback report_;
    std::atomic<std::uint64_t> overflows_{0};
    std::uint64_t reported_ = 0;  // reporter thread only
    std::condition_variable_any wake_;
    std::jthread thread_;
};

}  // namespace murenta
