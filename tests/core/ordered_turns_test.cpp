// The lines of ordered turns: a turn waits for the earlier ones of its own
// line only, for one not ready yet at most its bound, and the turns it passed
// keep their order among themselves.
#include "core/ordered_turns.h"

#include "support/patience.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murenta {
namespace {

using namespace std::chrono_literals;

// A bound that no test reaches: the wait is for the earlier turns alone.
constexpr std::chrono::milliseconds kForever = std::chrono::hours(1);

// Turns waited for on threads of their own; records the order they got through.
class Waiters {
public:
    ~Waiters() {
        for (auto& thread : threads_) thread.join();
    }
    // Waits `turn` with `bound` on a new thread and ends it once through.
    void start(std::string name, OrderedTurns::Turn turn, std::chrono::milliseconds bound) {
        threads_.emplace_back([this, name = std::move(name), turn = std::move(turn), bound]() mutable {
            const bool in_order = turn.wait(bound);
            {
                std::lock_guard guard(lock_);
                through_.push_back(name + (in_order ? "" : " (passed)"));
            }
            turn.end();
        });
    }
    std::vector<std::string> through() {
        std::lock_guard guard(lock_);
        return through_;
    }
    // Whether `count` are through within a hang guard.
    bool wait_for(std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + testing::patient(10s);
        while (through().size() < count) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

private:
    std::mutex lock_;
    std::vector<std::string> through_;
    std::vector<std::thread> threads_;
};

TEST(OrderedTurns, AReadyTurnWaitsForTheEarlierOnesOfItsLineUntilTheyEnd) {
    OrderedTurns turns;
    auto first = turns.take(1);
    auto second = turns.take(1);
    auto third = turns.take(1);
    Waiters waiters;
    waiters.start("third", std::move(third), kForever);
    second.end();  // one that ends without its text (nothing to paste) holds no one
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(waiters.through().empty()) << "went ahead of a turn still open";
    { auto dropped = std::move(first); }  // dropping a turn ends it
    ASSERT_TRUE(waiters.wait_for(1));
    EXPECT_EQ(waiters.through(), (std::vector<std::string>{"third"}));
    EXPECT_TRUE(OrderedTurns::Turn().wait(0ms));
    EXPECT_TRUE(turns.take(1).wait(0ms));
}

TEST(OrderedTurns, TurnsOfOtherLinesHoldNoOneUp) {
    OrderedTurns turns;
    auto open_elsewhere = turns.take(7);
    auto ready_elsewhere = turns.take(8);
    Waiters waiters;
    waiters.start("mine", turns.take(9), kForever);
    ASSERT_TRUE(waiters.wait_for(1));
    EXPECT_EQ(waiters.through(), (std::vector<std::string>{"mine"}));
    EXPECT_TRUE(ready_elsewhere.wait(0ms));
}

TEST(OrderedTurns, PastItsBoundATurnGoesAheadOfTheEarlierOnesNotReadyWithTheReadyOnesBeforeIt) {
    OrderedTurns turns;
    auto stuck = turns.take(1);     // never ready
    auto ready = turns.take(1);     // ready, and would wait for `stuck` for ever
    auto hurried = turns.take(1);   // ready, waits only 50 ms
    auto later = turns.take(1);     // ready after the pass, in order behind the hurried one
    Waiters waiters;
    waiters.start("ready", std::move(ready), kForever);
    std::this_thread::sleep_for(20ms);
    waiters.start("hurried", std::move(hurried), 50ms);
    ASSERT_TRUE(waiters.wait_for(2));
    waiters.start("later", std::move(later), kForever);
    ASSERT_TRUE(waiters.wait_for(3));
    // The ready one before the hurried one still comes first.
    EXPECT_EQ(waiters.through(), (std::vector<std::string>{"ready", "hurried (passed)", "later"}));
    stuck.end();
}

TEST(OrderedTurns, TurnsPassedTogetherKeepTheirOrderAmongThemselves) {
    OrderedTurns turns;
    auto one = turns.take(1);
    auto two = turns.take(1);
    Waiters waiters;
    waiters.start("fast", turns.take(1), 0ms);
    ASSERT_TRUE(waiters.wait_for(1));
    waiters.start("two", std::move(two), kForever);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(waiters.through().size(), 1u) << "a passed turn went ahead of the one passed with it";
    waiters.start("one", std::move(one), kForever);
    ASSERT_TRUE(waiters.wait_for(3));
    EXPECT_EQ(waiters.through(), (std::vector<std::string>{"fast (passed)", "one", "two"}));
}

TEST(OrderedTurns, APassedTurnStillWaitsOnlyItsBoundForTheOnesPassedWithIt) {
    OrderedTurns turns;
    auto one = turns.take(1);
    auto two = turns.take(1);
    Waiters waiters;
    waiters.start("fast", turns.take(1), 0ms);
    ASSERT_TRUE(waiters.wait_for(1));
    waiters.start("two", std::move(two), 50ms);
    ASSERT_TRUE(waiters.wait_for(2));
    EXPECT_EQ(waiters.through(), (std::vector<std::string>{"fast (passed)", "two (passed)"}));
    one.end();
}

}  // namespace
}  // namespace murenta
