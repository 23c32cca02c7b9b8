#include "orvex/periph/gpio.hpp"

namespace orvex {

namespace {
constexpr FieldDesc kPinFields[] = {{"LED0", 1u << 16}, {"LED1", 1u << 17}, {"LED2", 1u << 18},
                                    {"LED3", 1u << 19}, {"PTD0", 1u << 24}, {"PTD1", 1u << 25}};
// Outputs change when written; the user inputs only from outside, between runs or at events.
constexpr Stability kSteady = Stability::Steady;
constexpr RegisterDesc kRegs[] = {
    {"GPIOA_PDOR", GpioModel::kPdor, 32, 0, RegAccess::ReadWrite, kPinFields, kSteady},
    {"GPIOA_PSOR", GpioModel::kPsor, 32, 0, RegAccess::Set, kPinFields, kSteady, "GPIOA_PDOR"},
    {"GPIOA_PCOR", GpioModel::kPcor, 32, 0, RegAccess::Clear, kPinFields, kSteady, "GPIOA_PDOR"},
    {"GPIOA_PTOR", GpioModel::kPtor, 32, 0, RegAccess::Toggle, kPinFields, kSteady,
     "GPIOA_PDOR"},
    {"GPIOA_PDIR", GpioModel::kPdir, 32, 0, RegAccess::ReadOnly, kPinFields, kSteady},
    {"GPIOA_PDDR", GpioModel::kPddr, 32, 0, RegAccess::ReadWrite, kPinFields, kSteady},
    {"GPIOA_PIDR", GpioModel::kPidr, 32, 0xFFFFFFFF, RegAccess::ReadWrite, kPinFields, kSteady},
};
enum : std::size_t { kPdorReg, kPsorReg, kPcorReg, kPtorReg, kPdirReg, kPddrReg, kPidrReg };
static_assert(table_is_sound(kRegs) && std::size(kRegs) == 7 &&
              table_entry(kRegs, kPdorReg, "GPIOA_PDOR") &&
              table_entry(kRegs, kPsorReg, "GPIOA_PSOR") &&
              table_entry(kRegs, kPcorReg, "GPIOA_PCOR") &&
              table_entry(kRegs, kPtorReg, "GPIOA_PTOR") &&
              table_entry(kRegs, kPdirReg, "GPIOA_PDIR") &&
              table_entry(kRegs, kPddrReg, "GPIOA_PDDR") &&
              table_entry(kRegs, kPidrReg, "GPIOA_PIDR"));
constexpr Signal kLedSignals[4] = {Signal::Led0, Signal::Led1, Signal::Led2, Signal::Led3};

std::uint32_t merge(std::uint32_t old, std::uint32_t v, std::uint32_t mask) {
    return (old & ~mask) | (v & mask);
}
}  // namespace

GpioModel::GpioModel(const ModelEnv& env) : Model("GPIOA", kBase, kRegs, env) {}

void GpioModel::reset() {
    pdor_ = kRegs[kPdorReg].reset;
    pddr_ = kRegs[kPddrReg].reset;
    pidr_ = kRegs[kPidrReg].reset;
    update_leds();  // the user inputs are outside the chip: a reset leaves them
}

void GpioModel::set_input(unsigned pin, bool level) {
    const std::uint32_t bit = 1u << (pin & 31);
    inputs_ = level ? (inputs_ | bit) : (inputs_ & ~bit);
}

void GpioModel::update_leds() {
    const unsigned now = leds();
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

}  // namespace orvex
