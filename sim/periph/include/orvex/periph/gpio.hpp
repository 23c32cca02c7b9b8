// GPIOA (0x400FF000): the port with the four LEDs (bits 16..19, lit while both PDDR and PDOR
// bits are 1) and the two user inputs PTD0/PTD1 (bits 24, 25). PSOR/PCOR/PTOR read 0 and act
// on the 1-bits written; PDIR shows the pin levels of pins whose PIDR bit is 0.
#pragma once

#include "orvex/periph/model.hpp"

namespace orvex {

class GpioModel final : public Model {
public:
    static constexpr std::uint32_t kBase = 0x400FF000;
    static constexpr std::uint32_t kPdor = 0x00, kPsor = 0x04, kPcor = 0x08, kPtor = 0x0C,
                                   kPdir = 0x10, kPddr = 0x14, kPidr = 0x18;
    static constexpr unsigned kLed0Bit = 16, kPtd0Bit = 24, kPtd1Bit = 25;
    static constexpr std::uint32_t kLedMask = 0xFu << kLed0Bit;

    explicit GpioModel(const ModelEnv& env);

    // External level on an input pin (the board's user inputs PTD0/PTD1 among them).
    void set_input(unsigned pin, bool level);
    // The level of every pin: driven outputs show PDOR, inputs the external level.
    std::uint32_t pin_levels() const { return (pdor_ & pddr_) | (inputs_ & ~pddr_); }
    // Bit n = LED n lit.
    unsigned leds() const { return ((pdor_ & pddr_) & kLedMask) >> kLed0Bit; }

    void reset() override;

protected:
    std::uint32_t read_reg(std::size_t index, std::uint32_t mask) override;
    void write_reg(std::size_t index, std::uint32_t value, std::uint32_t mask) override;
    void save_own(StateWriter& w) const override;
    void load_own(StateReader& r) override;

private:
    void update_leds();

    std::uint32_t pdor_ = 0, pddr_ = 0, pidr_ = 0, inputs_ = 0;
    unsigned leds_ = 0;
};

// GPIOA's register table: offsets, widths, reset values, access, stability and named fields.
// The model follows it; traces, debuggers and the check of the firmware's device header
// read it.
namespace gpio_registers {
inline constexpr FieldDesc kPinFields[] = {{"LED0", 1u << 16}, {"LED1", 1u << 17},
                                           {"LED2", 1u << 18}, {"LED3", 1u << 19},
                                           {"PTD0", 1u << 24}, {"PTD1", 1u << 25}};
// Outputs change when written; the user inputs only from outside, between runs or at events.
inline constexpr Stability kSteady = Stability::Steady;
inline constexpr RegisterDesc kTable[] = {
    {"GPIOA_PDOR", GpioModel::kPdor, 32, 0, RegAccess::ReadWrite, kPinFields, kSteady},
    {"GPIOA_PSOR", GpioModel::kPsor, 32, 0, RegAccess::Set, kPinFields, kSteady, "GPIOA_PDOR"},
    {"GPIOA_PCOR", GpioModel::kPcor, 32, 0, RegAccess::Clear, kPinFields, kSteady, "GPIOA_PDOR"},
    {"GPIOA_PTOR", GpioModel::kPtor, 32, 0, RegAccess::Toggle, kPinFields, kSteady, "GPIOA_PDOR"},
    {"GPIOA_PDIR", GpioModel::kPdir, 32, 0, RegAccess::ReadOnly, kPinFields, kSteady},
    {"GPIOA_PDDR", GpioModel::kPddr, 32, 0, RegAccess::ReadWrite, kPinFields, kSteady},
    {"GPIOA_PIDR", GpioModel::kPidr, 32, 0xFFFFFFFF, RegAccess::ReadWrite, kPinFields, kSteady},
};
}  // namespace gpio_registers

}  // namespace orvex
