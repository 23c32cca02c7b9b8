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
    std::uint64_t skipped;   // cycles skip-ahead skipped
    std::uint64_t compiled;  // runs compiled
    std::vector<InstructionCount> counts;  // with How::counting
};

// How a run goes: `one_at_a_time`, a breakpoint that is never reached keeps the core on the
// instruction executor; `compiled`, runs of register operations compiled to host code.
struct How {
    bool one_at_a_time = false;
    bool compiled = true;
    bool skip = false;
    const char* irq_handler = kIrqHandler;
    std::size_t region = 0;  // the compiled runs' region, if not the default
    Cycle cycles = 200000;   // the most it runs
    Cycle retirement = 0;    // skip-ahead's, if not the default
    bool counting = false;   // execution counts kept
};

// Interrupt line 0 pulses at `first`, then every `period` cycles.
Outcome run(const std::string& thread, Cycle first, Cycle period, How how) {
    Machine m;
    std::vector<std::uint32_t> vt(48, 0);
    vt[0] = kSramTop;
    vt[1] = 0x101;
    vt[3] = 0x801;
    vt[16] = 0x901;
    m.load_words(0, vt);
    m.load(0x100, assemble(thread, 0x100));
    m.load(0x800, assemble(kFaultHandler, 0x800));
    m.load(0x900, assemble(how.irq_handler, 0x900));
    m.cpu.reset();
    m.cpu.set_debugger_attached(true);
    m.cpu.set_skip_enabled(how.skip);
    m.cpu.set_compiled_runs(how.compiled);
    if (how.region) m.cpu.set_compiled_region(how.region);
    if (how.retirement) m.cpu.set_skip_retirement(how.retirement);
    if (how.one_at_a_time) m.cpu.add_breakpoint(0x1FFFE);
    m.cpu.set_exec_counting(how.counting);
    std::function<void()> pulse = [&] {
        m.cpu.irq().set_irq_level(0, true);
        m.cpu.irq().set_irq_level(0, false);
        m.sched.after(period, pulse);
    };
    m.sched.at(first, pulse);
    Outcome out;
    m.cpu.set_exception_hooks([&](const ExceptionEvent&) { out.entries.push_back(snapshot(m)); },
                              {});
    out.stop = m.cpu.run(how.cycles);
    out.end = snapshot(m);
    out.skipped = m.cpu.skipped_cycles();
    out.counts = m.cpu.exec_counts();
    if (how.counting) {
        std::uint64_t retired = 0;
        for (const InstructionCount& c : out.counts) retired += c.retired;
        EXPECT_EQ(retired, m.cpu.instructions()) << "the counts do not add up";
    }
    const Cpu::CompiledRunCounts runs = m.cpu.compiled_run_counts();
    out.compiled = runs.compiled;
    EXPECT_EQ(runs.refused, 0u) << "the compiler refused runs";
    if (how.compiled && !how.one_at_a_time && Cpu::compiled_runs_available()) {
        EXPECT_GT(runs.compiled, 0u);
    }
    return out;
}

// Both outcomes the same: every exception entry and the end.
void expect_same_outcome(const Outcome& a, const Outcome& b, std::size_t min_entries) {
    EXPECT_EQ(a.stop, StopReason::Bkpt);
    EXPECT_EQ(b.stop, StopReason::Bkpt);
    EXPECT_GT(a.entries.size(), min_entries);
    ASSERT_EQ(a.entries.size(), b.entries.size());
    for (std::size_t i = 0; i < a.entries.size(); ++i)
        ASSERT_EQ(a.entries[i], b.entries[i]) << "exception entry " << i;
    EXPECT_EQ(a.end, b.end);
    ASSERT_EQ(a.counts.size(), b.counts.size());
    for (std::size_t i = 0; i < a.counts.size(); ++i) {
        const InstructionCount &x = a.counts[i], &y = b.counts[i];
        EXPECT_TRUE(x.addr == y.addr && x.retired == y.retired && x.taken == y.taken &&
                    x.conditional == y.conditional)
            << "counts at " << std::hex << x.addr << std::dec << ": " << x.retired << " ("
            << x.taken << " taken) against " << std::hex << y.addr << std::dec << ": "
            << y.retired << " (" << y.taken << " taken)";
    }
}

// The block executor's outcome, with its compiled runs and without, is the instruction
// executor's (with the execution counts of each where `counting`).
void expect_same(const std::string& thread, Cycle first, Cycle period, std::size_t min_entries,
                 bool counting = false) {
    const Outcome single =
        run(thread, first, period, {.one_at_a_time = true, .counting = counting});
    for (const bool compiled : {true, false}) {
        SCOPED_TRACE(compiled ? "runs compiled" : "no run compiled");
        expect_same_outcome(run(thread, first, period, {.compiled = compiled, .counting = counting}),
                            single, min_entries);
    }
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
        expect_same(kThread, c.first, c.period, 120);  // the faults at least
    }
}

// The execution counts of every executor are the instruction executor's, on code that faults,
// takes interrupts at every boundary and skips stretches by predicates: an instruction that
// faults does not retire (the handler steps over the two loads of kThread, which count
// nothing), a branch taken or not, a predicate's stretch skipped or run, count as one
// instruction at a time counts them.
TEST(BlockExecutor, ExecCountsAsOneInstructionAtATime) {
    for (const Cycle period : {53u, 61u, 71u, 1000000u}) {
        SCOPED_TRACE("interrupts every " + std::to_string(period));
        const Outcome single = run(kThread, 5, period, {.one_at_a_time = true, .counting = true});
        ASSERT_FALSE(single.counts.empty());
        // ldr r1, [r0] and ldr r1, [r0, #4]: at 0x0 and 0x4 past the base in r0 (unmapped)
        const std::vector<std::uint8_t> code = assemble(kThread, 0x100);
        for (std::uint32_t a = 0; a + 1 < code.size(); a += 2) {
            const unsigned hw = code[a] | code[a + 1] << 8;
            if (hw != 0x6801 && hw != 0x6841) continue;
            for (const InstructionCount& c : single.counts)
                EXPECT_NE(c.addr, 0x100 + a) << "a faulting load counted as retired";
        }
        bool taken = false, not_taken = false;
        for (const InstructionCount& c : single.counts) {
            taken |= c.conditional && c.taken > 0;
            not_taken |= c.conditional && c.not_taken() > 0;
        }
        EXPECT_TRUE(taken && not_taken);
        for (const bool compiled : {true, false}) {
            SCOPED_TRACE(compiled ? "runs compiled" : "no run compiled");
            expect_same_outcome(run(kThread, 5, period, {.compiled = compiled, .counting = true}),
                                single, 120);
        }
    }
}

// Short forward branches the block runs as predicates on what they skip (or, where the flags
// of what they skip are seen, as branches), each in a loop whose every pass takes another path
// (r4 steps a linear congruential generator). A bus fault right after each join shows the
// exact time, count and flags there; interrupts walk over every boundary, so blocks are also
// entered in the middle of skipped stretches after an instruction at a time.
struct Shape {
    const char* name;
    const char* code;  // may use r1-r3 and r5; r4 is this pass's number, the fault at [r0]
};
const Shape kShapes[] = {
    {"one skipped operation, its flags set again at the join", R"(
    lsrs r5, r4, #3
    bcs 1f
    adds r1, r2
1:  cmp r1, r3
    ldr r5, [r0]
)"},
    {"a compare run with its predicate over two", R"(
    cmp r1, r2
    bhi 1f
    subs r1, r1, r2
    eors r1, r3
1:  subs r3, r1, r2
    ldr r5, [r0]
)"},
    {"operations without flags: the fault sees the shift's", R"(
    lsls r5, r4, #2
    bmi 1f
    mov r8, r1
    add r2, r8
    uxtb r3, r2
1:  ldr r5, [r0]
)"},
    {"four skipped, the carry read inside", R"(
    lsls r5, r4, #9
    bcc 1f
    adcs r1, r2
    lsls r2, r1, #2
    eors r3, r2
    subs r1, r3
1:  adds r5, r1, r2
    ldr r5, [r0]
)"},
    {"a predicate inside a skipped stretch (restoring division)", R"(
    movs r5, r4
    cmp r5, #0
    blt 1f
    cmp r1, r2
    bhi 2f
1:  subs r2, r2, r1
    orrs r3, r1
2:  subs r5, r1, r3
    ldr r5, [r0]
)"},
    {"the step of restoring division as one chain of direct jumps", R"(
    movs r5, #5
1:  lsls r3, r3, #1
    lsls r1, r1, #1
    cmp r1, #0
    blt 2f
    cmp r1, r2
    bhi 2f
    subs r1, r1, r2
    orrs r3, r4
2:  subs r5, #1
    cmp r5, #0
    bne 1b
    ldr r5, [r0]
)"},
    {"overlapping stretches, a compare just before a join", R"(
    lsrs r5, r4, #5
    bcc 2f
    lsrs r5, r4, #6
    bcs 3f
    movs r1, #9
    cmp r2, r3
2:  bgt 3f
    adds r2, #1
3:  subs r5, r1, r2
    ldr r5, [r0]
)"},
    {"a predicate in an inner loop (nothing skipped after the branch back)", R"(
    movs r5, #6
1:  lsrs r2, r2, #1
    bcc 2f
    adds r1, r3
2:  subs r5, #1
    bne 1b
    ldr r5, [r0]
)"},
    {"a skipped operation whose flags the fault sees: a branch", R"(
    lsrs r5, r4, #7
    bcs 1f
    adds r1, r2
1:  ldr r5, [r0]
)"},
    {"accesses in SRAM, aligned or not (a fault), in flash, and outside both", R"(
    movs r5, #1
    lsls r5, r5, #29      @ 0x20000000
    lsrs r2, r4, #30      @ 0-3: aligned one pass in four
    adds r5, r5, r2
    str r1, [r5, #16]
    ldrh r3, [r5, #18]
    strb r3, [r5, #21]
    ldrsh r2, [r5, r2]
    push {r1, r2, r3}
    movs r1, #17
    ldrsb r1, [r5, r1]
    pop {r1, r2, r3}
    movs r3, #0x40
    ldr r3, [r3]          @ flash
    ldr r2, [r0, #8]      @ nothing there
    adds r1, r3
)"},
    {"literals and ADR skipped", R"(
    lsrs r5, r4, #11
    bcs 1f
    ldr r1, =0xCAFEF00D
    adr r2, 2f
1:  muls r1, r2
    ldr r5, [r0]
    b 3f
    .align 2
2:  .word 0
3:
)"},
    {"a block entered in the middle of a skipped stretch", R"(
    cmp r7, #60
    bgt 5f                @ the first passes decode the stretch before anything enters it
    lsrs r5, r4, #13
    bcs 3f
5:  lsrs r5, r4, #14
    bcc 1f
    adds r1, #1
2:  eors r1, r2
1:  subs r5, r1, r3
    ldr r5, [r0]
    b 4f
3:  movs r2, #3
    lsls r3, r2, #4
    adds r1, r3
    b 2b
4:
)"},
};

std::string shape_thread(const char* code) {
    return std::string(R"(
    ldr r1, =0xE000E100
    movs r3, #1
    str r3, [r1]          @ enable line 0
    ldr r6, =1664525
    ldr r4, =0x12345678
    movs r7, #64
    ldr r0, =0x50000000   @ nothing there
loop:
    muls r4, r6
    adds r4, #77
    movs r1, r4
    lsrs r2, r4, #9
    lsrs r3, r4, #21
)") + code +
           R"(
    subs r7, #1
    bne loop
    ldr r2, =0x20000000
    str r1, [r2]
    str r2, [r2, #4]
    str r3, [r2, #8]
    bkpt #0
    .ltorg
)";
}

TEST(BlockExecutor, PredicatedStretchesAsOneInstructionAtATime) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        for (const Cycle period : {53u, 59u, 67u, 71u, 1000000u}) {
            SCOPED_TRACE("interrupts every " + std::to_string(period));
            expect_same(shape_thread(shape.code), 7, period, 64);
            if (period == 59u || period == 1000000u) {
                SCOPED_TRACE("counted");
                expect_same(shape_thread(shape.code), 7, period, 64, true);
            }
        }
    }
}

// A breakpoint inside a skipped stretch stops there exactly when the instruction runs: each
// stop is where single steps reach it, at the same cycle and count.
TEST(BlockExecutor, BreakpointInsideASkippedStretch) {
    const std::string thread = shape_thread(kShapes[4].code);  // the restoring division
    const auto stops = [&](bool stepped) {
        const std::vector<std::uint8_t> code = assemble(thread, 0x100);
        std::uint32_t at = 0;  // SUBS r2, r2, r1, the first instruction the BHI skips
        while (at + 1 < code.size() && (code[at] | code[at + 1] << 8) != 0x1A52) at += 2;
        at += 0x100;
        Machine m;
        std::vector<std::uint32_t> vt(48, 0x801);
        vt[0] = kSramTop;
        vt[1] = 0x101;
        m.load_words(0, vt);
        m.load(0x100, code);
        m.load(0x800, assemble(kFaultHandler, 0x800));
        m.cpu.reset();
        m.cpu.set_debugger_attached(true);
        std::vector<std::pair<Cycle, std::uint64_t>> out;
        if (!stepped) {
            m.cpu.add_breakpoint(at);
            while (m.cpu.run(1000000) == StopReason::Breakpoint) {
                EXPECT_EQ(m.cpu.reg(15), at);
                out.push_back({m.cpu.cycles(), m.cpu.instructions()});
            }
        } else {
            for (StopReason why = StopReason::StepDone; why == StopReason::StepDone;) {
                if (m.cpu.reg(15) == at) out.push_back({m.cpu.cycles(), m.cpu.instructions()});
                why = m.cpu.step();
            }
        }
        return out;
    };
    const auto at_breakpoints = stops(false);
    EXPECT_GT(at_breakpoints.size(), 10u);
    EXPECT_LT(at_breakpoints.size(), 64u);  // skipped on some passes
    EXPECT_EQ(at_breakpoints, stops(true));
}

// Loops whose branch back goes round inside a compiled run: on the flags, a compare with an
// immediate or a register run with the branch, a predicate inside. The interrupt counts up the
// stacked r0 the loops wait on, so each loop repeats exactly between interrupts (skip-ahead
// skips passes) and ends after a few. Compiled or not, the outcome is the instruction
// executor's, and skip-ahead counts the same passes and skips the same cycles.
const char* const kCountR0 = R"(
    mov r1, sp
    ldr r2, [r1]
    adds r2, #1
    str r2, [r1]
    bx lr
)";

const char* const kWaitingLoops = R"(
    ldr r1, =0xE000E100
    movs r3, #1
    str r3, [r1]          @ enable line 0
    movs r0, #0
    movs r7, #9
1:  lsls r2, r0, #1       @ a compare with an immediate
    adds r2, #3
    movs r3, r2
    cmp r0, #3
    blo 1b
2:  lsrs r2, r0, #1       @ a compare with a register, a predicate inside
    cmp r2, #2
    bhi 3f
    adds r3, r2, #1
3:  eors r3, r2
    cmp r0, r7
    blo 2b
4:  movs r2, #1           @ on the flags of a subtract
    lsls r2, r2, #4
    subs r2, r0, r2
    bmi 4b
    bkpt #0
    .ltorg
)";

TEST(BlockExecutor, LoopsRoundInsideCompiledRuns) {
    for (const Cycle period : {97u, 311u, 1009u, 4001u}) {
        SCOPED_TRACE("interrupts every " + std::to_string(period));
        const Outcome single =
            run(kWaitingLoops, 13, period, {.one_at_a_time = true, .irq_handler = kCountR0});
        expect_same_outcome(run(kWaitingLoops, 13, period, {.irq_handler = kCountR0}), single, 15);
        const Outcome compiled =
            run(kWaitingLoops, 13, period, {.skip = true, .irq_handler = kCountR0});
        const Outcome not_compiled = run(
            kWaitingLoops, 13, period, {.compiled = false, .skip = true, .irq_handler = kCountR0});
        expect_same_outcome(compiled, single, 15);
        expect_same_outcome(not_compiled, single, 15);
        EXPECT_GT(compiled.skipped, 0u);
        EXPECT_EQ(compiled.skipped, not_compiled.skipped);
        // Counted, the passes skip-ahead skips count as run.
        const Outcome counted = run(kWaitingLoops, 13, period,
                                    {.one_at_a_time = true, .irq_handler = kCountR0, .counting = true});
        for (const bool compile : {true, false}) {
            const Outcome skipped = run(kWaitingLoops, 13, period,
                                        {.compiled = compile, .skip = true,
                                         .irq_handler = kCountR0, .counting = true});
            expect_same_outcome(skipped, counted, 15);
            EXPECT_EQ(skipped.skipped, compiled.skipped);
        }
    }
}

// A computation round a compiled run far more often than skip-ahead backs off to: it gives the
// loop up for a while (the run that counted its passes is compiled again without, the block
// executor's branch back loses its count), takes it up again, and gives it up again. The
// outcome is still the instruction executor's, with the same cycles skipped (none) compiled or
// not.
const char* const kComputation = R"(
    ldr r1, =0xE000E100
    movs r3, #1
    str r3, [r1]          @ enable line 0
    ldr r0, =300000
    movs r2, #0
1:  lsls r3, r2, #3
    eors r2, r3
    adds r2, #7
    subs r0, #1
    bne 1b
    bkpt #0
    .ltorg
)";

TEST(BlockExecutor, AComputationSkipAheadGivesUpOnRunsOnUncounted) {
    for (const Cycle period : {4001u, 100003u}) {
        SCOPED_TRACE("interrupts every " + std::to_string(period));
        const How how{.cycles = 3000000, .retirement = 500000};
        How single = how, compiled = how, not_compiled = how;
        single.one_at_a_time = true;
        compiled.skip = not_compiled.skip = true;
        not_compiled.compiled = false;
        const Outcome reference = run(kComputation, 13, period, single);
        const Outcome with = run(kComputation, 13, period, compiled);
        const Outcome without = run(kComputation, 13, period, not_compiled);
        expect_same_outcome(with, reference, 4);
        expect_same_outcome(without, reference, 4);
        EXPECT_EQ(with.skipped, 0u);
        EXPECT_EQ(without.skipped, 0u);
    }
}

// A region too small for the runs of the loop: full again and again, the core decodes and
// compiles from nothing each time, and nothing changes.
TEST(BlockExecutor, AFullRegionOfCompiledRunsStartsAgain) {
    if (!Cpu::compiled_runs_available()) GTEST_SKIP() << "no compiled runs on this host";
    for (const Cycle period : {61u, 1000000u}) {
        SCOPED_TRACE("interrupts every " + std::to_string(period));
        const Outcome small = run(kThread, 9, period, {.region = 1024});
        expect_same_outcome(small, run(kThread, 9, period, {.one_at_a_time = true}), 8);
        EXPECT_GT(small.compiled, 2 * run(kThread, 9, period, {}).compiled)
            << "the region never filled";
    }
}

}  // namespace
}  // namespace orvex::test
