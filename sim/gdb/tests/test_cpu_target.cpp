// The debug adapter on the real core, running the loader's small fixture program: slices,
// breakpoints, watchpoints, BKPT with and without a debugger, memory outside the map.
#include <gtest/gtest.h>

#include <cstring>

#include "orvex/bus/bus.hpp"
#include "orvex/core/cpu.hpp"
#include "orvex/gdb/cpu_target.hpp"
#include "orvex/loader/image.hpp"

using namespace orvex;
using namespace orvex::gdb;
using Kind = StopInfo::Kind;

namespace {

struct Machine {
    Bus bus;
    Scheduler sched;
    Clock clock{sched, 20'000'000};
    Image image{ORVEX_FIXTURE_ELF};
    Cpu cpu{bus, sched};
    CpuTarget target{cpu, bus, &clock};

    Machine() {
        image.load_into(bus);
        cpu.reset();
    }
    std::uint32_t addr(const char* name) { return image.symbol(name).addr; }
    std::uint32_t word(std::uint32_t a) {
        std::uint8_t b[4];
        EXPECT_TRUE(target.read_memory(a, b));
        return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }
    void enter(const char* fn) { target.write_register(kPc, addr(fn)); }
};

}  // namespace

TEST(CpuTarget, SlicesAdvanceTimeOnlyWhileRunning) {
    Machine m;
    EXPECT_EQ(m.target.run_slice(1000).kind, Kind::None);
    const auto t = m.target.time();
    EXPECT_GE(t.cycles, 1000u);
    EXPECT_LT(t.cycles, 1010u);
    EXPECT_EQ(t.picos, t.cycles * 50'000);
    EXPECT_EQ(m.word(m.addr("counter")), 1u);  // main stored 1 and spins
    EXPECT_EQ(m.target.time().cycles, t.cycles);
}

TEST(CpuTarget, WriteWatchpointStopsOncePerStoreWithTheAddress) {
    Machine m;
    m.target.set_attached(true);
    m.enter("spin");
    const std::uint32_t counter = m.addr("counter");
    ASSERT_TRUE(m.target.add_watchpoint(WatchKind::Write, counter, 4));
    std::uint32_t last = m.word(counter);
    for (int i = 0; i < 3; ++i) {
        const StopInfo s = m.target.run_slice(100'000);
        ASSERT_EQ(s.kind, Kind::Watchpoint);
        EXPECT_EQ(s.watch, WatchKind::Write);
        EXPECT_EQ(s.addr, counter);
        EXPECT_EQ(m.word(counter), last + 1);  // stopped after the store, not before
        last = m.word(counter);
    }
    // A read watchpoint on the same word sees the load of the increment first.
    ASSERT_TRUE(m.target.remove_watchpoint(WatchKind::Write, counter, 4));
    ASSERT_TRUE(m.target.add_watchpoint(WatchKind::Read, counter + 2, 1));  // overlap counts
    const StopInfo r = m.target.run_slice(100'000);
    EXPECT_EQ(r.kind, Kind::Watchpoint);
    EXPECT_EQ(r.watch, WatchKind::Read);
    EXPECT_EQ(m.word(counter), last);
    EXPECT_TRUE(m.target.remove_watchpoint(WatchKind::Read, counter + 2, 1));
    EXPECT_FALSE(m.target.remove_watchpoint(WatchKind::Read, counter + 2, 1));
    EXPECT_EQ(m.target.run_slice(1000).kind, Kind::None);
}

// Insertions are idempotent, as the protocol asks: a watchpoint set twice is one, which one
// removal ends, so none outlives the debugger that set it.
TEST(CpuTarget, AWatchpointSetTwiceIsOneThatOneRemovalEnds) {
    Machine m;
    m.target.set_attached(true);
    m.enter("spin");
    const std::uint32_t counter = m.addr("counter");
    ASSERT_TRUE(m.target.add_watchpoint(WatchKind::Write, counter, 4));
    ASSERT_TRUE(m.target.add_watchpoint(WatchKind::Write, counter, 4));
    ASSERT_TRUE(m.target.remove_watchpoint(WatchKind::Write, counter, 4));
    EXPECT_FALSE(m.target.remove_watchpoint(WatchKind::Write, counter, 4));
    EXPECT_EQ(m.target.run_slice(100'000).kind, Kind::None);  // the stores go on unwatched
}

TEST(CpuTarget, BreakpointStopsAndContinuingRunsOnToTheNextPass) {
    Machine m;
    m.target.set_attached(true);
    m.enter("spin");
    // Somewhere inside the loop body: after one pass the PC comes back to it.
    m.target.step();
    const std::uint32_t in_loop = m.target.read_register(kPc);
    ASSERT_TRUE(m.target.add_breakpoint(in_loop));
    ASSERT_EQ(m.target.run_slice(100'000).kind, Kind::Breakpoint);
    EXPECT_EQ(m.target.read_register(kPc), in_loop);
    const std::uint32_t before = m.word(m.addr("counter"));
    ASSERT_EQ(m.target.run_slice(100'000).kind, Kind::Breakpoint);
    EXPECT_EQ(m.word(m.addr("counter")), before + 1);
    EXPECT_TRUE(m.target.remove_breakpoint(in_loop));
    EXPECT_FALSE(m.target.remove_breakpoint(in_loop));
    EXPECT_EQ(m.target.run_slice(1000).kind, Kind::None);
}

TEST(CpuTarget, BkptHaltsWithADebuggerAndLocksUpWithout) {
    {
        Machine m;
        m.target.set_attached(true);
        m.enter("store_to_nowhere");  // the fault lands in default_handler's BKPT
        const StopInfo s = m.target.run_slice(100'000);
        ASSERT_EQ(s.kind, Kind::Bkpt);
        const std::uint32_t pc = m.target.read_register(kPc);
        std::uint8_t hw[2];
        ASSERT_TRUE(m.target.read_memory(pc, hw));
        EXPECT_EQ(hw[1], 0xBE);
        // Resuming goes on after the BKPT instead of hitting it again at once.
        EXPECT_EQ(m.target.step().kind, Kind::Step);
        EXPECT_EQ(m.target.read_register(kPc), pc + 2);
    }
    {
        Machine m;
        m.enter("store_to_nowhere");
        const StopInfo s = m.target.run_slice(100'000);
        ASSERT_EQ(s.kind, Kind::Lockup);
        EXPECT_NE(s.message.find("locked up"), std::string::npos) << s.message;
        EXPECT_NE(s.message.find("monitor reset"), std::string::npos) << s.message;
        m.target.reset();
        EXPECT_EQ(m.target.read_register(kPc), m.addr("reset_handler"));
        EXPECT_EQ(m.target.run_slice(1000).kind, Kind::None);
    }
}

TEST(CpuTarget, RegistersAndMemory) {
    Machine m;
    m.target.write_register(kMsp, 0x20002000);
    EXPECT_EQ(m.target.read_register(kSp), 0x20002000u);  // thread mode on MSP
    m.target.write_register(kPrimask, 1);
    EXPECT_EQ(m.target.read_register(kPrimask), 1u);
    EXPECT_EQ(m.target.read_register(kXpsr) & 0x01000000u, 0x01000000u);  // Thumb bit

    std::uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(m.target.write_memory(kSramBase + kSramSize - 8, buf));
    EXPECT_FALSE(m.target.write_memory(kSramBase + kSramSize - 4, buf));  // runs off the end
    EXPECT_FALSE(m.target.read_memory(0x30000000, buf));
    EXPECT_FALSE(m.target.read_memory(0x40033000, buf));  // no device claims the page
    EXPECT_TRUE(m.target.write_memory(0x100, buf));       // flash, as `load` does
    std::uint8_t back[8];
    EXPECT_TRUE(m.target.read_memory(0x100, back));
    EXPECT_EQ(std::memcmp(buf, back, 8), 0);
}
