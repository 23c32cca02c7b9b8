// The input clock of a counter (RTC, watchdog): the bus clock, whose edges are cycles, or a
// fixed oscillator (1 kHz, 32 kHz, 32.768 kHz) that runs freely from power-on, so that its
// edge m falls at m / f seconds (rounded up to the picosecond) whatever the bus clock does.
// A counter starts counting at a cycle; edge 1 is the first edge after that cycle.
#pragma once

#include <cstdint>

#include "orvex/common/clock.hpp"

namespace orvex {

class ClockEdges {
public:
    static ClockEdges stopped() { return ClockEdges(Kind::Stopped, 0); }
    static ClockEdges bus() { return ClockEdges(Kind::Bus, 0); }
    static ClockEdges oscillator(std::uint64_t hz) { return ClockEdges(Kind::Oscillator, hz); }

    bool is_stopped() const { return kind_ == Kind::Stopped; }
    // Re-arming is needed after a bus frequency change only for an oscillator.
    bool follows_time() const { return kind_ == Kind::Oscillator; }

    // Starts counting at cycle `c` (now, normally).
    void start(const Clock& clock, Cycle c);
    // Cycle at which edge n (n >= 1) since the start is seen; kNever when stopped.
    Cycle cycle_of(const Clock& clock, std::uint64_t n) const;
    // Exact time of edge n.
    Picos time_of(const Clock& clock, std::uint64_t n) const;
    // Edges seen at or before cycle c (0 when stopped).
    std::uint64_t count_at(const Clock& clock, Cycle c) const;

    void save(StateWriter& w) const;
    static ClockEdges load(StateReader& r);

private:
    enum class Kind : std::uint8_t { Stopped, Bus, Oscillator };
    ClockEdges(Kind k, std::uint64_t hz) : kind_(k), hz_(hz) {}

    Kind kind_;
    std::uint64_t hz_;
    Cycle start_cycle_ = 0;
    std::uint64_t start_edge_ = 0;  // oscillator edges up to the start
};

}  // namespace orvex
