#include "orvex/periph/gpio.hpp"

namespace orvex {

namespace {
constexpr FieldDesc kPinFields[] = {{"LED0", 1u << 16}, {"LED1", 1u << 17}, {"LED2", 1u << 18},
                                    {"LED3", 1u << 19}, {"PTD0", 1u << 24}, {"PTD1", 1u << 25}};
constexpr RegisterDesc kRegs[] = {
    {"GPIOA_PDOR", GpioModel::kPdor, 32, 0, RegAccess::ReadWrite, kPinFields},
    {"GPIOA_PSOR", GpioModel::kPsor, 32, 0, RegAccess::SetClearToggle, kPinFields},
    {"GPIOA_PCOR", GpioModel::kPcor, 32, 0, RegAccess::SetClearToggle, kPinFields},
    {"GPIOA_PTOR", GpioModel::kPtor, 32, 0, RegAccess::SetClearToggle, kPinFields},
    {"GPIOA_PDIR", GpioModel::kPdir, 32, 0, RegAccess::ReadOnly, kPinFields},
    {"GPIOA_PDDR", GpioModel::kPddr, 32, 0, RegAccess::ReadWrite, kPinFields},
    {"GPIOA_PIDR", GpioModel::kPidr, 32, 0xFFFFFFFF, RegAccess::ReadWrite, kPinFields},
};
enum : std::size_t { kPdorReg, kPsorReg, kPcorReg, kPtorReg, kPdirReg, kPddrReg, kPidrReg };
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

std::uint32_t GpioModel::read_reg(std::size_t index, std::uint32_t) {
    switch (index) {
    case kPdorReg: return pdor_;
    case kPdirReg: return pin_levels() & ~pidr_;
    case kPddrReg: return pddr_;
    case kPidrReg: return pidr_;
    default: return 0;  // PSOR, PCOR, PTOR
    }
}

void GpioModel::write_reg(std::size_t index, std::uint32_t value, std::uint32_t mask) {
    const std::uint32_t bits = value & mask;
    switch (index) {
    case kPdorReg: pdor_ = merge(pdor_, value, mask); break;
    case kPsorReg: pdor_ |= bits; break;
    case kPcorReg: pdor_ &= ~bits; break;
    case kPtorReg: pdor_ ^= bits; break;
    case kPddrReg: pddr_ = merge(pddr_, value, mask); break;
    case kPidrReg: pidr_ = merge(pidr_, value, mask); break;
    default: return;  // PDIR is read-only
    }
    update_leds();
}

}  // namespace orvex
