// Skip-ahead through events and interrupts: a loop whose pass touches only memory, with device
// events that fall inside its skipped passes, interrupts whose handlers return into the middle
// of a pass, and runs that end in the middle of one. Every scenario runs with skip-ahead and
// without; the cycle each event fired at, and the whole state (registers, SRAM, cycles and
// instructions) at every exception entry (its stacked frame included) and at every stop must
// all be the same: each is a point where skip-ahead had to put the core back exactly.
//
// An observer (ExecObserver) must be shown the same instructions either way, with the events
// in the same places among them: skipped stretches, spelled out, are what a run without
// skip-ahead runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "support.hpp"

namespace orvex::test {
namespace {

// Events at given cycles: each notes the cycle it fired at, and raises interrupt line 0 if
// asked; a write to the device lowers the line (the handlers write it first).
struct Ticker final : Device {
    Scheduler& sched;
    IrqSink& irq;
    std::vector<Cycle> fired;
    std::function<void(Cycle)> on_fire;
    Ticker(Scheduler& s, IrqSink& i) : sched(s), irq(i) {}
    std::string_view name() const override { return "TICK"; }
    bool read(std::uint32_t, unsigned, std::uint32_t& v) override {
        v = 0;
        return true;
    }
    bool write(std::uint32_t, unsigned, std::uint32_t) override {
        irq.set_irq_level(0, false);
        return true;
    }
    bool read_is_stable(std::uint32_t, unsigned) const override { return true; }
    void at(Cycle when, bool raise) {
        sched.at(when, [this, raise] {
            fired.push_back(sched.now());
            if (on_fire) on_fire(sched.now());
            if (raise) irq.set_irq_level(0, true);
        });
    }
};

void PrintTo(const struct Scenario& sc, std::ostream* os);

struct Outcome {
    std::vector<Cycle> fired;
    std::vector<Snapshot> points;  // at each exception entry and each stop
    std::uint32_t regs[16] = {}, xpsr = 0;
    std::vector<std::uint8_t> sram;
    Cycle end = 0;
    std::uint64_t instructions = 0, skipped = 0;
    StopReason stop{};
};

struct Scenario {
    const char* name;
    std::string thread;   // runs from the reset vector; r2 = 0x20000000, r0 = the device
    std::string handler;  // line 0's handler (must write the device, then return)
    std::vector<std::pair<Cycle, bool>> events;  // cycle, raises line 0
    std::vector<Cycle> stops;                    // run(until) one after the other
    double min_skipped;                          // fraction of the run skip-ahead must skip
};

// The loop every scenario shares: a read of the counter at 0x20000000 (the counting handler
// counts there), a call that pushes and pops, stores that put back what they found.
const char* const kLoop = R"(
    ldr r0, =0x40000000
    ldr r2, =0x20000000
    ldr r1, =0xE000E100
    movs r3, #1
    str r3, [r1]          @ enable line 0
    movs r5, #0
loop:
    ldr r3, [r2]          @ the counting handler's count: an input of every pass
    str r3, [r2, #28]
    bl work
    str r5, [r2, #8]
    ldr r4, [r2, #12]
    b loop
work:
    push {r4, r5, r6, lr}
    movs r6, #200
1:  ldr r7, [r2, #24]     @ an inner loop (its head is the outer loop's, not its own) that
    adds r7, #1           @ reads what its last iteration stored, a new value every time
    str r7, [r2, #20]
    adds r5, r6, #3
    str r5, [r2, #24]
    subs r6, #1
    bne 1b
    movs r5, #0
    pop {r4, r5, r6, pc}
    .ltorg
)";

void PrintTo(const Scenario& sc, std::ostream* os) { *os << sc.name; }

// What an observer was shown, a step per instruction (skipped stretches spelled out), with
// the device's events where they fired among them.
struct Trail final : ExecObserver {
    struct Step {
        Cycle cycle;
        std::uint32_t pc, sp;  // 0, 0: an event
        bool operator==(const Step&) const = default;
    };
    std::vector<Step> steps;
    std::uint64_t stretches = 0, empty_stretches = 0;
    void on_instruction(std::uint32_t pc, Cycle cycle, std::uint32_t sp) override {
        steps.push_back({cycle, pc, sp});
    }
    void on_skipped(const SkippedRun& r) override {
        ++stretches;
        if (r.passes == 0 && r.to <= r.from) ++empty_stretches;
        const LoopPass& p = r.pass;
        for (std::uint64_t j = 0; j <= r.passes; ++j) {
            const std::size_t a = j == 0 ? r.from : 0, b = j == r.passes ? r.to : p.pc.size();
            for (std::size_t k = a; k < b; ++k)
                steps.push_back({r.begin + j * p.length + p.start[k], p.pc[k], p.sp[k]});
        }
    }
};

std::ostream& operator<<(std::ostream& os, const Trail::Step& s) {
    if (s.pc == 0 && s.sp == 0) return os << "event at cycle " << s.cycle;
    return os << "pc 0x" << std::hex << s.pc << " sp 0x" << s.sp << std::dec << " at cycle "
              << s.cycle;
}

// `trail` watches the core from cycle `watch_from` on (a stop is made there).
Outcome run(const Scenario& sc, bool skip, Trail* trail = nullptr, Cycle watch_from = 0) {
    Machine m;
    Ticker dev(m.sched, m.cpu.irq());
    m.bus.attach(0x40000000, dev);
    std::vector<std::uint32_t> vt(48, 0x801);
    vt[0] = kSramTop;
    vt[1] = 0x101;
    m.load_words(0, vt);
    m.load(0x100, assemble(sc.thread, 0x100));
    m.load(0x800, assemble(sc.handler, 0x800));
    m.cpu.reset();
    m.cpu.set_skip_enabled(skip);
    Outcome out;
    m.cpu.set_exception_hooks([&](const ExceptionEvent&) { out.points.push_back(snapshot(m)); },
                              {});
    for (const auto& [when, raise] : sc.events) dev.at(when, raise);
    std::vector<Cycle> stops = sc.stops;
    const auto watch = [&] {
        m.cpu.set_exec_observer(trail);
        dev.on_fire = [trail](Cycle c) { trail->steps.push_back({c, 0, 0}); };
    };
    if (trail && watch_from == 0) watch();
    if (trail && watch_from > 0)
        stops.insert(std::lower_bound(stops.begin(), stops.end(), watch_from), watch_from);
    for (const Cycle until : stops) {
        out.stop = m.cpu.run(until);
        out.points.push_back(snapshot(m));
        if (out.stop != StopReason::UntilReached) break;
        if (trail && watch_from > 0 && until == watch_from) watch();
    }
    m.cpu.set_exec_observer(nullptr);
    out.fired = dev.fired;
    for (unsigned i = 0; i < 16; ++i) out.regs[i] = m.cpu.reg(i);
    out.xpsr = m.cpu.xpsr();
    out.sram.assign(m.bus.sram(), m.bus.sram() + kSramSize);
    out.end = m.cpu.cycles();
    out.instructions = m.cpu.instructions();
    out.skipped = m.cpu.skipped_cycles();
    return out;
}

// Handlers: each lowers the line and counts in one word: at 0x20000000 (which every pass reads
// at its start), at 0x20000100 (which the loop never reads), or at 0x2000000C (which the loop
// reads at the end of every pass, after the interrupted part).
std::string counting_handler(const char* word) {
    return std::string(R"(
    ldr r0, =0x40000000
    str r0, [r0]           @ lower the line
    ldr r2, =)") +
           word + R"(
    ldr r1, [r2]
    adds r1, #1
    str r1, [r2]
    bx lr
    .ltorg
)";
}
const std::string kCountingHandler = counting_handler("0x20000000");
const std::string kQuietHandler = counting_handler("0x20000100");
const std::string kMeddlingHandler = counting_handler("0x2000000C");

std::vector<std::pair<Cycle, bool>> spread(std::uint64_t seed, unsigned n, Cycle from, Cycle to,
                                           bool raise) {
    std::mt19937_64 rng(seed);
    std::vector<std::pair<Cycle, bool>> ev;
    for (unsigned i = 0; i < n; ++i) ev.push_back({from + rng() % (to - from), raise});
    return ev;
}

class SkipThroughEvents : public testing::TestWithParam<Scenario> {};

TEST_P(SkipThroughEvents, SameEventsExceptionsStateAndCounts) {
    const Scenario& sc = GetParam();
    const Outcome on = run(sc, true), off = run(sc, false);
    ASSERT_EQ(off.stop, StopReason::UntilReached);
    EXPECT_EQ(on.stop, off.stop);
    EXPECT_EQ(on.fired, off.fired) << "an event fired at another boundary";
    ASSERT_EQ(on.points.size(), off.points.size()) << "exceptions taken or stops differ";
    for (std::size_t i = 0; i < on.points.size(); ++i)
        ASSERT_EQ(on.points[i], off.points[i]) << "at exception entry or stop " << i;
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(on.regs[i], off.regs[i]) << "r" << i;
    EXPECT_EQ(on.xpsr, off.xpsr);
    EXPECT_EQ(on.end, off.end);
    EXPECT_EQ(on.instructions, off.instructions);
    std::size_t first_diff = kSramSize;
    for (std::size_t i = 0; i < kSramSize && first_diff == kSramSize; ++i)
        if (on.sram[i] != off.sram[i]) first_diff = i;
    EXPECT_EQ(first_diff, kSramSize)
        << "SRAM differs first at 0x" << std::hex << kSramBase + first_diff;
    EXPECT_EQ(off.skipped, 0u);
    EXPECT_GE(static_cast<double>(on.skipped), sc.min_skipped * static_cast<double>(on.end))
        << "skip-ahead skipped " << on.skipped << " of " << on.end << " cycles";
}

// The first step at which two trails part, or their common length.
std::size_t parting(const Trail& a, const Trail& b) {
    const std::size_t n = std::min(a.steps.size(), b.steps.size());
    for (std::size_t i = 0; i < n; ++i)
        if (!(a.steps[i] == b.steps[i])) return i;
    return n;
}

void expect_same_trail(const Trail& on, const Trail& off) {
    const std::size_t i = parting(on, off);
    if (i < on.steps.size() || i < off.steps.size()) {
        ADD_FAILURE() << "the trails part at step " << i << " of " << on.steps.size() << " / "
                      << off.steps.size() << ": with skip-ahead "
                      << (i < on.steps.size() ? ::testing::PrintToString(on.steps[i]) : "nothing")
                      << ", without "
                      << (i < off.steps.size() ? ::testing::PrintToString(off.steps[i]) : "nothing")
                      << (i > 0 ? ", after " + ::testing::PrintToString(off.steps[i - 1]) : "");
    }
    EXPECT_EQ(on.empty_stretches, 0u) << "a stretch with no instruction in it";
    EXPECT_EQ(off.stretches, 0u);
}

TEST_P(SkipThroughEvents, AnObserverIsShownWhatRunsWithoutSkipping) {
    const Scenario& sc = GetParam();
    Trail on_trail, off_trail;
    const Outcome on = run(sc, true, &on_trail), off = run(sc, false, &off_trail);
    expect_same_trail(on_trail, off_trail);
    EXPECT_EQ(on.points, off.points) << "the state at an exception entry or a stop differs";
    EXPECT_EQ(on.instructions, off.instructions);
    EXPECT_EQ(off_trail.steps.size() - off.fired.size(), off.instructions);
    // Watching leaves skip-ahead its work.
    EXPECT_GE(static_cast<double>(on.skipped), sc.min_skipped * static_cast<double>(on.end))
        << "skip-ahead skipped " << on.skipped << " of " << on.end << " cycles while watched";
    if (sc.min_skipped > 0) {
        EXPECT_GT(on_trail.stretches, 0u);
    }
}

std::vector<Scenario> scenarios();

// An observer that comes while loops are proved and an interrupted pass waits to resume: the
// proofs were recorded unwatched (their stack pointers unknown) and must be recorded again
// before anything is skipped for it.
TEST(SkipThroughEventsWatched, AnObserverThatComesMidRun) {
    for (const Scenario& sc : scenarios()) {
        SCOPED_TRACE(sc.name);
        const Cycle from = sc.stops.back() / 2;
        Trail on_trail, off_trail;
        const Outcome on = run(sc, true, &on_trail, from), off = run(sc, false, &off_trail, from);
        ASSERT_FALSE(off_trail.steps.empty());
        expect_same_trail(on_trail, off_trail);
        EXPECT_EQ(on.points, off.points);
    }
}

std::vector<Scenario> scenarios() {
    const std::string loop = kLoop;
    std::vector<Scenario> s;
    // Events that leave the core alone fire inside skipped passes.
    s.push_back({"EventsThatNeedNoCore",
                 loop,
                 kQuietHandler,
                 spread(1, 300, 20000, 2000000, false),
                 {2000000},
                 0.9});
    // Interrupts whose handler touches memory the loop does not: the skipping resumes.
    s.push_back({"InterruptsIntoThePass",
                 loop,
                 kQuietHandler,
                 spread(2, 200, 20000, 2000000, true),
                 {2000000},
                 0.85});
    // The handler counts where the loop reads at the start of its next pass.
    s.push_back({"HandlerChangesAnInput",
                 loop,
                 kCountingHandler,
                 spread(3, 100, 20000, 2000000, true),
                 {2000000},
                 0.5});
    // The handler changes a byte the rest of the interrupted pass reads: no resuming there.
    s.push_back({"HandlerChangesWhatThePassReadsNext",
                 loop,
                 kMeddlingHandler,
                 spread(4, 100, 20000, 2000000, true),
                 {2000000},
                 0.3});
    // The same with interrupts so close that several fall in one pass.
    s.push_back({"CloseInterruptsChangeWhatThePassReadsNext",
                 loop,
                 kMeddlingHandler,
                 spread(9, 400, 20000, 400000, true),
                 {500000},
                 0.0});
    // Runs that end anywhere, events and interrupts in between.
    std::vector<Cycle> stops;
    std::mt19937_64 rng(5);
    for (Cycle c = 0; c < 1500000;) stops.push_back(c += 1 + rng() % 40000);
    auto mixed = spread(6, 60, 20000, 1500000, true);
    for (const auto& e : spread(7, 60, 20000, 1500000, false)) mixed.push_back(e);
    s.push_back({"StopsInsidePasses", loop, kQuietHandler, mixed, stops, 0.8});
    // A pass whose inner loop branches a short way forward on its data (the block runs those
    // branches as predicates on what they skip): the recording must still see each stretch of
    // instructions run in a row, for the boundaries of the passes skipped.
    s.push_back({"PredicatedStretchesInThePass",
                 R"(
        ldr r0, =0x40000000
        ldr r2, =0x20000000
        ldr r1, =0xE000E100
        movs r3, #1
        str r3, [r1]       @ enable line 0
    loop:
        ldr r3, [r2]       @ the count, as in the other loop
        ldr r4, =0x9E3779B9
        movs r6, #60
    1:  lsrs r5, r4, #1    @ a shift register: its low bit picks the path
        bcc 2f
        eors r5, r6
        adds r3, #3
    2:  movs r4, r5
        cmp r4, r6
        bhi 3f
        subs r4, r4, r6
    3:  subs r6, #1
        str r4, [r2, #16]
        bne 1b
        str r3, [r2, #8]
        b loop
        .ltorg
    )",
                 kQuietHandler, mixed, stops, 0.5});
    // A loop that polls the device (a stable read) and calls a routine: whole passes up to
    // each event, without a proof.
    s.push_back({"PollsADevice",
                 R"(
        ldr r0, =0x40000000
        ldr r2, =0x20000000
    1:  ldr r3, [r0]
        str r3, [r2, #4]
        bl 2f
        b 1b
    2:  push {r4, lr}
        ldr r4, [r2, #4]
        pop {r4, pc}
        .ltorg
    )",
                 kQuietHandler,
                 spread(10, 100, 1000, 1000000, false),
                 {1000000},
                 0.9});
    // WFI and WFE with PRIMASK set and line 0 pending for good: they return at once.
    s.push_back({"WfiAndWfeThatReturnAtOnce",
                 R"(
        ldr r0, =0x40000000
        ldr r1, =0xE000E100
        movs r3, #1
        str r3, [r1]
        cpsid i
        ldr r1, =0xE000E200
        str r3, [r1]       @ line 0 pending (never taken)
        ldr r2, =0x20000000
    1:  wfi
        str r3, [r2, #4]
        wfe
        b 1b
        .ltorg
    )",
                 kQuietHandler,
                 spread(8, 50, 1000, 1000000, false),
                 {1000000},
                 0.95});
    return s;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SkipThroughEvents, testing::ValuesIn(scenarios()),
                         [](const testing::TestParamInfo<Scenario>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
}  // namespace orvex::test
