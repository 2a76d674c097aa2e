// Overflow reports leave the capture thread: counted there, passed on from a
// thread of their own at most once a second, the rest when the stream closes.
#include "platform/linux/overflow_reporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/patience.h"

namespace murenta {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Report {
    std::string text;
    std::thread::id thread;
    Clock::time_point at;
};

std::uint64_t lost_in(const std::string& text) {
    static const std::regex form("estouro na entrada: amostras perdidas em ([1-9][0-9]*) buffers?");
    std::smatch match;
    if (!std::regex_match(text, match, form)) return 0;
    return std::stoull(match[1]);
}

TEST(OverflowReporter, ReportsTheCountFromItsOwnThreadAtMostOnceASecond) {
    std::mutex lock;
    std::vector<Report> reports;
    OverflowReporter reporter([&](std::string_view text) {
        std::lock_guard guard(lock);
        reports.push_back({std::string(text), std::this_thread::get_id(), Clock::now()});
    });
    reporter.start();
    std::thread::id capture_id;
    std::uint64_t overflows = 0;
    const auto reported = [&] {
        std::lock_guard guard(lock);
        return reports.size();
    };
    // A capture thread that overflows on every 2 ms buffer until two reports
    // have come while it ran (about 2 s; longer on a loaded machine, whose
    // reporter wakes late).
    const auto began = Clock::now();
    std::thread capture([&] {
        capture_id = std::this_thread::get_id();
        const auto guard_ends = began + testing::patient(60s);
        while (reported() < 2 && Clock::now() < guard_ends) {
            reporter.count();
            ++overflows;
            std::this_thread::sleep_for(2ms);
        }
        reporter.count();  // and one after them, for the close
        ++overflows;
    });
    capture.join();
    const auto ran = Clock::now() - began;
    reporter.stop();

    std::lock_guard guard(lock);
    ASSERT_GE(reports.size(), 3u) << "two reports while it ran, and the rest at the close";
    // At most once a second, whatever the machine's pace.
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(ran).count();
    EXPECT_LE(reports.size(), static_cast<std::size_t>(whole_seconds) + 2);
    std::uint64_t lost = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_NE(lost_in(reports[i].text), 0u) << reports[i].text;
        lost += lost_in(reports[i].text);
        EXPECT_NE(reports[i].thread, capture_id);
        EXPECT_NE(reports[i].thread, std::this_thread::get_id());
        if (i > 0 && i + 1 < reports.size()) {
            EXPECT_GE(reports[i].at - reports[i - 1].at, 900ms);
        }
    }
    EXPECT_EQ(lost, overflows);  // each in exactly one report
}

TEST(OverflowReporter, OneOverflowIsOneBufferAndNoneIsNoReport) {
    std::vector<std::string> reports;
    {
        OverflowReporter reporter([&](std::string_view text) { reports.emplace_back(text); });
        reporter.start();
        reporter.stop();
    }
    EXPECT_TRUE(reports.empty());
    {
        OverflowReporter reporter([&](std::string_view text) { reports.emplace_back(text); });
        reporter.start();
        reporter.count();
    }  // closing reports what is left
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "estouro na entrada: amostras perdidas em 1 buffer");
}

}  // namespace
}  // namespace murenta
