/*
 * Keeps pending events in a binary heap ordered by cycle, then by insertion number, with their
 * callbacks in reusable slots that the entries name by index. Cancelling only marks a slot dead;
 * the slot becomes free once its entry leaves the heap, so two entries never share one. Both
 * cancelling and firing restore a live top, which next() relies on.
 */
#include "orvex/common/scheduler.hpp"

#include <algorithm>
#include <stdexcept>

namespace orvex {

Scheduler::EventId Scheduler::at(Cycle when, Callback cb) {
    std::uint32_t s;
    if (!free_.empty()) {
        s = free_.back();
        free_.pop_back();
    } else {
        if (slots_.size() >= (std::size_t{1} << kSlotBits))
            throw std::length_error("Scheduler: more than 2^24 events pending");
        s = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    Slot& slot = slots_[s];
    slot.cb = std::move(cb);
    slot.live = true;
    // Counts from 1, so an id is never 0: the first event in slot 0 gets 1 << 24.
    ++slot.uses;
    ++live_;
    heap_.push_back(Entry{std::max(when, now_), seq_++, s});
    std::push_heap(heap_.begin(), heap_.end(), later);
    return (slot.uses << kSlotBits) | s;
}

void Scheduler::cancel(EventId id) {
    const auto s = static_cast<std::uint32_t>(id & ((EventId{1} << kSlotBits) - 1));
    if (id == 0 || s >= slots_.size()) return;
    Slot& slot = slots_[s];
    // A reused slot has a higher count, so a stale id stops here.
    if (!slot.live || slot.uses != (id >> kSlotBits)) return;
    slot.live = false;
    // Releases the captures now, though the entry may linger.
    slot.cb.reset();
    --live_;
    // The entry stays in the heap, dead, until it surfaces; the top is always live.
    drop_dead_top();
    // With one live event, the rebuild happens at 67 entries.
    if (heap_.size() > 2 * live_ + 64) compact();
}

void Scheduler::drop_dead_top() {
    while (!heap_.empty() && !slots_[heap_.front().slot].live) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        free_.push_back(heap_.back().slot);
        heap_.pop_back();
    }
}

void Scheduler::compact() {
    auto dead = [this](const Entry& e) { return !slots_[e.slot].live; };
    // Slots are collected first because remove_if leaves unspecified entries in the tail.
    for (const Entry& e : heap_)
        if (dead(e)) free_.push_back(e.slot);
    heap_.erase(std::remove_if(heap_.begin(), heap_.end(), dead), heap_.end());
    std::make_heap(heap_.begin(), heap_.end(), later);
}

unsigned Scheduler::fire_due() {
    unsigned fired = 0;
    while (!heap_.empty() && heap_.front().when <= now_) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        const std::uint32_t s = heap_.back().slot;
        heap_.pop_back();
        // The callback leaves its slot before it runs: it may schedule (and grow the slots).
        Callback cb = std::move(slots_[s].cb);
        // All bookkeeping finishes before the call, so a callback that cancels its own id changes
        // nothing.
        slots_[s].live = false;
        --live_;
        free_.push_back(s);
        drop_dead_top();
        ++fired_;
        cb();
        ++fired;
    }
    return fired;
}

void Scheduler::clear(Cycle start) {
    heap_.clear();
    free_.clear();
    // Use counts are kept, so ids from before the clear stay stale.
    for (std::uint32_t s = 0; s < slots_.size(); ++s) {
        slots_[s].cb.reset();
        slots_[s].live = false;
        free_.push_back(s);
    }
    live_ = 0;
    now_ = start;
}

}  // namespace orvex
