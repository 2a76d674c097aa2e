// The pool of blocking work and its serial lane: a task that waits holds no
// other task up, and a lane runs one task at a time in the order posted.
#include "core/worker_pool.h"

#include "support/patience.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace murenta {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until it opens.
class Gate {
public:
    void open() {
        {
            std::lock_guard guard(lock_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Until `condition` holds; false after a hang guard's while.
template <typename Condition>
bool eventually(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + testing::patient(20s);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Ten tasks that wait as a dictation waits for the cloud, then one that
// works: it runs while they still wait, on a thread of its own.
TEST(WorkerPool, ATaskThatWaitsHoldsNoLaterTaskUp) {
    Gate gate;
    std::atomic<int> waiting{0};
    std::atomic<bool> worked{false};
    {
        WorkerPool pool;
        for (int i = 0; i < 10; ++i)
            pool.submit([&] {
                ++waiting;
                gate.wait();
            });
        pool.submit([&] { worked = true; });
        EXPECT_TRUE(eventually([&] { return worked.load(); }));
        EXPECT_TRUE(eventually([&] { return waiting.load() == 10; }));
        EXPECT_EQ(pool.thread_count(), 11u);
        gate.open();
        pool.wait_idle();
    }
}

TEST(WorkerPool, ThreadsAreReusedInABurstAndEndOnceIdle) {
    WorkerPool pool(200ms);
    std::atomic<int> ran{0};
    for (int round = 0; round < 50; ++round) {
        pool.submit([&ran] { ++ran; });
        pool.wait_idle();
    }
    EXPECT_EQ(ran.load(), 50);
    EXPECT_EQ(pool.thread_count(), 1u) << "one thread served the whole burst";
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; })) << "an idle thread lingers only a while";
    pool.submit([&ran] { ++ran; });  // a new thread after they ended
    pool.wait_idle();
    EXPECT_EQ(ran.load(), 51);
}

TEST(WorkerPool, BeyondItsMostThreadsTasksWaitTheirTurn) {
    WorkerPool pool(5s, 2);
    Gate gate;
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i)
        pool.submit([&] {
            ++started;
            gate.wait();
        });
    EXPECT_TRUE(eventually([&] { return started.load() == 2; }));
    EXPECT_EQ(pool.thread_count(), 2u);
    EXPECT_EQ(started.load(), 2);
    gate.open();
    pool.wait_idle();
    EXPECT_EQ(started.load(), 3);
}

TEST(SerialLane, RunsOneTaskAtATimeInTheOrderPosted) {
    WorkerPool pool;
    SerialLane lane(pool);
    std::mutex lock;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    // Posted from two threads in turn, with other pool work running beside.
    std::atomic<int> others{0};
    for (int i = 0; i < 8; ++i) pool.submit([&others] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); ++others; });
    const auto task = [&](int n) {
        return [&, n] {
            const int now = ++inside;
            int seen = most_inside.load();
            while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
            }
            if (n % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            {
                std::lock_guard guard(lock);
                order.push_back(n);
            }
            --inside;
        };
    };
    for (int n = 0; n < 100; ++n) lane.post(task(n));
    std::thread poster([&] {
        for (int n = 100; n < 200; ++n) lane.post(task(n));
    });
    poster.join();
    pool.wait_idle();
    std::vector<int> expected(200);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(most_inside.load(), 1);
    EXPECT_EQ(others.load(), 8);
}

TEST(SerialLane, TasksLeftWhenTheLaneGoesStillRun) {
    std::atomic<int> ran{0};
    {
        WorkerPool pool;
        {
            SerialLane lane(pool);
            pool.submit([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
            for (int n = 0; n < 50; ++n) lane.post([&ran] { ++ran; });
        }
    }  // the pool finishes its queue before it joins
    EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace murenta
