#include "core/worker_pool.h"

#include <system_error>
#include <utility>

namespace murenta {

WorkerPool::WorkerPool(std::chrono::milliseconds linger, std::size_t max_threads)
    : linger_(linger), max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() {
    std::unique_lock guard(lock_);
    stopping_ = true;
    wake_.notify_all();
    // The threads end once the queue is empty; each is joined here.
    idle_.wait(guard, [this] { return threads_.size() == ended_.size(); });
    join_ended();
}

void WorkerPool::submit(std::function<void()> task) {
    std::lock_guard guard(lock_);
    join_ended();
    queue_.push_back(std::move(task));
    // Every waiting thread takes one task: a new thread only when the queue
    // holds more than they can take.
    if (queue_.size() <= waiting_) {
        wake_.notify_one();
        return;
    }
    if (threads_.size() - ended_.size() >= max_threads_) return;
    try {
        std::thread thread([this] { work(); });
        const auto id = thread.get_id();
        threads_.emplace(id, std::move(thread));
    } catch (const std::system_error&) {
        // No thread: the task waits for one of those there are.
    }
}

void WorkerPool::wait_idle() {
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return queue_.empty() && running_ == 0; });
}

std::size_t WorkerPool::thread_count() {
    std::lock_guard guard(lock_);
    return threads_.size() - ended_.size();
}

void WorkerPool::join_ended() {
    for (const auto id : ended_) {
        auto found = threads_.find(id);
        if (found == threads_.end()) continue;
        found->second.join();
        threads_.erase(found);
    }
    ended_.clear();
}

void WorkerPool::work() {
    std::unique_lock guard(lock_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++waiting_;
            const bool woken = wake_.wait_for(guard, linger_, [this] { return stopping_ || !queue_.empty(); });
            --waiting_;
            if (!woken) break;  // lingered long enough
            continue;
        }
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
    // Joined by the next submit or by the destructor; nothing of this
    // object is touched once the lock is let go.
    ended_.push_back(std::this_thread::get_id());
    idle_.notify_all();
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
