// The report parser against the firmware's own code: its formats (pulse_math.h) and its print
// engine (the host build of printk) make the bytes, the parser reads them back.
#include <gtest/gtest.h>

#include <algorithm>

#include "firmware_reports.hpp"

namespace orvex::sweep {
namespace {

// The parser keeps its own copy of these texts. If the firmware's wording changes, this test
// points at the text itself before the parsing tests fail.
TEST(ReportTexts, AreTheFirmwaresFormats) {
    EXPECT_EQ(report_text::kHeader, REPORT_HEADER);
    EXPECT_EQ(report_text::kMeasurement, REPORT_MEASUREMENT);
    EXPECT_EQ(report_text::kWidths, REPORT_WIDTHS);
    EXPECT_EQ(report_text::kOverflow, REPORT_OVERFLOW);
}

using testing::print;
using testing::Printed;

// Expected figures come from the count rate: 625 + 625 counts at 156250 per second are 8 ms, and
// 65535 + 65535 are 0.838 s, or 1.19 Hz, shown as 1.1 because the tenths are cut and not rounded.
TEST(ParseConsole, ReadsBackEveryKindOfReportTheFirmwarePrints) {
    const Printed p = print({
        {false, 0, 0},      // no measurement yet: 2147483647.2147483647 Hz, 0 ms
        {false, 625, 625},  // 125.0 Hz, 8 ms
        {false, 100, 200},  // 520.8 Hz, 1 ms (truncated)
        {true, 0, 0},       // overflow
        {true, 0, 0},
        {false, 1, 0},          // 156250.0 Hz, 0 ms
        {false, 65535, 65535},  // 1.1 Hz, 838 ms
    });
    const Console c = parse_console(p.bytes);
    EXPECT_EQ(c.error, "");
    EXPECT_FALSE(c.cut_short);
    ASSERT_EQ(c.reports.size(), p.readings.size());
    for (std::size_t i = 0; i < c.reports.size(); ++i)
        EXPECT_EQ(c.reports[i], p.readings[i]) << "report " << i;
    EXPECT_EQ(c.reports[0].hz_text(), "2147483647.2147483647");
    EXPECT_EQ(c.reports[2].hz_text(), "520.8");
}

TEST(ParseConsole, AReportCutShortAnywhereIsNoReadingAndNoError) {
    const Printed p = print({{false, 625, 625}, {true, 0, 0}, {false, 12, 1238}});
    // A form feed starts a report, so a report ends just before the next one or at the end of the
    // bytes. The search begins at 1 to pass over the first report's own form feed.
    std::vector<std::size_t> ends;  // where each report ends
    for (std::size_t i = 1; i <= p.bytes.size(); ++i)
        if (i == p.bytes.size() || p.bytes[i] == '\f') ends.push_back(i);
    ASSERT_EQ(ends.size(), 3u);
    // Every prefix is tried, from no bytes to all of them. An end counts as complete once n
    // reaches it, so the cut exactly between two reports gives whole reports and no cut_short; the
    // empty prefix is not cut short either.
    for (std::size_t n = 0; n <= p.bytes.size(); ++n) {
        const Console c = parse_console(std::string_view(p.bytes).substr(0, n));
        ASSERT_EQ(c.error, "") << n << " bytes";
        const auto complete = static_cast<std::size_t>(
            std::count_if(ends.begin(), ends.end(), [n](std::size_t e) { return e <= n; }));
        ASSERT_EQ(c.reports.size(), complete) << n << " bytes";
        EXPECT_EQ(c.cut_short, n != 0 && std::find(ends.begin(), ends.end(), n) == ends.end())
            << n << " bytes";
    }
}

// Unlike a cut report, bytes that contradict the format are an error. The cases break it at the
// start, after a good report, after the header and inside the widths; the last one shows that
// control bytes are quoted as escapes.
TEST(ParseConsole, BytesThatAreNoReportSayWhereAndWhat) {
    const std::string ok = print({{false, 625, 625}}).bytes;
    struct Case {
        std::string bytes;
        const char* says;
    };
    const Case cases[] = {
        {"hello", "byte 0: expected the report header, found 'hello'"},
        {ok + "\f**** something else", "expected the report header"},
        {"\f********** Pulse Width Timer (PWT)**********\r\n\rReceived: x",
         "expected a measurement or an overflow line"},
        {ok.substr(0, ok.find("625")) + "six hundred", "found 'six hundred'"},
        {ok + "\x01\x02", "found '\\x01\\x02'"},
    };
    for (const auto& c : cases) {
        // Only a part of the message is compared, so the cases need not know the byte offset,
        // except the first, where it is 0.
        const Console got = parse_console(c.bytes);
        EXPECT_NE(got.error.find(c.says), std::string::npos) << got.error;
    }
}

}  // namespace
}  // namespace orvex::sweep
