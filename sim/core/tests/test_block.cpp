// The block executor against the instruction executor on code that keeps the flags busy: flags
// set and set again before anyone looks, compares run with their branches (whose C and V are
// worked out only when read), ADCS and SBCS reading the carry across blocks, and memory
// accesses, a store and a faulting load, between flag-setting instructions. Interrupts arrive
// at many boundaries; at every exception entry (its stacked xPSR included) the whole state must
// be what one instruction at a time gives.
#include <gtest/gtest.h>

#include "support.hpp"

namespace orvex::test {
namespace {

const char* const kThread = R"(
    ldr r1, =0xE000E100
    movs r3, #1
    str r3, [r1]          @ enable line 0
    ldr r2, =0x20000000
    ldr r4, =0x12345678
    movs r3, #0
    movs r7, #60
    ldr r0, =0x50000000   @ nothing there
loop:
    movs r5, r4           @ N and Z set again below before anyone looks
    lsls r4, r4, #1       @ C too
    lsrs r6, r5, #3
    cmp r5, #0
    bge 1f                @ on the sign: taken about half the time, and on the first pass (a
    eors r4, r6           @ later one goes on from here into the block decoded from 1)
    adds r4, #0x2B
1:  ldr r1, [r0]          @ a bus fault (the handler steps over it) that sees the flags of ADDS
    cmp r4, r6
    bhi 2f
    adcs r3, r6           @ the carry of the compare, through the branch not taken
2:  sbcs r3, r5           @ the carry of the compare or of ADCS, whichever came last
    bcs 3f
    lsls r6, r6, #2       @ flags seen by the store below, which may leave the block
    str r3, [r2, #4]
3:  lsls r5, r4, #1
    cmp r5, r4
    bvs 4f                @ V of a compare run with its branch
    adds r3, r3, r5
4:  movs r6, r3
    asrs r6, r6, #1
    lsls r6, r6, #1       @ flags seen by the fault
    ldr r1, [r0, #4]      @ another bus fault
    mvns r1, r6
    subs r7, #1
    cmp r7, #0
    bne loop
    str r3, [r2]
    bkpt #0
    .ltorg
)";

// HardFault: on to the instruction after the faulting one (the frame is on the main stack).
const char* const kFaultHandler = R"(
    mov r0, sp
    ldr r1, [r0, #24]
    adds r1, #2
    str r1, [r0, #24]
    bx lr
)";

const char* const kIrqHandler = R"(
    ldr r0, =0x20000100
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr
    .ltorg
)";

struct Outcome {
    std::vector<Snapshot> entries;  // at each exception entry
    Snapshot end;
    StopReason stop;
};

// Interrupt line 0 pulses at `first`, then every `period` cycles. `one_at_a_time`: a breakpoint
// that is never reached keeps the core on the instruction executor.
Outcome run(Cycle first, Cycle period, bool one_at_a_time) {
    Machine m;
    std::vector<std::uint32_t> vt(48, 0);
    vt[0] = kSramTop;
    vt[1] = 0x101;
    vt[3] = 0x801;
    vt[16] = 0x901;
    m.load_words(0, vt);
    m.load(0x100, assemble(kThread, 0x100));
    m.load(0x800, assemble(kFaultHandler, 0x800));
    m.load(0x900, assemble(kIrqHandler, 0x900));
    m.cpu.reset();
    m.cpu.set_debugger_attached(true);
    m.cpu.set_skip_enabled(false);
    if (one_at_a_time) m.cpu.add_breakpoint(0x1FFFE);
    std::function<void()> pulse = [&] {
        m.cpu.irq().set_irq_level(0, true);
        m.cpu.irq().set_irq_level(0, false);
        m.sched.after(period, pulse);
    };
    m.sched.at(first, pulse);
    Outcome out;
    m.cpu.set_exception_hooks([&](const ExceptionEvent&) { out.entries.push_back(snapshot(m)); },
                              {});
    out.stop = m.cpu.run(200000);
    out.end = snapshot(m);
    return out;
}

TEST(BlockExecutor, FlagsAtEveryExceptionEntryAsOneInstructionAtATime) {
    struct Case {
        Cycle first, period;
    };
    // Periods prime to the loop's length (and longer than a handler takes) walk the
    // interrupts over its boundaries.
    const Case cases[] = {{5, 53}, {11, 59}, {3, 61}, {40, 67}, {17, 71}, {1, 1000000}};
    for (const Case& c : cases) {
        SCOPED_TRACE("interrupts from cycle " + std::to_string(c.first) + " every " +
                     std::to_string(c.period));
        const Outcome blocks = run(c.first, c.period, false);
        const Outcome single = run(c.first, c.period, true);
        EXPECT_EQ(blocks.stop, StopReason::Bkpt);
        EXPECT_EQ(single.stop, StopReason::Bkpt);
        EXPECT_GT(blocks.entries.size(), 120u);  // the faults at least
        ASSERT_EQ(blocks.entries.size(), single.entries.size());
        for (std::size_t i = 0; i < blocks.entries.size(); ++i)
            ASSERT_EQ(blocks.entries[i], single.entries[i]) << "exception entry " << i;
        EXPECT_EQ(blocks.end, single.end);
    }
}

}  // namespace
}  // namespace orvex::test
