// The profiler on the real core: a call into the fixture's soft-float division.
#include <gtest/gtest.h>

#include <bit>
#include <sstream>

#include "orvex/bus/bus.hpp"
#include "orvex/core/cpu.hpp"
#include "orvex/loader/image.hpp"
#include "orvex/trace/profiler.hpp"

using namespace orvex;

TEST(ProfilerOnCore, CallsAndCyclesOfACallChain) {
    Bus bus;
    Scheduler sched;
    Image image(ORVEX_FIXTURE_ELF);
    image.load_into(bus);
    Cpu cpu(bus, sched);
    cpu.reset();
    trace::Profiler profiler(image, cpu);

    cpu.set_reg(0, std::bit_cast<std::uint32_t>(6.0f));
    cpu.set_reg(1, std::bit_cast<std::uint32_t>(3.0f));
    cpu.set_reg(14, kReturnAddress | 1);
    cpu.set_reg(15, image.symbol("fdiv").addr);
    ASSERT_EQ(cpu.run(100'000), StopReason::Returned);
    EXPECT_EQ(std::bit_cast<float>(cpu.reg(0)), 2.0f);

    std::ostringstream out;
    profiler.report(out);
    const auto ctx = profiler.engine().contexts();
    const auto& fns = ctx.at(0).functions;
    ASSERT_TRUE(fns.count("fdiv")) << out.str();
    ASSERT_TRUE(fns.count("__aeabi_fdiv")) << out.str();
    EXPECT_EQ(fns.at("fdiv").calls, 1u);
    EXPECT_EQ(fns.at("__aeabi_fdiv").calls, 1u);
    // The caller's cycles include the division; all of the run is in the call.
    EXPECT_GT(fns.at("fdiv").total, fns.at("__aeabi_fdiv").total);
    EXPECT_EQ(fns.at("fdiv").total, profiler.engine().total_cycles());
    EXPECT_GT(fns.at("__aeabi_fdiv").self, 20u);
    EXPECT_NE(out.str().find("fdiv"), std::string::npos);
}
