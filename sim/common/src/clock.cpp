#include "orvex/common/clock.hpp"

#include <stdexcept>

namespace orvex {

namespace {
__extension__ typedef unsigned __int128 u128;

std::uint64_t ceil_div(u128 a, u128 b) { return static_cast<std::uint64_t>((a + b - 1) / b); }
}  // namespace

Clock::Clock(Scheduler& sched, std::uint64_t hz_num, std::uint64_t hz_den)
    : sched_(sched), num_(hz_num), den_(hz_den) {
    if (num_ == 0 || den_ == 0) throw std::invalid_argument("Clock: frequency must be positive");
    seg_cycle_ = sched_.now();
}

void Clock::set_frequency(std::uint64_t hz_num, std::uint64_t hz_den) {
    if (hz_num == 0 || hz_den == 0) throw std::invalid_argument("Clock: frequency must be positive");
    const Cycle c = sched_.now();
    seg_time_ = time_at(c);
    seg_cycle_ = c;
    const bool changed = static_cast<u128>(hz_num) * den_ != static_cast<u128>(num_) * hz_den;
    num_ = hz_num;
    den_ = hz_den;
    if (changed)
        for (auto& fn : listeners_)
            if (fn) fn();
}

std::size_t Clock::on_change(std::function<void()> fn) {
    listeners_.push_back(std::move(fn));
    return listeners_.size() - 1;
}

void Clock::remove_listener(std::size_t index) {
    if (index < listeners_.size()) listeners_[index] = nullptr;
}

Picos Clock::time_at(Cycle c) const {
    if (c <= seg_cycle_) return seg_time_;
    const u128 ps = static_cast<u128>(c - seg_cycle_) * kPicosPerSecond * den_ / num_;
    return seg_time_ + static_cast<Picos>(ps);
}

Cycle Clock::first_cycle_at_or_after(Picos t) const {
    if (t <= seg_time_) return seg_cycle_;
    return seg_cycle_ + ceil_div(static_cast<u128>(t - seg_time_) * num_,
                                 static_cast<u128>(kPicosPerSecond) * den_);
}

Cycle Clock::cycles_for(Picos ps) const {
    return ceil_div(static_cast<u128>(ps) * num_, static_cast<u128>(kPicosPerSecond) * den_);
}

}  // namespace orvex
