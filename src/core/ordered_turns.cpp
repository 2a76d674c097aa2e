#include "core/ordered_turns.h"

#include <utility>

namespace murenta {

OrderedTurns::Turn::Turn(Turn&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), number_(std::exchange(other.number_, 0)) {}

OrderedTurns::Turn& OrderedTurns::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        end();
        owner_ = std::exchange(other.owner_, nullptr);
        number_ = std::exchange(other.number_, 0);
    }
    return *this;
}

bool OrderedTurns::Turn::wait(std::chrono::milliseconds timeout) const {
    if (!owner_) return true;
    std::unique_lock guard(owner_->lock_);
    return owner_->changed_.wait_for(guard, timeout, [this] { return is_first(); });
}

void OrderedTurns::Turn::wait() const {
    if (!owner_) return;
    std::unique_lock guard(owner_->lock_);
    owner_->changed_.wait(guard, [this] { return is_first(); });
}

bool OrderedTurns::Turn::is_first() const { return owner_->open_.empty() || *owner_->open_.begin() >= number_; }

void OrderedTurns::Turn::end() {
    OrderedTurns* owner = std::exchange(owner_, nullptr);
    if (!owner) return;
    {
        std::lock_guard guard(owner->lock_);
        owner->open_.erase(number_);
    }
    owner->changed_.notify_all();
}

OrderedTurns::Turn OrderedTurns::take() {
    std::lock_guard guard(lock_);
    const std::uint64_t number = next_++;
    open_.insert(number);
    return Turn(this, number);
}

}  // namespace murenta
