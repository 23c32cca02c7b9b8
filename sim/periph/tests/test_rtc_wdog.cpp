// The two time-keepers: the RTC tick and the watchdog time-out.
#include "fixture.hpp"
#include "orvex/periph/rtc.hpp"
#include "orvex/periph/sim.hpp"
#include "orvex/periph/wdog.hpp"

namespace orvex::test {
namespace {

struct Rtc : Bench {
    SimModel sim{env};
    RtcModel rtc{env, sim};
    Rtc() {
        sim.reset();
        rtc.reset();
    }
    // The firmware's RTC_Init, one read-modify-write per field, then MOD.
    void firmware_init() {
        set_bits(sim, SimModel::kScgc, SimModel::kGateRtc);
        for (std::uint32_t bits :
             {RtcModel::kRtclks, RtcModel::kRtcps, RtcModel::kRtie, RtcModel::kRtco})
            set_bits(rtc, RtcModel::kSc, bits);
        set_bits(sim, SimModel::kPinsel0, SimModel::kPinselRtcps);
        wr(rtc, RtcModel::kMod, 2000);
    }
    bool rtif() { return rd(rtc, RtcModel::kSc) & RtcModel::kRtif; }
};

TEST_F(Rtc, FirmwareSettingsTickEvery2001000CyclesOf20MHz) {
    firmware_init();
    const Cycle start = sched.now();
    EXPECT_EQ(rtc.next_tick(), start + 2'001'000);  // 100.05 ms
    run_to(start + 2'000'999);
    EXPECT_FALSE(rtif());
    EXPECT_EQ(rd(rtc, RtcModel::kCnt), 2000u);
    EXPECT_FALSE(irq.level(RtcModel::kIrqLine));
    run_to(start + 2'001'000);
    EXPECT_TRUE(rtif());
    EXPECT_EQ(rd(rtc, RtcModel::kCnt), 0u);
    EXPECT_TRUE(irq.level(RtcModel::kIrqLine));
    // The handler's RTC_SC |= RTIF clears the flag and restarts nothing.
    run_cycles(500);
    set_bits(rtc, RtcModel::kSc, RtcModel::kRtif);
    EXPECT_FALSE(rtif());
    EXPECT_FALSE(irq.level(RtcModel::kIrqLine));
    EXPECT_EQ(rtc.next_tick(), start + 2 * 2'001'000);
    // Writing 0 to RTIF does not clear it.
    run_to(start + 2 * 2'001'000);
    wr(rtc, RtcModel::kSc, rd(rtc, RtcModel::kSc) & ~RtcModel::kRtif);
    EXPECT_TRUE(rtif());
}

TEST_F(Rtc, TheLineIsStampedWithTheTickHoweverLateItsEventFires) {
    for (const Cycle lag : {Cycle{0}, Cycle{1}, Cycle{9}, Cycle{17}}) {
        SCOPED_TRACE(::testing::Message() << "events " << lag << " cycles late");
        rtc.reset();
        sim.reset();
        firmware_init();
        signals.changes.clear();
        const Cycle tick = rtc.next_tick();
        run_late(tick + 100, lag);
        const auto line = signals.of(Signal::IrqRtc);
        const auto pin = signals.of(Signal::RtcOut);
        ASSERT_EQ(line.size(), 1u);
        ASSERT_EQ(pin.size(), 1u);
        EXPECT_EQ(line[0].cycle, tick);
        EXPECT_EQ(line[0].time, pin[0].time);  // the same instant as the output pin's edge
        EXPECT_EQ(pin[0].cycle, tick);
        set_bits(rtc, RtcModel::kSc, RtcModel::kRtif);  // the handler's clear
        ASSERT_EQ(signals.of(Signal::IrqRtc).size(), 2u);
        EXPECT_EQ(signals.of(Signal::IrqRtc)[1].cycle, tick + 100);
    }
}

TEST_F(Rtc, CounterValuesAndRestartOnMod) {
    firmware_init();
    const Cycle start = sched.now();
    run_to(start + 999);
    EXPECT_EQ(rd(rtc, RtcModel::kCnt), 0u);
    run_to(start + 1000);
    EXPECT_EQ(rd(rtc, RtcModel::kCnt), 1u);
    run_to(start + 1'234'567);
    EXPECT_EQ(rd(rtc, RtcModel::kCnt), 1234u);
    wr(rtc, RtcModel::kCnt, 7);  // read-only
    EXPECT_EQ(rd(rtc, RtcModel::kCnt), 1234u);
    wr(rtc, RtcModel::kMod, 9);  // restarts counter and prescaler
    EXPECT_EQ(rd(rtc, RtcModel::kCnt), 0u);
    EXPECT_EQ(rtc.next_tick(), sched.now() + 10'000);
    wr(rtc, RtcModel::kSc, rd(rtc, RtcModel::kSc) & ~RtcModel::kRtcps);  // prescaler 0: stop
    EXPECT_EQ(rtc.next_tick(), kNever);
}

TEST_F(Rtc, PrescalerTableBySource) {
    const unsigned fast[8] = {0, 128, 256, 512, 1024, 2048, 100, 1000};
    const unsigned slow[8] = {0, 1, 2, 4, 8, 16, 32, 64};
    for (unsigned ps = 0; ps < 8; ++ps) {
        EXPECT_EQ(RtcModel::prescaler(1, ps), fast[ps]);
        EXPECT_EQ(RtcModel::prescaler(3, ps), fast[ps]);
        EXPECT_EQ(RtcModel::prescaler(0, ps), slow[ps]);
        EXPECT_EQ(RtcModel::prescaler(2, ps), slow[ps]);
    }
}

TEST_F(Rtc, OscillatorSourcesTickAtTheirOwnTimeWhateverTheBusClock) {
    set_bits(sim, SimModel::kScgc, SimModel::kGateRtc);
    // 1 kHz, /2, MOD 4: a tick every 10 ms, counted from the first 1 kHz edge after the write.
    run_to(5'000);  // 0.25 ms
    wr(rtc, RtcModel::kSc, 0x200);
    wr(rtc, RtcModel::kMod, 4);
    EXPECT_EQ(clock.time_at(rtc.next_tick()), 10'000'000'000u);
    clock.set_frequency(40'000'000);  // a faster bus moves the cycle, not the time
    EXPECT_EQ(clock.time_at(rtc.next_tick()), 10'000'000'000u);
    run_to(rtc.next_tick());
    EXPECT_TRUE(rtif());
    // 32.768 kHz, /128, MOD 4 from 10 ms: 640 edges after edge 327, at non-integral
    // picoseconds (rounded up), seen at the first 40 MHz cycle after.
    wr(rtc, RtcModel::kSc, 0x4100);
    const Picos exact = (967 * kPicosPerSecond + 32767) / 32768;
    const Picos t = clock.time_at(rtc.next_tick());
    EXPECT_GE(t, exact);
    EXPECT_LT(t, exact + 25'000);
}

TEST_F(Rtc, OutputPinTogglesAtTicksOnlyWhileRouted) {
    firmware_init();
    const Cycle start = sched.now();
    run_to(start + 3 * 2'001'000);
    auto pin = signals.of(Signal::RtcOut);
    ASSERT_EQ(pin.size(), 3u);
    EXPECT_TRUE(pin[0].level);
    EXPECT_EQ(pin[0].cycle, start + 2'001'000);
    EXPECT_FALSE(pin[1].level);
    // Unrouted, the pin drops and stays low while the ticks go on.
    wr(sim, SimModel::kPinsel0, 0);
    run_to(start + 6 * 2'001'000);
    pin = signals.of(Signal::RtcOut);
    ASSERT_EQ(pin.size(), 4u);
    EXPECT_FALSE(pin[3].level);
}

struct Wdog : Bench {
    WdogModel wdog{env};
    int timeouts = 0;
    Wdog() {
        clock.set_frequency(19'375'000);
        wdog.on_timeout([this] { ++timeouts; });
        wdog.reset();
    }
};

TEST_F(Wdog, FromResetItTimesOutAfter1024Milliseconds) {
    const Cycle due = clock.first_cycle_at_or_after(1'024'000'000'000);
    EXPECT_EQ(wdog.timeout_cycle(), due);
    run_to(due - 1);
    EXPECT_EQ(timeouts, 0);
    EXPECT_EQ(rd(wdog, WdogModel::kCnt, 2), 0xFF03u);  // 1023 counts, CNTH first
    run_to(due);
    EXPECT_EQ(timeouts, 1);
}

TEST_F(Wdog, TheStartupSequenceSwitchesItOffButLeavesItConfigurable) {
    wr(wdog, WdogModel::kToval, 0xE803, 2);  // TOVALH 0x03, TOVALL 0xE8
    wr(wdog, WdogModel::kCs2, 0x03, 1);
    EXPECT_TRUE(wdog.enabled());  // not before CS1 completes the configuration
    wr(wdog, WdogModel::kCs1, 0x23, 1);
    EXPECT_FALSE(wdog.enabled());
    EXPECT_EQ(wdog.timeout_value(), 0x03E8);
    EXPECT_EQ(rd(wdog, WdogModel::kToval, 1), 0x03u);
    EXPECT_EQ(rd(wdog, WdogModel::kToval + 1, 1), 0xE8u);
    run_to(5 * 19'375'000);
    EXPECT_EQ(timeouts, 0);
    // UPDATE was kept: a new configuration (bus clock, 1000 cycles) takes effect at CS1.
    wr(wdog, WdogModel::kCs2, 0x00, 1);
    wr(wdog, WdogModel::kCs1, 0x80, 1);  // EN, UPDATE 0: locked from now on
    EXPECT_EQ(wdog.timeout_cycle(), sched.now() + 1000);
    wr(wdog, WdogModel::kCs1, 0x20, 1);  // ignored
    EXPECT_TRUE(wdog.enabled());
    EXPECT_EQ(diags.size(), 1u);
    run_cycles(1000);
    EXPECT_EQ(timeouts, 1);
}

TEST_F(Wdog, ClockSources) {
    struct Case {
        std::uint8_t clk;
        std::uint16_t toval;
        Picos after;  // from the configuration; 0: never
    };
    const Case cases[] = {
        {1, 5, 5'000'000'000},   // 1 kHz
        {2, 32, 1'000'000'000},  // 32 kHz: 32 x 31.25 us
        {3, 5, 0},               // external clock: the board has none
    };
    for (const auto& c : cases) {
        run_to(sched.now() + 19'375);  // whole milliseconds: the start is on an oscillator edge
        const Picos t0 = clock.now_ps();
        wr(wdog, WdogModel::kToval, static_cast<std::uint32_t>((c.toval >> 8) | (c.toval << 8)), 2);
        wr(wdog, WdogModel::kCs2, c.clk, 1);
        wr(wdog, WdogModel::kCs1, 0xA0, 1);
        if (!c.after) {
            EXPECT_EQ(wdog.timeout_cycle(), kNever);
            continue;
        }
        const Picos t = clock.time_at(wdog.timeout_cycle());
        EXPECT_GE(t, t0 + c.after) << int(c.clk);
        EXPECT_LT(t, t0 + c.after + 51'613) << int(c.clk);  // within one bus cycle
    }
}

}  // namespace
}  // namespace orvex::test
