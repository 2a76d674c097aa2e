// Turns taken in one order and held in that order: whoever holds a turn can
// wait until every earlier one is over. The pastes of dictations use it: a
// text takes its turn once it is ready, so it waits for the pastes under way
// or ready before it, in that order, and never for a dictation that is
// still being recognised.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace murenta {

class OrderedTurns {
public:
    // One place in the line; move-only. It ends when dropped, or at end().
    // A default Turn has no place and never waits.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&& other) noexcept;
        ~Turn() { end(); }

        // Any thread; blocks until every earlier turn has ended, at most
        // `timeout`. Whether they had.
        bool wait(std::chrono::milliseconds timeout) const;
        // Any thread; blocks until every earlier turn has ended. Only for
        // turns whose holders are bound to end them.
        void wait() const;
        // Any thread. Lets the next turn go; later calls do nothing.
        void end();

    private:
        friend class OrderedTurns;
        // Under the owner's lock: no earlier turn is still open.
        bool is_first() const;
        Turn(OrderedTurns* owner, std::uint64_t number) : owner_(owner), number_(number) {}
        OrderedTurns* owner_ = nullptr;
        std::uint64_t number_ = 0;
    };

    OrderedTurns() = default;
    OrderedTurns(const OrderedTurns&) = delete;
    OrderedTurns& operator=(const OrderedTurns&) = delete;

    // Any thread. A turn after every turn taken so far. The turns must all
    // have ended before this object goes.
    Turn take();

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t next_ = 1;
    std::set<std::uint64_t> open_;
};

}  // namespace murenta
