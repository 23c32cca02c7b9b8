// Cycle counts per instruction (Cortex-M0+, zero wait states).
#include <gtest/gtest.h>

#include "support.hpp"

namespace orvex::test {
namespace {

TEST(Cycles, PerInstruction) {
    struct Case {
        const char* code;  // the measured instruction is the last one
        unsigned cycles;
    };
    // r0 points into SRAM; flags are Z=1 after "movs r3, #0" where a case needs it.
    const Case cases[] = {
        {"movs r1, #1", 1},
        {"adds r1, r2, r3", 1},
        {"muls r1, r2", 1},
        {"ldr r1, [r0]", 2},
        {"strb r1, [r0, #1]", 2},
        {"ldr r1, [pc, #0]", 2},
        {"push {r4, r5, r6, r7, lr}", 6},
        {"ldm r0!, {r1, r2, r3}", 4},
        {"stm r0!, {r1, r2}", 3},
        {"b 1f\n1:", 2},
        {"movs r3, #0\nbeq 1f\n1:", 2},
        {"movs r3, #1\nbeq 1f\n1:", 1},
        {"bl 1f\n1:", 3},
        {"adr r1, 1f\nadds r1, #1\nbx r1\n.align 2\n1:", 2},
        {"adr r1, 1f\nadds r1, #1\nblx r1\n.align 2\n1:", 2},
        {"adr r1, 1f\nmov pc, r1\n.align 2\n1:", 2},
        {"adr r1, 1f\nadds r1, #1\npush {r1}\npop {pc}\n.align 2\n1:", 3},
        {"adr r2, 1f\nadds r2, #1\npush {r1, r2}\npop {r1, pc}\n.align 2\n1:", 4},
        {"mrs r1, primask", 3},
        {"msr primask, r1", 3},
        {"dmb", 3},
        {"isb", 3},
        {"cpsid i", 1},
        {"nop", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Machine m;
        m.boot(std::string(c.code) + "\nbkpt 0");
        m.cpu.set_debugger_attached(true);
        m.cpu.set_reg(0, 0x20000000);
        Cycle last = 0;
        StopReason why;
        while ((why = m.cpu.step()) == StopReason::StepDone) last = m.cpu.cycles();
        ASSERT_EQ(why, StopReason::Bkpt) << describe(m.cpu) << m.cpu.lockup().cause;
        // Cycles of the last instruction before the BKPT.
        Machine again;
        again.boot(std::string(c.code) + "\nbkpt 0");
        again.cpu.set_debugger_attached(true);
        again.cpu.set_reg(0, 0x20000000);
        Cycle before = 0;
        while (again.cpu.cycles() < last) {
            before = again.cpu.cycles();
            ASSERT_EQ(again.cpu.step(), StopReason::StepDone);
        }
        EXPECT_EQ(last - before, c.cycles);
    }
}

}  // namespace
}  // namespace orvex::test
