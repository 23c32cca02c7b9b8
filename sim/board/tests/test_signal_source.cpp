// Signal sources and the --signal option: exact edges, the parser's errors, VCD files.
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <fstream>
#include <limits>

#include "orvex/board/signal_source.hpp"
#include "orvex/testing/temp_dir.hpp"

namespace orvex {
namespace {

constexpr Picos kMs = 1'000'000'000;
constexpr Picos kUs = 1'000'000;

std::vector<Edge> first_edges(const SignalSource& s, int n, Picos from = 0) {
    std::vector<Edge> out;
    Picos t = from;
    for (int i = 0; i < n; ++i) {
        const auto e = s.next_edge(t);
        if (!e) break;
        out.push_back(*e);
        t = e->time + 1;
    }
    return out;
}

std::string error_of(std::string_view text) {
    try {
        parse_signal(text);
    } catch (const SignalError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(SignalOption, PeriodicSourcesAreHighFromZeroWithExactEdges) {
    struct Case {
        const char* text;
        std::vector<Picos> edges;  // falling, rising, falling, ...
    };
    const Case cases[] = {
        {"square:125Hz", {4 * kMs, 8 * kMs, 12 * kMs, 16 * kMs}},
        {"square:1kHz,duty=25", {kMs / 4, kMs, kMs + kMs / 4, 2 * kMs}},
        {"square:1.5kHz,duty=50%", {333'333'333, 666'666'667, 1'000'000'000, 1'333'333'333}},
        {"square:3MHz", {166'667, 333'333, 500'000, 666'667}},
        {"pulses:100us,1.5ms", {100'000'000, 1'600'000'000, 1'700'000'000, 3'200'000'000}},
        {"pulses:2ns,3000ps", {2000, 5000, 7000, 10000}},
    };
    for (const auto& c : cases) {
        const auto src = parse_signal(c.text);
        const auto edges = first_edges(*src, 4);
        ASSERT_EQ(edges.size(), 4u) << c.text;
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(edges[i].time, c.edges[i]) << c.text << " edge " << i;
            EXPECT_EQ(edges[i].level, i % 2 == 1) << c.text << " edge " << i;
        }
        EXPECT_TRUE(src->level_at(0)) << c.text;
        EXPECT_FALSE(src->level_at(c.edges[0])) << c.text;
        EXPECT_TRUE(src->level_at(c.edges[0] - 1)) << c.text;
    }
}

TEST(SignalOption, EdgesDoNotDriftOverLongRuns) {
    // 3 Hz: 333333333333.33 ps periods; after a million periods the edge is still exact.
    const auto src = parse_signal("square:3Hz");
    const Picos t = 1'000'000 * kPicosPerSecond / 3;  // rising edge 1000000
    const auto e = src->next_edge(t - 10);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->time, t);
    EXPECT_TRUE(e->level);
    EXPECT_EQ(src->next_edge(t + 1)->time, 333'333'500'000'000'000u);  // + 1/6 s, exactly
}

TEST(SignalOption, JitterMovesEachEdgeWithinItsAmplitudeReproducibly) {
    struct Case {
        const char* jittered;
        const char* plain;
        Picos amplitude;
    };
    const Case cases[] = {
        {"square:1kHz,duty=25,jitter=2,seed=7", "square:1kHz,duty=25", 20'000'000},
        {"pulses:3us,1us,jitter=12.25%", "pulses:3us,1us", 490'000},
        {"square:3MHz,jitter=10,seed=999999999999999", "square:3MHz", 33'333},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jittered);
        const auto src = parse_signal(c.jittered);
        const auto plain = first_edges(*parse_signal(c.plain), 400);
        const auto edges = first_edges(*src, 400);
        ASSERT_EQ(edges.size(), plain.size());
        Picos largest = 0;
        bool moved = false;
        for (std::size_t i = 0; i < edges.size(); ++i) {
            // Same order and levels as the plain wave, each edge within the amplitude of its own.
            EXPECT_EQ(edges[i].level, plain[i].level) << i;
            const Picos d = edges[i].time > plain[i].time ? edges[i].time - plain[i].time
                                                          : plain[i].time - edges[i].time;
            EXPECT_LE(d, c.amplitude) << "edge " << i;
            largest = std::max(largest, d);
            moved |= d != 0;
            if (i > 0) {
                EXPECT_LT(edges[i - 1].time, edges[i].time) << i;
            }
            // Found from anywhere before it, and the level agrees on both sides.
            const Picos from =
                i == 0 ? 0 : edges[i - 1].time + 1 + (edges[i].time - edges[i - 1].time) / 2;
            EXPECT_EQ(src->next_edge(from)->time, edges[i].time) << i;
            EXPECT_EQ(src->level_at(edges[i].time), edges[i].level) << i;
            EXPECT_EQ(src->level_at(edges[i].time - 1), !edges[i].level) << i;
        }
        EXPECT_TRUE(moved);
        EXPECT_GT(largest, c.amplitude / 2);  // 400 uniform draws reach past half the amplitude
        // The same text gives the same edges; another seed gives others.
        const auto again = first_edges(*parse_signal(c.jittered), 400);
        for (std::size_t i = 0; i < edges.size(); ++i) EXPECT_EQ(again[i].time, edges[i].time);
    }
    EXPECT_NE(first_edges(*parse_signal("square:1kHz,jitter=1,seed=1"), 8)[5].time,
              first_edges(*parse_signal("square:1kHz,jitter=1,seed=2"), 8)[5].time);
    // Without a seed it is seed 1; jitter 0 is the plain wave.
    EXPECT_EQ(parse_signal("square:1kHz,jitter=1")->describe(),
              "square 1kHz, duty 50 %, jitter 1 % (seed 1)");
    EXPECT_EQ(first_edges(*parse_signal("square:1kHz,jitter=0"), 6).back().time, 3 * kMs);
}

// ---- Square waves at the limits of the digits the parser takes ----

using big = boost::multiprecision::cpp_int;

// "1.25" -> 125/100, exactly.
std::pair<big, big> decimal(std::string_view digits) {
    big num = 0, den = 1;
    bool point = false;
    for (char c : digits) {
        if (c == '.') {
            point = true;
            continue;
        }
        num = num * 10 + (c - '0');
        if (point) den *= 10;
    }
    return {num, den};
}

// The edges of square:F[Hz],duty=D straight from their definition: rising k at k x P and
// falling k at k x P + P x D / 100, P = 1e12 / F ps, each rounded to the nearest ps (halves
// up), with numbers as wide as they need to be.
struct ExactSquare {
    big p_num, p_den, d_num, d_den;
    ExactSquare(std::string_view hz, std::string_view duty) {
        const auto [f_num, f_den] = decimal(hz);
        p_num = big(kPicosPerSecond) * f_den;
        p_den = f_num;
        std::tie(d_num, d_den) = decimal(duty);
    }
    static big round(const big& num, const big& den) { return (2 * num + den) / (2 * den); }
    big rising(const big& k) const { return round(k * p_num, p_den); }
    big falling(const big& k) const {
        return round(k * p_num * 100 * d_den + p_num * d_num, p_den * 100 * d_den);
    }
    // The first edge at or after t, within the simulator's time.
    std::optional<Edge> next(Picos t) const {
        const big k = big(t) * p_den / p_num;
        std::optional<Edge> best;
        for (big kk = k > 0 ? k - 1 : k; kk <= k + 2; ++kk)
            for (const bool up : {true, false}) {
                if (up && kk == 0) continue;
                const big e = up ? rising(kk) : falling(kk);
                if (e >= t && e <= big(std::numeric_limits<Picos>::max()) &&
                    (!best || e < best->time))
                    best = Edge{static_cast<Picos>(e), up};
            }
        return best;
    }
};

TEST(SquareWave, EdgesAreExactForEveryDigitTheParserTakes) {
    struct Case {
        const char* hz;    // in Hz, up to 15 digits
        const char* duty;  // percent, up to 15 digits
    };
    const Case cases[] = {
        {"1.23456789012345", "33.3333333333333"},  // overflowed 128 bits before
        {"125", "50"},
        {"3", "50"},
        {"499999999999.999", "50"},            // the fastest: phases of about 1 ps
        {"0.99999999999999", "0.0000000001"},  // a high phase of 1 ps
        {"987654321.012345", "99.5432109876543"},
        {"0.00000000000001", "99.9999999999999"},  // a period of 1e26 ps: no edge in time
        {"0.00000000000001", "0.0000000000001"},   // one falling edge, then none in time
        {"33333.3333333333", "66.6666666666666"},
    };
    constexpr Picos kFar = 18'000'000'000'000'000'000u;  // near the end of time (2^64 ps)
    for (const auto& c : cases) {
        const std::string text = std::string("square:") + c.hz + "Hz,duty=" + c.duty;
        SCOPED_TRACE(text);
        const auto src = parse_signal(text);
        const ExactSquare exact(c.hz, c.duty);
        // The first edges from reset, the edges around far times, and the level between them.
        std::vector<Picos> starts = {
            0, 1, 123'456'789, kFar, kFar + 987'654'321, std::numeric_limits<Picos>::max() - 3};
        for (Picos from : starts) {
            Picos t = from;
            for (int i = 0; i < 6; ++i) {
                const auto want = exact.next(t), got = src->next_edge(t);
                ASSERT_EQ(got.has_value(), want.has_value()) << "from " << t;
                if (!want) break;
                EXPECT_EQ(got->time, want->time) << "from " << t;
                EXPECT_EQ(got->level, want->level) << "at " << want->time;
                EXPECT_EQ(src->level_at(want->time), want->level) << "at " << want->time;
                if (want->time > 0) {
                    EXPECT_EQ(src->level_at(want->time - 1), !want->level)
                        << "before " << want->time;
                }
                // The edge after it (the source's own shortcut), and after an edge of another
                // level at the same instant (a zero-width pulse back) or between edges.
                if (want->time < std::numeric_limits<Picos>::max()) {
                    const auto after = next_edge_after(*src, *want),
                               then = exact.next(want->time + 1);
                    ASSERT_EQ(after.has_value(), then.has_value()) << "after " << want->time;
                    if (then) {
                        EXPECT_EQ(after->time, then->time) << "after " << want->time;
                        EXPECT_EQ(after->level, then->level) << "after " << want->time;
                    }
                }
                const auto back = next_edge_after(*src, Edge{want->time, !want->level});
                ASSERT_TRUE(back.has_value());
                EXPECT_EQ(back->time, want->time);
                EXPECT_EQ(back->level, want->level);
                if (want->time > t) {
                    const Picos mid = t + (want->time - t) / 2;  // no edge in [t, want)
                    const auto from_mid = next_edge_after(*src, Edge{mid, !want->level});
                    ASSERT_TRUE(from_mid.has_value());
                    EXPECT_EQ(from_mid->time, want->time) << "after " << mid;
                }
                if (want->time == std::numeric_limits<Picos>::max()) break;
                t = want->time + 1;
            }
        }
    }
}

TEST(SignalOption, ConstantLevels) {
    for (const char* text : {"low", "none", "high"}) {
        const auto src = parse_signal(text);
        EXPECT_FALSE(src->next_edge(0)) << text;
        EXPECT_EQ(src->level_at(123 * kMs), text[0] == 'h') << text;
    }
}

TEST(SignalOption, BadValuesSayWhatIsWrong) {
    struct Case {
        const char* text;
        const char* says;
    };
    const Case cases[] = {
        {"squar:125Hz", "is not understood"},
        {"square:", "is not understood"},
        {"square:125", "needs a unit: Hz, kHz, MHz"},
        {"square:0Hz", "must be above 0"},
        {"square:12x5Hz", "needs a unit"},
        {"square:Hz", "does not start with a number"},
        {"square:125Hz,duty=0", "strictly between 0 and 100"},
        {"square:125Hz,duty=100", "strictly between 0 and 100"},
        {"square:125Hz,dutty=50", "unknown option"},
        {"square:900000MHz", "shorter than 1 ps"},
        {"pulses:4ms", "needs two durations"},
        {"pulses:4ms,0s", "must be above 0"},
        {"pulses:4,4ms", "needs a unit: ps, ns, us, ms, s"},
        {"pulses:0.5ps,1ps", "too small: at least 1 ps"},
        {"pulses:1.5ps,1ps", "finer than 1 ps"},
        {"square:0.1Hz,duty=99.9999999999999", "phase shorter than 1 ps"},
        {"square:999999999999999MHz", "too large: a wave's phases last at least 1 ps"},
        {"pulses:99999999999999s,1s", "too large: at most 18446744.073709551615 s"},
        {"pulses:1234567890123456ms,1ms", "too many digits"},
        {"square:1kHz,duty=1,jitter=1", "use jitter=0.499 or less"},
        {"square:1kHz,jitter=2%x", "must be a plain percentage"},
        {"square:1kHz,seed=3", "seed= without jitter="},
        {"square:1kHz,jitter=1,jitter=2", "given twice"},
        {"square:1kHz,jitter=1,seed=2.5", "must be a whole number"},
        {"pulses:4ms,4ms,duty=50", "pulses takes jitter=PCT and seed=N"},
        {"pulses:4ms,4ms,jitter", "unknown option 'jitter'"},
        {"vcd:", "is not understood"},
        {"vcd:/nonexistent/x.vcd", "cannot open VCD file '/nonexistent/x.vcd'"},
    };
    for (const auto& c : cases) {
        const std::string msg = error_of(c.text);
        EXPECT_NE(msg.find(c.says), std::string::npos) << c.text << " -> " << msg;
        EXPECT_NE(msg.find(c.text), std::string::npos) << "message must quote the input: " << msg;
    }
}

// ---- VCD ----

constexpr const char* kVcd = R"($date today $end
$version a logic analyser $end
$timescale 10 us $end
$scope module top $end
$var wire 1 ! D0 $end
$var wire 1 " D1 $end
$var wire 4 # bus [3:0] $end
$scope module inner $end
$var wire 1 $ D0 $end
$upscope $end
$upscope $end
$enddefinitions $end
#0
$dumpvars
1!
x"
b0000 #
0$
$end
#100
0!
1"
#200
1!
z"
#200
1$
#250
1!
#300
0!
1!
#400
x!
)";

TEST(SwitchedSource, TheNewSourceStartsItsOwnTimeAtTheSwitch) {
    constexpr Picos k4 = 4 * kMs;
    const auto square125 = parse_signal("square:125Hz");  // edges every 4 ms, high from 0
    struct Case {
        const char* name;
        std::shared_ptr<SignalSource> before, after;
        Picos at;
        std::vector<Edge> edges;  // from 0, walked with next_edge_after
        bool level_at_switch;
    };
    const Case cases[] = {
        // low -> 125 Hz at 10 ms: a rising edge at 10 ms, then the wave's own edges from there.
        {"low to square",
         parse_signal("low"),
         square125,
         10 * kMs,
         {{10 * kMs, true}, {10 * kMs + k4, false}, {10 * kMs + 2 * k4, true}},
         true},
        // 125 Hz -> high in the middle of a high phase: no edge at the switch, none after.
        {"square to high while high",
         square125,
         parse_signal("high"),
         10 * kMs,
         {{4 * kMs, false}, {8 * kMs, true}},
         true},
        // ... and in a low phase: a rising edge at the switch.
        {"square to high while low",
         square125,
         parse_signal("high"),
         6 * kMs,
         {{4 * kMs, false}, {6 * kMs, true}},
         true},
        // An edge of the old source at the very instant, to the new source's level: one edge.
        {"edge at the switch, same level",
         square125,
         square125,
         8 * kMs,
         {{4 * kMs, false}, {8 * kMs, true}, {12 * kMs, false}},
         true},
        // ... to the other level: a pulse of zero width, the second edge at the same instant.
        {"edge at the switch, other level",
         square125,
         parse_signal("low"),
         8 * kMs,
         {{4 * kMs, false}, {8 * kMs, true}, {8 * kMs, false}},
         false},
        // At time 0 the new source is all there is.
        {"at zero", parse_signal("high"), parse_signal("low"), 0, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SwitchedSource s(c.before, c.after, c.at);
        std::vector<Edge> got;
        for (auto e = s.next_edge(0); e && got.size() < c.edges.size() + 1;
             e = next_edge_after(s, *e))
            got.push_back(*e);
        ASSERT_EQ(got.size(), std::min(c.edges.size() + 1, got.size()));
        for (std::size_t i = 0; i < c.edges.size(); ++i) {
            ASSERT_LT(i, got.size());
            EXPECT_EQ(got[i].time, c.edges[i].time) << "edge " << i;
            EXPECT_EQ(got[i].level, c.edges[i].level) << "edge " << i;
        }
        EXPECT_EQ(s.level_at(c.at), c.level_at_switch);
        if (c.at > 0) {
            EXPECT_EQ(s.level_at(c.at - 1), c.before->level_at(c.at - 1));
        }
    }
}

TEST(Vcd, OneBitSignalWithTimescaleDumpvarsAndXAsLow) {
    const auto src = VcdSource::parse(kVcd, "cap.vcd", "top.D0");
    EXPECT_TRUE(src->level_at(0));
    const std::vector<Edge> want = {
        {1000'000'000, false}, {2000'000'000, true}, {4000'000'000, false}};
    ASSERT_EQ(src->edges().size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(src->edges()[i].time, want[i].time) << i;
        EXPECT_EQ(src->edges()[i].level, want[i].level) << i;
    }
    // x at reset reads low; z too.
    const auto d1 = VcdSource::parse(kVcd, "cap.vcd", "D1");
    EXPECT_FALSE(d1->level_at(0));
    ASSERT_EQ(d1->edges().size(), 2u);
    EXPECT_FALSE(d1->edges()[1].level);
    EXPECT_EQ(d1->next_edge(1000'000'001)->time, 2000'000'000u);
}

TEST(Vcd, ChoosingTheSignal) {
    struct Case {
        const char* name;
        const char* says;  // empty: accepted
    };
    const Case cases[] = {
        {"top.inner.D0", ""},
        {"D0", "ambiguous"},
        {"bus", "4 bits wide"},
        {"D7", "no signal named 'D7' (available: top.D0, top.D1, top.bus (4 bits), top.inner.D0)"},
        {"", "has 3 one-bit signals; choose one with signal=NAME"},
    };
    for (const auto& c : cases) {
        std::string msg;
        try {
            VcdSource::parse(kVcd, "cap.vcd", c.name);
        } catch (const SignalError& e) {
            msg = e.what();
        }
        if (!*c.says)
            EXPECT_EQ(msg, "") << c.name;
        else
            EXPECT_NE(msg.find(c.says), std::string::npos) << c.name << " -> " << msg;
    }
}

// The board's own --vcd output replays its pulse input without signal=; a file of a great
// many signals is named by a short list.
TEST(Vcd, TheBoardsOwnCaptureAndAVeryLongListOfSignals) {
    const std::string board_vcd =
        "$timescale 1 us $end $scope module board $end $var wire 1 ! pulse_in $end "
        "$var wire 1 \" led0 $end $var wire 1 # uart2_tx $end $upscope $end $enddefinitions $end\n"
        "#0 0! 0\" 1# #5 1! #9 0# #10 0!\n";
    const auto src = VcdSource::parse(board_vcd, "run.vcd", "");
    EXPECT_EQ(src->describe(), "VCD run.vcd signal board.pulse_in");
    ASSERT_EQ(src->edges().size(), 2u);
    EXPECT_EQ(src->edges()[0].time, 5 * kUs);
    EXPECT_EQ(src->capture_end(), Picos{10 * kUs});

    std::string many = "$timescale 1 us $end\n";
    for (int i = 0; i < 300'000; ++i) many += "$var wire 1 v" + std::to_string(i) + " sig" + std::to_string(i) + " $end\n";
    many += "$enddefinitions $end\n";
    for (const char* name : {"", "nope"}) {
        std::string msg;
        try {
            VcdSource::parse(many, "many.vcd", name);
        } catch (const SignalError& e) {
            msg = e.what();
        }
        EXPECT_LT(msg.size(), 1000u) << msg.substr(0, 300);
        EXPECT_NE(msg.find("sig19 and 299980 more"), std::string::npos) << msg.substr(0, 300);
    }
}

// A capture ends: after its last time the line stays at its last level, and a run that goes
// on past it is told so.
TEST(Vcd, ACaptureThatEndsBeforeTheRunIsSaidOnce) {
    const auto src = VcdSource::parse(
        "$timescale 1 ms $end $var wire 1 ! D0 $end $enddefinitions $end #0 0! #3 1! #8\n",
        "cap.vcd", "");
    EXPECT_EQ(capture_end_warning(*src, 0, 8 * kMs), "");
    EXPECT_EQ(capture_end_warning(*src, 0, 11 * kMs),
              "the VCD cap.vcd signal D0 ends at 0.008000 s of simulated time, before the run's "
              "end at 0.011000 s: from then on the pulse input stays high");
    EXPECT_NE(capture_end_warning(*src, kMs, ~Picos{0}).find("ends at 0.009000 s of simulated "
                                                             "time: from then on"),
              std::string::npos);
    EXPECT_EQ(capture_end_warning(*parse_signal("square:1kHz"), 0, 11 * kMs), "");
}

TEST(Vcd, MalformedFilesNameTheLine) {
    struct Case {
        const char* text;
        const char* says;
    };
    const Case cases[] = {
        {"$timescale 1 ns $end $var wire 1 ! a $end", "ends before $enddefinitions"},
        {"$var wire 1 ! a $end $enddefinitions $end #0 1!", "no $timescale"},
        {"$timescale 3 ns $end $var wire 1 ! a $end $enddefinitions $end", "bad $timescale"},
        {"$timescale 1 fs $end $var wire 1 ! a $end $enddefinitions $end", "finer than 1 ps"},
        {"$timescale 1 ns $end $var wire 1 ! a $end $enddefinitions $end\n#5\n1!\n#4\n0!",
         "line 4: time '#4' goes backwards"},
        {"$timescale 1 ns $end $var wire 1 ! a $end $enddefinitions $end\n#1x", "line 2: bad time"},
        {"$timescale 1 ns $end $var wire 1 ! a $end $enddefinitions $end\nhello",
         "unexpected 'hello'"},
        {"$timescale 1 ns $end $comment never closed", "is not closed by $end"},
    };
    for (const auto& c : cases) {
        std::string msg;
        try {
            VcdSource::parse(c.text, "bad.vcd", "");
        } catch (const SignalError& e) {
            msg = e.what();
        }
        EXPECT_NE(msg.find(c.says), std::string::npos) << c.text << "\n -> " << msg;
        EXPECT_NE(msg.find("bad.vcd"), std::string::npos) << msg;
    }
}

TEST(Vcd, ThroughTheSignalOptionFromAFile) {
    const testing_support::TempDir dir("signals");
    const std::string path =
        dir.write("in.vcd",
                  "$timescale 1 ms $end $var wire 1 ! pulse $end $enddefinitions $end\n"
                  "#0 0! #3 1! #5 0!\n");
    const auto src = parse_signal("vcd:" + path + ",signal=pulse");
    const auto edges = first_edges(*src, 5);
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0].time, 3 * kMs);
    EXPECT_EQ(edges[1].time, 5 * kMs);
    EXPECT_EQ(parse_signal("vcd:" + path)->describe(), "VCD " + path + " signal pulse");
    const std::string msg = error_of("vcd:" + path + ",signal=other");
    EXPECT_NE(msg.find("no signal named 'other'"), std::string::npos) << msg;
}

}  // namespace
}  // namespace orvex
