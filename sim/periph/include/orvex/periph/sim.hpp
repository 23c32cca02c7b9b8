// SIM (0x40048000): the clock gates of the gated peripherals and the RTC output pin routing.
#pragma once

#include "orvex/periph/model.hpp"

namespace orvex {

class SimModel final : public Model, public ClockGates {
public:
    static constexpr std::uint32_t kBase = 0x40048000;
    static constexpr std::uint32_t kPinsel0 = 0x0C, kScgc = 0x14;
    // SIM_SCGC gates.
    static constexpr std::uint32_t kGateRtc = 0x1, kGatePwt = 0x10, kGateUart2 = 0x400000;
    // SIM_PINSEL0.RTCPS: the RTC output reaches its pin.
    static constexpr std::uint32_t kPinselRtcps = 0x10;

    explicit SimModel(const ModelEnv& env);

    bool rtc_out_routed() const { return (pinsel0_ & kPinselRtcps) != 0; }
    std::uint32_t scgc() const { return open_gates_; }

    // Called whenever PINSEL0 changes (the RTC re-drives its output pin).
    void on_pinsel_change(std::function<void()> fn) { pinsel_changed_ = std::move(fn); }

    void reset() override;

protected:
    std::uint32_t read_reg(std::size_t index, std::uint32_t mask) override;
    void write_reg(std::size_t index, std::uint32_t value, std::uint32_t mask) override;
    void save_own(StateWriter& w) const override;
    void load_own(StateReader& r) override;

private:
    std::uint32_t pinsel0_ = 0;  // SIM_SCGC is ClockGates' word
    std::function<void()> pinsel_changed_;
};

// SIM's register table: offsets, widths, reset values, access, stability and named fields.
// The model follows it; traces, debuggers and the check of the firmware's device header
// read it.
namespace sim_registers {
inline constexpr FieldDesc kPinsel0Fields[] = {{"RTCPS", SimModel::kPinselRtcps}};
inline constexpr FieldDesc kScgcFields[] = {
    {"RTC", SimModel::kGateRtc}, {"PWT", SimModel::kGatePwt}, {"UART2", SimModel::kGateUart2}};
// Both are plain storage: every bit reads back as written; only the named bits act.
inline constexpr RegisterDesc kTable[] = {
    {"SIM_PINSEL0", SimModel::kPinsel0, 32, 0, RegAccess::ReadWrite, kPinsel0Fields,
     Stability::Steady},
    {"SIM_SCGC", SimModel::kScgc, 32, 0, RegAccess::ReadWrite, kScgcFields, Stability::Steady},
};
}  // namespace sim_registers

}  // namespace orvex
