// PWT: widths from edge lists, overflow against the edge, the prescaler grid, drops, the
// two-step flag clear and the interrupt line.
#include <cmath>

#include "fixture.hpp"
#include "orvex/periph/pwt.hpp"

namespace orvex::test {
namespace {

// An explicit edge list.
struct EdgeList : EdgeSource {
    bool initial = false;
    std::vector<Edge> edges;
    std::optional<Edge> next_edge(Picos t) const override {
        for (const auto& e : edges)
            if (e.time >= t) return e;
        return std::nullopt;
    }
    bool level_at(Picos t) const override {
        bool l = initial;
        for (const auto& e : edges)
            if (e.time <= t) l = e.level;
        return l;
    }
};

constexpr Cycle kCount = 128;     // PRE 7
constexpr Picos kCycle = 50'000;  // 20 MHz
constexpr Picos kCountPs = kCount * kCycle;
constexpr std::uint32_t kAll =
    PwtModel::kPovie | PwtModel::kPrdyie | PwtModel::kPwtie | PwtModel::kPwten;

struct Pwt : Bench {
    PwtModel pwt{env};
    std::shared_ptr<EdgeList> input = std::make_shared<EdgeList>();
    Pwt() {
        pwt.reset();
        pwt.set_input(input);
    }
    // Periodic edges in counts: rising at `t0`, high `h`, low `l`, for `periods` periods.
    void square(double t0, double h, double l, int periods) {
        double t = t0;
        for (int i = 0; i < periods; ++i) {
            input->edges.push_back({static_cast<Picos>(std::llround(t * kCountPs)), true});
            input->edges.push_back({static_cast<Picos>(std::llround((t + h) * kCountPs)), false});
            t += h + l;
        }
    }
    std::uint32_t r1() { return rd(pwt, PwtModel::kR1); }
    std::uint32_t ppw() { return r1() >> 16; }
    std::uint32_t npw() { return rd(pwt, PwtModel::kR2) & 0xFFFF; }
    bool ready() { return r1() & PwtModel::kPwtrdy; }
    bool overflow() { return r1() & PwtModel::kPwtov; }
    // Clears both flags the way the driver does: read, then write the value with the flag 0.
    void clear_flags() { wr(pwt, PwtModel::kR1, r1() & ~(PwtModel::kPwtov | PwtModel::kPwtrdy)); }
    void run_counts(double n) { run_to(static_cast<Cycle>(n * kCount)); }
};

TEST_F(Pwt, WidthsOfPeriodicSignals) {
    struct Case {
        double high, low;  // counts
        std::uint32_t edge;
        bool ready, ov;
        std::uint32_t ppw, npw;
    };
    const Case cases[] = {
        {625, 625, 1, true, false, 625, 625},          // 125 Hz
        {100, 200, 1, true, false, 100, 200},          // 520.8 Hz
        {100, 300, 0, true, false, 100, 300},          // falling start: PPW is still the high phase
        {65535, 65535, 1, true, false, 65535, 65535},  // the longest phases that fit
        {65536, 100, 1, false, true, 0, 0},            // a high phase one count too long
        {100, 65536, 1, false, true, 0, 0},
        {1, 0.2, 1, true, false, 1, 0},    // low phase inside one counter clock
        {0.5, 3.5, 1, true, false, 0, 4},  // high phase inside one counter clock
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.high << "/" << c.low << " edge " << c.edge);
        sched.clear();
        signals.changes.clear();
        pwt.reset();
        input->edges.clear();
        square(10.5, c.high, c.low, 3);
        pwt.set_input(input);
        wr(pwt, PwtModel::kR1, kAll | 0x700 | (c.edge << 11));
        run_counts(10.5 + 2 * (c.high + c.low) + 1);
        EXPECT_EQ(ready(), c.ready);
        EXPECT_EQ(overflow(), c.ov);
        EXPECT_EQ(ppw(), c.ppw);
        EXPECT_EQ(npw(), c.npw);
    }
}

TEST_F(Pwt, ReadyIsSetAtTheClosingEdgeAndMeasurementsAreBackToBack) {
    square(10.5, 100, 200, 3);
    wr(pwt, PwtModel::kR1, kAll | 0x700 | 0x800);
    // Start at clock 11, opposite at 111, closing at 311.
    run_to(311 * kCount - 1);
    EXPECT_FALSE(ready());
    EXPECT_FALSE(irq.level(PwtModel::kIrqLine));
    run_to(311 * kCount);
    EXPECT_TRUE(ready());
    EXPECT_TRUE(irq.level(PwtModel::kIrqLine));
    EXPECT_EQ(signals.of(Signal::IrqPwt).at(0).cycle, 311 * kCount);
    clear_flags();
    EXPECT_FALSE(irq.level(PwtModel::kIrqLine));
    run_to(611 * kCount);
    EXPECT_TRUE(ready());
    EXPECT_EQ(ppw(), 100u);
    EXPECT_EQ(npw(), 200u);
}

TEST_F(Pwt, TheLineIsStampedWithTheCounterClockThatSetTheFlagHoweverLateItsEventFires) {
    struct Case {
        std::uint32_t pre;
        Cycle lag;
    };
    const Case cases[] = {{7, 0}, {7, 1}, {7, 17}, {0, 1}, {0, 17}, {2, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "PRE " << c.pre << ", events " << c.lag << " late");
        sched.clear();
        signals.changes.clear();
        pwt.reset();
        input->edges.clear();
        const Cycle count = Cycle{1} << c.pre;
        // Rising at 10.5 counts, falling at 110.5, rising at 310.5: ready at clock 311.
        for (const double t : {10.5, 110.5, 310.5})
            input->edges.push_back(
                {static_cast<Picos>(t * static_cast<double>(count) * kCycle), t != 110.5});
        pwt.set_input(input);
        wr(pwt, PwtModel::kR1, kAll | (c.pre << 8) | 0x800);
        run_late(400 * count, c.lag);
        const auto line = signals.of(Signal::IrqPwt);
        ASSERT_EQ(line.size(), 1u);
        EXPECT_TRUE(line[0].level);
        EXPECT_EQ(line[0].cycle, 311 * count);
        EXPECT_EQ(line[0].time, 311 * count * kCycle);
        // Cleared by the handler: stamped with the write.
        const Cycle at = sched.now();
        clear_flags();
        ASSERT_EQ(signals.of(Signal::IrqPwt).size(), 2u);
        EXPECT_EQ(signals.of(Signal::IrqPwt)[1].cycle, at);
    }
}

TEST_F(Pwt, EdgesCostAnEventOnlyWhereTheyCanRaiseTheLine) {
    // 20 periods of 100 high, 200 low counts: 40 counted edges, 19 finished measurements.
    struct Case {
        std::uint32_t irqs;
        bool handler_clears;  // after each event, as the driver's handler does
        unsigned events;
    };
    const Case cases[] = {
        {0, false, 0},     // the line cannot rise: no event at all
        {kAll, false, 1},  // it rises once and nothing the hardware does lowers it
        {kAll, true, 19},  // one event per measurement, none for the edges in between
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "irqs " << c.irqs << ", cleared " << c.handler_clears);
        sched.clear();
        pwt.reset();
        input->edges.clear();
        square(10.5, 100, 200, 20);
        pwt.set_input(input);
        wr(pwt, PwtModel::kR1, c.irqs | PwtModel::kPwten | 0x700 | 0x800);
        unsigned events = 0;
        const Cycle end = static_cast<Cycle>((10.5 + 20 * 300 - 50) * kCount);
        while (sched.next() <= end) {
            sched.advance_to(sched.next());
            events += sched.fire_due();
            if (c.handler_clears) clear_flags();
        }
        sched.advance_to(end);
        EXPECT_EQ(events, c.events);
        // What a read shows is computed at the read.
        EXPECT_EQ(ready(), !c.handler_clears);  // the handler cleared the last one
        EXPECT_EQ(ppw(), 100u);
        EXPECT_EQ(npw(), 200u);
        EXPECT_FALSE(overflow());
    }
}

TEST_F(Pwt, WithoutEdgesItOverflowsEvery65536Counts) {
    wr(pwt, PwtModel::kR1, kAll | 0x700);
    run_to(65536 * kCount - 1);
    EXPECT_FALSE(overflow());
    run_to(65536 * kCount);
    EXPECT_TRUE(overflow());
    EXPECT_TRUE(irq.level(PwtModel::kIrqLine));
    clear_flags();
    run_to(2 * 65536 * kCount - 1);
    EXPECT_FALSE(overflow());
    run_to(2 * 65536 * kCount);
    EXPECT_TRUE(overflow());
    EXPECT_EQ(pwt.counter(), 0u);
}

TEST_F(Pwt, AStartEdgeOnTheOverflowClockBeginsAFreshMeasurement) {
    // The wait for the start edge counts from PWTEN: the rising edge comes at count 65536.
    square(65535.5, 625, 625, 2);
    wr(pwt, PwtModel::kR1, kAll | 0x700 | 0x800);
    run_counts(65536);
    EXPECT_TRUE(overflow());
    EXPECT_FALSE(ready());
    run_counts(65536 + 1250);
    EXPECT_TRUE(ready());
    EXPECT_EQ(ppw(), 625u);
    EXPECT_EQ(npw(), 625u);
}

TEST_F(Pwt, FlagsClearOnlyByAZeroWrittenAfterTheyWereReadAsOne) {
    pwt.set_input(nullptr);
    wr(pwt, PwtModel::kR1, kAll);  // PRE 0: overflow after 65536 cycles
    run_to(65536);
    // Written 0 without having been read: stays.
    wr(pwt, PwtModel::kR1, kAll);
    EXPECT_TRUE(overflow());                          // (this read arms the clear)
    wr(pwt, PwtModel::kR1, kAll | PwtModel::kPwtov);  // a 1 does nothing
    EXPECT_TRUE(overflow());
    wr(pwt, PwtModel::kR1, kAll);
    EXPECT_FALSE(overflow());
    // Read as 1, then set again before the write: the write must not clear the new one.
    run_to(2 * 65536);
    const std::uint32_t seen = r1();
    run_to(3 * 65536);
    wr(pwt, PwtModel::kR1, seen & ~PwtModel::kPwtov);
    EXPECT_TRUE(overflow());
    // A byte write of the upper half (PPW, read-only) touches no flag.
    EXPECT_TRUE(overflow());
    wr(pwt, PwtModel::kR1 + 2, 0, 2);
    EXPECT_TRUE(overflow());
}

TEST_F(Pwt, PrescalerChangeTakesEffectFromTheNextCounterClock) {
    // PWTEN with PRE 0 at cycle 0, as the driver does, PRE 7 written at cycle 10: the clock at
    // cycle 11 still comes on the /1 grid, and the /128 grid is anchored there (11 + 128k).
    // A rising edge at cycle 139 counts at once; a falling one at 1420 waits for 1547.
    input->edges = {
        {139 * kCycle, true}, {1420 * kCycle, false}, {1420 * kCycle + 5 * kCountPs, true}};
    wr(pwt, PwtModel::kR1, kAll);
    run_to(10);
    wr(pwt, PwtModel::kR1, kAll | 0x700 | 0x800);
    run_to(3000);
    EXPECT_TRUE(ready());
    EXPECT_EQ(ppw(), 11u);  // (1547 - 139) / 128
    EXPECT_EQ(npw(), 5u);
}

TEST_F(Pwt, ChangingEdgeDropsTheMeasurementInProgress) {
    square(10.5, 100, 100, 4);
    wr(pwt, PwtModel::kR1, kAll | 0x700 | 0x800);
    run_counts(150);                                // inside the first measurement
    wr(pwt, PwtModel::kR1, kAll | 0x700 | 0x1800);  // EDGE 3: still rising, but a change
    run_counts(10.5 + 200 + 1);
    EXPECT_FALSE(ready());  // the edge at 211 starts afresh
    run_counts(10.5 + 400 + 1);
    EXPECT_TRUE(ready());
    // Unconnected channels read low: no measurement at all, only overflows.
    clear_flags();
    wr(pwt, PwtModel::kR1, kAll | 0x700 | 0x1800 | 0x2000);
    run_counts(10.5 + 800);
    EXPECT_FALSE(ready());
}

TEST_F(Pwt, ANewSourceKeepsTheEdgesSeenAndAZeroWidthPulseCounts) {
    // Rising at 10, falling at 110, rising at 200 (a counter clock): 100/90 latched at 200.
    square(10, 100, 90, 1);
    input->edges.push_back({200 * kCountPs, true});
    wr(pwt, PwtModel::kR1, kAll | 0x700 | 0x800);
    run_counts(200);
    ASSERT_TRUE(ready());
    EXPECT_EQ(ppw(), 100u);
    EXPECT_EQ(npw(), 90u);
    clear_flags();
    // A source that agrees up to 200 but is low from 200 on, then rises at 300 and falls at
    // 350: the line went back low at 200 (a high phase of zero width), so 300 closes a period
    // of 0 high and 100 low counts.
    auto next = std::make_shared<EdgeList>();
    next->edges = input->edges;
    next->edges.back().level = true;
    struct ZeroWidth : EdgeList {
        Picos at = 0, back = 0;  // low on [at, back) although an edge list says high
        bool level_at(Picos t) const override {
            return t >= at && t < back ? false : EdgeList::level_at(t);
        }
    };
    auto zw = std::make_shared<ZeroWidth>();
    zw->edges = next->edges;
    zw->at = 200 * kCountPs;
    zw->back = 300 * kCountPs;
    zw->edges.push_back({300 * kCountPs, true});
    zw->edges.push_back({350 * kCountPs, false});
    pwt.set_input(zw);
    run_counts(300);
    ASSERT_TRUE(ready());
    EXPECT_EQ(ppw(), 0u);
    EXPECT_EQ(npw(), 100u);
}

TEST_F(Pwt, APeekDoesNotCountAsTheReadBeforeAClear) {
    square(10, 100, 100, 2);
    wr(pwt, PwtModel::kR1, kAll | 0x700 | 0x800);
    run_counts(10 + 200 + 1);
    std::uint32_t v = 0;
    ASSERT_TRUE(pwt.peek(PwtModel::kR1, 4, v));
    ASSERT_EQ(v & PwtModel::kPwtrdy, PwtModel::kPwtrdy);
    wr(pwt, PwtModel::kR1, v & ~PwtModel::kPwtrdy);  // a 0 with no real read before it
    EXPECT_TRUE(ready());
    clear_flags();  // read, then 0: cleared
    EXPECT_FALSE(ready());
}

TEST_F(Pwt, DriverSetUpMeasuresA125HzSquareWave) {
    // High from 0 for 4 ms, low 4 ms, ...: the driver's step-by-step PWT_Init.
    for (int k = 0; k < 10; ++k) {
        input->edges.push_back({(8 * k + 4) * 1'000'000'000ull, false});
        input->edges.push_back({(8 * k + 8) * 1'000'000'000ull, true});
    }
    run_to(12'345);
    for (std::uint32_t bit : {PwtModel::kPovie, PwtModel::kPrdyie, PwtModel::kPwtie,
                              PwtModel::kPwten, 0x700u, 0x800u, 0u}) {
        set_bits(pwt, PwtModel::kR1, bit);
        run_cycles(7);
    }
    run_to(clock.first_cycle_at_or_after(24'000'000'000ull) + kCount);
    EXPECT_TRUE(ready());
    EXPECT_FALSE(overflow());
    EXPECT_EQ(ppw(), 625u);
    EXPECT_EQ(npw(), 625u);
    EXPECT_EQ(r1() & 0xFFFF, kAll | 0x700 | 0x800 | PwtModel::kPwtrdy);
}

}  // namespace
}  // namespace orvex::test
