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

    bool gate_open(std::uint32_t mask) const override { return (scgc_ & mask) == mask; }
    bool rtc_out_routed() const { return (pinsel0_ & kPinselRtcps) != 0; }
    std::uint32_t scgc() const { return scgc_; }

    // Called whenever PINSEL0 changes (the RTC re-drives its output pin).
    void on_pinsel_change(std::function<void()> fn) { pinsel_changed_ = std::move(fn); }

    void reset() override;

protected:
    std::uint32_t read_reg(std::size_t index, std::uint32_t mask) override;
    void write_reg(std::size_t index, std::uint32_t value, std::uint32_t mask) override;

private:
    std::uint32_t pinsel0_ = 0, scgc_ = 0;
    std::function<void()> pinsel_changed_;
};

}  // namespace orvex
