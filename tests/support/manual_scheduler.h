// A Scheduler whose tasks wait for the test: it keeps each delay and runs the
// tasks only when told.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "core/scheduler.h"

namespace murenta::testing {

class ManualScheduler final : public Scheduler {
public:
    void after(std::chrono::milliseconds delay, std::function<void()> task) override {
        std::lock_guard guard(lock_);
        pending_.push_back({delay, std::move(task)});
        delays_.push_back(delay.count());
    }

    // Every delay asked for so far, in milliseconds, in order.
    std::vector<long long> delays() const {
        std::lock_guard guard(lock_);
        return delays_;
    }

    // Runs the pending tasks in the order they were scheduled.
    void run_all() {
        std::vector<Pending> ready;
        {
            std::lock_guard guard(lock_);
            ready.swap(pending_);
        }
        for (auto& pending : ready) pending.task();
    }

private:
    struct Pending {
        std::chrono::milliseconds delay;
        std::function<void()> task;
    };
    mutable std::mutex lock_;
    std::vector<Pending> pending_;
    std::vector<long long> delays_;
};

}  // namespace murenta::testing
