/*
 * Keeps the port's output, direction and input-disable words and reports LED changes as signals.
 * Register writes and resets both end in update_leds(), which compares the new LED levels with the
 * last reported ones and emits just the differences. Input levels come from outside through
 * set_input().
 */
#include "orvex/periph/gpio.hpp"
#include "orvex/common/state.hpp"

namespace orvex {

namespace {
using namespace gpio_registers;
// Positions in kTable, used as the index in read_reg() and write_reg(); the assertion below ties
// each to its register name.
enum : std::size_t { kPdorReg, kPsorReg, kPcorReg, kPtorReg, kPdirReg, kPddrReg, kPidrReg };
static_assert(table_is_sound(kTable) && std::size(kTable) == 7 &&
              table_entry(kTable, kPdorReg, "GPIOA_PDOR") &&
              table_entry(kTable, kPsorReg, "GPIOA_PSOR") &&
              table_entry(kTable, kPcorReg, "GPIOA_PCOR") &&
              table_entry(kTable, kPtorReg, "GPIOA_PTOR") &&
              table_entry(kTable, kPdirReg, "GPIOA_PDIR") &&
              table_entry(kTable, kPddrReg, "GPIOA_PDDR") &&
              table_entry(kTable, kPidrReg, "GPIOA_PIDR"));
constexpr Signal kLedSignals[4] = {Signal::Led0, Signal::Led1, Signal::Led2, Signal::Led3};

// Replaces just the bits under the mask: old 0x1234, v 0xAB and mask 0xFF give 0x12AB.
std::uint32_t merge(std::uint32_t old, std::uint32_t v, std::uint32_t mask) {
    return (old & ~mask) | (v & mask);
}
}  // namespace

GpioModel::GpioModel(const ModelEnv& env) : Model("GPIOA", kBase, kTable, env) {}

void GpioModel::reset() {
    pdor_ = kTable[kPdorReg].reset;
    pddr_ = kTable[kPddrReg].reset;
    pidr_ = kTable[kPidrReg].reset;
    update_leds();  // the user inputs are outside the chip: a reset leaves them
}

void GpioModel::set_input(unsigned pin, bool level) {
    // The mask keeps the shift below 32, so pin 33 acts on bit 1.
    const std::uint32_t bit = 1u << (pin & 31);
    inputs_ = level ? (inputs_ | bit) : (inputs_ & ~bit);
}

void GpioModel::update_leds() {
    const unsigned now = leds();
    // Going from 0b0101 to 0b0110 gives 0b0011: Led0 emits 0, Led1 emits 1, and the other two stay
    // silent.
    const unsigned changed = now ^ leds_;
    leds_ = now;
    for (unsigned i = 0; i < 4; ++i)
        if (changed & (1u << i)) emit_now(kLedSignals[i], (now >> i) & 1u);
}

// PSOR, PCOR and PTOR never reach the model: the base reads them as 0 and turns their writes
// into PDOR writes. PDIR is read-only.
std::uint32_t GpioModel::read_reg(std::size_t index, std::uint32_t) {
    switch (index) {
    case kPdorReg: return pdor_;
    // A pin whose PIDR bit is set reads as 0 whatever its level.
    case kPdirReg: return pin_levels() & ~pidr_;
    case kPddrReg: return pddr_;
    default: return pidr_;
    }
}

void GpioModel::write_reg(std::size_t index, std::uint32_t value, std::uint32_t mask) {
    switch (index) {
    case kPdorReg: pdor_ = merge(pdor_, value, mask); break;
    case kPddrReg: pddr_ = merge(pddr_, value, mask); break;
    default: pidr_ = merge(pidr_, value, mask); break;
    }
    update_leds();
}

// ---- Saved state ----

void GpioModel::save_own(StateWriter& w) const {
    for (std::uint32_t v : {pdor_, pddr_, pidr_, inputs_}) w.u32(v);
    w.u32(leds_);
}

void GpioModel::load_own(StateReader& r) {
    for (std::uint32_t* v : {&pdor_, &pddr_, &pidr_, &inputs_}) *v = r.u32();
    // Restored directly instead of through update_leds(), so loading emits no signal and the next
    // update compares with the saved levels.
    leds_ = r.u32();
}

}  // namespace orvex
