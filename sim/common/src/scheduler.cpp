/*
 * Keeps pending events in a binary heap ordered by cycle, then by sequence number, with their
 * callbacks in a table of reusable slots. An event id packs a slot's use count above its index, so
 * an id whose event has fired or been cancelled is recognised. Cancelling only marks the slot
 * dead; the slot becomes free when its heap entry is removed. To bring back saved state, load()
 * comes first, then restore() for each event, then check_restored().
 */
#include "orvex/common/scheduler.hpp"
#include "orvex/common/state.hpp"

#include <algorithm>
#include <stdexcept>

namespace orvex {

Scheduler::EventId Scheduler::at(Cycle when, Callback cb) {
    // A cycle in the past becomes now, and the sequence number makes ties fire in scheduling
    // order.
    return insert(std::max(when, now_), seq_++, std::move(cb));
}

Scheduler::EventId Scheduler::insert(Cycle when, std::uint64_t seq, Callback cb) {
    std::uint32_t s;
    if (!free_.empty()) {
        s = free_.back();
        free_.pop_back();
    } else {
        // The index has to fit the low kSlotBits of an id.
        if (slots_.size() >= (std::size_t{1} << kSlotBits))
            throw std::length_error("Scheduler: more than 2^24 events pending");
        s = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    Slot& slot = slots_[s];
    slot.cb = std::move(cb);
    slot.live = true;
    // A new count for each use of the slot makes ids from its earlier uses stale.
    ++slot.uses;
    slot.when = when;
    slot.seq = seq;
    ++live_;
    heap_.push_back(Entry{when, seq, s});
    std::push_heap(heap_.begin(), heap_.end(), later);
    return (slot.uses << kSlotBits) | s;
}

void Scheduler::cancel(EventId id) {
    const auto s = static_cast<std::uint32_t>(id & ((EventId{1} << kSlotBits) - 1));
    if (id == 0 || s >= slots_.size()) return;
    Slot& slot = slots_[s];
    // With 24 slot bits, use 3 of slot 5 has the id (3 << 24) | 5; once the slot is taken a fourth
    // time, that id matches nothing.
    if (!slot.live || slot.uses != (id >> kSlotBits)) return;
    slot.live = false;
    slot.cb.reset();
    --live_;
    // The entry stays in the heap, dead, until it surfaces; the top is always live.
    drop_dead_top();
    // With one event live, this compacts once the heap holds more than 66 entries, so repeated
    // re-arming cannot grow it without bound.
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
    // Slots are collected first, because remove_if leaves unspecified entries behind the ones it
    // keeps.
    for (const Entry& e : heap_)
        if (dead(e)) free_.push_back(e.slot);
    heap_.erase(std::remove_if(heap_.begin(), heap_.end(), dead), heap_.end());
    // Removing entries from the middle breaks the heap order, so it is built again.
    std::make_heap(heap_.begin(), heap_.end(), later);
}

unsigned Scheduler::fire_due() {
    unsigned fired = 0;
    // The top is read afresh each pass, so an event that a callback schedules for now fires in
    // this same call.
    while (!heap_.empty() && heap_.front().when <= now_) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        const std::uint32_t s = heap_.back().slot;
        firing_ = EventState{heap_.back().when, heap_.back().seq};
        heap_.pop_back();
        // The callback leaves its slot before it runs: it may schedule (and grow the slots).
        Callback cb = std::move(slots_[s].cb);
        // All bookkeeping is finished before cb() runs: the callback may reuse this slot, and
        // cancelling its own id does nothing.
        slots_[s].live = false;
        --live_;
        free_.push_back(s);
        drop_dead_top();
        ++fired_;
        cb();
        ++fired;
    }
    firing_.reset();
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

// ---- Saved state ----

std::optional<Scheduler::EventState> Scheduler::event_state(EventId id) const {
    const auto s = static_cast<std::uint32_t>(id & ((EventId{1} << kSlotBits) - 1));
    if (id == 0 || s >= slots_.size()) return std::nullopt;
    const Slot& slot = slots_[s];
    if (!slot.live || slot.uses != (id >> kSlotBits)) return std::nullopt;
    return EventState{slot.when, slot.seq};
}

Scheduler::EventId Scheduler::restore(const EventState& e, Callback cb) {
    // A saved event cannot lie before the saved time or carry a sequence number not yet given out.
    if (e.when < now_ || e.seq >= seq_)
        throw StateError("state: an event at cycle " + std::to_string(e.when) + " (order " +
                         std::to_string(e.seq) + ") does not fit the scheduler saved at cycle " +
                         std::to_string(now_) + ": the file is damaged");
    // Keeping the original sequence number preserves the saved order among ties.
    return insert(e.when, e.seq, std::move(cb));
}

void Scheduler::save(StateWriter& w, std::size_t excluded) const {
    auto s = w.section("scheduler", 1);
    w.u64(now_);
    w.u64(seq_);
    w.u64(fired_);
    // Leaves out events the caller will not save, without wrapping below zero.
    w.u64(live_ - std::min(excluded, live_));
}

void Scheduler::load(StateReader& r) {
    auto s = r.section("scheduler", 1);
    const Cycle now = r.u64();
    const std::uint64_t seq = r.u64();
    const std::uint64_t fired = r.u64();
    const std::uint64_t live = r.u64();
    if (live > (std::size_t{1} << kSlotBits)) r.fail("more events pending than can be");
    // Sets now_ and empties the table before events return, as restore() checks them against now_
    // and seq_.
    clear(now);
    seq_ = seq;
    fired_ = fired;
    expected_live_ = static_cast<std::size_t>(live);
}

void Scheduler::check_restored() const {
    if (live_ != expected_live_)
        throw StateError("state: " + std::to_string(expected_live_) +
                         " event(s) were pending when it was saved, " + std::to_string(live_) +
                         " came back: the file is damaged or of another layout");
}

void Scheduler::save_event(StateWriter& w, EventId id) const {
    // The id of an event that is no longer pending writes just a false flag, which read_event()
    // turns into nullopt.
    const auto e = event_state(id);
    w.boolean(e.has_value());
    if (!e) return;
    w.u64(e->when);
    w.u64(e->seq);
}

std::optional<Scheduler::EventState> Scheduler::read_event(StateReader& r) {
    if (!r.boolean()) return std::nullopt;
    const Cycle when = r.u64();
    const std::uint64_t seq = r.u64();
    return EventState{when, seq};
}

}  // namespace orvex
