// Turns taken in one order, in lines: a turn waits only for the earlier turns
// of its own line. The dictations use it, one line per target window: a
// dictation takes its turn when it stops, and once its text is ready waits
// for the earlier dictations of that window, so texts arrive in the order
// they were dictated. The wait for an earlier turn whose holder is not ready
// yet (a call stuck in the cloud) is bounded; past the bound the ready turn
// goes ahead of it, and so do the ready ones before it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace murenta {

class OrderedTurns {
public:
    // One place in a line; move-only. It ends when dropped, or at end().
    // A default Turn has no place and never waits.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&& other) noexcept;
        ~Turn() { end(); }

        // Any thread; blocks. Marks the turn ready and waits until every
        // earlier turn of its line has ended. An earlier turn not ready yet is
        // waited for at most `bound` from now: then this turn and the ready
        // ones before it go ahead of it, and it no longer holds any of them
        // (turns passed together still wait for each other, each with its own
        // bound). Earlier ready turns are waited for to their end; their own
        // waits are bound by the same rule. Whether no earlier turn was passed.
        bool wait(std::chrono::milliseconds bound);
        // Any thread. Lets the later turns go; later calls do nothing.
        void end();

    private:
        friend class OrderedTurns;
        Turn(OrderedTurns* owner, std::uint64_t number) : owner_(owner), number_(number) {}
        OrderedTurns* owner_ = nullptr;
        std::uint64_t number_ = 0;
    };

    OrderedTurns() = default;
    OrderedTurns(const OrderedTurns&) = delete;
    OrderedTurns& operator=(const OrderedTurns&) = delete;

    // Any thread; returns at once. A turn in `line` after every turn taken
    // so far. The turns must all have ended before this object goes.
    Turn take(std::uint64_t line);

private:
    struct Place {
        std::uint64_t line = 0;
        bool ready = false;
        // Turns passed together share a new group and keep their order among
        // themselves; a turn waits only for earlier ones of its own group.
        std::uint64_t group = 0;
    };
    // Under lock_: no earlier open turn of its line holds `number` up.
    bool may_go(std::uint64_t number) const;

    std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t next_ = 1;
    std::uint64_t next_group_ = 1;
    std::map<std::uint64_t, Place> open_;  // by number, so in the order taken
};

}  // namespace murenta
