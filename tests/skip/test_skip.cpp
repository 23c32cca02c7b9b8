// Skip-ahead changes nothing but speed: the same scenario with and without it must give the
// same console bytes at the same cycles, the same LED events, the same SRAM and registers,
// the same instruction count and end cycle.
//
// The scenarios are every input the benchmarks run: the firmware with square waves from
// 125 Hz to 50 kHz, pulses at the PWT's count boundary, no input at all; and small board
// programs (programs/) for what the firmware does not do: a loop polling RTC_CNT, a compute
// loop where nothing repeats, WFI and WFE that return at once with PRIMASK set.
#include <gtest/gtest.h>

#include <filesystem>

#include "orvex/board/board.hpp"

namespace orvex {
namespace {

const std::string kFirmware = std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.elf";
const std::string kPrograms = ORVEX_SKIP_PROGRAMS_DIR;

struct Outcome {
    std::vector<ConsoleByte> console;
    std::vector<SignalChange> leds;
    std::vector<std::uint8_t> sram;
    std::vector<std::uint32_t> regs;
    Cycle end = 0;
    std::uint64_t instructions = 0, skipped = 0;
    StopReason stop{};
};

Outcome run(const std::shared_ptr<const Image>& image, std::string_view signal, Picos t, bool skip) {
    Board b(parse_signal(signal));
    b.set_skip_enabled(skip);
    b.load(image);
    const Recording rec(b);
    Outcome o;
    o.stop = b.run_for(t);
    o.console = rec.console();
    o.leds = rec.led_events();
    o.sram.assign(b.bus().sram(), b.bus().sram() + kSramSize);
    for (unsigned n = 0; n < 16; ++n) o.regs.push_back(b.cpu().reg(n));
    o.regs.push_back(b.cpu().xpsr());
    o.regs.push_back(b.cpu().msp());
    o.regs.push_back(b.cpu().psp());
    o.regs.push_back(b.cpu().primask());
    o.end = b.scheduler().now();
    o.instructions = b.cpu().instructions();
    o.skipped = b.cpu().skipped_cycles();
    return o;
}

struct Case {
    const char* name;
    std::string image;
    const char* signal;
    Picos time;
    bool expect_skipping;  // skip-ahead must find something to skip here
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class SkipAhead : public testing::TestWithParam<Case> {};

TEST_P(SkipAhead, SameBytesCyclesLedsMemoryAndRegisters) {
    const Case& c = GetParam();
    if (!std::filesystem::exists(c.image)) GTEST_SKIP() << "no image at " << c.image << "; build it first";
    const auto image = std::make_shared<const Image>(c.image);
    const Outcome fast = run(image, c.signal, c.time, true);
    const Outcome slow = run(image, c.signal, c.time, false);
    EXPECT_EQ(fast.stop, StopReason::UntilReached);
    EXPECT_EQ(slow.stop, StopReason::UntilReached);
    EXPECT_EQ(slow.skipped, 0u);
    if (c.expect_skipping) {
        EXPECT_GT(fast.skipped, slow.end / 2) << "skip-ahead skipped little";
    }
    ASSERT_EQ(fast.console.size(), slow.console.size());
    for (std::size_t i = 0; i < fast.console.size(); ++i) {
        ASSERT_EQ(fast.console[i].byte, slow.console[i].byte) << "byte " << i;
        ASSERT_EQ(fast.console[i].cycle, slow.console[i].cycle) << "byte " << i;
    }
    ASSERT_EQ(fast.leds.size(), slow.leds.size());
    ASSERT_FALSE(slow.leds.empty()) << "the scenario toggles no LED: it shows too little";
    for (std::size_t i = 0; i < fast.leds.size(); ++i) {
        ASSERT_EQ(fast.leds[i].cycle, slow.leds[i].cycle) << "LED event " << i;
        ASSERT_EQ(fast.leds[i].level, slow.leds[i].level) << "LED event " << i;
        ASSERT_EQ(fast.leds[i].signal, slow.leds[i].signal) << "LED event " << i;
    }
    EXPECT_EQ(fast.end, slow.end);
    EXPECT_EQ(fast.regs, slow.regs);
    EXPECT_EQ(fast.instructions, slow.instructions);
    std::size_t first_diff = kSramSize;
    for (std::size_t i = 0; i < kSramSize && first_diff == kSramSize; ++i)
        if (fast.sram[i] != slow.sram[i]) first_diff = i;
    EXPECT_EQ(first_diff, kSramSize) << "SRAM differs first at 0x" << std::hex << kSramBase + first_diff;
    RecordProperty("skipped_cycles", std::to_string(fast.skipped));
}

constexpr Picos kSecond = kPicosPerSecond;

INSTANTIATE_TEST_SUITE_P(
    Inputs, SkipAhead,
    testing::Values(
        // The firmware: one report at start-up and two more in 11 s.
        Case{"Square125Hz", kFirmware, "square:125Hz", 11 * kSecond, true},
        Case{"Square1kHz", kFirmware, "square:1kHz", 6 * kSecond, false},
        // 52.6 counts a period: readings that alternate, each with proofs of its own at a head,
        // and proofs of the one pass after each change of reading.
        Case{"Square3kHzReadingsAlternate", kFirmware, "square:2968.82Hz,duty=1", 6 * kSecond, true},
        // 28.3 counts: an interrupt every 3621 cycles, about two passes of the measurement loop,
        // so proved passes (of either kind) are put in place and resumed around most of them.
        Case{"Square5kHzInterruptsInProvedPasses", kFirmware, "square:5522.41Hz", 6 * kSecond, true},
        Case{"Square10kHz", kFirmware, "square:10kHz", 6 * kSecond, false},
        Case{"Square50kHz", kFirmware, "square:50kHz", 6 * kSecond, false},
        // 6.4 us is one PWT count at 20 MHz / 128: each phase one count long.
        Case{"Pulses6us4", kFirmware, "pulses:6.4us,6.4us", 6 * kSecond, false},
        Case{"Pulses100And200Counts", kFirmware, "pulses:640us,1280us", 6 * kSecond, true},
        Case{"NoInput", kFirmware, "none", 6 * kSecond, true},
        // Small programs.
        Case{"RtcCounterPolling", kPrograms + "/rtc_poll.elf", "none", 1 * kSecond, false},
        Case{"ComputeOnly", kPrograms + "/compute.elf", "none", 1 * kSecond, false},
        Case{"WfiWfeWithPrimask", kPrograms + "/wfi_primask.elf", "none", 2 * kSecond, true}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace orvex
