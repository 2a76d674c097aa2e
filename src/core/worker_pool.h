// A small pool of threads of our own for blocking work: dictation pipelines
// and model loading. Tasks run in the order submitted, several at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace murenta {

class WorkerPool {
public:
    // Starts `threads` workers (at least one).
    explicit WorkerPool(std::size_t threads);
    // Runs what is still queued, then joins every worker.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Any thread, any lock held: queues `task` and returns at once. A task
    // must not wait for a later task of the same pool.
    void submit(std::function<void()> task);

    // Blocks until the queue is empty and no task runs. For tests and
    // benchmarks; never from a task of this pool.
    void wait_idle();

private:
    void work();

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Tasks that must run one at a time and in the order posted, on the threads of
// a pool (the pages' history reads: a later read must not answer first).
// Tasks still queued when the lane goes are run by the pool all the same.
class SerialLane {
public:
    explicit SerialLane(WorkerPool& pool) : pool_(pool), queue_(std::make_shared<Queue>()) {}
    SerialLane(const SerialLane&) = delete;
    SerialLane& operator=(const SerialLane&) = delete;

    // Any thread, any lock held: queues `task` and returns at once.
    void post(std::function<void()> task);

private:
    struct Queue {
        std::mutex lock;
        std::deque<std::function<void()>> tasks;
        bool draining = false;
    };
    static void drain(const std::shared_ptr<Queue>& queue);

    WorkerPool& pool_;
    std::shared_ptr<Queue> queue_;
};

}  // namespace murenta
