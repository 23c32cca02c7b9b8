// Skip-ahead changes nothing but speed: the same scenario with and without it must give the
// same console bytes at the same cycles, the same LED events, the same SRAM and registers,
// the same instruction count and end cycle. Nor do the core's compiled runs: without them and
// without skip-ahead is the reference, and with skip-ahead they skip the same cycles.
//
// The scenarios are every input the benchmarks run (inputs.hpp).
#include <gtest/gtest.h>

#include <filesystem>

#include "inputs.hpp"
#include "orvex/board/board.hpp"

namespace orvex {
namespace {

using skip_inputs::Case;

struct Outcome {
    std::vector<ConsoleByte> console;
    std::vector<SignalChange> leds;
    std::vector<std::uint8_t> sram;
    std::vector<std::uint32_t> regs;
    Cycle end = 0;
    std::uint64_t instructions = 0, skipped = 0;
    StopReason stop{};
};

Outcome run(const std::shared_ptr<const Image>& image, std::string_view signal, Picos t, bool skip,
            bool compiled) {
    Board b(parse_signal(signal));
    b.set_skip_enabled(skip);
    b.cpu().set_compiled_runs(compiled);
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

void expect_same(const Outcome& fast, const Outcome& slow) {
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
    EXPECT_EQ(first_diff, kSramSize)
        << "SRAM differs first at 0x" << std::hex << kSramBase + first_diff;
}

class SkipAhead : public testing::TestWithParam<Case> {};

TEST_P(SkipAhead, SameBytesCyclesLedsMemoryAndRegisters) {
    const Case& c = GetParam();
    if (!std::filesystem::exists(c.image))
        GTEST_SKIP() << "no image at " << c.image << "; build it first";
    const auto image = std::make_shared<const Image>(c.image);
    const Outcome fast = run(image, c.signal, c.time, true, true);
    const Outcome slow = run(image, c.signal, c.time, false, false);
    EXPECT_EQ(fast.stop, StopReason::UntilReached);
    EXPECT_EQ(slow.stop, StopReason::UntilReached);
    EXPECT_EQ(slow.skipped, 0u);
    if (c.expect_skipping) {
        EXPECT_GT(fast.skipped, slow.end / 2) << "skip-ahead skipped little";
    }
    expect_same(fast, slow);
    {
        SCOPED_TRACE("skip-ahead, no run compiled");
        const Outcome plain = run(image, c.signal, c.time, true, false);
        expect_same(plain, slow);
        EXPECT_EQ(plain.skipped, fast.skipped);
    }
    RecordProperty("skipped_cycles", std::to_string(fast.skipped));
}

INSTANTIATE_TEST_SUITE_P(Inputs, SkipAhead, testing::ValuesIn(skip_inputs::cases()),
                         skip_inputs::name_of);

}  // namespace
}  // namespace orvex
