// Boot, bring-up, the drivers' register sequences, the tick, the LEDs and the serial line,
// and the measurement arithmetic on the image's own code.
#include <cmath>
#include <cstring>
#include <sstream>

#include "board_fixture.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/trace/profiler.hpp"

namespace orvex::e2e {
namespace {

struct Access {
    std::uint32_t addr, value;
    unsigned size;
    bool write;
    std::string fn;  // the function making it
};

// Records every peripheral and NVIC access with the function that made it.
struct Recorder {
    std::vector<Access> log;
    std::size_t id;
    Board& board;
    Recorder(Board& b) : board(b) {
        id = b.bus().add_hook([this](const BusAccess& a) {
            if (a.addr < kPeriphBase) return;
            const Symbol* f = board.image()->function_at(a.pc);
            log.push_back(
                {a.addr, a.value, a.size, a.kind == AccessKind::Write, f ? f->name : "?"});
        });
    }
    ~Recorder() { board.bus().remove_hook(id); }
    std::vector<Access> of(std::string_view fn) const {
        std::vector<Access> out;
        for (const auto& a : log)
            if (a.fn == fn) out.push_back(a);
        return out;
    }
};

std::string show(const std::vector<Access>& v) {
    std::string s;
    char buf[80];
    for (const auto& a : v) {
        std::snprintf(buf, sizeof buf, "%s%u %s = %s (%s)\n", a.write ? "W" : "R", a.size * 8,
                      hex(a.addr).c_str(), hex(a.value).c_str(), a.fn.c_str());
        s += buf;
    }
    return s;
}

TEST(Boot, ReachesMainWithZeroedVariablesAndTheWatchdogOff) {
    ORVEX_NEED_IMAGE();
    OnBoard b("square:125Hz");
    // Dirty RAM before reset: the start-up must zero it.
    for (const char* v : {"timer_counter", "positive_pulse", "negative_pulse"})
        b->write<std::uint32_t>(v, 0xDEADBEEF);
    b.board->reset();
    b->run_to("main", 100'000);
    EXPECT_EQ(b->reg(13), 0x20003000u);
    for (const char* v : {"timer_counter", "positive_pulse", "negative_pulse", "positive_measure",
                          "negative_measure", "RTC_Callback", "Uart_Callback"})
        EXPECT_EQ(b->read<std::uint32_t>(v), 0u) << v;
    EXPECT_EQ(b->read<std::uint8_t>("counter_overflow"), 0u);
    EXPECT_FALSE(b.board->wdog().enabled());
    b.run_for(3 * kSecond);
    EXPECT_EQ(b.board->watchdog_resets(), 0u);
}

TEST(Boot, BringUpOrderGatesFirstInterruptLinesLast) {
    ORVEX_NEED_IMAGE();
    OnBoard b("square:125Hz");
    Recorder rec(*b.board);
    b.run_for(30 * kMs);  // well past the bring-up, before the first tick
    const auto& log = rec.log;
    auto first = [&](auto pred) {
        for (std::size_t i = 0; i < log.size(); ++i)
            if (pred(log[i])) return i;
        return log.size();
    };
    Board& board = *b.board;
    const std::uint32_t scgc = reg_addr(board, "SIM_SCGC");
    // Each gated peripheral (named by its gate in SIM_SCGC) is touched only after its gate.
    for (const Model* m :
         {static_cast<const Model*>(&board.pwt()), static_cast<const Model*>(&board.rtc()),
          static_cast<const Model*>(&board.uart())}) {
        const std::uint32_t gate = field_mask(board, "SIM_SCGC", m->name());
        const std::size_t use =
            first([&](const Access& a) { return (a.addr & ~(kPageSize - 1)) == m->base(); });
        const std::size_t opened =
            first([&](const Access& a) { return a.write && a.addr == scgc && (a.value & gate); });
        ASSERT_LT(use, log.size()) << m->name();
        EXPECT_LT(opened, use) << m->name() << "'s gate\n" << show(log);
    }
    // The NVIC is touched last: ICPR then ISER for the RTC's line, then for the PWT's.
    std::vector<Access> nvic;
    for (const auto& a : log)
        if (reg_name(board, a.addr).starts_with("NVIC_")) nvic.push_back(a);
    ASSERT_EQ(nvic.size(), 4u) << show(nvic);
    const std::uint32_t icpr = reg_addr(board, "NVIC_ICPR"), iser = reg_addr(board, "NVIC_ISER");
    const std::uint32_t rtc = 1u << RtcModel::kIrqLine, pwt = 1u << PwtModel::kIrqLine;
    const std::uint32_t want[4][2] = {{icpr, rtc}, {iser, rtc}, {icpr, pwt}, {iser, pwt}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(nvic[i].write);
        EXPECT_EQ(nvic[i].addr, want[i][0]) << i;
        EXPECT_EQ(nvic[i].value, want[i][1]) << i;
        EXPECT_EQ(nvic[i].size, 4u);
    }
    const std::size_t enabled = first([&](const Access& a) { return a.addr == iser; });
    for (std::size_t i = enabled; i < log.size(); ++i)
        EXPECT_TRUE(log[i].addr >= kScsBase || log[i].fn != "main") << show(log);
}

TEST(Drivers, ExactRegisterSequences) {
    ORVEX_NEED_IMAGE();
    OnBoard b("square:125Hz");
    Recorder rec(*b.board);
    b.run_for(30 * kMs);
    Board& board = *b.board;
    // PWT_Init: gate, then one 32-bit read-modify-write per field, the last one unchanged.
    const auto pwt = rec.of("PWT_Init");
    const std::uint32_t pwt_r1 = reg_addr(board, "PWT_R1");
    std::vector<std::uint32_t> r1;
    std::uint32_t fields = 0;
    for (const auto& [field, value] : {std::pair{"POVIE", 1u},
                                       {"PRDYIE", 1u},
                                       {"PWTIE", 1u},
                                       {"PWTEN", 1u},
                                       {"PRE", 7u},
                                       {"EDGE", 1u},
                                       {"EDGE", 1u}})
        r1.push_back(fields |= field_value(board, "PWT_R1", field, value));
    ASSERT_EQ(pwt.size(), 2 + 2 * r1.size()) << show(pwt);
    EXPECT_EQ(pwt[1].addr, reg_addr(board, "SIM_SCGC"));
    EXPECT_TRUE(pwt[1].write);
    EXPECT_TRUE(pwt[1].value & field_mask(board, "SIM_SCGC", "PWT"));
    for (std::size_t i = 0; i < r1.size(); ++i) {
        const Access& rd = pwt[2 + 2 * i];
        const Access& wr = pwt[3 + 2 * i];
        EXPECT_FALSE(rd.write);
        EXPECT_TRUE(wr.write);
        EXPECT_EQ(rd.addr, pwt_r1);
        EXPECT_EQ(wr.addr, pwt_r1);
        EXPECT_EQ(rd.size, 4u);
        EXPECT_EQ(wr.size, 4u);
        EXPECT_EQ(wr.value & 0xFFFF, r1[i]) << i;
    }
    // Clk_Init: C1 |= IRCLKEN, C3 = 0x90, wait on LOCK, C2 |= BDIV(1), S |= LOCK; bytes only.
    const auto clk = rec.of("Clk_Init");
    std::vector<Access> writes;
    for (const auto& a : clk) {
        EXPECT_EQ(a.size, 1u);
        if (a.write) writes.push_back(a);
    }
    ASSERT_EQ(writes.size(), 4u) << show(clk);
    EXPECT_EQ(writes[0].addr, reg_addr(board, "ICS_C1"));
    EXPECT_EQ(writes[1].addr, reg_addr(board, "ICS_C3"));
    EXPECT_EQ(writes[1].value, 0x90u);  // the trim for 40 MHz
    EXPECT_EQ(writes[2].addr, reg_addr(board, "ICS_C2"));
    EXPECT_EQ(writes[3].addr, reg_addr(board, "ICS_S"));
    EXPECT_EQ(board.clock().hz(), 20e6);
    // RTC_Init leaves SC = RTCLKS(3) | RTCPS(7) | RTIE | RTCO and MOD 2000.
    std::uint32_t sc = 0, mod = 0;
    board.bus().read(reg_addr(board, "RTC_SC"), 4, sc);
    board.bus().read(reg_addr(board, "RTC_MOD"), 4, mod);
    EXPECT_EQ(sc & ~field_mask(board, "RTC_SC", "RTIF"),
              field_value(board, "RTC_SC", "RTCLKS", 3) | field_value(board, "RTC_SC", "RTCPS", 7) |
                  field_mask(board, "RTC_SC", "RTIE") | field_mask(board, "RTC_SC", "RTCO"));
    EXPECT_EQ(mod, 2000u);
    // Each byte sent costs at least two S1 reads before its write to D.
    const auto send = rec.of("Uart_SendChar");
    const std::uint32_t s1 = reg_addr(board, "UART2_S1"), d = reg_addr(board, "UART2_D");
    unsigned s1_reads = 0;
    for (const auto& a : send) {
        if (a.addr == s1) ++s1_reads;
        if (a.addr == d) {
            EXPECT_GE(s1_reads, 2u);
            s1_reads = 0;
        }
    }
}

TEST(Drivers, PwtHandlerWithNeitherFlagAndWithBoth) {
    ORVEX_NEED_IMAGE();
    OnBoard b("square:125Hz");
    b.run_for(30 * kMs);
    {
        Recorder rec(*b.board);
        b->call("PWT_IRQHandler");
        const auto log = rec.of("PWT_IRQHandler");
        ASSERT_EQ(log.size(), 2u) << show(log);
        EXPECT_FALSE(log[0].write || log[1].write);
    }
    // Both flags pending in one entry: make an overflow (stop the input) while a measurement
    // is latched, with the line held shut so the handler does not run before we call it.
    b.board->set_pulse_input(parse_signal("low"));
    b.board->cpu().set_primask(true);
    b.run_for(500 * kMs);
    b.board->set_pulse_input(parse_signal("square:125Hz"));
    b.run_for(20 * kMs);
    constexpr std::uint32_t kFlags = PwtModel::kPwtov | PwtModel::kPwtrdy;
    std::uint32_t r1 = 0;
    ASSERT_TRUE(b.board->pwt().read(PwtModel::kR1, 4, r1));
    ASSERT_EQ(r1 & kFlags, kFlags) << std::hex << r1;
    b->call("PWT_IRQHandler");
    EXPECT_EQ(b->read<std::uint8_t>("counter_overflow"), 0u);
    EXPECT_EQ(b->read<std::uint32_t>("positive_pulse"), 625u);
    EXPECT_EQ(b->read<std::uint32_t>("negative_pulse"), 625u);
    ASSERT_TRUE(b.board->pwt().read(PwtModel::kR1, 4, r1));
    EXPECT_EQ(r1 & kFlags, 0u);
}

TEST(Drivers, EnableInterruptOpensOneLineAndClearsOnlyItsPending) {
    ORVEX_NEED_IMAGE();
    OnBoard b("none");
    b.run_for(30 * kMs);
    for (const unsigned line : {RtcModel::kIrqLine, PwtModel::kIrqLine, UartModel::kIrqLine}) {
        const unsigned vector = 16 + line;
        Recorder rec(*b.board);
        b->call("Enable_Interrupt", {vector});
        const auto log = rec.of("Enable_Interrupt");
        ASSERT_EQ(log.size(), 2u) << show(log);
        EXPECT_EQ(log[0].addr, reg_addr(*b.board, "NVIC_ICPR"));
        EXPECT_EQ(log[1].addr, reg_addr(*b.board, "NVIC_ISER"));
        EXPECT_EQ(log[0].value, 1u << line);
        EXPECT_EQ(log[1].value, 1u << line);
    }
}

TEST(Timing, TickLedAndSerialBitRate) {
    ORVEX_NEED_IMAGE();
    OnBoard b("square:125Hz");
    std::vector<SignalChange> tx, rtc_out;
    b.board->add_signal_listener({Signal::Uart2Tx},
                                 [&](const SignalChange& c) { tx.push_back(c); });
    b.board->add_signal_listener({Signal::RtcOut},
                                 [&](const SignalChange& c) { rtc_out.push_back(c); });
    b.run_for(2'100 * kMs);
    // The RTC output pin toggles every tick: exactly 100.05 ms.
    ASSERT_GE(rtc_out.size(), 20u);
    for (std::size_t i = 1; i < rtc_out.size(); ++i)
        EXPECT_EQ(rtc_out[i].time - rtc_out[i - 1].time, 100'050'000'000u) << i;
    // LED0 toggles once per tick, from the handler (a few cycles of interrupt latency that
    // depend on the instruction interrupted), and nothing else lights.
    const auto& leds = b.rec->led_events();
    ASSERT_EQ(leds.size(), rtc_out.size());
    for (std::size_t i = 0; i < leds.size(); ++i) {
        EXPECT_EQ(leds[i].signal, Signal::Led0);
        EXPECT_EQ(leds[i].level, i % 2 == 0) << i;
        EXPECT_GT(leds[i].cycle, rtc_out[i].cycle);
        EXPECT_LT(leds[i].cycle, rtc_out[i].cycle + 100) << i;
    }
    EXPECT_EQ(leds.size(), b->read<std::uint32_t>("timer_counter"));
    // The shortest level on the line is one bit: 2048 cycles = 102.4 us = 9765.625 bit/s.
    ASSERT_GT(tx.size(), 100u);
    Picos shortest = ~Picos{0};
    for (std::size_t i = 1; i < tx.size(); ++i)
        shortest = std::min(shortest, tx[i].time - tx[i - 1].time);
    EXPECT_EQ(shortest, 102'400'000u);
}

// The first report is written byte after byte as TDRE allows, so its frames follow each other
// with no gap: each starts at the very cycle the one before ends, however late the interrupt
// handlers let the core see that. Between reports the line is idle for seconds.
TEST(Timing, BackToBackFramesStartWhereTheStopBitEndsAtEveryInterruptLoad) {
    ORVEX_NEED_IMAGE();
    constexpr Cycle kFrame = 10 * 16 * 128;  // SBR 128 at 20 MHz
    for (const char* signal :
         {"square:125Hz", "square:5kHz", "square:20kHz", "pulses:6.4us,6.4us", "none"}) {
        SCOPED_TRACE(signal);
        OnBoard b(signal);
        std::vector<SignalChange> tx;
        b.board->add_signal_listener({Signal::Uart2Tx},
                                     [&](const SignalChange& c) { tx.push_back(c); });
        b.run_for(300 * kMs);
        // Frame starts: the falling edge of each start bit, one frame after the last start.
        std::vector<Cycle> starts;
        for (const SignalChange& c : tx)
            if (!c.level && (starts.empty() || c.cycle >= starts.back() + kFrame))
                starts.push_back(c.cycle);
        const auto& console = b.rec->console();
        ASSERT_GT(starts.size(), 50u);
        ASSERT_EQ(console.size(), starts.size());
        for (std::size_t i = 0; i < starts.size(); ++i) {
            EXPECT_EQ(console[i].cycle, starts[i] + kFrame) << "frame " << i;
            if (i > 0) {
                EXPECT_EQ(starts[i], starts[i - 1] + kFrame) << "frame " << i;
            }
        }
    }
}

// The interrupt lines show the cycle at which each device set its flag: the RTC's tick (the
// instant its output pin toggles) and a PWT counter clock. The core takes the interrupt at an
// instruction boundary later, and the profile's latency counts that wait too.
TEST(Timing, InterruptLinesAndLatenciesCountFromTheFlagsOwnCycle) {
    ORVEX_NEED_IMAGE();
    OnBoard b("square:1kHz");
    trace::Profiler profiler(*b.board->image(), b.board->cpu(), &b.board->clock());
    std::vector<Cycle> rtc_rises, pwt_rises, ticks;
    b.board->add_signal_listener({Signal::IrqRtc, Signal::IrqPwt, Signal::RtcOut},
                                 [&](const SignalChange& c) {
                                     profiler.on_signal(c);
                                     if (c.signal == Signal::RtcOut) ticks.push_back(c.cycle);
                                     if (c.signal == Signal::IrqRtc && c.level)
                                         rtc_rises.push_back(c.cycle);
                                     if (c.signal == Signal::IrqPwt && c.level)
                                         pwt_rises.push_back(c.cycle);
                                 });
    b.run_for(650 * kMs);
    ASSERT_GE(ticks.size(), 6u);
    EXPECT_EQ(rtc_rises, ticks);
    // PRE 7 from early in PWT_Init on: one grid of counter clocks, 128 cycles apart.
    ASSERT_GT(pwt_rises.size(), 500u);
    for (const Cycle c : pwt_rises) EXPECT_EQ(c % 128, pwt_rises[0] % 128) << c;

    std::ostringstream report;
    profiler.report(report);
    for (const unsigned exception : {36u, 45u}) {  // RTC, PWT
        SCOPED_TRACE(exception);
        const auto& lat = profiler.engine().latencies().at(exception);
        EXPECT_GE(lat.min, 15u) << report.str();  // the exception entry
        EXPECT_LT(lat.max, 40u) << report.str();
    }
    // ... and the wait for a boundary, which varies with the instruction interrupted.
    const auto& pwt = profiler.engine().latencies().at(45);
    EXPECT_GT(pwt.max, pwt.min) << report.str();
}

TEST(Arithmetic, PulseMeasurementMatchesHostSinglePrecision) {
    ORVEX_NEED_IMAGE();
    OnBoard b("none");
    b->run_to("main", 100'000);
    auto as_int = [](float f) -> std::int32_t {  // truncating, saturating conversion
        if (std::isnan(f)) return std::signbit(f) ? INT32_MIN : INT32_MAX;
        if (f >= 2147483648.0f) return INT32_MAX;
        if (f <= -2147483648.0f) return INT32_MIN;
        return static_cast<std::int32_t>(f);
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> widths = {
        {625, 625}, {100, 200}, {0, 0}, {1, 0}, {0, 1}, {65535, 65535}, {65535, 0}, {3, 7}};
    for (std::uint32_t p = 1; p < 65536; p = p * 3 + 1)
        for (std::uint32_t n = 0; n < 65536; n = n * 5 + 2) widths.push_back({p, n});
    for (const auto& [p, n] : widths) {
        b->write<std::uint32_t>("positive_pulse", p);
        b->write<std::uint32_t>("negative_pulse", n);
        b->call("Pulse_Measurement");
        volatile float sum = static_cast<float>(p + n);
        volatile float freq = 156250.0f / sum;
        volatile float period = 1.0f / freq;
        period = period * 1000.0f;
        volatile float dec = freq - static_cast<float>(as_int(freq));
        dec = dec * 10.0f;
        SCOPED_TRACE(::testing::Message() << p << "/" << n);
        const float got_f = b->read<float>("frequency"), got_p = b->read<float>("period"),
                    got_d = b->read<float>("decimals");
        EXPECT_EQ(std::memcmp(&got_f, const_cast<float*>(&freq), 4), 0) << got_f << " vs " << freq;
        EXPECT_EQ(std::memcmp(&got_p, const_cast<float*>(&period), 4), 0)
            << got_p << " vs " << period;
        EXPECT_EQ(std::memcmp(&got_d, const_cast<float*>(&dec), 4), 0) << got_d << " vs " << dec;
        EXPECT_EQ(b->read<std::uint32_t>("positive_measure"), p);
        EXPECT_EQ(b->read<std::uint32_t>("negative_measure"), n);
    }
}

}  // namespace
}  // namespace orvex::e2e
