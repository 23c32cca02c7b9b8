// Which loops skip-ahead skips, on the core alone: a polling loop on a device register that
// declares itself stable and a loop that stores what it already stored are skipped, across
// the interrupt that ends the polling too; a loop that changes something, or polls a register
// that is not stable, is not. Either way the result is the same as without skip-ahead.
#include <gtest/gtest.h>

#include "support.hpp"

namespace orvex::test {
namespace {

// A device with a status register that reads 0 until an event sets it and asserts line 0.
struct FlagDevice final : Device {
    Scheduler& sched;
    IrqSink* irq = nullptr;
    std::uint32_t status = 0, counter = 0;
    bool stable = true;
    explicit FlagDevice(Scheduler& s) : sched(s) {}
    std::string_view name() const override { return "FLAG"; }
    bool read(std::uint32_t offset, unsigned, std::uint32_t& v) override {
        v = offset == 0 ? status : counter++;
        return true;
    }
    bool write(std::uint32_t, unsigned, std::uint32_t v) override {
        status = v;
        if (irq) irq->set_irq_level(0, false);
        return true;
    }
    bool read_is_stable(std::uint32_t offset, unsigned) const override {
        return offset == 0 && stable;
    }
};

struct Outcome {
    Cycle entry_at = 0;
    std::uint64_t instructions = 0, skipped = 0;
    Cycle end = 0;
    std::uint32_t regs[16] = {};
    std::uint32_t ram = 0;
};

// Thread: polls the device until it reads non-zero, then spins in a loop that re-stores the
// value it already stored; the handler clears the device and counts in SRAM.
Outcome run_program(bool skip, bool stable, const std::string& extra_loop_body = "") {
    Machine m;
    FlagDevice dev(m.sched);
    dev.stable = stable;
    dev.irq = &m.cpu.irq();
    m.bus.attach(0x40000000, dev);
    std::vector<std::uint32_t> vt(48, 0x401);
    vt[0] = kSramTop;
    vt[1] = 0x101;
    m.load_words(0, vt);
    m.load(0x100, assemble(R"(
        ldr r0, =0x40000000
        ldr r2, =0x20000000
        ldr r1, =0xE000E100
        movs r3, #1
        str r3, [r1]          @ enable line 0
    1:  ldr r1, [r0]          @ poll the status register
        cmp r1, #0
        beq 1b
        movs r5, #0
    2:  str r5, [r2, #4]      @ stores what is already there
        )" + extra_loop_body + R"(
        adds r6, r5, #7
        b 2b
        .ltorg
    )",
                           0x100));
    m.load(0x400, assemble(R"(
        ldr r0, =0x40000000
        movs r1, #0
        str r1, [r0]
        ldr r2, =0x20000000
        ldr r1, [r2]
        adds r1, #1
        str r1, [r2]
        bx lr
    )",
                           0x400));
    m.cpu.reset();
    m.cpu.set_skip_enabled(skip);
    Outcome out;
    m.cpu.set_exception_hooks(
        [&](const ExceptionEvent& e) {
            if (!out.entry_at) out.entry_at = e.taken_at;
        },
        {});
    m.sched.at(123457, [&] { dev.status = 1; });
    m.sched.at(400001, [&] {
        dev.status = 1;
        m.cpu.irq().set_irq_level(0, true);
    });
    EXPECT_EQ(m.cpu.run(1000003), StopReason::UntilReached) << describe(m.cpu);
    out.instructions = m.cpu.instructions();
    out.skipped = m.cpu.skipped_cycles();
    out.end = m.cpu.cycles();
    for (unsigned i = 0; i < 16; ++i) out.regs[i] = m.cpu.reg(i);
    out.ram = m.word(0x20000000);
    return out;
}

void expect_same(const Outcome& a, const Outcome& b) {
    EXPECT_EQ(a.entry_at, b.entry_at);
    EXPECT_EQ(a.instructions, b.instructions);
    EXPECT_EQ(a.end, b.end);
    EXPECT_EQ(a.ram, b.ram);
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(a.regs[i], b.regs[i]) << "r" << i;
}

TEST(SkipAhead, SameResultWithAndWithoutAndMostCyclesSkipped) {
    const Outcome on = run_program(true, true), off = run_program(false, true);
    expect_same(on, off);
    EXPECT_EQ(on.ram, 1u);
    EXPECT_GE(on.entry_at, 400001u);
    EXPECT_LT(on.entry_at, 400001u + 4);
    EXPECT_EQ(off.skipped, 0u);
    EXPECT_GT(on.skipped, 900000u) << "both loops should have been skipped";
}

TEST(SkipAhead, PassesThatOnlyTouchMemoryAreSkippedAcrossTheInterrupt) {
    // Passes that reuse a slot with different values (as the calls of a main loop reuse stack
    // slots), and a pass whose path depends on an input the interrupt handler changes (the
    // handler's count), with the same registers at the head either way: after the interrupt
    // the earlier proof must not stand for it, or the skipped passes take the old, shorter path.
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"slot overwritten and put back", "movs r7, #9\nstr r7, [r2, #8]\nstr r5, [r2, #8]"},
        {"input changed by the handler",
         "ldr r7, [r2]\ncmp r7, #0\nbeq 3f\nnop\nnop\n3: movs r7, #0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome on = run_program(true, true, c.body), off = run_program(false, true, c.body);
        expect_same(on, off);
        EXPECT_GT(on.skipped, 900000u);
    }
}

TEST(SkipAhead, NothingSkippedWhenTheLoopChangesSomething) {
    struct Case {
        const char* name;
        bool stable;
        std::string body;
    };
    const Case cases[] = {
        {"unstable device read", false, ""},
        {"memory that changes", true, "ldr r7, [r2, #8]\nadds r7, #1\nstr r7, [r2, #8]"},
        {"a register that changes", true, "adds r4, #1"},
        {"a device write", true, "str r5, [r0, #8]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome on = run_program(true, c.stable, c.body),
                      off = run_program(false, c.stable, c.body);
        expect_same(on, off);
        // The polling loop lasts until 123457, the second loop from there to the end.
        if (!c.stable)
            EXPECT_LE(on.skipped, 1000003u - 123457u) << "the polling loop must not be skipped";
        else
            EXPECT_LT(on.skipped, 123457u) << "the second loop must not be skipped";
    }
}

}  // namespace
}  // namespace orvex::test
