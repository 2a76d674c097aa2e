#include "core/worker_pool.h"

#include <utility>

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

void SerialLane::post(std::function<void()> task) {
    bool start = false;
    {
        std::lock_guard guard(queue_->lock);
        queue_->tasks.push_back(std::move(task));
        start = !std::exchange(queue_->draining, true);
    }
    if (start) pool_.submit([queue = queue_] { drain(queue); });
}

void SerialLane::drain(const std::shared_ptr<Queue>& queue) {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard guard(queue->lock);
            if (queue->tasks.empty()) {
                queue->draining = false;
                return;
            }
            task = std::move(queue->tasks.front());
            queue->tasks.pop_front();
        }
        task();
    }
}

}  // namespace murenta
