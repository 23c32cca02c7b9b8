// The value change dump: header, starting values, ordering of changes, and bad settings.
#include <gtest/gtest.h>

#include <sstream>

#include "orvex/trace/vcd.hpp"

using namespace orvex;
using namespace orvex::trace;

namespace {

SignalChange at(Signal s, bool level, Picos t) { return {s, level, t, t / 50'000}; }

// The body after $enddefinitions.
std::string body(const std::string& vcd) {
    const auto p = vcd.find("$enddefinitions $end\n");
    return p == std::string::npos ? "<no $enddefinitions>" : vcd.substr(p + 21);
}

constexpr Picos us = 1'000'000;

}  // namespace

TEST(VcdWriter, HeaderDeclaresEveryBoardSignal) {
    std::ostringstream out;
    { VcdWriter vcd(out); }
    const std::string v = out.str();
    EXPECT_NE(v.find("$timescale 1 ns $end"), std::string::npos);
    for (auto name : kSignalNames) {
        std::string decl = " ";  // appends: g++ 12 warns falsely about "x" + std::string
        decl.append(name).append(" $end");
        EXPECT_NE(v.find(decl), std::string::npos) << name;
    }
    // With no change at all: the starting values, uart2_tx ('&') idle high.
    EXPECT_EQ(body(v), "#0\n$dumpvars\n0!\n0\"\n0#\n0$\n0%\n1&\n0'\n0(\n0)\n0*\n$end\n");
}

TEST(VcdWriter, ChangesAtTimeZeroBecomeStartingValuesAndLaterOnesAreStamped) {
    std::ostringstream out;
    VcdWriter vcd(out);
    vcd.on_signal(at(Signal::PulseInput, true, 0));  // a source that starts high
    vcd.on_signal(at(Signal::Led0, true, 4 * us));
    vcd.on_signal(at(Signal::Uart2Tx, false, 4 * us));             // same time: one stamp
    vcd.on_signal(at(Signal::Led0, true, 5 * us));                 // no change: nothing written
    vcd.on_signal(at(Signal::PulseInput, false, 4'000 * us + 1));  // below 1 ns: truncated
    vcd.finish(5'000 * us);
    EXPECT_EQ(body(out.str()),
              "#0\n$dumpvars\n1!\n0\"\n0#\n0$\n0%\n1&\n0'\n0(\n0)\n0*\n$end\n"
              "#4000\n1\"\n0&\n#4000000\n0!\n#5000000\n");
}

TEST(VcdWriter, ChangesArrivingSlightlyOutOfOrderAreWrittenInTimeOrder) {
    std::ostringstream out;
    VcdWriter vcd(out);
    vcd.on_signal(at(Signal::Uart2Tx, false, 120 * us));
    vcd.on_signal(at(Signal::PulseInput, true, 100 * us));  // older, but within the window
    vcd.on_signal(at(Signal::IrqPwt, true, 400 * us));      // pushes the first two out
    vcd.on_signal(at(Signal::Led1, true, 50 * us));         // too late: at the last stamp
    vcd.finish(500 * us);
    EXPECT_EQ(body(out.str()),
              "#0\n$dumpvars\n0!\n0\"\n0#\n0$\n0%\n1&\n0'\n0(\n0)\n0*\n$end\n"
              "#100000\n1!\n#120000\n0&\n1#\n#400000\n1)\n#500000\n");
    EXPECT_EQ(vcd.late_changes(), 1u);
}

TEST(VcdWriter, StampsOfEveryLengthAndManyChangesHeldAtOnce) {
    // Stamps a step on (digits carried, one longer) and far on, at 1 ps.
    {
        std::ostringstream out;
        VcdWriter vcd(out, 1);
        bool level = false;
        std::string expected;
        for (const Picos t : {Picos{9}, Picos{10}, Picos{99}, Picos{100}, Picos{99'999},
                              Picos{100'001}, Picos{199'999}, Picos{12'345'678'901'234},
                              Picos{12'345'678'999'999}, Picos{12'345'679'000'000}}) {
            level = !level;
            vcd.on_signal(at(Signal::Led2, level, t));
            expected += "#" + std::to_string(t) + "\n" + (level ? "1" : "0") + "$\n";
        }
        vcd.finish(12'345'679'000'000);
        EXPECT_EQ(body(out.str()).substr(body(out.str()).find("$end\n") + 5), expected);
    }
    // 300 changes within the reorder window, newest first: all held, written oldest first.
    {
        std::ostringstream out;
        VcdWriter vcd(out);  // 1 ns
        for (Picos k = 300; k > 0; --k) vcd.on_signal(at(Signal::Led3, k % 2 == 1, k * 1000));
        vcd.finish(400'000);
        std::string expected;
        for (Picos k = 1; k <= 300; ++k)
            expected += "#" + std::to_string(k) + "\n" + (k % 2 ? "1" : "0") + "%\n";
        expected += "#400\n";
        EXPECT_EQ(body(out.str()).substr(body(out.str()).find("$end\n") + 5), expected);
        EXPECT_EQ(vcd.late_changes(), 0u);
    }
}

TEST(VcdWriter, Timescales) {
    const std::pair<const char*, Picos> good[] = {
        {"1ns", 1000}, {"10 ps", 10}, {"100us", 100'000'000}, {"1s", kPicosPerSecond}};
    for (auto [text, ps] : good) EXPECT_EQ(parse_timescale(text), ps) << text;
    for (const char* bad : {"", "2ns", "1 furlong", "ns", "1000ps"})
        EXPECT_THROW(parse_timescale(bad), std::invalid_argument) << bad;

    std::ostringstream out;
    EXPECT_THROW(VcdWriter(out, 3), std::invalid_argument);
    {
        VcdWriter vcd(out, 1'000'000);  // 1 us
        vcd.on_signal(at(Signal::RtcOut, true, 100'050 * us + 999'999));
    }
    EXPECT_NE(out.str().find("$timescale 1 us $end"), std::string::npos);
    EXPECT_NE(out.str().find("#100050\n1'\n"), std::string::npos);
}

// A timescale coarser than a pulse puts its two edges on one timestamp: counted, with the
// shortest pulse, and the coarsest timescale that would have kept it says what to use.
TEST(VcdWriter, EdgesMergedOntoOneTimestampAreCounted) {
    struct Case {
        Picos scale;
        std::uint64_t merged;
    };
    for (const Case c : {Case{us, 0}, Case{10 * us, 0}, Case{100 * us, 1}, Case{1000 * us, 3}}) {
        SCOPED_TRACE(c.scale);
        std::ostringstream out;
        VcdWriter vcd(out, c.scale);
        // A 10.24 us pulse on LED0 at 0.5 ms, then two bits of the console's 102.4 us.
        vcd.on_signal(at(Signal::Led0, true, 500 * us));
        vcd.on_signal(at(Signal::Led0, false, 500 * us + 10'240'000));
        vcd.on_signal(at(Signal::Uart2Tx, false, 2000 * us));
        vcd.on_signal(at(Signal::Uart2Tx, true, 2000 * us + 102'400'000));
        vcd.on_signal(at(Signal::Uart2Tx, false, 2000 * us + 204'800'000));
        vcd.finish(3000 * us);
        EXPECT_EQ(vcd.merged_edges(), c.merged);
        EXPECT_EQ(vcd.shortest_pulse(), Picos{10'240'000});
    }
    EXPECT_EQ(timescale_within(10'240'000), "10us");
    EXPECT_EQ(timescale_within(102'400'000), "100us");
    EXPECT_EQ(timescale_within(999), "100ps");
    EXPECT_EQ(timescale_within(1), "1ps");
}

TEST(VcdWriter, UnwritableFileIsAClearError) {
    try {
        VcdWriter vcd("/nonexistent-dir/run.vcd");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/run.vcd"), std::string::npos);
    }
}
