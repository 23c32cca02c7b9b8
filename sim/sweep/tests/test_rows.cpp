// Rows from runs, their CSV written and read back, and the summary's ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "firmware_reports.hpp"
#include "orvex/sweep/summary.hpp"
#include "orvex/sweep/table.hpp"

namespace orvex::sweep {
namespace {

using Snapshots = std::vector<std::tuple<bool, UINT32, UINT32>>;

// The label is rebuilt through make_grid, so the input carries the same derived figures as one
// from a real grid. Both prefixes, "pulses:" and "square:", are seven characters, hence substr(7)
// in either branch. A label with neither prefix is taken for a square wave.
Input input(const std::string& signal) {
    GridOptions o;
    if (signal.starts_with("pulses:")) {
        o.pulses = {signal.substr(7)};
    } else {
        // For "square:125Hz,duty=50" the comma is at 12, so five characters from 7 give "125Hz",
        // and skipping the six of ",duty=" gives "50".
        const auto comma = signal.find(",duty=");
        o.freq_list = signal.substr(7, comma - 7);
        o.duty = signal.substr(comma + 6);
    }
    return make_grid(o).inputs.at(0);
}

// The count rate must be the one print() hands to pulse_figures, 156250 per second or 6.4 us a
// count; with another rate the model's widths would not fit the printed ones. The row claims to be
// the one input of an 11 s sweep.
Row row(const Input& in, const std::string& console) {
    RunOutcome run;
    run.console = console;
    run.pwt_counts_per_s = 156250;
    return make_row(in, 1, 11, run);
}

// Each case prints a zero report and then its own snapshots, and checks what make_row concludes
// from the bytes. The last report decides: in "78.125 counts" the widths 79 and 78 come first, but
// the expected 1001.6 Hz is 156250 / (78 + 78).
TEST(Rows, TheLastReportAgainstTheTruthAndTheBoardModel) {
    struct Case {
        const char* name;
        std::string signal;
        Snapshots reports;  // after the first, which shows zeros
        std::optional<bool> overflow, widths_as_model;
        // Errors are relative, so 0 is exact and -1.0 means that zero was reported: 156 counts
        // last 0.9984 ms, which the integer conversion cuts to 0 ms against a true 1 ms.
        std::optional<double> freq_error, period_error;
        // Different reports after the first: two equal ones count 1, a reading followed by an
        // overflow counts 2.
        std::size_t distinct;
    };
    const Case cases[] = {
        // 4 ms phases are 625 counts exactly: only 625 is what the model allows.
        {"exact",
         "square:125Hz,duty=50",
         {{false, 625, 625}, {false, 625, 625}},
         false,
         true,
         0.0,
         0.0,
         1},
        {"one count off an exact phase",
         "square:125Hz,duty=50",
         {{false, 624, 626}},
         false,
         false,
         0.0,
         0.0,
         1},
        // 0.5 ms phases are 78.125 counts: 78 or 79.
        {"78.125 counts",
         "square:1kHz,duty=50",
         {{false, 79, 78}, {false, 78, 78}},
         false,
         true,
         1001.6 / 1000 - 1,
         -1.0,
         2},
        {"two counts off",
         "square:1kHz,duty=50",
         {{false, 76, 78}},
         false,
         false,
         std::nullopt,
         -1.0,
         1},
        {"overflow last",
         "square:125Hz,duty=50",
         {{false, 625, 625}, {true, 0, 0}},
         true,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         2},
        {"no report after the first",
         "square:125Hz,duty=50",
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         0},
        // A phase shorter than one count latches 0 or 1.
        {"short phase", "pulses:5120ns,1280ns", {{false, 1, 0}}, false, true, 0.0, -1.0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The leading zero snapshot stands for the firmware's first report. It counts in
        // r.reports, yet gives no reading, which is why the case without further reports expects
        // none.
        Snapshots all = {{false, 0, 0}};
        all.insert(all.end(), c.reports.begin(), c.reports.end());
        const Row r = row(input(c.signal), testing::print(all).bytes);
        EXPECT_EQ(r.status, "ok");
        EXPECT_EQ(r.reports, all.size());
        EXPECT_EQ(r.reading ? std::optional<bool>(r.reading->overflow) : std::nullopt, c.overflow);
        EXPECT_EQ(r.widths_as_model(), c.widths_as_model);
        // An absent freq_error in a case means "not checked", as for the widths 76 and 78. An
        // absent period_error below is stricter: the row must have none either.
        if (c.freq_error) {
            ASSERT_TRUE(r.freq_error());
            EXPECT_NEAR(*r.freq_error(), *c.freq_error, 1e-12);
        }
        if (c.period_error)
            EXPECT_EQ(r.period_error(), c.period_error);
        else
            EXPECT_FALSE(r.period_error());
        EXPECT_EQ(r.distinct, c.distinct);
    }
    // Under jitter the widths are not held to the nominal phases.
    GridOptions o;
    o.freq_list = "125Hz";
    o.duty = "50";
    o.jitter = "1";
    // 630 + 620 is 1250 counts, exactly 125 Hz, so the frequency error is still 0 although each
    // width is 5 counts off the nominal 625.
    const Row jittered =
        row(make_grid(o).inputs[0], testing::print({{false, 0, 0}, {false, 630, 620}}).bytes);
    EXPECT_EQ(jittered.widths_as_model(), std::nullopt);
    EXPECT_EQ(jittered.freq_error(), 0.0);
    // A console that is no report is a row that says so.
    const Row garbled =
        row(input("square:125Hz,duty=50"), testing::print({{false, 0, 0}}).bytes + "garbage");
    EXPECT_NE(garbled.status.find("console not understood at byte 144"), std::string::npos)
        << garbled.status;
    EXPECT_FALSE(garbled.reading);
}

// One row for each shape the CSV must carry: a plain reading, an overflow, two differing reports,
// and a row without a reading, which leaves cells empty.
std::vector<Row> sample_rows() {
    std::vector<Row> rows = {
        row(input("square:125Hz,duty=50"),
            testing::print({{false, 0, 0}, {false, 625, 625}}).bytes),
        row(input("square:0.5Hz,duty=50"), testing::print({{false, 0, 0}, {true, 0, 0}}).bytes),
        row(input("pulses:5120ns,1280ns"),
            testing::print({{false, 0, 0}, {false, 1, 0}, {false, 0, 1}}).bytes),
        row(input("square:1kHz,duty=50"), testing::print({{false, 0, 0}}).bytes),
    };
    rows[3].status = "lock-up at 0x00000800, \"quoted\"";  // commas and quotes survive the CSV
    // Each row was made as the sole input of its own grid, so index and count are set again here
    // to make the four look like one sweep.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].index = i, rows[i].inputs = rows.size();
    // All rows get the same origin, since they are to pass for one sweep. The 64 characters have
    // the length of a SHA-256 in hex, and the empty second field becomes an empty cell.
    for (Row& r : rows)
        r.from = {"--freq-list 125Hz --duty 50", "", std::string(64, 'a'), "orvex-sim test", false};
    return rows;
}

TEST(Csv, ReadBackGivesTheSameRowsAndWrittenAgainTheSameBytes) {
    const std::vector<Row> rows = sample_rows();
    std::ostringstream first;
    write_csv(first, rows);
    std::istringstream in(first.str());
    const std::vector<Row> back = read_csv(in, "rows.csv");
    ASSERT_EQ(back.size(), rows.size());
    // Only some fields are compared one by one; a loss in the other columns shows when the rows
    // read back are written again and the bytes compared.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(back[i].signal, rows[i].signal);
        EXPECT_EQ(back[i].status, rows[i].status);
        EXPECT_EQ(back[i].reading, rows[i].reading);
        EXPECT_EQ(back[i].true_hz, rows[i].true_hz);
        EXPECT_EQ(back[i].expected_pos, rows[i].expected_pos);
        EXPECT_EQ(back[i].from, rows[i].from);
    }
    std::ostringstream second;
    write_csv(second, back);
    EXPECT_EQ(second.str(), first.str());
    // A round trip alone would pass if writer and reader agreed on a wrong column order, so one
    // row is also pinned as text. Its signal is quoted because it contains a comma.
    EXPECT_NE(first.str().find(",\"square:125Hz,duty=50\",50,0,125,8,ok,2,0,125.0,8,625,625,0,0,"
                               "625,625,1,1,156250,0,--freq-list 125Hz --duty 50,,aaaa"),
              std::string::npos)
        << first.str();
}

TEST(Csv, WhatIsNoSweepsCsvIsRefusedWithTheLine) {
    std::ostringstream good;
    write_csv(good, sample_rows());
    const std::string text = good.str();
    const std::string header = text.substr(0, text.find('\n') + 1);
    // The first data row with its newline, so that header + row0 is a complete CSV of one row.
    const std::string row0 =
        text.substr(header.size(), text.find('\n', header.size()) + 1 - header.size());
    // Damages one spot of a good row. The text sought must occur in it: otherwise find gives npos
    // and replace throws std::out_of_range.
    auto with = [&](std::string from, std::string to) {
        std::string r = row0;
        r.replace(r.find(from), from.size(), to);
        return header + r;
    };
    struct Case {
        std::string text;
        const char* says;
    };
    // The long line is 2 << 20 = 2097152 characters, twice the limit of 1048576. The edited cells
    // are sought with their neighbours, as in ",125,8,", so that the replacement hits the intended
    // column.
    const Case cases[] = {
        {"", "rows.csv: is empty"},
        {"a,b,c\n", "rows.csv line 1: not the header of a sweep's CSV"},
        {header + "1,2,3\n", "line 2: 3 cells, expected 28"},
        {header + std::string(2 << 20, 'x'), "line 2: longer than 1048576 bytes"},
        {with(",125,8,", ",inf,8,"), "column 'true_hz': 'inf' is not a value"},
        {with(",125,8,", ",fast,8,"),
         "line 2: column 'true_hz': 'fast' is not a value of this column"},
        {with("0,125.0,", "2,125.0,"), "column 'overflow': '2'"},
        {with("\"square:125Hz,duty=50\"", "\"square:125Hz"), "line 2: a quote is not closed"},
        {header + "," + row0.substr(row0.find(',') + 1), "line 2: column 'index' is empty"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        // Stays empty if read_csv accepts the text, and then the search below fails, so a missing
        // exception is a failed case too.
        std::string msg;
        try {
            read_csv(in, "rows.csv");
        } catch (const TableError& e) {
            msg = e.what();
        }
        EXPECT_NE(msg.find(c.says), std::string::npos) << c.says << " -> " << msg;
    }
}

TEST(Summary, RangesHoldWhereEveryInputAtAFrequencyPasses) {
    // Two duties at 1..6 kHz. Duty 50: overflow at 1 kHz, then errors of 5 %, 0.5 %, 0.05 %,
    // 0.5 %, 0.05 % (whole hertz, so the tenths show them exactly). Duty 25: the same but an
    // overflow at 2 kHz too.
    const double errors[] = {0, 0.05, 0.005, 0.0005, 0.005, 0.0005};
    std::vector<Row> rows;
    for (const int duty : {50, 25})
        for (int k = 1; k <= 6; ++k) {
            Row r;
            // Taken before the push, so the indices run 0 to 11 in the order of the rows.
            r.index = rows.size();
            r.signal = "square:" + std::to_string(k) + "kHz,duty=" + std::to_string(duty);
            r.duty_pct = duty;
            r.true_hz = 1000.0 * k;
            r.reports = 3;
            const bool overflow = k == 1 || (duty == 25 && k == 2);
            r.reading =
                Reading{.overflow = overflow, .hz = std::llround(r.true_hz * (1 + errors[k - 1]))};
            rows.push_back(r);
        }
    const Summary s = summarise(rows);
    ASSERT_EQ(s.groups.size(), 3u);
    // Groups come in ascending duty although the rows were added with duty 50 first, and the group
    // over all duties is last.
    EXPECT_EQ(s.groups[0].name, "duty 25 %");
    EXPECT_EQ(s.groups[1].name, "duty 50 %");
    EXPECT_EQ(s.groups[2].name, "all");
    EXPECT_EQ(span_text(s.groups[1].no_overflow), "2 kHz .. 6 kHz");
    EXPECT_EQ(span_text(s.groups[1].within_1pct), "3 kHz .. 6 kHz");
    // At duty 50 the errors at 4 and 6 kHz are 0.05 %, but 5 kHz between them has 0.5 %. That
    // leaves two separate ranges of one frequency: the first is printed, the other counted as
    // (+1).
    EXPECT_EQ(span_text(s.groups[1].within_01pct), "4 kHz only (+1)");
    EXPECT_EQ(span_text(s.groups[0].no_overflow), "3 kHz .. 6 kHz");
    EXPECT_EQ(span_text(s.groups[2].no_overflow), "3 kHz .. 6 kHz");  // 2 kHz overflows at duty 25
    // Twelve rows less three overflows: 1 kHz at both duties and 2 kHz at duty 25.
    EXPECT_EQ(s.measured, 9u);
    EXPECT_EQ(s.overflowed, 3u);
    ASSERT_TRUE(s.worst_freq);
    EXPECT_NEAR(s.worst_freq->error, 0.05, 1e-12);
    // The 5 % error belongs to 2 kHz, and at duty 25 that input overflowed and has no error, so
    // just one row holds the worst value.
    EXPECT_EQ(s.worst_freq->first.signal, "square:2kHz,duty=50");
    EXPECT_EQ(s.worst_freq->count, 1u);
    // rows[0] is the overflow at 1 kHz, so no frequency is left to form a range.
    EXPECT_EQ(span_text(summarise({rows[0]}).groups[0].within_1pct), "none");
}

}  // namespace
}  // namespace orvex::sweep
