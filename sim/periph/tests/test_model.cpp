// What every model shares: reset values from the one register table, byte lanes of narrow and
// wide accesses, clock gates, unimplemented registers and read stability.
#include "fixture.hpp"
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
    const Case cases[] = {{&rtc, SimModel::kGateRtc},
                          {&pwt, SimModel::kGatePwt},
                          {&uart, SimModel::kGateUart2}};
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
    run_cycles(128);                                       // MOD 0xAB34: no tick yet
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
