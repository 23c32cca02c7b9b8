// Exceptions against the architecture's rules, which Unicorn cannot judge: stack frames and
// their alignment, EXC_RETURN forms, priorities and tail-chaining, PRIMASK, level-sensitive
// lines, escalation to HardFault, lock-up, faults while stacking, SVC, BKPT, SYSRESETREQ,
// SysTick and WFI.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support.hpp"

namespace orvex::test {
namespace {

// The 48-word vector table ends at 0xC0, below the first snippet. The gaps bound each snippet's
// length: thread code has 0x300 bytes before it would run into kHandler.
constexpr std::uint32_t kThread = 0x100, kHandler = 0x400, kHardFault = 0x600, kSvc = 0x800;
constexpr std::uint32_t kIser = 0xE000E100, kIspr = 0xE000E200, kIcpr = 0xE000E280,
                        kIpr0 = 0xE000E400, kAircr = 0xE000ED0C;

// Thread code at kThread; every exception's vector points at kHandler except HardFault
// (kHardFault) and SVCall (kSvc). Exception entries and returns are recorded.
struct ExcMachine : Machine {
    // Exception numbers in the order the hooks report them; external line n appears as 16 + n.
    std::vector<unsigned> entries, returns;
    std::vector<Cycle> entry_cycles;

    // The defaults matter to many tests: a handler that returns at once, and a HardFault that
    // halts at its BKPT with a debugger attached but locks up without one.
    ExcMachine(const std::string& thread, const std::string& handler = "bx lr",
               const std::string& hardfault = "bkpt 1", const std::string& svc = "bx lr") {
        // 16 system exceptions and 32 external lines. Bit 0 of each code vector is the Thumb bit,
        // which the core needs to run the target.
        std::vector<std::uint32_t> vt(48, kHandler | 1);
        vt[0] = kSramTop;
        vt[1] = kThread | 1;
        vt[3] = kHardFault | 1;
        vt[11] = kSvc | 1;
        load_words(0, vt);
        load(kThread, assemble(thread, kThread));
        load(kHandler, assemble(handler, kHandler));
        load(kHardFault, assemble(hardfault, kHardFault));
        load(kSvc, assemble(svc, kSvc));
        // Reset takes the initial SP and PC from words 0 and 1 of the vector table, so it has to
        // follow the loads.
        cpu.reset();
        // The hooks capture this, so the machine must stay where it was built while its core runs.
        cpu.set_exception_hooks(
            [this](const ExceptionEvent& e) {
                entries.push_back(e.exception);
                entry_cycles.push_back(e.taken_at);
            },
            [this](unsigned exc, Cycle) { returns.push_back(exc); });
    }
    // A failed ASSERT here leaves poke but not the calling test, which goes on with the failure
    // recorded.
    void poke(std::uint32_t addr, std::uint32_t v) { ASSERT_TRUE(bus.write(addr, 4, v)); }
    // This is a real bus read with the register's side effects: reading SysTick's CSR, for
    // example, clears COUNTFLAG.
    std::uint32_t peek(std::uint32_t addr) {
        std::uint32_t v = 0;
        EXPECT_TRUE(bus.read(addr, 4, v));
        return v;
    }
    // The low six bits of xPSR number the active exception; 0 means thread mode.
    unsigned ipsr() const { return cpu.xpsr() & 0x3F; }
};

TEST(ExceptionFrame, StackedWordsAlignmentAndReturn) {
    struct Case {
        std::uint32_t sp, frame;
        bool padded;
    };
    // The frame is 32 bytes and must start on an 8-byte boundary. 0x20002000 - 0x20 is aligned
    // already; 0x20001FFC - 0x20 = 0x20001FDC is not, so it drops 4 more bytes to 0x20001FD8.
    for (const Case c : {Case{0x20002000, 0x20001FE0, false}, Case{0x20001FFC, 0x20001FD8, true}}) {
        SCOPED_TRACE(testing::Message() << "SP " << std::hex << c.sp);
        ExcMachine m("nop\nnop\nnop");
        const std::uint32_t regs[] = {0x10, 0x11, 0x12, 0x13};
        for (unsigned i = 0; i < 4; ++i) m.cpu.set_reg(i, regs[i]);
        m.cpu.set_reg(12, 0x1C);
        m.cpu.set_reg(14, 0x0E0E0E0F);
        m.cpu.set_reg(13, c.sp);
        m.cpu.set_xpsr(0xA1000000);                     // N and C set, Thumb
        // The nop leaves the flags alone and moves the PC to kThread + 2, which becomes the
        // stacked return address.
        ASSERT_EQ(m.cpu.step(), StopReason::StepDone);  // one nop
        m.poke(kIser, 1u << 3);
        // Raised between two steps, so the next step does the entry alone and stops before the
        // handler's first instruction.
        m.cpu.irq().set_irq_level(3, true);
        const Cycle before = m.cpu.cycles();
        ASSERT_EQ(m.cpu.step(), StopReason::StepDone);  // the entry
        EXPECT_EQ(m.cpu.cycles() - before, 15u);
        EXPECT_EQ(m.ipsr(), 19u);
        EXPECT_EQ(m.cpu.reg(15), kHandler);
        // EXC_RETURN for a return to thread mode on the main stack.
        EXPECT_EQ(m.cpu.reg(14), 0xFFFFFFF9u);
        EXPECT_EQ(m.cpu.reg(13), c.frame);
        // From the lowest address up: r0 to r3, r12, LR, return address, xPSR. Bit 9 of the
        // stacked xPSR (0x200) records the 4 bytes of padding, so that the return can take them
        // off again.
        const std::uint32_t expect[8] = {
            0x10, 0x11,       0x12,        0x13,
            0x1C, 0x0E0E0E0F, kThread + 2, 0xA1000000u | (c.padded ? 0x200u : 0)};
        for (unsigned i = 0; i < 8; ++i)
            EXPECT_EQ(m.word(c.frame + 4 * i), expect[i]) << "word " << i;

        // The line has to fall before the handler returns, or the interrupt would be taken again
        // in place of thread code.
        m.cpu.irq().set_irq_level(3, false);
        m.cpu.set_reg(0, 0xDEAD);  // the handler's scratch does not survive the return
        const Cycle at_return = m.cpu.cycles();
        ASSERT_EQ(m.cpu.step(), StopReason::StepDone);  // bx lr
        // 2 cycles for the BX and 15 for unstacking.
        EXPECT_EQ(m.cpu.cycles() - at_return, 2u + 15u);
        EXPECT_EQ(m.cpu.reg(13), c.sp);
        EXPECT_EQ(m.cpu.reg(15), kThread + 2);
        EXPECT_EQ(m.cpu.reg(0), 0x10u);
        // Bit 9 is used up in restoring SP and does not reach the live xPSR, so both cases expect
        // the same value.
        EXPECT_EQ(m.cpu.xpsr(), 0xA1000000u);
        EXPECT_EQ(m.returns, std::vector<unsigned>{19});
    }
}

// Both interrupts share the handler, which tells them apart by IPSR: 16 pends IRQ1, and 17
// branches straight to the return.
TEST(ExceptionReturn, ProcessStackAndNestedReturn) {
    // Thread on PSP; IRQ0 preempted by the higher-priority IRQ1, which returns with F1.
    ExcMachine m("nop\nnop\nnop\nnop", R"(
        mrs r0, ipsr
        cmp r0, #16
        bne 1f
        ldr r1, =0xE000E200
        movs r2, #2
        str r2, [r1]      @ pend IRQ1 from inside IRQ0
        nop
    1:  bx lr
    )");
    m.cpu.set_psp(0x20001000);
    // CONTROL bit 1 selects PSP for thread mode; PSP is given its value first so that the switch
    // lands on a usable stack.
    m.cpu.set_control(2);
    m.poke(kIser, 3);
    m.poke(kIpr0, 0x0040u);  // IRQ0 priority 0x40, IRQ1 0x00
    m.poke(kIspr, 1);
    // The interrupt is already pending, so this step takes it before any thread instruction has
    // run.
    EXPECT_EQ(m.cpu.step(), StopReason::StepDone);
    // EXC_RETURN for thread mode on the process stack, where the 32-byte frame went.
    EXPECT_EQ(m.cpu.reg(14), 0xFFFFFFFDu);
    EXPECT_EQ(m.cpu.psp(), 0x20001000u - 32);
    EXPECT_EQ(m.cpu.reg(13), kSramTop);  // handler runs on MSP
    // In handler mode the stack-select bit reads 0; the final return sets it again, as checked
    // below.
    EXPECT_EQ(m.cpu.control(), 0u);
    m.cpu.add_breakpoint(kThread + 2);
    ASSERT_EQ(m.cpu.run(10000), StopReason::Breakpoint) << describe(m.cpu);
    // Entered 16 then 17 and left 17 then 16: IRQ1 ran nested inside IRQ0.
    EXPECT_EQ(m.entries, (std::vector<unsigned>{16, 17}));
    EXPECT_EQ(m.returns, (std::vector<unsigned>{17, 16}));
    EXPECT_EQ(m.cpu.control(), 2u);
    EXPECT_EQ(m.cpu.reg(13), 0x20001000u);
    EXPECT_EQ(m.cpu.msp(), kSramTop);
}

TEST(ExceptionReturn, InvalidExcReturnIsAHardFault) {
    // ARMv6-M accepts just 0xFFFFFFF1, F9 and FD. Two of these values end in a valid low digit and
    // are wrong in the bits above it.
    for (std::uint32_t bad : {0xFFFFFFF5u, 0xFFFFFFE9u, 0xFFFFFF09u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(testing::Message() << std::hex << bad);
        // The PC reads as kHandler + 4 here, which is where the word lands after two 16-bit
        // instructions, so the load needs no literal pool.
        ExcMachine m("nop\nnop", "ldr r0, [pc, #0]\nbx r0\n.word " + std::to_string(bad));
        m.poke(kIser, 1);
        m.poke(kIspr, 1);
        m.cpu.set_debugger_attached(true);
        EXPECT_EQ(m.cpu.run(1000), StopReason::Bkpt) << describe(m.cpu);
        EXPECT_EQ(m.entries, (std::vector<unsigned>{16, 3}));
        EXPECT_EQ(m.cpu.reg(15), kHardFault);
    }
}

TEST(Priorities, PendingWhilePrimaskThenTakenByPriorityThenNumber) {
    ExcMachine m(R"(
        cpsid i
        ldr r0, =0xE000E200
        ldr r1, =0xA4        @ lines 2, 5, 7
        str r1, [r0]
        nop
        nop
        cpsie i
        nop
        bkpt 0
    )");
    m.poke(kIser, 0xFF);
    m.poke(kIpr0, 0x00800000);      // line 2: 0x80
    m.poke(kIpr0 + 4, 0x40008000);  // line 5: 0x80, line 7: 0x40
    m.cpu.set_debugger_attached(true);
    // Six 16-bit instructions precede it, so the run stops with the lines pended and two nops
    // executed under PRIMASK.
    m.cpu.add_breakpoint(kThread + 12);  // cpsie i
    ASSERT_EQ(m.cpu.run(1000), StopReason::Breakpoint) << describe(m.cpu);
    EXPECT_TRUE(m.entries.empty()) << "taken while PRIMASK was set";
    EXPECT_EQ(m.peek(kIspr), 0xA4u);
    m.cpu.remove_breakpoint(kThread + 12);
    ASSERT_EQ(m.cpu.run(10000), StopReason::Bkpt) << describe(m.cpu);
    EXPECT_EQ(m.entries, (std::vector<unsigned>{16 + 7, 16 + 2, 16 + 5}));
    EXPECT_EQ(m.peek(kIspr), 0u);
}

// No priority is written, so all three exceptions share the reset value and the exception number
// alone decides between those pending.
TEST(Priorities, EqualPriorityDoesNotPreemptAndSysTickOutranksLowerPriorityLines) {
    ExcMachine m("nop\nnop\nnop\nnop\nbkpt 0", R"(
        mrs r0, ipsr
        cmp r0, #16
        bne 1f
        ldr r1, =0xE000ED04
        ldr r2, =0x04000000   @ PENDSTSET
        str r2, [r1]
        ldr r1, =0xE000E200
        movs r2, #2
        str r2, [r1]          @ IRQ1, same priority as IRQ0
    1:  bx lr
    )");
    m.poke(kIser, 3);
    m.poke(kIspr, 1);
    m.cpu.set_debugger_attached(true);
    ASSERT_EQ(m.cpu.run(10000), StopReason::Bkpt) << describe(m.cpu);
    // Both pended inside IRQ0 wait for its return; SysTick (15) goes before IRQ1 (17).
    EXPECT_EQ(m.entries, (std::vector<unsigned>{16, 15, 17}));
    // Returns in the same order as entries mean that each handler finished before the next began,
    // unlike the nested case above.
    EXPECT_EQ(m.returns, (std::vector<unsigned>{16, 15, 17}));
}

TEST(InterruptLines, LevelSensitivePending) {
    ExcMachine m("b .");
    m.poke(kIser, 1u << 4);
    m.cpu.set_primask(true);
    m.cpu.irq().set_irq_level(4, true);
    m.poke(kIcpr, 1u << 4);
    EXPECT_EQ(m.peek(kIspr), 1u << 4) << "clearing a line still asserted must leave it pending";
    m.cpu.irq().set_irq_level(4, false);
    EXPECT_EQ(m.peek(kIspr), 1u << 4) << "a request is latched";
    m.poke(kIcpr, 1u << 4);
    EXPECT_EQ(m.peek(kIspr), 0u);

    // Asserted across the handler's return: the line is taken again.
    m.cpu.set_primask(false);
    m.cpu.irq().set_irq_level(4, true);
    // run() takes an absolute cycle to stop at, not a length, hence the current count plus 100.
    m.cpu.run(m.cpu.cycles() + 100);
    // 100 cycles leave room for several passes through the one-instruction handler; the exact
    // number is left open.
    EXPECT_GE(m.entries.size(), 2u);
    m.cpu.irq().set_irq_level(4, false);
    const std::size_t n = m.entries.size();
    m.cpu.run(m.cpu.cycles() + 100);
    // One more entry is allowed for a request latched while the line was still high; with the line
    // low, nothing may pend it again.
    EXPECT_LE(m.entries.size(), n + 1);
    EXPECT_EQ(m.ipsr(), 0u);
}

TEST(Faults, EveryFaultEscalatesToHardFault) {
    struct Case {
        const char* name;
        std::string code;
        std::uint32_t stacked_pc;  // offset from kThread
    };
    // The stacked PC is the faulting instruction's own address, except for the masked SVC, which
    // stacks the one after it. For the two bad branches it is the target: 0x60000000 - kThread =
    // 0x5FFFFF00, and 0x200 - kThread = 0x100.
    const Case cases[] = {
        {"undefined", "nop\nudf #3", 2},
        {"undefined 32-bit", "nop\n.inst.w 0xf7f0a000", 2},
        {"unaligned word", "movs r0, #2\nldr r1, [r0]", 2},
        {"unaligned half", "ldr r0, =0x20000001\nstrh r1, [r0]\n.ltorg", 2},
        {"unmapped read", "ldr r0, =0x60000000\nldr r1, [r0]\n.ltorg", 2},
        {"flash write", "movs r0, #0\nstr r1, [r0]", 2},
        {"bkpt without debugger", "nop\nbkpt 7", 2},
        {"svc while masked", "cpsid i\nsvc 1\nnop", 4},
        {"fetch from unmapped", "ldr r0, =0x60000001\nbx r0\n.ltorg", 0x5FFFFF00},
        {"branch to an even address", "ldr r0, =0x200\nbx r0\n.ltorg", 0x100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler pushes nothing, so SP still points at the frame, and offset 24 is its word
        // 6, the return address.
        ExcMachine m(c.code, "bx lr", "mrs r0, ipsr\nldr r1, [sp, #24]\nbkpt 2");
        // Without a debugger the BKPT case faults instead of halting. The handler's own BKPT would
        // then lock up, so a breakpoint stops the run just before it: MRS takes 4 bytes and LDR 2,
        // hence + 6.
        m.cpu.set_debugger_attached(false);
        m.cpu.add_breakpoint(kHardFault + 6);  // after the handler loaded the stacked PC
        ASSERT_EQ(m.cpu.run(1000), StopReason::Breakpoint) << describe(m.cpu);
        EXPECT_EQ(m.cpu.reg(0), 3u);
        EXPECT_EQ(m.cpu.reg(1), kThread + c.stacked_pc);
        EXPECT_EQ(m.entries.back(), 3u);
    }
}

// LDM/STM/PUSH/POP whose words run up to or over the edges of flash and SRAM, or are
// unaligned: the same registers, memory, cycles and faults with a bus hook installed (every
// word through the bus, one at a time) as without (the core's own fast path).
TEST(Faults, MultipleTransfersAtMemoryEdgesMatchWordByWordAccess) {
    struct Case {
        const char* name;
        const char* insn;
        std::uint32_t r0, sp;
        std::uint32_t stop_pc;  // kThread + 2: done; kHardFault: faulted; 0: locked up
    };
    constexpr std::uint32_t kDone = kThread + 2, kFlashEnd = kFlashBase + kFlashSize;
    // Three words take 12 bytes: from kSramTop - 12 they just fit, from kSramTop - 8 the third
    // falls outside. The push with 8 bytes left locks up rather than faults, because the 32-byte
    // HardFault frame has no room either.
    const Case cases[] = {
        {"stm at the top of SRAM", "stm r0!, {r1, r2, r3}", kSramTop - 12, kSramTop, kDone},
        {"stm over the top of SRAM", "stm r0!, {r1, r2, r3}", kSramTop - 8, kSramTop, kHardFault},
        {"stm from below SRAM", "stm r0!, {r1, r2, r3}", kSramBase - 4, kSramTop, kHardFault},
        {"stm unaligned", "stm r0!, {r1, r2, r3}", 0x20001002, kSramTop, kHardFault},
        {"ldm at the end of flash", "ldm r0!, {r1, r2, r3}", kFlashEnd - 12, kSramTop, kDone},
        {"ldm over the end of flash", "ldm r0!, {r1, r2, r3}", kFlashEnd - 8, kSramTop, kHardFault},
        {"ldm at the bottom of SRAM", "ldm r0, {r0, r1, r2}", kSramBase, kSramTop, kDone},
        {"ldm over the top of SRAM", "ldm r0!, {r1, r2, r3}", kSramTop - 8, kSramTop, kHardFault},
        {"ldm unaligned", "ldm r0!, {r1, r2, r3}", 0x20001002, kSramTop, kHardFault},
        {"push at the bottom of SRAM", "push {r1, r2, r3}", 0, kSramBase + 12, kDone},
        {"push below SRAM", "push {r1, r2, r3}", 0, kSramBase + 8, 0},
        {"pop over the top of SRAM", "pop {r1, r2, r3}", 0, kSramTop - 8, kHardFault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Run {
            std::uint32_t regs[16], xpsr;
            Cycle cycles;
            std::vector<std::uint8_t> sram;
        };
        // Each call builds a fresh machine, so the two runs share no state and differ in the hook
        // alone.
        auto run = [&](bool hooked) {
            ExcMachine m(std::string(c.insn) + "\nbkpt 0");
            m.cpu.set_debugger_attached(true);
            unsigned accesses = 0;
            if (hooked) m.bus.add_hook([&](const BusAccess&) { ++accesses; });
            // A different pattern in each register makes a swapped, skipped or repeated word
            // visible in the comparison.
            for (unsigned i = 1; i < 8; ++i) m.cpu.set_reg(i, 0x11111111u * i);
            m.cpu.set_reg(0, c.r0);
            m.cpu.set_msp(c.sp);
            const StopReason why = m.cpu.run(1000);
            // A completed transfer halts at the thread's BKPT and a faulted one at the HardFault
            // handler's. Both give Bkpt, so the PC check below tells them apart.
            EXPECT_EQ(why, c.stop_pc ? StopReason::Bkpt : StopReason::Lockup) << describe(m.cpu);
            if (c.stop_pc) {
                EXPECT_EQ(m.cpu.reg(15), c.stop_pc) << describe(m.cpu);
            }
            // Shows that the hooked run really went through the bus; otherwise the comparison
            // would prove nothing.
            if (hooked) {
                EXPECT_GT(accesses, 0u);
            }
            // SRAM is copied out because the machine is destroyed when the lambda returns.
            Run out{{},
                    m.cpu.xpsr(),
                    m.cpu.cycles(),
                    std::vector<std::uint8_t>(m.bus.sram(), m.bus.sram() + kSramSize)};
            for (unsigned i = 0; i < 16; ++i) out.regs[i] = m.cpu.reg(i);
            return out;
        };
        const Run fast = run(false), hooked = run(true);
        for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(fast.regs[i], hooked.regs[i]) << "r" << i;
        EXPECT_EQ(fast.xpsr, hooked.xpsr);
        EXPECT_EQ(fast.cycles, hooked.cycles);
        // Compared as a bool so that a mismatch does not print both SRAM images.
        EXPECT_TRUE(fast.sram == hooked.sram);
    }
}

TEST(Faults, SvcTakenWhenItCanPreempt) {
    // The handler changes the stacked r0, the way an SVC returns a result.
    ExcMachine m("movs r0, #5\nsvc 9\nbkpt 0", "bx lr", "bkpt 1",
                 "ldr r0, [sp]\nadds r0, #1\nstr r0, [sp]\nbx lr");
    m.cpu.set_debugger_attached(true);
    ASSERT_EQ(m.cpu.run(1000), StopReason::Bkpt) << describe(m.cpu);
    EXPECT_EQ(m.entries, std::vector<unsigned>{11});
    EXPECT_EQ(m.cpu.reg(0), 6u);
    // The return address of an SVC is the instruction after it, so the handler returns to the BKPT
    // and does not repeat the call.
    EXPECT_EQ(m.cpu.reg(15), kThread + 4);
}

TEST(Faults, BkptWithDebuggerHaltsAtTheInstruction) {
    ExcMachine m("nop\nbkpt 5\nnop");
    m.cpu.set_debugger_attached(true);
    EXPECT_EQ(m.cpu.run(1000), StopReason::Bkpt);
    // The PC stays on the BKPT instead of moving past it.
    EXPECT_EQ(m.cpu.reg(15), kThread + 2);
    EXPECT_TRUE(m.entries.empty());
}

TEST(Lockup, FaultOrBkptWhileInHardFault) {
    struct Case {
        const char* name;
        std::string thread, hardfault;
        std::uint32_t pc;  // where the core locks up
        const char* cause;
    };
    // pc is the address of the second fault, the one inside the handler: with a nop in front,
    // kHardFault + 2.
    const Case cases[] = {
        // The start-up's default handler: BKPT in thread -> HardFault -> BKPT again.
        {"bkpt twice", "bkpt 0", "bkpt 0", kHardFault, "BKPT"},
        {"undefined in handler", "udf #1", "nop\nudf #2", kHardFault + 2, "undefined"},
        {"svc in handler", "udf #1", "svc 0", kHardFault, "SVC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No debugger is attached here; with one, the BKPT case would halt in thread code and not
        // reach HardFault.
        ExcMachine m(c.thread, "bx lr", c.hardfault);
        EXPECT_EQ(m.cpu.run(1000), StopReason::Lockup) << describe(m.cpu);
        EXPECT_EQ(m.cpu.lockup().pc, c.pc);
        EXPECT_EQ(m.cpu.lockup().exception, 3u);
        EXPECT_NE(m.cpu.lockup().cause.find(c.cause), std::string::npos) << m.cpu.lockup().cause;
        EXPECT_EQ(m.cpu.run(2000), StopReason::Lockup) << "lock-up lasts until reset";
        m.cpu.reset();
        // The thread's first instruction faults again, but a first fault just enters HardFault, so
        // the step counts as done.
        EXPECT_EQ(m.cpu.step(), StopReason::StepDone);
    }
}

TEST(Lockup, FaultWhileStacking) {
    // An interrupt with a broken SP: derived HardFault, the interrupt stays pending.
    ExcMachine m("nop\nnop", "bx lr", "mrs r0, ipsr\nbkpt 0");
    m.cpu.set_debugger_attached(true);
    // No memory is mapped there, so writing the frame just below this address fails.
    m.cpu.set_reg(13, 0x30000000);
    m.poke(kIser, 1);
    m.poke(kIspr, 1);
    ASSERT_EQ(m.cpu.run(1000), StopReason::Bkpt) << describe(m.cpu);
    EXPECT_EQ(m.cpu.reg(0), 3u);
    // The HardFault takes the place of the interrupt's entry, so 16 is not recorded and its
    // pending bit survives. The handler can still run because it does not touch the stack.
    EXPECT_EQ(m.entries, std::vector<unsigned>{3});
    EXPECT_EQ(m.peek(kIspr), 1u);

    // A fault whose own HardFault cannot be stacked locks up.
    ExcMachine f("udf #0");
    f.cpu.set_reg(13, 0x30000000);
    EXPECT_EQ(f.cpu.run(1000), StopReason::Lockup);
    EXPECT_NE(f.cpu.lockup().cause.find("stacking"), std::string::npos) << f.cpu.lockup().cause;
}

TEST(SystemControl, SysResetRequestNeedsTheKey) {
    ExcMachine m(R"(
        ldr r0, =0xE000ED0C
        ldr r1, =0x12340004
        str r1, [r0]
        nop
        ldr r1, =0x05FA0004
        str r1, [r0]
        nop
    )");
    EXPECT_EQ(m.cpu.run(1000), StopReason::ResetRequested);
    // The store with the right key is the sixth 16-bit instruction, at offset 10. Stopping at 12
    // shows that the first store, with a wrong key, was ignored.
    EXPECT_EQ(m.cpu.reg(15), kThread + 12);
    // The key field reads back as 0xFA05, not as the 0x05FA that was written.
    EXPECT_EQ(m.peek(kAircr) >> 16, 0xFA05u);
    EXPECT_EQ(m.peek(0xE000ED00), 0x410CC601u);
    // CCR bit 9, STKALIGN, reads as set, in keeping with the 8-byte frame alignment tested above.
    EXPECT_EQ(m.peek(0xE000ED14) & 0x200u, 0x200u);
}

TEST(SystemControl, PrioritiesKeepTheirTopTwoBits) {
    ExcMachine m("nop");
    m.poke(kIpr0 + 28, 0xFFFFFFFF);
    EXPECT_EQ(m.peek(kIpr0 + 28), 0xC0C0C0C0u);
    m.poke(0xE000ED20, 0xFFFFFFFF);
    // In this word just the upper two bytes, PendSV and SysTick, hold a priority.
    EXPECT_EQ(m.peek(0xE000ED20), 0xC0C00000u);
    ASSERT_TRUE(m.bus.write(kIpr0 + 1, 1, 0x80));
    EXPECT_EQ(m.peek(kIpr0), 0x00008000u);
    m.poke(0xE000ED08, 0x12345678);
    // The low 8 bits of VTOR read as 0, which keeps the table on a 256-byte boundary.
    EXPECT_EQ(m.peek(0xE000ED08), 0x12345600u);
}

// The registers as the table describes them (the names traces and debuggers use): each reads
// its reset value after a reset, a read-only one (ACTLR among them) keeps it whatever is
// written, and a word of the space that holds no register reads 0.
TEST(SystemControl, EveryRegisterAsItsTableSays) {
    ExcMachine m("b .");
    const Device* scs = m.bus.device_at(kScsBase);
    ASSERT_NE(scs, nullptr);
    std::set<std::string> names;
    for (const RegisterDesc& r : scs->registers()) {
        SCOPED_TRACE(r.name);
        names.insert(r.name);
        EXPECT_EQ(m.peek(kScsBase + r.offset), r.reset);
        // Writable registers are left untouched, so the loop's own writes cannot disturb a reset
        // value it has yet to check.
        if (r.access != RegAccess::ReadOnly) continue;
        // All ones and then all zeros, so that a bit accepting either value would show.
        m.poke(kScsBase + r.offset, 0xFFFFFFFF);
        m.poke(kScsBase + r.offset, 0);
        EXPECT_EQ(m.peek(kScsBase + r.offset), r.reset);
    }
    // Guards against a table that lacks entries, which the loop above would pass without notice.
    for (const char* name : {"ACTLR", "SYST_CSR", "NVIC_ISER", "NVIC_IPR7", "SCB_CPUID", "SCB_ICSR",
                             "SCB_VTOR", "SCB_AIRCR", "SCB_SCR", "SCB_CCR", "SCB_SHCSR"})
        EXPECT_TRUE(names.count(name)) << name;
    EXPECT_EQ(m.peek(0xE000ED30), 0u);
    // The writable bits of a few, which their fields give: SCR's three, RVR's 24.
    m.poke(0xE000ED10, 0xFFFFFFFF);
    // Bits 1, 2 and 4: SLEEPONEXIT, SLEEPDEEP and SEVONPEND.
    EXPECT_EQ(m.peek(0xE000ED10), 0x16u);
    m.poke(0xE000E014, 0xFFFFFFFF);
    EXPECT_EQ(m.peek(0xE000E014), 0x00FFFFFFu);
}

TEST(SysTick, PeriodicExceptionCountFlagAndCounter) {
    ExcMachine m("b .");
    // The counter runs from 99 down to 0, so the period is RVR + 1 = 100 cycles.
    m.poke(0xE000E014, 99);  // RVR
    // Any write clears the counter, so the first period starts with a full reload.
    m.poke(0xE000E018, 0);   // CVR
    const Cycle start = m.cpu.cycles();
    m.poke(0xE000E010, 7);  // ENABLE | TICKINT | CLKSOURCE
    m.cpu.run(start + 350);
    ASSERT_GE(m.entry_cycles.size(), 3u);
    EXPECT_EQ(m.entries[0], 15u);
    EXPECT_EQ(m.entry_cycles[0], start + 100);
    EXPECT_EQ(m.entry_cycles[1], start + 200);
    EXPECT_EQ(m.entry_cycles[2], start + 300);
    const std::uint32_t csr = m.peek(0xE000E010);
    EXPECT_EQ(csr & 0x10000u, 0x10000u);
    // The earlier read was saved in csr because it cleared the flag; this second read has to find
    // it gone.
    EXPECT_EQ(m.peek(0xE000E010) & 0x10000u, 0u) << "COUNTFLAG clears on read";
    m.poke(0xE000E010, 0);  // stop: the counter holds
    const std::uint32_t held = m.peek(0xE000E018);
    m.cpu.run(m.cpu.cycles() + 1000);
    EXPECT_EQ(m.peek(0xE000E018), held);
    EXPECT_LE(held, 99u);
}

TEST(Sleep, WfiWakesAtTheEventThatPendsAnInterrupt) {
    ExcMachine m("wfi\nbkpt 0");
    m.cpu.set_debugger_attached(true);
    m.poke(kIser, 1u << 6);
    m.sched.at(5000, [&] { m.cpu.irq().set_irq_level(6, true); });
    // Lowered one cycle later, long before the handler can return, so that the interrupt is
    // entered just once.
    m.sched.at(5001, [&] { m.cpu.irq().set_irq_level(6, false); });
    EXPECT_EQ(m.cpu.run(100000), StopReason::Bkpt);
    ASSERT_EQ(m.entry_cycles.size(), 1u);
    EXPECT_EQ(m.entry_cycles[0], 5000u);
    EXPECT_EQ(m.cpu.instructions(), 2u);  // wfi, bx lr; the bkpt has not retired
    // Nothing left to wake the core.
    ExcMachine idle("wfi");
    // With no event scheduled and no time limit the sleep cannot end, and run() reports that
    // instead of waiting.
    EXPECT_EQ(idle.cpu.run(kNever), StopReason::SleepForever);
    // With a finite limit the same sleep simply lasts until that cycle.
    EXPECT_EQ(idle.cpu.run(777), StopReason::UntilReached);
    EXPECT_EQ(idle.cpu.cycles(), 777u);
}

TEST(Harness, CallingAFunctionReturnsToTheMagicAddress) {
    ExcMachine m("muls r0, r1\nadds r0, #1\nbx lr");
    m.cpu.set_reg(0, 6);
    m.cpu.set_reg(1, 7);
    // LR carries the Thumb bit like any return address; the PC checked below has it stripped.
    m.cpu.set_reg(14, kReturnAddress | 1);
    m.cpu.set_reg(15, kThread);
    EXPECT_EQ(m.cpu.run(1000), StopReason::Returned);
    // 6 * 7 + 1.
    EXPECT_EQ(m.cpu.reg(0), 43u);
    EXPECT_EQ(m.cpu.reg(15), kReturnAddress);
    EXPECT_TRUE(m.entries.empty());
}

}  // namespace
}  // namespace orvex::test
