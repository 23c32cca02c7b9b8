// Skip-ahead changes nothing but speed: the same scenario with and without it must give the
// same console bytes at the same cycles, the same LED events, the same SRAM and registers.
#include <gtest/gtest.h>

#include <filesystem>

#include "orvex/board/board.hpp"

namespace orvex {
namespace {

const std::string kImage = std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.elf";

struct Outcome {
    std::vector<ConsoleByte> console;
    std::vector<SignalChange> leds;
    std::vector<std::uint8_t> sram;
    std::vector<std::uint32_t> regs;
    Cycle end = 0;
    std::uint64_t instructions = 0, skipped = 0;
};

Outcome run(const std::shared_ptr<const Image>& image, std::string_view signal, Picos t, bool skip) {
    Board b(parse_signal(signal));
    b.set_skip_enabled(skip);
    b.load(image);
    const Recording rec(b);
    EXPECT_EQ(b.run_for(t), StopReason::UntilReached);
    Outcome o;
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

TEST(SkipAhead, SameBytesCyclesLedsMemoryAndRegisters) {
    if (!std::filesystem::exists(kImage)) GTEST_SKIP() << "no image at " << kImage << "; run 'make firmware'";
    const auto image = std::make_shared<const Image>(kImage);
    struct Case {
        const char* signal;
        Picos time;
    };
    const Case cases[] = {
        {"square:125Hz", 11 * kPicosPerSecond},
        {"none", 6 * kPicosPerSecond},
        {"pulses:640us,1280us", 6 * kPicosPerSecond},  // 100 and 200 counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        const Outcome fast = run(image, c.signal, c.time, true);
        const Outcome slow = run(image, c.signal, c.time, false);
        EXPECT_EQ(slow.skipped, 0u);
        ASSERT_EQ(fast.console.size(), slow.console.size());
        ASSERT_FALSE(fast.console.empty());
        for (std::size_t i = 0; i < fast.console.size(); ++i) {
            ASSERT_EQ(fast.console[i].byte, slow.console[i].byte) << "byte " << i;
            ASSERT_EQ(fast.console[i].cycle, slow.console[i].cycle) << "byte " << i;
        }
        ASSERT_EQ(fast.leds.size(), slow.leds.size());
        for (std::size_t i = 0; i < fast.leds.size(); ++i) {
            EXPECT_EQ(fast.leds[i].cycle, slow.leds[i].cycle) << "LED event " << i;
            EXPECT_EQ(fast.leds[i].level, slow.leds[i].level) << "LED event " << i;
        }
        EXPECT_EQ(fast.end, slow.end);
        EXPECT_EQ(fast.regs, slow.regs);
        EXPECT_EQ(fast.instructions, slow.instructions);
        std::size_t first_diff = kSramSize;
        for (std::size_t i = 0; i < kSramSize && first_diff == kSramSize; ++i)
            if (fast.sram[i] != slow.sram[i]) first_diff = i;
        EXPECT_EQ(first_diff, kSramSize) << "SRAM differs first at 0x" << std::hex
                                         << kSramBase + first_diff;
        RecordProperty(std::string("skipped_") + c.signal, std::to_string(fast.skipped));
    }
}

}  // namespace
}  // namespace orvex
