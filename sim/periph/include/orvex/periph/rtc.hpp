// RTC (0x4003D000): the periodic tick. The 16-bit counter counts prescaled clocks of the
// selected source; at the clock after it equals MOD it returns to 0 and sets RTIF, so a tick
// comes every (MOD + 1) prescaled clocks. Ticks are scheduled events; CNT is computed from the
// current cycle when read. Writing MOD, or changing RTCLKS or RTCPS, restarts the counter and
// the prescaler at the cycle of the write (rewriting SC with the same RTCLKS and RTCPS, as the
// flag-clearing read-modify-write does, restarts nothing).
#pragma once

#include "orvex/periph/clock_edges.hpp"
#include "orvex/periph/model.hpp"
#include "orvex/periph/sim.hpp"

namespace orvex {

class RtcModel final : public Model {
public:
    static constexpr std::uint32_t kBase = 0x4003D000;
    static constexpr std::uint32_t kSc = 0, kMod = 4, kCnt = 8;
    static constexpr std::uint32_t kRtif = 0x80, kRtie = 0x40, kRtco = 0x10, kRtcps = 0x700,
                                   kRtclks = 0xC000;
    static constexpr unsigned kIrqLine = 20;

    // `sim` routes the output pin (SIM_PINSEL0.RTCPS).
    RtcModel(const ModelEnv& env, SimModel& sim);

    // Divider of prescaler selection `ps` (1..7) for clock source `clks`; 0 for ps 0.
    static unsigned prescaler(unsigned clks, unsigned ps);
    // Cycle of the next tick, kNever when stopped.
    Cycle next_tick() const;

    void reset() override;

protected:
    std::uint32_t read_reg(std::size_t index, std::uint32_t mask) override;
    void write_reg(std::size_t index, std::uint32_t value, std::uint32_t mask) override;
    void save_own(StateWriter& w) const override;
    void load_own(StateReader& r) override;

private:
    void restart();
    void arm();
    void on_tick(Cycle when);
    void update_irq(Cycle at);  // `at`: the cycle of the change (a tick, an access)
    void drive_pin(Picos time, Cycle when);
    std::uint64_t clocks_per_tick() const { return std::uint64_t{mod_} + 1; }

    SimModel& sim_;
    std::uint32_t sc_ = 0;  // RTIE, RTCO, RTCPS, RTCLKS (RTIF kept in rtif_)
    std::uint32_t mod_ = 0;
    bool rtif_ = false;
    bool out_ = false;  // the toggling output before the pin mux
    bool pin_ = false;  // level on the pin
    unsigned div_ = 0;  // 0: stopped
    ClockEdges edges_ = ClockEdges::stopped();
    std::uint64_t ticks_ = 0;  // ticks since the last restart
    Scheduler::EventId tick_event_ = 0;
};

// RTC's register table: offsets, widths, reset values, access, stability and named fields.
// The model follows it; traces, debuggers and the check of the firmware's device header
// read it.
namespace rtc_registers {
inline constexpr FieldDesc kScFields[] = {{"RTIF", RtcModel::kRtif, RegAccess::WriteOneClear},
                                          {"RTIE", RtcModel::kRtie},
                                          {"RTCO", RtcModel::kRtco},
                                          {"RTCPS", RtcModel::kRtcps},
                                          {"RTCLKS", RtcModel::kRtclks}};
inline constexpr FieldDesc kModFields[] = {{"MOD", 0xFFFF}};
inline constexpr FieldDesc kCntFields[] = {{"CNT", 0xFFFF}};
inline constexpr RegisterDesc kTable[] = {
    // RTIF is set at the tick events; the count runs between them.
    {"RTC_SC", RtcModel::kSc, 32, 0, RegAccess::ReadWrite, kScFields, Stability::Steady},
    {"RTC_MOD", RtcModel::kMod, 32, 0, RegAccess::ReadWrite, kModFields, Stability::Steady},
    {"RTC_CNT", RtcModel::kCnt, 32, 0, RegAccess::ReadOnly, kCntFields, Stability::Changes},
};
}  // namespace rtc_registers

}  // namespace orvex
