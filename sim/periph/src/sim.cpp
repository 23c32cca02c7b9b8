#include "orvex/periph/sim.hpp"

namespace orvex {

namespace {
constexpr FieldDesc kPinsel0Fields[] = {{"RTCPS", SimModel::kPinselRtcps}};
constexpr FieldDesc kScgcFields[] = {
    {"RTC", SimModel::kGateRtc}, {"PWT", SimModel::kGatePwt}, {"UART2", SimModel::kGateUart2}};
// Both are plain storage: every bit reads back as written; only the named bits act.
constexpr RegisterDesc kRegs[] = {
    {"SIM_PINSEL0", SimModel::kPinsel0, 32, 0, RegAccess::ReadWrite, kPinsel0Fields,
     Stability::Steady},
    {"SIM_SCGC", SimModel::kScgc, 32, 0, RegAccess::ReadWrite, kScgcFields, Stability::Steady},
};
enum : std::size_t { kPinsel0Reg, kScgcReg };
static_assert(table_is_sound(kRegs) && std::size(kRegs) == 2 &&
              table_entry(kRegs, kPinsel0Reg, "SIM_PINSEL0") &&
              table_entry(kRegs, kScgcReg, "SIM_SCGC"));
}  // namespace

SimModel::SimModel(const ModelEnv& env) : Model("SIM", kBase, kRegs, env) {}

void SimModel::reset() {
    const bool was_routed = rtc_out_routed();
    pinsel0_ = kRegs[kPinsel0Reg].reset;
    scgc_ = kRegs[kScgcReg].reset;
    if (was_routed && pinsel_changed_) pinsel_changed_();
}

std::uint32_t SimModel::read_reg(std::size_t index, std::uint32_t) {
    return index == kPinsel0Reg ? pinsel0_ : scgc_;
}

void SimModel::write_reg(std::size_t index, std::uint32_t value, std::uint32_t mask) {
    if (index == kScgcReg) {
        scgc_ = (scgc_ & ~mask) | (value & mask);
        return;
    }
    const std::uint32_t old = pinsel0_;
    pinsel0_ = (pinsel0_ & ~mask) | (value & mask);
    if (old != pinsel0_ && pinsel_changed_) pinsel_changed_();
}

}  // namespace orvex
