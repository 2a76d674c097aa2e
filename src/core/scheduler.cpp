/*
 * Runs each delayed task on a detached thread that sleeps first, so nothing here joins it.
 */
#include "core/scheduler.h"

#include <system_error>
#include <thread>

namespace murenta {

void DetachedThreadScheduler::after(std::chrono::milliseconds delay, std::function<void()> task) {
    try {
        // The thread holds its own delay and task, since after() returns before they are used.
        std::thread([delay, task = std::move(task)] {
            std::this_thread::sleep_for(delay);
            task();
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the task is dropped.
    }
}

std::unique_ptr<Scheduler> make_detached_thread_scheduler() { return std::make_unique<DetachedThreadScheduler>(); }

}  // namespace murenta
