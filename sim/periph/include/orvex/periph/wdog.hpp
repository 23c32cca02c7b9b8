// WDOG (0x40052000): the watchdog. From reset it runs enabled on the 1 kHz clock with a
// time-out of 0x0400 clocks (1.024 s). While CS1.UPDATE is 1 its registers may be written; a
// write of CS1 completes a new configuration (EN, CS2.CLK, TOVAL) and restarts the count.
// CS1 written with UPDATE 0 locks the configuration until reset. A time-out with EN set asks
// the board to reset the chip. The 16-bit TOVAL and CNT hold their high byte at the lower
// address, so a 16-bit store of 0xE803 sets TOVAL to 0x03E8.
#pragma once

#include "orvex/periph/clock_edges.hpp"
#include "orvex/periph/model.hpp"

namespace orvex {

class WdogModel final : public Model {
public:
    static constexpr std::uint32_t kBase = 0x40052000;
    static constexpr std::uint32_t kCs1 = 0, kCs2 = 1, kCnt = 2, kToval = 4;
    static constexpr std::uint8_t kEn = 0x80, kUpdate = 0x20, kWait = 0x02, kStop = 0x01;
    static constexpr std::uint8_t kClkMask = 0x03;

    explicit WdogModel(const ModelEnv& env);

    // Called from the time-out event; the board resets the chip (this model included).
    void on_timeout(std::function<void()> fn) { timeout_ = std::move(fn); }

    bool enabled() const { return en_; }
    std::uint16_t timeout_value() const { return toval_; }  // TOVALH x 256 + TOVALL
    Cycle timeout_cycle() const;                            // kNever when it cannot time out

    void reset() override;

protected:
    std::uint32_t read_reg(std::size_t index, std::uint32_t mask) override;
    void write_reg(std::size_t index, std::uint32_t value, std::uint32_t mask) override;
    void write_ignored(std::size_t index) override;
    void save_own(StateWriter& w) const override;
    void load_own(StateReader& r) override;

private:
    void configure();
    void arm();
    void on_timeout_event();

    // Registers as written.
    std::uint8_t cs1_ = 0, cs2_ = 0;
    std::uint16_t toval_raw_ = 0;  // bus byte order: TOVALH in bits 7:0
    // The running configuration, taken at reset and at each CS1 write.
    bool en_ = false;
    std::uint16_t toval_ = 0;
    ClockEdges edges_ = ClockEdges::stopped();
    Scheduler::EventId timeout_event_ = 0;
    std::function<void()> timeout_;
};

// WDOG's register table: offsets, widths, reset values, access, stability and named fields.
// The model follows it; traces, debuggers and the check of the firmware's device header
// read it.
namespace wdog_registers {
inline constexpr FieldDesc kCs1Fields[] = {{"EN", WdogModel::kEn},
                                           {"UPDATE", WdogModel::kUpdate},
                                           {"WAIT", WdogModel::kWait},
                                           {"STOP", WdogModel::kStop}};
inline constexpr FieldDesc kCs2Fields[] = {{"CLK", WdogModel::kClkMask}};
// Fields in the bus's little-endian view of the two bytes.
inline constexpr FieldDesc kCntFields[] = {{"CNTH", 0x00FF}, {"CNTL", 0xFF00}};
inline constexpr FieldDesc kTovalFields[] = {{"TOVALH", 0x00FF}, {"TOVALL", 0xFF00}};
// The count runs between events; the configuration changes only when written.
inline constexpr Stability kSteady = Stability::Steady;
inline constexpr RegisterDesc kTable[] = {
    {"WDOG_CS1", WdogModel::kCs1, 8, 0xA0, RegAccess::ReadWrite, kCs1Fields, kSteady},
    {"WDOG_CS2", WdogModel::kCs2, 8, 0x01, RegAccess::ReadWrite, kCs2Fields, kSteady},
    {"WDOG_CNT", WdogModel::kCnt, 16, 0x0000, RegAccess::ReadOnly, kCntFields, Stability::Changes},
    // TOVAL 0x0400: TOVALH 0x04 at the lower address.
    {"WDOG_TOVAL", WdogModel::kToval, 16, 0x0004, RegAccess::ReadWrite, kTovalFields, kSteady},
};
}  // namespace wdog_registers

}  // namespace orvex
