/*
 * Produces periodic ticks from a chosen clock source and a prescaler. No counter is stepped: one
 * event is scheduled per tick, and on_tick() sets the flag, may toggle the output and arms the
 * next, while a read of the count works it out from the source edges since restart(). Ticks are
 * placed by their total number of edges from that start, so rounding to bus cycles does not add
 * up. Changing the source or prescaler, or writing the modulo, begins again from zero.
 */
#include "orvex/periph/rtc.hpp"
#include "orvex/common/state.hpp"

namespace orvex {

namespace {
using namespace rtc_registers;
// These index kTable, so they must keep its order; the assertion below checks it.
enum : std::size_t { kScReg, kModReg, kCntReg };
static_assert(table_is_sound(kTable) && std::size(kTable) == 3 &&
              table_entry(kTable, kScReg, "RTC_SC") && table_entry(kTable, kModReg, "RTC_MOD") &&
              table_entry(kTable, kCntReg, "RTC_CNT"));
// RTIF is left out because it lives in rtif_ and is merged in on reads.
constexpr std::uint32_t kScStored =
    RtcModel::kRtie | RtcModel::kRtco | RtcModel::kRtcps | RtcModel::kRtclks;

ClockEdges source(unsigned clks) {
    switch (clks) {
    case 0: return ClockEdges::oscillator(1000);
    case 1: return ClockEdges::oscillator(32768);
    case 2: return ClockEdges::oscillator(32000);
    default: return ClockEdges::bus();
    }
}
static_assert(irq_line(Signal::IrqRtc) == static_cast<int>(RtcModel::kIrqLine));
}  // namespace

// The same ps means different divisors by source: ps 3 is 512 for clks 1 or 3, but 4 for 0 or 2. 0
// means the counter is off.
unsigned RtcModel::prescaler(unsigned clks, unsigned ps) {
    static constexpr unsigned kFast[8] = {0, 128, 256, 512, 1024, 2048, 100, 1000};  // 1, 3
    static constexpr unsigned kSlow[8] = {0, 1, 2, 4, 8, 16, 32, 64};                // 0, 2
    return (clks == 1 || clks == 3) ? kFast[ps & 7] : kSlow[ps & 7];
}

RtcModel::RtcModel(const ModelEnv& env, SimModel& sim)
    : Model("RTC", kBase, kTable, env), sim_(sim) {
    // A new bus frequency moves the cycle at which a time-based edge is seen, so the pending tick
    // must be placed again.
    clock_.on_change([this] {
        if (edges_.follows_time()) arm();
    });
    sim_.on_pinsel_change([this] { drive_pin(clock_.now_ps(), sched_.now()); });
}

// pin_ is not cleared here: drive_pin() compares against it, so a pin that was high is announced
// as falling.
void RtcModel::reset() {
    cancel(tick_event_);
    sc_ = kTable[kScReg].reset;
    mod_ = kTable[kModReg].reset;
    rtif_ = false;
    out_ = false;
    restart();
    update_irq(sched_.now());
    drive_pin(clock_.now_ps(), sched_.now());
}

void RtcModel::restart() {
    const unsigned clks = (sc_ & kRtclks) >> 14;
    div_ = prescaler(clks, (sc_ & kRtcps) >> 8);
    edges_ = div_ ? source(clks) : ClockEdges::stopped();
    // Must come before arm(), which counts edges from this start.
    edges_.start(clock_, sched_.now());
    ticks_ = 0;
    arm();
}

// With ticks_ 2, 1000 clocks per tick and div_ 32, the next tick is edge 3 * 1000 * 32 = 96000.
Cycle RtcModel::next_tick() const {
    return edges_.cycle_of(clock_, (ticks_ + 1) * clocks_per_tick() * div_);
}

void RtcModel::arm() {
    cancel(tick_event_);
    const Cycle when = next_tick();
    if (when != kNever) tick_event_ = sched_.at(when, [this, when] { on_tick(when); });
}

void RtcModel::on_tick(Cycle when) {
    // The event has fired, so its id must be dropped before arm() would cancel it.
    tick_event_ = 0;
    ++ticks_;
    rtif_ = true;
    if (sc_ & kRtco) {
        out_ = !out_;
        // Stamped with the tick itself, not the (later) instruction boundary the event fires
        // at: the exact time of the source edge and the cycle that sees it.
        drive_pin(edges_.time_of(clock_, ticks_ * clocks_per_tick() * div_), when);
    }
    update_irq(when);
    arm();
}

void RtcModel::update_irq(Cycle at) {
    drive_irq(kIrqLine, rtif_ && (sc_ & kRtie), Signal::IrqRtc, at);
}

// out_ keeps toggling while the pin is routed elsewhere; the pin then stays low and takes up the
// current level once routed.
void RtcModel::drive_pin(Picos time, Cycle when) {
    const bool level = out_ && sim_.rtc_out_routed();
    if (level == pin_) return;
    pin_ = level;
    emit(Signal::RtcOut, level, time, when);
}

std::uint32_t RtcModel::read_reg(std::size_t index, std::uint32_t) {
    switch (index) {
    case kScReg: return sc_ | (rtif_ ? kRtif : 0);
    case kModReg: return mod_;
    default: {
        // Also avoids dividing by zero while the counter is off.
        if (!div_) return 0;
        // 70000 edges with div_ 32 are 2187 clocks; at 1000 clocks per tick the count reads 187.
        const std::uint64_t clocks = edges_.count_at(clock_, sched_.now()) / div_;
        return static_cast<std::uint32_t>(clocks % clocks_per_tick());
    }
    }
}

void RtcModel::write_reg(std::size_t index, std::uint32_t value, std::uint32_t mask) {
    // RTC_CNT is read-only and never written; RTIF arrives as it ends up (written 1: cleared).
    if (index == kScReg) {
        if (mask & kRtif) rtif_ = (value & kRtif) != 0;
        const std::uint32_t old = sc_;
        sc_ = (sc_ & ~mask) | (value & mask & kScStored);
        // Clearing the flag or switching the interrupt or output leaves the count running.
        if ((old ^ sc_) & (kRtcps | kRtclks)) restart();
        update_irq(sched_.now());
    } else if (index == kModReg) {
        mod_ = ((mod_ & ~mask) | (value & mask)) & 0xFFFF;
        // Restarts even when the same modulo is written.
        restart();
    }
}

// ---- Saved state ----

void RtcModel::save_own(StateWriter& w) const {
    w.u32(sc_);
    w.u32(mod_);
    w.boolean(rtif_);
    w.boolean(out_);
    w.boolean(pin_);
    w.u32(div_);
    edges_.save(w);
    w.u64(ticks_);
    sched_.save_event(w, tick_event_);
}

// Reads in the order save_own() writes. The tick gets its cycle back from the saved event, since
// on_tick() stamps its signals with it.
void RtcModel::load_own(StateReader& r) {
    sc_ = r.u32();
    mod_ = r.u32();
    rtif_ = r.boolean();
    out_ = r.boolean();
    pin_ = r.boolean();
    div_ = r.u32();
    edges_ = ClockEdges::load(r);
    ticks_ = r.u64();
    tick_event_ = 0;
    if (const auto e = Scheduler::read_event(r))
        tick_event_ = sched_.restore(*e, [this, when = e->when] { on_tick(when); });
}

}  // namespace orvex
