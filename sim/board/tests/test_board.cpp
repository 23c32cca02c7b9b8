// The board's run control: runs end exactly where asked, stops requested by listeners, and
// watchdog time-outs that meet the end of a run. On the loader's fixture program, whose main
// spins without ever refreshing the watchdog (a reset every 1.024 s).
#include <gtest/gtest.h>

#include "orvex/board/board.hpp"

namespace orvex {
namespace {

constexpr Picos kMs = 1'000'000'000;

std::unique_ptr<Board> fixture_board(bool skip = true) {
    auto b = std::make_unique<Board>();
    b->set_diagnostic_sink([](std::string_view) {});
    b->set_skip_enabled(skip);
    b->load_file(ORVEX_FIXTURE_ELF);
    return b;
}

TEST(BoardRun, AWatchdogTimeOutAtTheEndOfARunStillResetsTheChip) {
    // The time-out falls at 1.024 s; a run that ends on its cycle (or a little before, within
    // the same cycle) must not swallow the reset.
    const auto straight = fixture_board();
    ASSERT_EQ(straight->run_for(3'000 * kMs), StopReason::UntilReached);
    ASSERT_EQ(straight->watchdog_resets(), 2u);
    for (const Picos first : {1'024 * kMs, 1'024 * kMs - 1'000, 1'024 * kMs + 50'000}) {
        SCOPED_TRACE(first);
        const auto b = fixture_board();
        ASSERT_EQ(b->run_for(first), StopReason::UntilReached);
        // run_for() counts from where the last run stopped, a boundary at or after its end.
        ASSERT_EQ(b->run_for(3'000 * kMs - b->clock().now_ps()), StopReason::UntilReached);
        EXPECT_EQ(b->watchdog_resets(), 2u);
        EXPECT_EQ(b->cpu().instructions(), straight->cpu().instructions());
    }
}

TEST(BoardRun, RequestedStopEndsTheRunAtThatBoundaryWithAndWithoutSkipAhead) {
    struct Case {
        const char* what;
        Cycle at;
    };
    // The watchdog's cycle: its 1 kHz clock's 1024th edge at the reset clock.
    const Cycle timeout = fixture_board()->clock().first_cycle_at_or_after(1'024 * kMs);
    const Case cases[] = {
        {"in the spin loop", 1'000'003},
        {"on the watchdog's cycle", timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cycle stopped[2] = {};
        std::uint64_t retired[2] = {};
        for (const bool skip : {true, false}) {
            const auto b = fixture_board(skip);
            b->scheduler().at(c.at, [&b] { b->request_stop(); });
            ASSERT_EQ(b->run_for(2'000 * kMs), StopReason::HaltRequested);
            EXPECT_GE(b->scheduler().now(), c.at);
            EXPECT_LT(b->scheduler().now(), c.at + 4) << "at the boundary after the event";
            stopped[skip] = b->scheduler().now();
            retired[skip] = b->cpu().instructions();
            EXPECT_EQ(b->watchdog_resets(), c.at == timeout ? 1u : 0u);
            // The stop was reported once: the run goes on from there.
            EXPECT_EQ(b->run_for(10 * kMs), StopReason::UntilReached);
        }
        EXPECT_EQ(stopped[0], stopped[1]);
        EXPECT_EQ(retired[0], retired[1]);
    }
}

TEST(BoardInput, ASwitchMadeAheadTakesEffectToThePicosecond) {
    // 1 kHz until 6.0003 ms, then 400 Hz with its time zero there. A run can only stop at an
    // instruction boundary, after that instant; the switch made ahead of it is exact.
    const Picos at = 6'000'300'000;
    std::vector<SignalChange> changes;
    const auto b = fixture_board();
    b->set_pulse_input(parse_signal("square:1kHz"));
    b->add_signal_listener({Signal::PulseInput},
                           [&](const SignalChange& c) { changes.push_back(c); });
    b->set_pulse_input(parse_signal("square:400Hz"), at);
    EXPECT_TRUE(b->level(Signal::PulseInput)) << "until then, the old wave";
    ASSERT_EQ(b->run_for(10 * kMs), StopReason::UntilReached);
    std::vector<std::pair<Picos, bool>> seen;
    for (const auto& c : changes) seen.emplace_back(c.time, c.level);
    const std::vector<std::pair<Picos, bool>> expected = {
        {500 * 1'000'000, false},
        {1 * kMs, true},
        {1'500'000'000, false},
        {2 * kMs, true},
        {2'500'000'000, false},
        {3 * kMs, true},
        {3'500'000'000, false},
        {4 * kMs, true},
        {4'500'000'000, false},
        {5 * kMs, true},
        {5'500'000'000, false},
        {6 * kMs, true},
        // 400 Hz from `at`: high already, so no edge there; low 1.25 ms later, and so on.
        {at + 1'250'000'000, false},
        {at + 2'500'000'000, true},
        {at + 3'750'000'000, false}};
    EXPECT_EQ(seen, expected);
    // A time already past means now (the wave is low at 10 ms).
    const Picos now = b->clock().now_ps();
    b->set_pulse_input(parse_signal("high"), 0);
    EXPECT_EQ(changes.back().time, now);
    EXPECT_TRUE(changes.back().level);
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// A fault report shows the instruction at the PC; at the last halfword of memory a 32-bit
// instruction has no second half to show, and says so (its second half was uninitialised).
TEST(BoardFaults, TheInstructionAtTheLastHalfwordOfMemory) {
    const auto b = fixture_board();
    const std::uint32_t last = kSramBase + kSramSize - 2;
    struct Case {
        std::uint16_t halfword;
        const char* shows;
    };
    for (const Case c : {Case{0xF7FF, ".short 0xf7ff (the first half of a 32-bit instruction, "
                                      "at the end of memory)"},
                         Case{0x4770, "`bx lr`"}}) {
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(c.halfword),
                                       static_cast<std::uint8_t>(c.halfword >> 8)};
        ASSERT_TRUE(b->bus().poke(last, bytes));
        FaultInfo f;
        f.pc = last;
        f.cause = "test";
        const std::string said = b->describe_fault(f);
        EXPECT_NE(said.find(c.shows), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace orvex
