// The report as the console carries it, for the measurement table's signals, and its cadence.
#include "board_fixture.hpp"

namespace orvex::e2e {
namespace {

// Reports start at each form feed; returns (first byte's cycle, text) per report.
std::vector<std::pair<Picos, std::string>> reports(const Recording& b) {
    std::vector<std::pair<Picos, std::string>> out;
    for (const auto& c : b.console()) {
        if (c.byte == '\f') out.push_back({c.time, ""});
        if (!out.empty()) out.back().second.push_back(static_cast<char>(c.byte));
    }
    return out;
}

TEST(Report, DefaultSquareWaveGivesThreeReportsIn11Seconds) {
    ORVEX_NEED_IMAGE();
    OnBoard b("square:125Hz");
    b.run_for(11 * kSecond);
    const auto r = reports(*b.rec);
    ASSERT_EQ(r.size(), 3u) << b.rec->console_text();
    EXPECT_EQ(r[0].second, measurement("0.0", 0, 0, 0));  // count 0: nothing computed yet
    EXPECT_EQ(r[1].second, measurement("125.0", 8, 625, 625));
    EXPECT_EQ(r[2].second, r[1].second);
    // 50 ticks of 100.05 ms apart; the console is silent in between.
    const double gap = static_cast<double>(r[2].first - r[1].first) / 1e12;
    EXPECT_NEAR(gap, 50 * 0.10005, 0.0011);  // within one frame
    EXPECT_EQ(b.rec->console_text(), r[0].second + r[1].second + r[2].second);
    EXPECT_TRUE(b.diags.empty()) << b.diags.front();
}

TEST(Report, MeasurementTableAsSignals) {
    ORVEX_NEED_IMAGE();
    // The loop prints again on every pass while the count stays at 50: a measurement report
    // (about 126 bytes, 129 ms on the wire) outlasts the 100.05 ms tick and comes once; the
    // overflow report (69 bytes, 70.7 ms) fits in once and starts a second time before the
    // count moves on.
    struct Case {
        std::string signal;
        std::vector<std::string> at_50;
    };
    const Case cases[] = {
        {"pulses:640us,1280us", {measurement("520.8", 1, 100, 200)}},
        {"pulses:419424us,419424us", {measurement("1.1", 838, 65535, 65535)}},
        // 65536 counts high: every high phase overflows before it ends.
        {"pulses:419430.4us,1ms", {overflow_report(), overflow_report()}},
        {"none", {overflow_report(), overflow_report()}},
        {"high", {overflow_report(), overflow_report()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        OnBoard b(c.signal);
        b.run_for(5'400 * kMs);
        const auto r = reports(*b.rec);
        ASSERT_EQ(r.size(), 1 + c.at_50.size()) << b.rec->console_text();
        for (std::size_t i = 0; i < c.at_50.size(); ++i) EXPECT_EQ(r[1 + i].second, c.at_50[i]);
    }
}

TEST(Report, AnInputFasterThanTheCounterMeasuresZeroAndZero) {
    ORVEX_NEED_IMAGE();
    // 256 edges at every counter clock: each clock closes a measurement of 0 and 0 counts, and
    // the handler runs at every one of them.
    OnBoard b("pulses:30ns,20ns");
    b.run_for(5'400 * kMs);
    const auto r = reports(*b.rec);
    ASSERT_EQ(r.size(), 2u) << b.rec->console_text();
    EXPECT_EQ(r[1].second, measurement("2147483647.2147483647", 0, 0, 0));
}

TEST(Report, OneAndZeroCountsAsFarAsASignalCanMakeThem) {
    ORVEX_NEED_IMAGE();
    // A period of exactly one count (0.8 high, 0.2 low) keeps its phase to the counter clock:
    // one phase holds the clock edge (1 count), the other none (0 counts). Which one is fixed
    // by the cycle PWTEN was set at; either way 156250 Hz and a period shown as 0 ms.
    OnBoard b("pulses:5120ns,1280ns");
    b.run_for(10'200 * kMs);
    const auto r = reports(*b.rec);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(r[1].second == measurement("156250.0", 0, 1, 0) ||
                r[1].second == measurement("156250.0", 0, 0, 1))
        << r[1].second;
    EXPECT_EQ(r[2].second, r[1].second);
}

TEST(Report, TickCountWrapsAtTwoToThe32) {
    ORVEX_NEED_IMAGE();
    OnBoard b("square:125Hz");
    b.run_for(1 * kSecond);  // past the first report
    const std::size_t before = b.rec->console().size();
    // 4294967250 is a multiple of 50; the tick after 4294967295 gives 0, 46 ticks later.
    b->write<std::uint32_t>("timer_counter", 4294967249u);
    b.run_for(5'150 * kMs);
    const auto r = reports(*b.rec);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_GT(b.rec->console().size(), before);
    EXPECT_NEAR(static_cast<double>(r[2].first - r[1].first) / 1e12, 46 * 0.10005, 0.002);
    EXPECT_LT(b->read<std::uint32_t>("timer_counter"), 10u);
}

}  // namespace
}  // namespace orvex::e2e
