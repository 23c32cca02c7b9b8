/*
 * Converts between scheduler cycles and picoseconds for a frequency given as a fraction of Hz.
 * Time is piecewise linear: a segment starts at seg_cycle_ and seg_time_ and runs at one ratio
 * until set_frequency() opens the next. set_ratio() reduces picoseconds per cycle to lowest terms
 * and decides whether 64-bit arithmetic will do. Cycles to time rounds down and time to cycles
 * rounds up.
 */
#include "orvex/common/clock.hpp"
#include "orvex/common/state.hpp"

#include <stdexcept>

namespace orvex {

namespace {
__extension__ typedef unsigned __int128 u128;

u128 gcd(u128 a, u128 b) {
    while (b) {
        const u128 t = a % b;
        a = b;
        b = t;
    }
    return a;
}

std::uint64_t ceil_div(u128 a, u128 b) { return static_cast<std::uint64_t>((a + b - 1) / b); }

constexpr std::uint64_t kMax = ~std::uint64_t{0};

// floor(x * num / den) and ceil(x * num / den) for num * den < 2^64: with x = a den + b the
// product splits into a num + b num / den, and b num < den num. Saturates at 2^64 - 1.
std::uint64_t mul_div(std::uint64_t x, std::uint64_t num, std::uint64_t den, bool ceil) {
    const std::uint64_t a = x / den, b = x % den;
    // True exactly when a * num would pass 2^64 - 1. num is nonzero, since set_ratio() derives
    // both terms from nonzero values.
    if (a > kMax / num) return kMax;
    const std::uint64_t whole = a * num, part = (b * num + (ceil ? den - 1 : 0)) / den;
    return whole > kMax - part ? kMax : whole + part;
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
}  // namespace

Clock::Clock(Scheduler& sched, std::uint64_t hz_num, std::uint64_t hz_den)
    : sched_(sched), num_(hz_num), den_(hz_den) {
    if (num_ == 0 || den_ == 0) throw std::invalid_argument("Clock: frequency must be positive");
    seg_cycle_ = sched_.now();
    set_ratio();
}

void Clock::set_ratio() {
    // For 38 750 000 / 2 Hz, k is 2 * 10^12 and g is 1 250 000, which gives 1 600 000 ps per 31
    // cycles.
    const u128 k = static_cast<u128>(kPicosPerSecond) * den_;
    const u128 g = gcd(k, num_);
    const u128 p = k / g, q = num_ / g;
    // The product is formed only once both factors are known to fit 64 bits, so it cannot wrap in
    // 128. Without fast_ the truncated ps_num_ and ps_den_ are not used.
    fast_ = p >> 64 == 0 && q >> 64 == 0 && (p * q) >> 64 == 0;
    ps_num_ = static_cast<std::uint64_t>(p);
    ps_den_ = static_cast<std::uint64_t>(q);
}

void Clock::set_frequency(std::uint64_t hz_num, std::uint64_t hz_den) {
    if (hz_num == 0 || hz_den == 0)
        throw std::invalid_argument("Clock: frequency must be positive");
    for (auto& fn : before_) fn();  // a new segment even for the same frequency
    // Cross-multiplied, so equal fractions compare equal: 40 000 000 / 2 matches 20 000 000 / 1.
    const bool changed = static_cast<u128>(hz_num) * den_ != static_cast<u128>(num_) * hz_den;
    const Cycle c = sched_.now();
    // Must come before the fields below change: time_at() still needs the old ratio and the old
    // segment start.
    seg_time_ = time_at(c);
    seg_cycle_ = c;
    num_ = hz_num;
    den_ = hz_den;
    set_ratio();
    if (changed)
        for (auto& fn : listeners_)
            if (fn) fn();
}

std::size_t Clock::on_change(std::function<void()> fn) {
    listeners_.push_back(std::move(fn));
    return listeners_.size() - 1;
}

void Clock::before_change(std::function<void()> fn) { before_.push_back(std::move(fn)); }

void Clock::remove_listener(std::size_t index) {
    // Emptied, not erased, so the indices handed out for later listeners stay valid.
    if (index < listeners_.size()) listeners_[index] = nullptr;
}

Picos Clock::time_at(Cycle c) const {
    if (c <= seg_cycle_) return seg_time_;
    const Cycle n = c - seg_cycle_;
    if (fast_ && ps_den_ == 1) {  // whole picoseconds per cycle (20 MHz: 50 000): no division
        Picos ps;
        if (__builtin_mul_overflow(n, ps_num_, &ps)) return kMax;
        return add_sat(seg_time_, ps);
    }
    if (fast_) return add_sat(seg_time_, mul_div(n, ps_num_, ps_den_, false));
    const u128 ps = static_cast<u128>(n) * kPicosPerSecond * den_ / num_;
    return seg_time_ + static_cast<Picos>(ps);
}

Cycle Clock::first_cycle_at_or_after(Picos t) const {
    if (t <= seg_time_) return seg_cycle_;
    const Picos d = t - seg_time_;
    // At 50 000 ps per cycle, 50 001 ps into the segment gives 1 + 1 = 2 cycles.
    if (fast_ && ps_den_ == 1) return add_sat(seg_cycle_, d / ps_num_ + (d % ps_num_ != 0));
    if (fast_) return add_sat(seg_cycle_, mul_div(d, ps_den_, ps_num_, true));
    return seg_cycle_ +
           ceil_div(static_cast<u128>(d) * num_, static_cast<u128>(kPicosPerSecond) * den_);
}

// Converts a duration, so the segment start plays no part; rounding up keeps a wait from ending
// early.
Cycle Clock::cycles_for(Picos ps) const {
    if (fast_) return mul_div(ps, ps_den_, ps_num_, true);
    return ceil_div(static_cast<u128>(ps) * num_, static_cast<u128>(kPicosPerSecond) * den_);
}

void Clock::save(StateWriter& w) const {
    auto s = w.section("clock", 1);
    w.u64(num_);
    w.u64(den_);
    w.u64(seg_cycle_);
    w.u64(seg_time_);
}

void Clock::load(StateReader& r) {
    auto s = r.section("clock", 1);
    const std::uint64_t num = r.u64(), den = r.u64();
    if (num == 0 || den == 0) r.fail("a clock frequency of " + std::to_string(num) + "/" +
                                     std::to_string(den) + " Hz");
    num_ = num;
    den_ = den;
    seg_cycle_ = r.u64();
    seg_time_ = r.u64();
    // The ratio is derived, not saved, so it is rebuilt here. Listeners are not called on a load.
    set_ratio();
}

}  // namespace orvex
