/*
 * Hands out numbered places, kept in one map under one lock. A wait sleeps until no earlier open
 * place shares its line and group. Ending a turn erases its place and wakes the waiters, as does
 * moving unready turns to another group.
 */
#include "core/ordered_turns.h"

#include <utility>

namespace murenta {

OrderedTurns::Turn::Turn(Turn&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), number_(std::exchange(other.number_, 0)) {}

OrderedTurns::Turn& OrderedTurns::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        // The place held until now must end first, or it would stay open and block its line.
        end();
        owner_ = std::exchange(other.owner_, nullptr);
        number_ = std::exchange(other.number_, 0);
    }
    return *this;
}

bool OrderedTurns::may_go(std::uint64_t number) const {
    const Place& mine = open_.at(number);
    for (auto it = open_.begin(); it != open_.end() && it->first < number; ++it)
        if (it->second.line == mine.line && it->second.group == mine.group) return false;
    return true;
}

bool OrderedTurns::Turn::wait(std::chrono::milliseconds bound) {
    if (!owner_) return true;
    OrderedTurns& owner = *owner_;
    std::unique_lock guard(owner.lock_);
    Place& mine = owner.open_.at(number_);
    mine.ready = true;
    const auto go = [&] { return owner.may_go(number_); };
    if (owner.changed_.wait_for(guard, bound, go)) return true;
    // Past the bound: the earlier turns still without their text fall out of
    // this line's order, together, so that they keep theirs among themselves.
    const std::uint64_t passed = owner.next_group_++;
    // With turn 1 unready, 2 ready and 3 past its bound, 1 moves to a new group; 3 still waits for
    // 2, which 1 no longer holds.
    for (auto it = owner.open_.begin(); it != owner.open_.end() && it->first < number_; ++it)
        if (it->second.line == mine.line && !it->second.ready) it->second.group = passed;
    owner.changed_.notify_all();
    owner.changed_.wait(guard, go);
    return false;
}

void OrderedTurns::Turn::end() {
    // Emptying owner_ first makes a second end(), such as the destructor's, do nothing.
    OrderedTurns* owner = std::exchange(owner_, nullptr);
    if (!owner) return;
    {
        std::lock_guard guard(owner->lock_);
        owner->open_.erase(number_);
    }
    owner->changed_.notify_all();
}

OrderedTurns::Turn OrderedTurns::take(std::uint64_t line) {
    std::lock_guard guard(lock_);
    const std::uint64_t number = next_++;
    open_.emplace(number, Place{line, false, 0});
    return Turn(this, number);
}

}  // namespace murenta
