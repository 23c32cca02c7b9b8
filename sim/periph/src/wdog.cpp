/*
 * Models a watchdog that counts edges of a selected clock and runs a callback at the timeout. The
 * count is not stepped: configure() starts the edges at the current cycle, reads derive the count
 * from them, and arm() schedules one event at the computed timeout cycle. CS2 and TOVAL writes are
 * only stored until a CS1 write or a reset applies them and restarts the count.
 */
#include "orvex/periph/wdog.hpp"
#include "orvex/common/state.hpp"

#include <algorithm>

namespace orvex {

namespace {
using namespace wdog_registers;
enum : std::size_t { kCs1Reg, kCs2Reg, kCntReg, kTovalReg };
static_assert(table_is_sound(kTable) && std::size(kTable) == 4 &&
              table_entry(kTable, kCs1Reg, "WDOG_CS1") &&
              table_entry(kTable, kCs2Reg, "WDOG_CS2") &&
              table_entry(kTable, kCntReg, "WDOG_CNT") &&
              table_entry(kTable, kTovalReg, "WDOG_TOVAL"));

// Converts between the register's byte order, high byte at the lower address, and a plain number:
// raw 0x0004 becomes 0x0400, and back.
std::uint16_t swap16(std::uint32_t v) {
    return static_cast<std::uint16_t>(((v & 0xFF) << 8) | ((v >> 8) & 0xFF));
}

ClockEdges source(unsigned clk) {
    switch (clk) {
    case 0: return ClockEdges::bus();
    case 1: return ClockEdges::oscillator(1000);
    case 2: return ClockEdges::oscillator(32000);
    default: return ClockEdges::stopped();  // external clock: the board has none
    }
}
}  // namespace

WdogModel::WdogModel(const ModelEnv& env) : Model("WDOG", kBase, kTable, env) {
    // Edges that follow time fall on other cycles once the bus frequency changes, so the pending
    // timeout must be scheduled anew.
    clock_.on_change([this] {
        if (edges_.follows_time()) arm();
    });
}

void WdogModel::reset() {
    cs1_ = static_cast<std::uint8_t>(kTable[kCs1Reg].reset);
    cs2_ = static_cast<std::uint8_t>(kTable[kCs2Reg].reset);
    toval_raw_ = static_cast<std::uint16_t>(kTable[kTovalReg].reset);
    configure();
}

void WdogModel::configure() {
    en_ = (cs1_ & kEn) != 0;
    toval_ = swap16(toval_raw_);
    edges_ = source(cs2_ & kClkMask);
    edges_.start(clock_, sched_.now());
    arm();
}

Cycle WdogModel::timeout_cycle() const {
    if (!en_) return kNever;
    // The count reaches TOVAL at its TOVAL-th clock (a TOVAL of 0 times out at the first).
    return edges_.cycle_of(clock_, std::max<std::uint16_t>(toval_, 1));
}

// Cancels first, so at most one timeout is pending; a disabled watchdog leaves none.
void WdogModel::arm() {
    cancel(timeout_event_);
    const Cycle when = timeout_cycle();
    if (when == kNever) return;
    timeout_event_ = sched_.at(when, [this] { on_timeout_event(); });
}

void WdogModel::on_timeout_event() {
    // Cleared before the callback, which may reset the model and so store a new event id here.
    timeout_event_ = 0;
    if (timeout_) timeout_();
}

std::uint32_t WdogModel::read_reg(std::size_t index, std::uint32_t) {
    switch (index) {
    case kCs1Reg: return cs1_;
    case kCs2Reg: return cs2_;
    case kTovalReg: return toval_raw_;
    default: {
        const std::uint64_t n = edges_.count_at(clock_, sched_.now());
        // Held at TOVAL once reached, then swapped back into register byte order.
        return swap16(static_cast<std::uint32_t>(std::min<std::uint64_t>(n, toval_)));
    }
    }
}

void WdogModel::write_ignored(std::size_t index) {
    if (index == kCntReg)
        diag_once(base() + kCnt,
                  "WDOG: write to WDOG_CNT ignored: refreshing the watchdog is "
                  "not modelled on this board");
}

void WdogModel::write_reg(std::size_t index, std::uint32_t value, std::uint32_t mask) {
    if (!(cs1_ & kUpdate)) {
        diag_once(base() + kTable[index].offset,
                  std::string("WDOG: write to ") + kTable[index].name +
                      " ignored: the configuration was locked by a CS1 write with UPDATE 0; "
                      "only a reset unlocks it");
        return;
    }
    switch (index) {
    case kCs1Reg:
        // A value with UPDATE 0 is still applied in full; the lock holds from the next write on.
        cs1_ = static_cast<std::uint8_t>(value);
        configure();
        break;
    case kCs2Reg: cs2_ = static_cast<std::uint8_t>(value); break;
    default:  // WDOG_TOVAL (WDOG_CNT is read-only)
        toval_raw_ = static_cast<std::uint16_t>((toval_raw_ & ~mask) | (value & mask));
        break;
    }
}

// ---- Saved state ----

void WdogModel::save_own(StateWriter& w) const {
    w.u8(cs1_);
    w.u8(cs2_);
    w.u16(toval_raw_);
    w.boolean(en_);
    // Saved besides toval_raw_, because a TOVAL write not yet applied by a CS1 write makes the two
    // differ.
    w.u16(toval_);
    edges_.save(w);
    sched_.save_event(w, timeout_event_);
}

void WdogModel::load_own(StateReader& r) {
    cs1_ = r.u8();
    cs2_ = r.u8();
    toval_raw_ = r.u16();
    en_ = r.boolean();
    toval_ = r.u16();
    edges_ = ClockEdges::load(r);
    timeout_event_ = 0;
    if (const auto e = Scheduler::read_event(r))
        timeout_event_ = sched_.restore(*e, [this] { on_timeout_event(); });
}

}  // namespace orvex
