// Delayed tasks: run something once after a delay, on a thread of its own.
// The overlay's hide timers go through this seam so tests can drive time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace murenta {

class Scheduler {
public:
    virtual ~Scheduler() = default;

    // Any thread, any lock held; returns at once. `task` runs once, after
    // about `delay`, on another thread; it must own what it touches. Never
    // cancelled.
    virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// Each task on a detached thread that sleeps, runs it and ends. A thread that
// cannot be created drops its task.
class DetachedThreadScheduler final : public Scheduler {
public:
    void after(std::chrono::milliseconds delay, std::function<void()> task) override;
};

std::unique_ptr<Scheduler> make_detached_thread_scheduler();

}  // namespace murenta
