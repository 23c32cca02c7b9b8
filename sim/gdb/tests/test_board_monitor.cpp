// The board's monitor commands on the firmware image: `signal` switches the pulse input at
// the present instant and the PWT measures the new wave; `regs` shows a peripheral's fields.
#include <gtest/gtest.h>

#include "orvex/board/board.hpp"
#include "orvex/gdb/board_monitor.hpp"
#include "orvex/testing/child_process.hpp"
#include "orvex/testing/temp_dir.hpp"

using namespace orvex;

namespace {

constexpr Picos kUs = kPicosPerSecond / 1'000'000;

struct Monitor {
    Board board{parse_signal("square:125Hz")};
    std::vector<gdb::MonitorCommand> cmds = gdb::board_monitor(board);
    Monitor() { board.load_file(testing_support::kFirmwareElf); }
    std::string run(const std::string& name, std::string_view args) {
        for (const auto& c : cmds)
            if (c.name == name) return c.run(args);
        ADD_FAILURE() << "no monitor command " << name;
        return {};
    }
};

TEST(BoardMonitor, SignalSwitchesThePulseInputNowAndThePwtMeasuresIt) {
    SKIP_WITHOUT_IMAGE();
    Monitor m;
    ASSERT_EQ(m.board.run_for(3'000 * kUs), StopReason::UntilReached);
    const Picos t0 = m.board.clock().now_ps();
    const std::string said = m.run("signal", " square:1kHz ");
    EXPECT_NE(said.find("pulse input: square 1kHz, duty 50 % from 0.00300"), std::string::npos)
        << said;
    EXPECT_NE(said.find("(its time zero is now; it starts high)"), std::string::npos) << said;
    // High first from the switch on, 0.5 ms a phase; before it, the 125 Hz wave (4 ms high).
    const SignalSource& in = m.board.pulse_input();
    EXPECT_TRUE(in.level_at(t0 + 250 * kUs));
    EXPECT_FALSE(in.level_at(t0 + 750 * kUs));
    EXPECT_TRUE(in.level_at(t0 + 1250 * kUs));
    EXPECT_TRUE(in.level_at(t0 - 500 * kUs));
    // 0.5 ms at 156250 counts per second: 78 counts a phase.
    ASSERT_EQ(m.board.run_for(20'000 * kUs), StopReason::UntilReached);
    const std::string regs = m.run("regs", "PWT");
    EXPECT_NE(regs.find("NPW(78)"), std::string::npos) << regs;
}

// The reply says what the source it set does: a level stays, a capture starts at its own
// level and ends.
TEST(BoardMonitor, TheReplyDescribesTheSourceItSet) {
    SKIP_WITHOUT_IMAGE();
    const testing_support::TempDir dir("monitor");
    const std::string capture =
        dir.write("cap.vcd",
                  "$timescale 1 ms $end $scope module board $end $var wire 1 ! pulse_in $end "
                  "$var wire 1 \" led0 $end $upscope $end $enddefinitions $end\n"
                  "#0 0! 0\" #2 1! #5 0! #7\n");
    Monitor m;
    ASSERT_EQ(m.board.run_for(3'000 * kUs), StopReason::UntilReached);
    struct Case {
        std::string form;
        std::vector<std::string> says, not_said;
    };
    const Case cases[] = {
        {"low", {"pulse input: constant low from 0.003"}, {"high", "time zero"}},
        {"none", {"pulse input: constant low from 0.003"}, {"high"}},
        {"high", {"pulse input: constant high from 0.003"}, {"low"}},
        {"pulses:1ms,3ms,jitter=1", {"pulses high 1ms, low 3ms, jitter 1", "it starts high"}, {}},
        // The board's own capture: its pulse input, without signal=.
        {"vcd:" + capture,
         {"VCD " + capture + " signal board.pulse_in from 0.003", "it starts low",
          "ends at 0.010000 s of simulated time: from then on the pulse input stays low"},
         {"high first"}},
    };
    for (const auto& c : cases) {
        const std::string said = m.run("signal", c.form);
        for (const auto& s : c.says) EXPECT_NE(said.find(s), std::string::npos) << s << " in " << said;
        for (const auto& s : c.not_said) EXPECT_EQ(said.find(s), std::string::npos) << s << " in " << said;
    }
}

TEST(BoardMonitor, ABadSignalLeavesTheInputAsItWas) {
    SKIP_WITHOUT_IMAGE();
    Monitor m;
    const SignalSource* before = &m.board.pulse_input();
    for (const char* form : {"square:12", "", "vcd:/nonexistent.vcd"}) {
        SCOPED_TRACE(form);
        try {
            m.run("signal", form);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(*form ? "the pulse input is unchanged"
                                                       : "monitor signal square:1kHz"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(&m.board.pulse_input(), before);
    }
}

TEST(BoardMonitor, RegsShowsTheFieldsOnceTheFirmwareHasOpenedTheGate) {
    SKIP_WITHOUT_IMAGE();
    Monitor m;
    try {
        m.run("regs", "PWT");  // at reset its clock gate is closed
        ADD_FAILURE() << "a gated PWT was read";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("clock is gated off"), std::string::npos) << e.what();
    }
    ASSERT_EQ(m.board.run_for(20'000 * kUs), StopReason::UntilReached);
    const std::string regs = m.run("regs", "pwt");
    // The firmware's set-up: enabled, interrupts on, prescaler 7; a 125 Hz period measured.
    EXPECT_NE(regs.find("PWT at 0x40033000\n  PWT_R1     0x40033000  0x"), std::string::npos)
        << regs;
    EXPECT_NE(regs.find("PPW(625)|EDGE(1)|PRE(7)|PWTEN|PWTIE|PRDYIE|POVIE"), std::string::npos)
        << regs;
    EXPECT_NE(regs.find("PWT_R2     0x40033004  0x00000271  NPW(625)"), std::string::npos) << regs;
}

}  // namespace
