// The harness on the fixture program: booting, calls as the AAPCS makes them, memory and
// scratch data, and the reports a failing run gives. Results are checked against known
// answers and against the same calls on Unicorn.
#include "orvex/harness/harness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "orvex/harness/unicorn_runner.hpp"

namespace orvex {
namespace {

using testing::UnicornRunner;

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// Runs `fn` and returns the HarnessError message it throws ("" when it does not throw).
template <class F>
std::string error_of(F&& fn) {
    try {
        fn();
    } catch (const HarnessError& e) {
        return e.what();
    }
    return "";
}

class FixtureMachine : public ::testing::Test {
protected:
    Image image{ORVEX_FIXTURE_ELF};
    BareMachine machine{image};
    Harness& h = machine.harness();
};

TEST(CallFrame, ArgumentsBeyondFourGoOnAnEightByteAlignedStack) {
    struct Case {
        std::uint32_t sp_before;
        std::size_t nargs;
        std::uint32_t sp;
    };
    const Case cases[] = {
        {0x20003000, 0, 0x20003000}, {0x20003000, 4, 0x20003000}, {0x20003000, 5, 0x20002FF8},
        {0x20003000, 6, 0x20002FF8}, {0x20003000, 7, 0x20002FF0}, {0x20002FFC, 0, 0x20002FF8},
        {0x20002FFC, 5, 0x20002FF8},
    };
    const std::uint32_t args[] = {1, 2, 3, 4, 5, 6, 7};
    for (const Case& c : cases) {
        const CallFrame f = plan_call(c.sp_before, std::span(args, c.nargs));
        EXPECT_EQ(f.sp, c.sp) << c.nargs << " args from SP " << std::hex << c.sp_before;
        EXPECT_EQ(f.stack_words.size(), c.nargs > 4 ? c.nargs - 4 : 0);
        for (std::size_t i = 0; i < 4 && i < c.nargs; ++i) EXPECT_EQ(f.regs[i], args[i]);
        if (c.nargs > 4) {
            EXPECT_EQ(f.stack_words.front(), 5u) << "the fifth argument at [sp]";
        }
    }
}

TEST_F(FixtureMachine, BootsThroughTheResetVectorToMain) {
    const Cycle used = h.run_to("main", 10'000);
    EXPECT_GT(used, 0u);
    EXPECT_EQ(h.reg(15), image.symbol("main").addr);
    EXPECT_EQ(h.read<std::uint32_t>("seed"), 0x12345678u) << "the start-up copied .data";
    EXPECT_EQ(h.read<std::uint32_t>("counter"), 0u);
    h.run_cycles(100);
    EXPECT_EQ(h.read<std::uint32_t>("counter"), 1u) << "main ran on";
}

TEST_F(FixtureMachine, CallsAgreeWithUnicornAndKnownAnswers) {
    UnicornRunner uc(image);
    struct Case {
        const char* fn;
        std::vector<std::uint32_t> args;
        std::uint64_t expect;  // r1:r0, or r0 for 32-bit results
        bool wide;
    };
    const Case cases[] = {
        {"add3", {1, 2, 3}, 6, false},
        {"add3", {0x7FFFFFFF, 1, 0}, 0x80000000u, false},
        {"weigh6", {1, 10, 100, 1000, 10000, 100000}, 654321, false},
        {"weigh6", {0, 0, 0, 0, 1, 0}, 5, false},
        {"weigh6", {0, 0, 0, 0, 0, 1}, 6, false},
        {"mul64", {0xFFFFFFFF, 0xFFFFFFFF}, 0xFFFFFFFE00000001ull, true},
        {"mul64", {0x10000, 0x10000}, 0x100000000ull, true},
        {"fdiv", {float_bits(156250.0f), float_bits(1250.0f)}, float_bits(125.0f), false},
        {"fdiv", {float_bits(1.0f), float_bits(0.0f)}, float_bits(INFINITY), false},
        {"fmul", {float_bits(1.5f), float_bits(-3.0f)}, float_bits(-4.5f), false},
        {"u2f", {16777217u}, float_bits(16777216.0f), false},
        {"f2i", {float_bits(-2.75f)}, static_cast<std::uint32_t>(-2), false},
        {"sp_misalignment", {}, 0, false},
    };
    for (const Case& c : cases) {
        const CallResult ours = h.call(image.symbol(c.fn).addr, c.args, kDefaultCallBudget, c.fn);
        const CallResult ref = uc.call(image.symbol(c.fn).addr, c.args);
        const std::uint64_t got = c.wide ? ours.u64() : ours.r0;
        EXPECT_EQ(got, c.expect) << c.fn;
        EXPECT_EQ(got, c.wide ? ref.u64() : ref.r0) << c.fn << " differs from Unicorn";
        EXPECT_GT(ours.cycles, 0u);
    }
}

TEST_F(FixtureMachine, CallWhilePausedLeavesTheProgramAsItWas) {
    h.run_to("main", 10'000);
    std::uint32_t before[16];
    for (unsigned i = 0; i < 16; ++i) before[i] = h.reg(i);
    const std::uint32_t xpsr = h.cpu().xpsr();

    EXPECT_EQ(h.call("weigh6", {1, 1, 1, 1, 1, 1}).r0, 21u);
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(h.reg(i), before[i]) << "r" << i;
    EXPECT_EQ(h.cpu().xpsr(), xpsr);

    h.run_cycles(100);
    EXPECT_EQ(h.read<std::uint32_t>("counter"), 1u);
}

TEST_F(FixtureMachine, ScratchDataLiesBetweenTheImageAndTheStack) {
    const Symbol& heap = image.symbol("__heap_addr");
    EXPECT_GE(h.scratch_begin(), heap.addr + 0x100) << "above the heap reservation";
    EXPECT_LE(h.scratch_end(), 0x20003000u - kStackAllowance);
    EXPECT_EQ(h.scratch_begin() % 8, 0u);

    const std::uint32_t s = h.place_string("pulsemeter");
    const std::uint32_t buf = h.reserve(16, 0xAA);
    EXPECT_GE(buf, s + 11) << "placements do not overlap";
    EXPECT_EQ(h.call("length", {s}).r0, 10u);
    h.call("fill", {buf, 4, '#'});
    const auto bytes = h.read_bytes(buf, 5);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "####");
    EXPECT_EQ(bytes[4], 0xAA) << "fill wrote past its length";

    const std::string full = error_of([&] { h.reserve(h.scratch_end() - h.scratch_begin()); });
    EXPECT_TRUE(contains(full, "are left")) << full;
    h.clear_scratch();
    EXPECT_EQ(h.place_string("x"), h.scratch_begin());
}

TEST_F(FixtureMachine, VariablesAreCheckedAgainstTheirSymbols) {
    h.write<std::uint32_t>("seed", 7);
    EXPECT_EQ(h.call("read_seed").r0, 7u);
    EXPECT_TRUE(contains(error_of([&] { (void)h.read<std::uint64_t>("seed"); }),
                         "it is 4 bytes, an access of 8 bytes"));
    EXPECT_TRUE(contains(error_of([&] { (void)h.read<std::uint32_t>("add3"); }), "is a function"));
    EXPECT_TRUE(contains(error_of([&] { h.write<std::uint32_t>(0x20003000u, 1); }),
                         "not inside flash or SRAM"));
    EXPECT_TRUE(contains(error_of([&] { h.call("counter"); }), "not a function"));
    EXPECT_THROW(h.call("no_such_function"), ImageError);
    EXPECT_EQ(h.read_string(image.symbol("greeting").addr), "hello");
}

TEST_F(FixtureMachine, ARunawayCallReportsWhereItIs) {
    const std::string m = error_of([&] { h.call("spin", {}, 500); });
    EXPECT_TRUE(contains(m, "call of spin(): did not return within the budget of 500 cycles")) << m;
    EXPECT_TRUE(contains(m, "(spin+0x")) << m;
    EXPECT_TRUE(contains(m, " => 0x")) << "the disassembly marks the PC: " << m;
    EXPECT_TRUE(contains(m, "r0 ") && contains(m, "xpsr")) << m;
    // The machine is still usable afterwards.
    h.reset();
    EXPECT_EQ(h.call("add3", {1, 1, 1}).r0, 3u);
}

TEST_F(FixtureMachine, AFaultIsReportedAtTheFaultingInstruction) {
    const std::uint32_t fn = image.symbol("store_to_nowhere").addr;
    const std::string m = error_of([&] { h.call("store_to_nowhere"); });
    EXPECT_TRUE(contains(m, "HardFault entered")) << m;
    EXPECT_TRUE(contains(m, "the interrupted instruction is at 0x")) << m;
    EXPECT_TRUE(contains(m, "(store_to_nowhere+0x")) << m;
    EXPECT_TRUE(contains(m, " => ")) << m;
    (void)fn;

    // Without catching, the image's own handler runs: BKPT in HardFault locks the core up.
    h.reset();
    h.set_catch_faults(false);
    const std::string lock = error_of([&] { h.call("store_to_nowhere"); });
    EXPECT_TRUE(contains(lock, "locked up")) << lock;
    EXPECT_TRUE(contains(lock, "default_handler")) << lock;
}

TEST_F(FixtureMachine, RunToReportsWhatItCouldNotReach) {
    const std::string m = error_of([&] { h.run_to("spin", 2'000); });
    EXPECT_TRUE(contains(m, "running to spin")) << m;
    EXPECT_TRUE(contains(m, "not reached within the budget of 2000 cycles")) << m;
}

}  // namespace
}  // namespace orvex
