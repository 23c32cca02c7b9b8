/*
 * Keeps two registers, a pin selection word and a clock gate word, which the base class reads and
 * writes by table index. Writes merge under a mask, and a changed pin selection runs a callback,
 * while gate changes are only stored.
 */
#include "orvex/periph/sim.hpp"
#include "orvex/common/state.hpp"

namespace orvex {

namespace {
using namespace sim_registers;
enum : std::size_t { kPinsel0Reg, kScgcReg };
static_assert(table_is_sound(kTable) && std::size(kTable) == 2 &&
              table_entry(kTable, kPinsel0Reg, "SIM_PINSEL0") &&
              table_entry(kTable, kScgcReg, "SIM_SCGC"));
}  // namespace

SimModel::SimModel(const ModelEnv& env) : Model("SIM", kBase, kTable, env) {}

void SimModel::reset() {
    // Taken before pinsel0_ is overwritten; afterwards the reset value, not the old routing, would
    // decide whether the callback runs.
    const bool was_routed = rtc_out_routed();
    pinsel0_ = kTable[kPinsel0Reg].reset;
    open_gates_ = kTable[kScgcReg].reset;
    if (was_routed && pinsel_changed_) pinsel_changed_();
}

std::uint32_t SimModel::read_reg(std::size_t index, std::uint32_t) {
    return index == kPinsel0Reg ? pinsel0_ : open_gates_;
}

void SimModel::write_reg(std::size_t index, std::uint32_t value, std::uint32_t mask) {
    if (index == kScgcReg) {
        open_gates_ = (open_gates_ & ~mask) | (value & mask);
        return;
    }
    const std::uint32_t old = pinsel0_;
    pinsel0_ = (pinsel0_ & ~mask) | (value & mask);
    // Runs after the store, so the listener finds the new selection; rewriting the same value
    // stays silent.
    if (old != pinsel0_ && pinsel_changed_) pinsel_changed_();
}

// ---- Saved state ----

void SimModel::save_own(StateWriter& w) const {
    w.u32(pinsel0_);
    w.u32(open_gates_);
}

void SimModel::load_own(StateReader& r) {
    pinsel0_ = r.u32();
    open_gates_ = r.u32();
}

}  // namespace orvex
