// What every model shares: reset values from the one register table, the access column applied
// by the base, byte lanes of narrow and wide accesses, clock gates, unimplemented registers and
// read stability.
#include "fixture.hpp"
#include "orvex/common/state.hpp"
#include "orvex/periph/gpio.hpp"
#include "orvex/periph/ics.hpp"
#include "orvex/periph/pwt.hpp"
#include "orvex/periph/rtc.hpp"
#include "orvex/periph/sim.hpp"
#include "orvex/periph/uart.hpp"
#include "orvex/periph/wdog.hpp"

namespace orvex::test {
namespace {

struct Chip : Bench {
    SimModel sim{env};
    IcsModel ics{env};
    WdogModel wdog{env};
    UartModel uart{env};
    RtcModel rtc{env, sim};
    PwtModel pwt{env};
    GpioModel gpio{env};
    std::vector<Model*> all{&sim, &ics, &wdog, &uart, &rtc, &pwt, &gpio};
    Chip() {
        for (Model* m : all) m->reset();
    }
    Model& by_name(std::string_view n) {
        for (Model* m : all)
            if (m->name() == n) return *m;
        throw std::out_of_range("no model");
    }
};

// A model that only stores what its write_reg() is handed: whatever the access column does, the
// base did it.
constexpr std::uint32_t kW1c = 0x1, kRzc = 0x2, kRo = 0xFF00;
constexpr FieldDesc kCtrlFields[] = {{"W1C", kW1c, RegAccess::WriteOneClear},
                                     {"RZC", kRzc, RegAccess::ReadThenZeroClear},
                                     {"EN", 0x4},
                                     {"RO", kRo, RegAccess::ReadOnly}};
constexpr Stability kSteady = Stability::Steady;
constexpr RegisterDesc kTableRegs[] = {
    {"T_CTRL", 0x0, 32, 0, RegAccess::ReadWrite, kCtrlFields},
    {"T_DATA", 0x4, 32, 0, RegAccess::ReadWrite, {}},
    {"T_SET", 0x8, 32, 0, RegAccess::Set, {}, kSteady, "T_DATA"},
    {"T_CLR", 0xC, 32, 0, RegAccess::Clear, {}, kSteady, "T_DATA"},
    {"T_TGL", 0x10, 32, 0, RegAccess::Toggle, {}, kSteady, "T_DATA"},
    {"T_STAT", 0x14, 8, 0, RegAccess::ReadOnly, {}},
};
static_assert(table_is_sound(kTableRegs));

struct TableModel final : Model {
    std::uint32_t reg[6] = {};
    std::vector<std::size_t> ignored;
    explicit TableModel(const ModelEnv& env) : Model("T", 0x40000000, kTableRegs, env) {}
    void hardware_sets(std::uint32_t bits) {
        reg[0] |= bits;
        flag_set(0, bits & kRzc);
    }

protected:
    std::uint32_t read_reg(std::size_t i, std::uint32_t) override {
        EXPECT_TRUE(i < 2 || i == 5) << "the base answers T_SET/T_CLR/T_TGL itself";
        return reg[i];
    }
    void write_reg(std::size_t i, std::uint32_t v, std::uint32_t mask) override {
        reg[i] = (reg[i] & ~mask) | (v & mask);
    }
    void write_ignored(std::size_t i) override { ignored.push_back(i); }
    void save_own(StateWriter& w) const override {
        for (std::uint32_t v : reg) w.u32(v);
    }
    void load_own(StateReader& r) override {
        for (std::uint32_t& v : reg) v = r.u32();
    }
};

TEST_F(Bench, TheBaseAppliesTheAccessColumn) {
    TableModel m(env);
    m.reg[0] = 0xAB00;  // RO bits the hardware holds
    m.reg[5] = 0x5A;
    enum Op { Read, Write, HwSet };
    struct Step {
        Op op;
        std::uint32_t offset, value;
        unsigned size;
        std::uint32_t ctrl, data;  // T_CTRL and T_DATA afterwards
        const char* what;
    };
    const Step steps[] = {
        {Write, 0x0, 0x0007, 4, 0xAB04, 0, "1s to clear-type flags that are 0; RO bits kept"},
        {HwSet, 0, kW1c | kRzc, 4, 0xAB07, 0, "the hardware sets both flags"},
        {Write, 0x0, 0x0004, 4, 0xAB07, 0, "0s: W1C stays; RZC stays, it was not read"},
        {Read, 0x0, 0, 4, 0xAB07, 0, "RZC read as 1"},
        {Write, 0x0, 0x0007, 4, 0xAB06, 0, "1 to W1C clears it; 1 to RZC changes nothing"},
        {Write, 0x1, 0x00, 1, 0xAB06, 0, "a byte write of the RO byte: flags untouched"},
        {Write, 0x0, 0x0004, 4, 0xAB04, 0, "0 to RZC after the read clears it"},
        {HwSet, 0, kRzc, 4, 0xAB06, 0, "set again"},
        {Write, 0x0, 0x0004, 4, 0xAB06, 0, "the earlier read does not count any more"},
        {Read, 0x0, 0, 1, 0xAB06, 0, "read as 1 through a byte access"},
        {HwSet, 0, kRzc, 4, 0xAB06, 0, "set again while 1: a fresh flag"},
        {Write, 0x0, 0x0004, 4, 0xAB06, 0, "still needs a read of its own"},
        {Write, 0x8, 0x00F0000F, 4, 0xAB06, 0x00F0000F, "T_SET"},
        {Write, 0xE, 0x00F0, 2, 0xAB06, 0x0000000F, "T_CLR through its upper halfword"},
        {Write, 0x10, 0x00000011, 4, 0xAB06, 0x0000001E, "T_TGL"},
        {Write, 0x14, 0xFF, 1, 0xAB06, 0x0000001E, "T_STAT is read-only"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.op == Read) (void)rd(m, s.offset, s.size);
        if (s.op == Write) wr(m, s.offset, s.value, s.size);
        if (s.op == HwSet) m.hardware_sets(s.value);
        EXPECT_EQ(m.reg[0], s.ctrl);
        EXPECT_EQ(m.reg[1], s.data);
    }
    // Write-only registers read 0; a peek marks nothing as read.
    for (std::uint32_t off : {0x8u, 0xCu, 0x10u}) EXPECT_EQ(rd(m, off), 0u) << off;
    std::uint32_t v = 0;
    ASSERT_TRUE(m.peek(0x0, 4, v));
    EXPECT_EQ(v, 0xAB06u);
    wr(m, 0x0, 0x0004);
    EXPECT_EQ(m.reg[0], 0xAB06u);
    EXPECT_EQ(rd(m, 0x14, 1), 0x5Au);
    // The writes that reached read-only bits only: the RO byte of T_CTRL, T_STAT.
    EXPECT_EQ(m.ignored, (std::vector<std::size_t>{0, 5}));
}

TEST_F(Bench, ARegisterThatDeclaresNothingIsNeverTrustedBySkipAhead) {
    TableModel m(env);
    EXPECT_FALSE(m.read_is_stable(0x0, 4));  // T_CTRL: no Stability given
    EXPECT_FALSE(m.read_is_stable(0x4, 1));
    EXPECT_TRUE(m.read_is_stable(0x8, 4));  // declared Steady
}

TEST_F(Chip, EveryRegisterReadsItsResetValue) {
    // The 16-bit TOVAL 0x0400 keeps its high byte at the lower address.
    EXPECT_EQ(rd(wdog, WdogModel::kToval, 1), 0x04u);
    EXPECT_EQ(rd(wdog, WdogModel::kToval + 1, 1), 0x00u);
    for (Model* m : all)
        for (const auto& r : m->registers())
            EXPECT_EQ(rd(*m, r.offset, r.width / 8u), r.reset) << r.name;
}

TEST_F(Chip, GatedPeripheralsFaultUntilTheirGateOpens) {
    struct Case {
        Model* model;
        std::uint32_t gate;
    };
    const Case cases[] = {
        {&rtc, SimModel::kGateRtc}, {&pwt, SimModel::kGatePwt}, {&uart, SimModel::kGateUart2}};
    for (const auto& c : cases) c.model->set_clock_gate(&sim, c.gate);
    for (const auto& c : cases) {
        std::uint32_t v = 0;
        EXPECT_FALSE(c.model->read(0, 1, v)) << c.model->name();
        EXPECT_FALSE(c.model->write(0, 1, 0)) << c.model->name();
        // Another peripheral's gate does not open this one.
        wr(sim, SimModel::kScgc, 0x400011 & ~c.gate);
        EXPECT_FALSE(c.model->read(0, 1, v)) << c.model->name();
        wr(sim, SimModel::kScgc, c.gate);
        EXPECT_TRUE(c.model->read(0, 1, v)) << c.model->name();
        wr(sim, SimModel::kScgc, 0);
    }
    // Each faulting address is reported once, naming the gate.
    ASSERT_FALSE(diags.empty());
    EXPECT_NE(diags[0].find("clock gate"), std::string::npos) << diags[0];
}

TEST_F(Chip, NarrowAccessesReachTheBytesOfAWideRegister) {
    wr(sim, SimModel::kScgc, 0x400011);
    // A byte store into byte 1 of RTC_MOD leaves byte 0 alone; a halfword reads two bytes.
    wr(rtc, RtcModel::kMod, 0x1234);
    wr(rtc, RtcModel::kMod + 1, 0xAB, 1);
    EXPECT_EQ(rd(rtc, RtcModel::kMod), 0xAB34u);
    EXPECT_EQ(rd(rtc, RtcModel::kMod + 1, 1), 0xABu);
    EXPECT_EQ(rd(rtc, RtcModel::kMod, 2), 0xAB34u);
    // A word read across four byte registers (ICS C1..C3 and the gap at +3).
    EXPECT_EQ(rd(ics, 0, 4), 0x00802000u);
    // A byte write of RTC_SC's upper byte must not clear RTIF (w1c) in the lower byte.
    wr(rtc, RtcModel::kSc, RtcModel::kRtclks | 0x100);  // bus clock, /128
    run_cycles(128);                                    // MOD 0xAB34: no tick yet
    wr(rtc, RtcModel::kMod, 0);
    run_cycles(128);
    ASSERT_EQ(rd(rtc, RtcModel::kSc) & RtcModel::kRtif, RtcModel::kRtif);
    wr(rtc, RtcModel::kSc + 1, 0xC1, 1);
    EXPECT_EQ(rd(rtc, RtcModel::kSc) & RtcModel::kRtif, RtcModel::kRtif);
}

TEST_F(Chip, UnimplementedRegistersReadZeroIgnoreWritesAndAreReportedOncePerAddress) {
    wr(sim, 0x00, 0xFFFFFFFF);  // SIM offset 0: not modelled
    EXPECT_EQ(rd(sim, 0x00), 0u);
    wr(sim, 0x00, 1);
    EXPECT_EQ(rd(sim, 0x04), 0u);
    ASSERT_EQ(diags.size(), 2u);  // 0x40048000 and 0x40048004, once each
    EXPECT_NE(diags[0].find("0x40048000"), std::string::npos) << diags[0];
    EXPECT_NE(diags[1].find("0x40048004"), std::string::npos) << diags[1];
    // A halfword that only half covers a register is reported too, and the covered half works.
    EXPECT_EQ(rd(ics, 4, 2), 0u);
    EXPECT_EQ(diags.size(), 3u);
}

TEST_F(Chip, OnlyFreeRunningCountersAreUnstableReads) {
    wr(sim, SimModel::kScgc, 0x400011);
    for (Model* m : all)
        for (const auto& r : m->registers()) {
            const std::string_view n = r.name;
            const bool counter = n == "RTC_CNT" || n == "WDOG_CNT";
            EXPECT_EQ(m->read_is_stable(r.offset, r.width / 8u), !counter) << n;
        }
    EXPECT_FALSE(wdog.read_is_stable(0, 4));  // a word over CS1, CS2 and CNT
}

}  // namespace
}  // namespace orvex::test
