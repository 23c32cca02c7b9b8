#include <gtest/gtest.h>
#include "support.hpp"
using namespace orvex;
using namespace orvex::test;
TEST(Smoke, Loop) {
    Machine m;
    m.boot(R"(
        movs r0, #0
        movs r1, #10
    1:  adds r0, r0, r1
        subs r1, #1
        bne 1b
        bkpt 0
    )");
    m.cpu.set_debugger_attached(true);
    EXPECT_EQ(m.cpu.run(1000), StopReason::Bkpt) << describe(m.cpu);
    EXPECT_EQ(m.cpu.reg(0), 55u) << describe(m.cpu);
}
