// Simulated time for the whole chip.
//
// Time is counted in core clock cycles (core clock = bus clock on this chip). The core advances
// the count as it executes; devices schedule events at absolute cycles and are called back
// when the core reaches them, at an instruction boundary. Events at the same cycle fire in the
// order they were scheduled. A device that needs wall-clock units (1 kHz clocks, signal edges)
// converts through Clock (clock.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace orvex {

using Cycle = std::uint64_t;
inline constexpr Cycle kNever = std::numeric_limits<Cycle>::max();

class Scheduler {
public:
    using Callback = std::function<void()>;
    using EventId = std::uint64_t;  // 0 is never a valid id

    // The current cycle. During a device access it is the cycle at which the access happens.
    Cycle now() const { return now_; }

    // Only the run loop moves time, and only forward.
    void advance_to(Cycle c) { if (c > now_) now_ = c; }

    // Schedules `cb` at cycle `when` (clamped to now). Returns an id for cancel().
    EventId at(Cycle when, Callback cb);
    EventId after(Cycle delay, Callback cb) { return at(now_ + delay, std::move(cb)); }

    // Cancels a pending event; unknown or fired ids are ignored.
    void cancel(EventId id);

    // Earliest pending event, or kNever.
    Cycle next() const { return heap_.empty() ? kNever : heap_.front().when; }

    // Fires every event whose cycle is <= now(), including ones scheduled by the callbacks.
    // Returns the number fired.
    unsigned fire_due();

    // Drops every pending event and sets time back to 0 (chip reset is the board's business:
    // it calls this and then re-arms its devices).
    void clear(Cycle start = 0);

    std::size_t pending() const { return heap_.size(); }
    // Events fired since construction (for benchmarks: cost per event).
    std::uint64_t fired() const { return fired_; }

private:
    struct Event {
        Cycle when;
        std::uint64_t seq;  // insertion order: ties fire first-in first-out
        EventId id;
        Callback cb;
    };
    static bool later(const Event& a, const Event& b) {
        return a.when != b.when ? a.when > b.when : a.seq > b.seq;
    }
    std::vector<Event> heap_;
    Cycle now_ = 0;
    std::uint64_t seq_ = 0;
    EventId next_id_ = 1;
    std::uint64_t fired_ = 0;
};

}  // namespace orvex
