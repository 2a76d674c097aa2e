// The threads of the program's blocking work: dictation pipelines, the
// pages' database commands, model loads and exports. A task gets a thread at
// once, so one that waits (for the network, a paste turn, a lock) holds only
// its own thread and no later task queues behind it; the threads alive are
// the tasks running, and a few just done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace murenta {

class WorkerPool {
public:
    // A thread that has run its task waits `linger` for another before it
    // ends, so that bursts of short tasks reuse threads. At most
    // `max_threads` at a time; tasks beyond them wait in order.
    explicit WorkerPool(std::chrono::milliseconds linger = std::chrono::seconds(5), std::size_t max_threads = 512);
    // Runs what is still queued, waits for every task, then joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Any thread, any lock held: queues `task` and returns at once; it starts
    // on an idle thread or a new one. A thread that cannot be created leaves
    // the task to the threads there are.
    void submit(std::function<void()> task);

    // Blocks until the queue is empty and no task runs. For tests and
    // benchmarks; never from a task of this pool.
    void wait_idle();

    // The threads alive now, idle ones included. For tests and benchmarks.
    std::size_t thread_count();

private:
    void work();
    // Under lock_: joins the threads that have ended.
    void join_ended();

    const std::chrono::milliseconds linger_;
    const std::size_t max_threads_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::size_t running_ = 0;  // tasks under way
    std::size_t waiting_ = 0;  // threads waiting for a task
    bool stopping_ = false;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread::id> ended_;
};

// Tasks that must run one at a time and in the order posted, on the threads of
// a pool (the pages' history commands: a later read must not answer first).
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
