// Simulated time for the whole chip.
//
// Time is counted in core clock cycles (core clock = bus clock on this chip). The core advances
// the count as it executes; devices schedule events at absolute cycles and are called back
// when the core reaches them, at an instruction boundary. Events at the same cycle fire in the
// order they were scheduled. A device that needs wall-clock units (1 kHz clocks, signal edges)
// converts through Clock (clock.hpp).
//
// Cost: scheduling and cancelling are O(log n) with no allocation for callbacks that capture
// up to Callback::kInline bytes (a `this` and a few values); a cancelled event stays in the
// heap, marked dead, until it reaches the top or the dead outnumber the living.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvex {

class StateWriter;
class StateReader;

using Cycle = std::uint64_t;
inline constexpr Cycle kNever = std::numeric_limits<Cycle>::max();

class Scheduler {
public:
    // A move-only `void()` callable kept inline when small (no allocation per event).
    class Callback {
    public:
        static constexpr std::size_t kInline = 40;
        Callback() = default;
        template <typename F,
                  typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Callback>>>
        Callback(F&& f) {  // NOLINT: implicit, so that lambdas convert
            using T = std::decay_t<F>;
            if constexpr (sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t) &&
                          std::is_nothrow_move_constructible_v<T>) {
                ::new (static_cast<void*>(buf_)) T(std::forward<F>(f));
                ops_ = &kInlineOps<T>;
            } else {
                *reinterpret_cast<T**>(buf_) = new T(std::forward<F>(f));
                ops_ = &kHeapOps<T>;
            }
        }
        Callback(Callback&& o) noexcept : ops_(o.ops_) {
            if (ops_) ops_->move(o.buf_, buf_);
            o.ops_ = nullptr;
        }
        Callback& operator=(Callback&& o) noexcept {
            if (this != &o) {
                reset();
                ops_ = o.ops_;
                if (ops_) ops_->move(o.buf_, buf_);
                o.ops_ = nullptr;
            }
            return *this;
        }
        Callback(const Callback&) = delete;
        Callback& operator=(const Callback&) = delete;
        ~Callback() { reset(); }
        void operator()() { ops_->call(buf_); }
        explicit operator bool() const { return ops_ != nullptr; }
        void reset() {
            if (ops_) ops_->destroy(buf_);
            ops_ = nullptr;
        }

    private:
        struct Ops {
            void (*call)(void*);
            void (*move)(void* from, void* to);  // constructs at `to`, destroys `from`
            void (*destroy)(void*);
        };
        template <typename T>
        static constexpr Ops kInlineOps = {[](void* p) { (*static_cast<T*>(p))(); },
                                           [](void* from, void* to) {
                                               ::new (to) T(std::move(*static_cast<T*>(from)));
                                               static_cast<T*>(from)->~T();
                                           },
                                           [](void* p) { static_cast<T*>(p)->~T(); }};
        template <typename T>
        static constexpr Ops kHeapOps = {
            [](void* p) { (**static_cast<T**>(p))(); },
            [](void* from, void* to) { *static_cast<T**>(to) = *static_cast<T**>(from); },
            [](void* p) { delete *static_cast<T**>(p); }};
        alignas(std::max_align_t) unsigned char buf_[kInline];
        const Ops* ops_ = nullptr;
    };

    using EventId = std::uint64_t;  // 0 is never a valid id

    Scheduler() = default;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The current cycle. During a device access it is the cycle at which the access happens.
    Cycle now() const { return now_; }

    // Only the run loop moves time, and only forward.
    void advance_to(Cycle c) {
        if (c > now_) now_ = c;
    }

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

    // Drops every pending event and sets time back to `start` (chip reset is the board's
    // business: it calls this and then re-arms its devices).
    void clear(Cycle start = 0);

    std::size_t pending() const { return live_; }

    // ---- Saved state (state.hpp) ----
    // A pending event as a snapshot keeps it: its cycle and its place among the events of the
    // same cycle. The scheduler saves its time and counters; each event's owner saves its own
    // events (save_event) and makes them again on load with restore(), so that a snapshot
    // holds no callbacks, only what each owner needs to make its callback again.
    struct EventState {
        Cycle when;
        std::uint64_t seq;
    };
    std::optional<EventState> event_state(EventId id) const;
    // Schedules `cb` where a saved event was (the saved cycle and order among equals).
    EventId restore(const EventState& e, Callback cb);
    // `excluded`: pending events that are no state (their owners do not restore them).
    void save(StateWriter& w, std::size_t excluded = 0) const;
    // Drops every pending event and takes the saved time and counters; the owners then
    // restore their events, and check_restored() says whether all of them came back.
    void load(StateReader& r);
    void check_restored() const;
    // One optional event, as its owner writes and reads it (nothing when `id` is 0).
    void save_event(StateWriter& w, EventId id) const;
    static std::optional<EventState> read_event(StateReader& r);
    // Events fired since construction (for benchmarks: cost per event).
    std::uint64_t fired() const { return fired_; }
    // The order among the events of its cycle that the next event scheduled gets, and,
    // while fire_due() runs an event's callback, that event: for those who keep changes
    // known ahead without events and give them where their events would have fired.
    std::uint64_t sequence() const { return seq_; }
    const std::optional<EventState>& firing() const { return firing_; }

private:
    // An event id is its slot's index in the low bits and the slot's use count above them,
    // so that the id of a fired or cancelled event never names a later one.
    static constexpr unsigned kSlotBits = 24;
    struct Slot {
        Callback cb;
        std::uint64_t uses = 0;  // bumped each time the slot is taken
        bool live = false;
        Cycle when = 0;  // the entry's, for event_state()
        std::uint64_t seq = 0;
    };
    EventId insert(Cycle when, std::uint64_t seq, Callback cb);
    struct Entry {
        Cycle when;
        std::uint64_t seq;  // insertion order: ties fire first-in first-out
        std::uint32_t slot;
    };
    static bool later(const Entry& a, const Entry& b) {
        return a.when != b.when ? a.when > b.when : a.seq > b.seq;
    }
    void drop_dead_top();
    void compact();

    std::vector<Entry> heap_;  // live and dead (cancelled) entries; the top is live
    std::optional<EventState> firing_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;  // slots not in the heap
    std::size_t live_ = 0;
    Cycle now_ = 0;
    std::uint64_t seq_ = 0;
    std::uint64_t fired_ = 0;
    std::size_t expected_live_ = 0;  // load(): the events the owners are to restore
};

}  // namespace orvex
