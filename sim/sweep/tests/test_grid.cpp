// The grid: the inputs and their --signal values, log spacing, lists, pulse pairs, jitter and
// shards. The options that are refused are in the command's table (test_sweep_cli.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "orvex/sweep/grid.hpp"

namespace orvex::sweep {
namespace {

// Duty is the outer loop and frequency the inner one, so an input's index is 60 times its duty's
// place plus its frequency's place: 59 ends the block for duty 1 and 60 starts the one for duty
// 25. Four blocks of 60 make the 240.
TEST(Grid, DefaultIsSixtyLogSpacedFrequenciesAtFourDuties) {
    const Grid g = make_grid({});
    ASSERT_EQ(g.inputs.size(), 240u);
    EXPECT_EQ(g.inputs.front().signal, "square:0.5Hz,duty=1");
    EXPECT_EQ(g.inputs[59].signal, "square:100000Hz,duty=1");
    EXPECT_EQ(g.inputs[60].signal, "square:0.5Hz,duty=25");
    EXPECT_EQ(g.inputs.back().signal, "square:100000Hz,duty=99");
    EXPECT_EQ(g.description,
              "60 frequencies from 0.5 Hz to 100 kHz (log-spaced) at duty 1, 25, 50, 99 %");
    // Sixty points have 59 gaps, so the ratio between neighbours is 200000 to the power 1/59,
    // about 1.23.
    const double step = std::pow(100000 / 0.5, 1.0 / 59);
    for (std::size_t i = 0; i < g.inputs.size(); ++i) {
        const Input& in = g.inputs[i];
        EXPECT_EQ(in.index, i);
        EXPECT_FALSE(in.pulses);
        // The frequency the signal text says is the row's truth, and the source's period.
        const auto first_rise = in.source->next_edge(in.source->next_edge(0)->time + 1)->time;
        // Source times are whole picoseconds. The second edge after time 0 ends one full period,
        // hence the comparison with 1 / hz; the tolerance is one picosecond of rounding plus a
        // relative 1e-12.
        EXPECT_NEAR(static_cast<double>(first_rise) / 1e12, 1 / in.hz, 1e-12 / in.hz + 1e-12)
            << in.signal;
        EXPECT_NEAR(in.high_s / (in.high_s + in.low_s), in.duty_pct / 100, 1e-12);
        // The first input of a block is left out: its predecessor is the 100 kHz end of the block
        // before. Six digits round a value by at most 5e-6 of itself, so a ratio of two stays
        // within 2e-5.
        if (i % 60 != 0) {
            // Log-spaced to six significant digits.
            EXPECT_NEAR(in.hz / g.inputs[i - 1].hz, step, step * 2e-5) << in.signal;
        }
    }
}

TEST(Grid, ListsPulsePairsAndJitterGiveThePlainRunsSignals) {
    GridOptions o;
    o.freq_list = "125Hz,1.5kHz";
    o.duty = "50,12.5%";
    o.pulses = {"640us,1280us;5120ns,1280ns", "1ms,3ms"};
    o.jitter = "0.5";
    o.seed = "7";
    const Grid g = make_grid(o);
    const std::vector<std::string> want = {
        "square:125Hz,duty=50,jitter=0.5,seed=7",   "square:1500Hz,duty=50,jitter=0.5,seed=7",
        "square:125Hz,duty=12.5,jitter=0.5,seed=7", "square:1500Hz,duty=12.5,jitter=0.5,seed=7",
        "pulses:640us,1280us,jitter=0.5,seed=7",    "pulses:5120ns,1280ns,jitter=0.5,seed=7",
        "pulses:1ms,3ms,jitter=0.5,seed=7"};
    ASSERT_EQ(g.inputs.size(), want.size());
    // The signal text has to be enough to rebuild the input: parsing it gives a source with the
    // same description as the one the grid holds.
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(g.inputs[i].signal, want[i]);
        EXPECT_EQ(g.inputs[i].jitter_pct, 0.5);
        EXPECT_EQ(g.inputs[i].source->describe(), parse_signal(want[i])->describe());
    }
    // 640 us and 1280 us add up to 1920 us, a third of it high; 5120 ns and 1280 ns add up to 6.4
    // us, which is 156250 Hz.
    EXPECT_TRUE(g.inputs[4].pulses);
    EXPECT_DOUBLE_EQ(g.inputs[4].hz, 1 / 1920e-6);
    EXPECT_DOUBLE_EQ(g.inputs[4].duty_pct, 100.0 / 3);
    EXPECT_DOUBLE_EQ(g.inputs[5].hz, 156250);
    EXPECT_DOUBLE_EQ(g.inputs[2].high_s, 0.001);  // 12.5 % of 8 ms
    EXPECT_EQ(g.description,
              "2 frequencies (listed) at duty 50, 12.5 %; 3 pulse pairs; jitter 0.5 % (seed 7)");
}

GridOptions range_at_half(std::string range) {
    GridOptions o;
    o.freq = std::move(range);
    o.duty = std::string("50");
    return o;
}

// Neighbours differ by about 2 parts in a million here, so six digits would print the first two
// both as 1 Hz. The strict order shows that they stay distinct.
TEST(Grid, CloseFrequenciesGetTheDigitsTheyNeed) {
    const Grid g = make_grid(range_at_half("1Hz:1.0001Hz:50"));
    ASSERT_EQ(g.inputs.size(), 50u);
    for (std::size_t i = 1; i < g.inputs.size(); ++i)
        EXPECT_LT(g.inputs[i - 1].hz, g.inputs[i].hz) << i;
    EXPECT_EQ(g.inputs.back().signal, "square:1.0001Hz,duty=50");
}

// Ten inputs over up to 12 shards, so some shards are empty. For 3 shards the bounds are 3 and 4
// inputs, for 12 they are 0 and 1.
TEST(Grid, ShardsAreDisjointBalancedAndTogetherTheGrid) {
    const Grid g = make_grid(range_at_half("1Hz:1kHz:10"));
    for (std::size_t n = 1; n <= 12; ++n) {
        std::set<std::size_t> seen;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto part = select(g, parse_shard(std::to_string(k) + "/" + std::to_string(n)));
            // As many inputs as the others, give or take one, from low and high frequencies alike.
            EXPECT_LE(part.size(), (g.inputs.size() + n - 1) / n);
            EXPECT_GE(part.size(), g.inputs.size() / n);
            for (std::size_t i = 0; i < part.size(); ++i) {
                EXPECT_TRUE(seen.insert(part[i].index).second)
                    << "input " << part[i].index << " twice";
                EXPECT_EQ(part[i].signal, g.inputs[part[i].index].signal);
                if (i) {
                    EXPECT_LT(part[i - 1].index, part[i].index);
                }
            }
        }
        // No index came twice, so a set as large as the grid means that none was left out either.
        EXPECT_EQ(seen.size(), g.inputs.size()) << n << " shards";
    }
}

}  // namespace
}  // namespace orvex::sweep
