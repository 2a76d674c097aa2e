// The pool's serial lane: one task at a time, in the order posted, however
// many threads the pool has.
#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace murenta {
namespace {

TEST(SerialLane, RunsOneTaskAtATimeInTheOrderPosted) {
    WorkerPool pool(4);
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
        WorkerPool pool(2);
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
