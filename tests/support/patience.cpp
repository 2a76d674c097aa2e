/*
 * Test deadlines are stretched by one process-wide factor, computed on first use from the
 * environment or else the build's value: patient multiplies a limit by it, and eventually polls
 * against the result.
 */
#include "support/patience.h"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>

#ifndef MURENTA_TEST_PATIENCE
#define MURENTA_TEST_PATIENCE 1
#endif

namespace murenta::testing {

int patience() {
    static const int factor = [] {
        int value = MURENTA_TEST_PATIENCE;
        if (const char* given = std::getenv("MURENTA_TEST_PATIENCE")) {
            const std::string_view text(given);
            int parsed = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
            // The whole text must be an int: "3" gives 3, while "3x", "" or an overflowing number
            // keeps the built-in value.
            if (error == std::errc() && end == text.data() + text.size()) value = parsed;
        }
        return value < 1 ? 1 : value;
    }();
    return factor;
}

std::chrono::milliseconds patient(std::chrono::milliseconds limit) { return limit * patience(); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
    const auto until = std::chrono::steady_clock::now() + patient(limit);
    while (!condition()) {
        // The condition may have come true during the last sleep.
        if (std::chrono::steady_clock::now() > until) return condition();
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace murenta::testing
