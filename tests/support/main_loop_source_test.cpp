// The tests' own timers on the main loop: gone with their owner, fired or not,
// so that one test's hang guard never fires into the next test's objects.
#include "support/main_loop_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "support/patience.h"

namespace murenta {
namespace {

using namespace std::chrono_literals;

// Serves the default main context until `done` or a hang guard.
bool serve_until(const std::function<bool()>& done) {
    return testing::eventually([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
    }, 20s, 1ms);
}

TEST(MainLoopSource, OneDestroyedBeforeItsTimeNeverCalls) {
    int fired = 0;
    { const testing::MainLoopSource guard(30ms, [&] { return ++fired < 0; }); }
    { const testing::MainLoopSource idle([&] { return ++fired < 0; }); }
    // A loop that runs well past that time, as the next test's would.
    int later = 0;
    const testing::MainLoopSource next(100ms, [&] { return ++later < 0; });
    ASSERT_TRUE(serve_until([&] { return later == 1; }));
    EXPECT_EQ(fired, 0);
}

TEST(MainLoopSource, CallsUntilItAnswersFalseAndThenGoesQuietly) {
    // (timer or idle, calls wanted)
    const std::initializer_list<std::pair<bool, int>> cases{{true, 1}, {true, 3}, {false, 1}, {false, 4}};
    for (const auto& [timer, wanted] : cases) {
        int calls = 0;
        const auto callback = [&, wanted = wanted] { return ++calls < wanted; };
        std::optional<testing::MainLoopSource> source;
        if (timer)
            source.emplace(1ms, callback);
        else
            source.emplace(callback);
        ASSERT_TRUE(serve_until([&] { return calls == wanted; })) << timer << " " << wanted;
        // A while longer: no call after the one that said false.
        const testing::MainLoopSource mark(50ms, [] { return false; });
        bool marked = false;
        const testing::MainLoopSource after(60ms, [&] { return !(marked = true); });
        ASSERT_TRUE(serve_until([&] { return marked; }));
        EXPECT_EQ(calls, wanted) << timer;
        source.reset();  // after GLib already dropped it
    }
}

}  // namespace
}  // namespace murenta
