#include "orvex/common/scheduler.hpp"

#include <algorithm>

namespace orvex {

Scheduler::EventId Scheduler::at(Cycle when, Callback cb) {
    const EventId id = next_id_++;
    heap_.push_back(Event{std::max(when, now_), seq_++, id, std::move(cb)});
    std::push_heap(heap_.begin(), heap_.end(), later);
    return id;
}

void Scheduler::cancel(EventId id) {
    if (id == 0) return;
    auto it = std::find_if(heap_.begin(), heap_.end(), [id](const Event& e) { return e.id == id; });
    if (it == heap_.end()) return;
    heap_.erase(it);
    std::make_heap(heap_.begin(), heap_.end(), later);
}

unsigned Scheduler::fire_due() {
    unsigned fired = 0;
    while (!heap_.empty() && heap_.front().when <= now_) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        Event ev = std::move(heap_.back());
        heap_.pop_back();
        ++fired_;
        ev.cb();
        ++fired;
    }
    return fired;
}

void Scheduler::clear(Cycle start) {
    heap_.clear();
    now_ = start;
}

}  // namespace orvex
