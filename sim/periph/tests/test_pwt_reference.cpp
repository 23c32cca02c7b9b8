// The PWT against a plain reading of the board's rules that walks every counter clock and
// every edge in order. The model takes the edges of one counter clock in bulk, schedules
// events only where the line can rise and computes reads on access; on inputs near the count
// boundary and inputs far faster than the counter, both must show the same flags and widths at
// every counter clock, and the line must rise at the same clocks.
#include <algorithm>
#include <iterator>
#include <memory>

#include "fixture.hpp"
#include "orvex/periph/pwt.hpp"

namespace orvex::test {
namespace {

// High from t0 for `high`, then low for `low`, and so on; low before t0.
struct Periodic final : EdgeSource {
    Picos t0, high, low;
    Periodic(Picos start, Picos h, Picos l) : t0(start), high(h), low(l) {}
    std::optional<Edge> next_edge(Picos t) const override {
        if (t <= t0) return Edge{t0, true};
        const Picos period = high + low, k = (t - t0) / period, in = (t - t0) % period;
        if (in == 0) return Edge{t, true};
        if (in <= high) return Edge{t0 + k * period + high, false};
        return Edge{t0 + (k + 1) * period, true};
    }
    bool level_at(Picos t) const override { return t >= t0 && (t - t0) % (high + low) < high; }
};

// Bursts of edges (1 to 12 of them, `gap` apart) every `every` picoseconds, the level
// alternating from low: many edges at some counter clocks, and then none for a while, so that
// what the bursts leave behind (the level, the phase) shows in the widths measured after them.
struct Bursts final : EdgeSource {
    std::vector<Edge> edges;
    Bursts(Picos every, Picos gap, unsigned count) {
        bool level = false;
        for (unsigned b = 0; b < count; ++b)
            for (unsigned i = 0; i < 1 + (b * 7) % 12; ++i)
                edges.push_back({(b + 1) * every + i * gap, level = !level});
    }
    std::optional<Edge> next_edge(Picos t) const override {
        const auto it = std::lower_bound(edges.begin(), edges.end(), t,
                                         [](const Edge& e, Picos v) { return e.time < v; });
        if (it == edges.end()) return std::nullopt;
        return *it;
    }
    bool level_at(Picos t) const override {
        const auto it = std::upper_bound(edges.begin(), edges.end(), t,
                                         [](Picos v, const Edge& e) { return v < e.time; });
        return it != edges.begin() && std::prev(it)->level;
    }
};

// The rules, edge by edge: an edge counts at the first counter clock at or after the first bus
// cycle at or after its time; the overflow of a clock comes before its edges.
struct Reference {
    bool rising;
    std::uint32_t value = 0, first_width = 0;
    enum { WaitStart, First, Second } phase = WaitStart;
    std::uint16_t ppw = 0, npw = 0;
    bool ov = false, rdy = false;

    void clock() {
        if (++value < 0x10000) return;
        value = 0;
        ov = true;
        phase = WaitStart;
    }
    void edge(bool level) {
        const bool start = level == rising;
        if (phase == WaitStart) {
            if (start) value = 0, phase = First;
        } else if (phase == First) {
            if (start) {
                value = 0;
            } else {
                first_width = value, value = 0, phase = Second;
            }
        } else if (start) {
            ppw = static_cast<std::uint16_t>(rising ? first_width : value);
            npw = static_cast<std::uint16_t>(rising ? value : first_width);
            rdy = true, value = 0, phase = First;
        }
    }
};

struct PwtReference : Bench {
    PwtModel pwt{env};
    PwtReference() { pwt.reset(); }
};

TEST_F(PwtReference, BulkEdgesLazyEventsAndTheEdgeByEdgeRulesAgreeAtEveryCounterClock) {
    constexpr std::uint32_t kIrqs = PwtModel::kPovie | PwtModel::kPrdyie | PwtModel::kPwtie;
    constexpr Picos ns = 1000;
    struct Case {
        unsigned pre;
        std::shared_ptr<const EdgeSource> input;
        bool rising;
        unsigned clocks;
        const char* what;
    };
    auto periodic = [](Picos t0, Picos high, Picos low) {
        return std::make_shared<Periodic>(t0, high, low);
    };
    const Case cases[] = {
        // Phases a picosecond either side of whole counts.
        {2, periodic(0, 400 * ns - 1, 400 * ns + 1), true, 3000, "2 counts - 1 ps / + 1 ps"},
        {2, periodic(1, 400 * ns + 1, 400 * ns - 1), false, 3000, "2 counts + 1 ps / - 1 ps"},
        {3, periodic(25 * ns, 800 * ns, 1), true, 3000, "a low phase of 1 ps"},
        {3, periodic(25 * ns, 1, 800 * ns), true, 3000, "a high phase of 1 ps"},
        {1, periodic(0, 100 * ns - 1, 1), true, 3000, "one count less 1 ps, then 1 ps"},
        // Edges on cycle and count boundaries.
        {0, periodic(0, 50 * ns, 50 * ns), true, 3000, "one cycle each: edges on the clocks"},
        {2, periodic(0, 200 * ns, 200 * ns), true, 3000, "one count each"},
        {2, periodic(0, 100 * ns, 100 * ns), true, 3000, "two edges per count"},
        {0, periodic(49 * ns, 25 * ns, 25 * ns), true, 3000, "two edges per cycle, off the grid"},
        // Far faster than the counter: many edges at each clock, odd and even numbers of them.
        {2, periodic(0, 33 * ns, 17 * ns), true, 2000, "8 edges per count"},
        {2, periodic(3, 7 * ns, 11 * ns), false, 2000, "22.2 edges per count"},
        {0, periodic(0, 7, 7), true, 300, "7 ps / 7 ps"},
        {4, periodic(0, 997, 1003), true, 300, "1 ns pulses at PRE 4"},
        // Bursts of 1 to 12 edges inside one count, several counts apart.
        {2, std::make_shared<Bursts>(1'370 * ns, 3 * ns, 400), true, 3000, "bursts, rising"},
        {2, std::make_shared<Bursts>(2'050 * ns, 7 * ns, 300), false, 3000, "bursts, falling"},
        {0, std::make_shared<Bursts>(331 * ns, 1, 400), true, 3000, "bursts at PRE 0"},
        // Slower than 65536 counts a phase: overflows between edges.
        {0, periodic(0, 3'300 * 1000 * ns, 300 * ns), true, 140'000, "overflows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "PRE " << c.pre << ", " << c.what << ", "
                                          << (c.rising ? "rising" : "falling") << " start");
        sched.clear();
        signals.changes.clear();
        pwt.reset();
        const EdgeSource& input = *c.input;
        pwt.set_input(c.input);
        const Cycle enable = 1000;
        run_to(enable);
        wr(pwt, PwtModel::kR1,
           PwtModel::kPwten | kIrqs | (c.pre << 8) | ((c.rising ? 1u : 0u) << 11));

        Reference ref{c.rising};
        std::optional<Edge> e = input.next_edge(clock.time_at(enable - 1) + 1);
        const Cycle div = Cycle{1} << c.pre;
        std::vector<Cycle> ref_rises;
        bool line = false;
        for (unsigned k = 0; k <= c.clocks; ++k) {
            const Cycle at = enable + k * div;
            if (k > 0) ref.clock();
            for (; e && clock.first_cycle_at_or_after(e->time) <= at;
                 e = next_edge_after(input, *e))
                ref.edge(e->level);
            if (!line && (ref.ov || ref.rdy)) ref_rises.push_back(at);
            line = ref.ov || ref.rdy;

            run_to(at);
            std::uint32_t r1 = 0, r2 = 0;
            ASSERT_TRUE(pwt.peek(PwtModel::kR1, 4, r1));
            ASSERT_TRUE(pwt.peek(PwtModel::kR2, 4, r2));
            ASSERT_EQ((r1 & PwtModel::kPwtov) != 0, ref.ov) << "clock " << k;
            ASSERT_EQ((r1 & PwtModel::kPwtrdy) != 0, ref.rdy) << "clock " << k;
            ASSERT_EQ(r1 >> 16, ref.ppw) << "clock " << k;
            ASSERT_EQ(r2, ref.npw) << "clock " << k;
            if (k % 5 == 4 && line) {  // the handler: read, then 0s onto the flags
                wr(pwt, PwtModel::kR1,
                   rd(pwt, PwtModel::kR1) & ~(PwtModel::kPwtov | PwtModel::kPwtrdy));
                ref.ov = ref.rdy = line = false;
            }
        }
        std::vector<Cycle> rises;
        for (const SignalChange& s : signals.of(Signal::IrqPwt))
            if (s.level) rises.push_back(s.cycle);
        EXPECT_EQ(rises, ref_rises);
        EXPECT_FALSE(ref_rises.empty());
    }
}

}  // namespace
}  // namespace orvex::test
