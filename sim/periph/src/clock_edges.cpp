/*
 * Converts between the edges of a counting clock, numbered from a start point, and simulated
 * cycles. A bus clock has one edge per cycle, so plain addition and subtraction suffice. An
 * oscillator's edges sit on an absolute time grid, so start() records the grid edge already
 * reached and the other methods work relative to it.
 */
#include "orvex/periph/clock_edges.hpp"
#include "orvex/common/state.hpp"

namespace orvex {

namespace {
__extension__ typedef unsigned __int128 u128;
}

void ClockEdges::start(const Clock& clock, Cycle c) {
    start_cycle_ = c;
    if (kind_ == Kind::Oscillator)
        start_edge_ =
            static_cast<std::uint64_t>(static_cast<u128>(clock.time_at(c)) * hz_ / kPicosPerSecond);
}

// Rounds up, matching the rounding down in count_at(), so edge n is counted from exactly this
// time. At 32768 Hz, grid edge 1 falls at 30517578.125 ps and gives 30517579.
Picos ClockEdges::time_of(const Clock& clock, std::uint64_t n) const {
    switch (kind_) {
    case Kind::Bus: return clock.time_at(start_cycle_ + n);
    case Kind::Oscillator: {
        const u128 m = static_cast<u128>(start_edge_) + n;
        return static_cast<Picos>((m * kPicosPerSecond + hz_ - 1) / hz_);
    }
    default: return ~Picos{0};
    }
}

Cycle ClockEdges::cycle_of(const Clock& clock, std::uint64_t n) const {
    switch (kind_) {
    case Kind::Bus: return start_cycle_ + n;
    case Kind::Oscillator: return clock.first_cycle_at_or_after(time_of(clock, n));
    default: return kNever;
    }
}

std::uint64_t ClockEdges::count_at(const Clock& clock, Cycle c) const {
    // Also keeps the unsigned subtraction below from wrapping.
    if (c <= start_cycle_) return 0;
    switch (kind_) {
    case Kind::Bus: return c - start_cycle_;
    case Kind::Oscillator: {
        const auto m =
            static_cast<std::uint64_t>(static_cast<u128>(clock.time_at(c)) * hz_ / kPicosPerSecond);
        return m > start_edge_ ? m - start_edge_ : 0;
    }
    default: return 0;
    }
}

void ClockEdges::save(StateWriter& w) const {
    w.u8(static_cast<std::uint8_t>(kind_));
    w.u64(hz_);
    w.u64(start_cycle_);
    w.u64(start_edge_);
}

ClockEdges ClockEdges::load(StateReader& r) {
    const std::uint8_t kind = r.u8();
    if (kind > static_cast<std::uint8_t>(Kind::Oscillator)) r.fail("an unknown kind of clock");
    const std::uint64_t hz = r.u64();
    // time_of() divides by hz_.
    if (kind == static_cast<std::uint8_t>(Kind::Oscillator) && hz == 0)
        r.fail("an oscillator of 0 Hz");
    ClockEdges e(static_cast<Kind>(kind), hz);
    e.start_cycle_ = r.u64();
    e.start_edge_ = r.u64();
    return e;
}

}  // namespace orvex
