// The debugger's run on the real board: a time limit ends it on the very cycle where a run
// without a debugger ends, across the firmware's clock change (19.375 MHz, then 20 MHz).
#include <gtest/gtest.h>

#include "orvex/board/board.hpp"
#include "orvex/gdb/cpu_target.hpp"
#include "orvex/gdb/session.hpp"
#include "orvex/testing/child_process.hpp"

using namespace orvex;

TEST(BoardRun, ATimeLimitEndsOnTheCycleOfARunWithoutADebugger) {
    SKIP_WITHOUT_IMAGE();
    // Limits from under a cycle to 2 s, before, at and after the clock change, off any grid.
    for (Picos limit = 777; limit < 2'000'000'000'000; limit = limit * 3 / 2 + 12'345) {
        SCOPED_TRACE(limit);
        Board plain(parse_signal("square:125Hz"));
        plain.load_file(testing_support::kFirmwareElf);
        ASSERT_EQ(plain.run_for(limit), StopReason::UntilReached);

        Board debugged(parse_signal("square:125Hz"));
        debugged.load_file(testing_support::kFirmwareElf);
        gdb::CpuTarget target(
            debugged.cpu(), debugged.bus(), &debugged.clock(), [&] { debugged.reset(); },
            [&](Cycle until) { return debugged.run_until(until); });
        for (gdb::Slice s;
             !(s = gdb::next_slice(target, {.picos = limit}, nullptr, 200'000)).time_up;)
            ASSERT_EQ(target.run_slice(s.cycles).kind, gdb::StopInfo::Kind::None);
        EXPECT_EQ(debugged.scheduler().now(), plain.scheduler().now());
        EXPECT_EQ(debugged.console_bytes(), plain.console_bytes());
    }
}
