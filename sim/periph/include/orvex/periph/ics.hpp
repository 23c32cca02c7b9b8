// ICS (0x40064000): the internal clock generator. It owns the bus clock's frequency:
// fll = 40 MHz x (1 + (SCTRIM - 0x90) / 512), bus = fll / 2^BDIV, and it drives the board's
// Clock at every change. S.LOCK reads 0 for 1 ms from reset and for 1 ms after each C3
// write, then 1.
#pragma once

#include "orvex/periph/model.hpp"

namespace orvex {

class IcsModel final : public Model {
public:
    static constexpr std::uint32_t kBase = 0x40064000;
    static constexpr std::uint32_t kC1 = 0, kC2 = 1, kC3 = 2, kS = 4;
    static constexpr std::uint8_t kIrclken = 0x02, kBdivMask = 0xE0, kLock = 0x40;
    static constexpr Picos kLockTime = 1'000'000'000;  // 1 ms

    explicit IcsModel(const ModelEnv& env);

    // Bus clock frequency as a fraction of hertz for the given trim and divider.
    struct Hz {
        std::uint64_t num, den;
    };
    static Hz bus_hz(std::uint8_t sctrim, unsigned bdiv);
    bool locked() const { return locked_; }

    void reset() override;

protected:
    std::uint32_t read_reg(std::size_t index, std::uint32_t mask) override;
    void write_reg(std::size_t index, std::uint32_t value, std::uint32_t mask) override;
    void save_own(StateWriter& w) const override;
    void load_own(StateReader& r) override;

private:
    void apply_frequency();
    void arm_lock();
    void on_lock();

    std::uint8_t c1_ = 0, c2_ = 0, c3_ = 0;
    bool locked_ = false;
    Picos lock_at_ = 0;
    Scheduler::EventId lock_event_ = 0;
    std::size_t clock_listener_;
};

// ICS's register table: offsets, widths, reset values, access, stability and named fields.
// The model follows it; traces, debuggers and the check of the firmware's device header
// read it.
namespace ics_registers {
inline constexpr FieldDesc kC1Fields[] = {{"IRCLKEN", IcsModel::kIrclken}};
inline constexpr FieldDesc kC2Fields[] = {{"BDIV", IcsModel::kBdivMask}};
inline constexpr FieldDesc kC3Fields[] = {{"SCTRIM", 0xFF}};
inline constexpr FieldDesc kSFields[] = {{"LOCK", IcsModel::kLock}};
// LOCK changes at the lock event, everything else only when written.
inline constexpr Stability kSteady = Stability::Steady;
inline constexpr RegisterDesc kTable[] = {
    {"ICS_C1", IcsModel::kC1, 8, 0x00, RegAccess::ReadWrite, kC1Fields, kSteady},
    {"ICS_C2", IcsModel::kC2, 8, 0x20, RegAccess::ReadWrite, kC2Fields, kSteady},
    {"ICS_C3", IcsModel::kC3, 8, 0x80, RegAccess::ReadWrite, kC3Fields, kSteady},
    {"ICS_S", IcsModel::kS, 8, 0x00, RegAccess::ReadOnly, kSFields, kSteady},
};
}  // namespace ics_registers

}  // namespace orvex
