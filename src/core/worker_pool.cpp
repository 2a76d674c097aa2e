#include "core/worker_pool.h"

namespace murenta {

WorkerPool::WorkerPool(std::size_t threads) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> task) {
    {
        std::lock_guard guard(lock_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void WorkerPool::wait_idle() {
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::work() {
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing left to run
        auto task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        guard.unlock();
        task();
        task = nullptr;  // whatever the task owned goes before the count drops
        guard.lock();
        --running_;
        if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
}

}  // namespace murenta
