// The bus clock's frequency over time, and the conversion between cycles and simulated time.
//
// The frequency is a rational number of hertz (the clock generator divides by powers of two)
// and may change while the chip runs; each change starts a new segment at the current cycle.
// Within a segment the conversion is exact; only segment starts are rounded (to 1 ps).
// A conversion costs a 64-bit division or two.
// Devices whose timing is in seconds (1 kHz clocks, signal edges) register a listener and
// re-arm their events when the frequency changes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "orvex/common/scheduler.hpp"

namespace orvex {

using Picos = std::uint64_t;  // simulated time in picoseconds (2^64 ps is about 213 days)
inline constexpr Picos kPicosPerSecond = 1'000'000'000'000ULL;

// A simulated time as traces and messages write it, to the nanosecond: "1.048940000 s".
inline std::string seconds_text(Picos t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu.%09llu s",
                  static_cast<unsigned long long>(t / kPicosPerSecond),
                  static_cast<unsigned long long>(t % kPicosPerSecond / 1000));
    return buf;
}

class Clock {
public:
    Clock(Scheduler& sched, std::uint64_t hz_num, std::uint64_t hz_den = 1);

    // New frequency from the current cycle on. Listeners are called afterwards.
    void set_frequency(std::uint64_t hz_num, std::uint64_t hz_den = 1);

    // Adds a listener for frequency changes; returns its index for remove_listener().
    std::size_t on_change(std::function<void()> fn);
    void remove_listener(std::size_t index);
    // Adds a listener called at every set_frequency(), before the new segment starts (even
    // at the same frequency, which calls no on_change() listener): for those that still have
    // to convert times of the segment that ends, which the new one cannot. Not removable.
    void before_change(std::function<void()> fn);

    double hz() const { return static_cast<double>(num_) / static_cast<double>(den_); }
    std::uint64_t hz_num() const { return num_; }
    std::uint64_t hz_den() const { return den_; }

    // Simulated time at the start of cycle `c` (c at or after the current segment's start).
    Picos time_at(Cycle c) const;
    Picos now_ps() const { return time_at(sched_.now()); }

    // The first cycle that starts at or after time `t` (never earlier than the segment start).
    Cycle first_cycle_at_or_after(Picos t) const;

    // Cycles that `ps` picoseconds last at the present frequency, rounded up.
    Cycle cycles_for(Picos ps) const;

    Scheduler& scheduler() const { return sched_; }

    // Saved state (state.hpp): the frequency and the present segment. Loading calls no
    // listener: each one's owner restores what it derived from the clock itself.
    void save(StateWriter& w) const;
    void load(StateReader& r);

private:
    void set_ratio();

    Scheduler& sched_;
    std::uint64_t num_, den_;
    // Picoseconds per cycle as the reduced fraction ps_num_ / ps_den_ (= 1e12 den / num).
    // When their product fits in 64 bits (every frequency the board can make) the
    // conversions split the operand by the denominator and need no 128-bit division.
    std::uint64_t ps_num_ = 0, ps_den_ = 0;
    bool fast_ = false;
    Cycle seg_cycle_ = 0;
    Picos seg_time_ = 0;
    std::vector<std::function<void()>> listeners_;
    std::vector<std::function<void()>> before_;
};

}  // namespace orvex
