// Tracefiles read, written and added up as lcov does: against Debian's `lcov -a` and
// `lcov --summary` on the same inputs, and their errors with the place they are at.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "orvex/coverage/tracefile.hpp"
#include "orvex/testing/temp_dir.hpp"

namespace orvex::coverage {
namespace {

Tracefile parse(const std::string& text, const std::string& name = "t.info") {
    std::istringstream in(text);
    return Tracefile::read(in, name);
}
std::string text_of(const Tracefile& t) {
    std::ostringstream out;
    t.write(out);
    return out.str();
}

// Two runs of one image and a third file only the second has: counts to add, branches whose
// block ran in one run only or in none, a function that one run never called.
const char* const kRunA =
    "TN:\nSF:/src/main.cpp\nFN:10,main\nFN:20,helper\nFNDA:1,main\nFNDA:0,helper\nFNF:2\nFNH:1\n"
    "BRDA:12,0,0,5\nBRDA:12,0,1,0\nBRDA:22,0,0,-\nBRDA:22,0,1,-\nBRDA:23,0,0,-\nBRDA:23,0,1,-\n"
    "BRF:6\nBRH:1\nDA:10,1\nDA:11,1\nDA:12,5\nDA:20,0\nDA:22,0\nDA:23,0\nLF:6\nLH:3\n"
    "end_of_record\n";
const char* const kRunB =
    "TN:\nSF:/src/main.cpp\nFN:10,main\nFN:20,helper\nFNDA:1,main\nFNDA:7,helper\nFNF:2\nFNH:2\n"
    "BRDA:12,0,0,2\nBRDA:12,0,1,3\nBRDA:22,0,0,4\nBRDA:22,0,1,3\nBRDA:23,0,0,-\nBRDA:23,0,1,-\n"
    "BRF:6\nBRH:4\nDA:10,1\nDA:11,1\nDA:12,5\nDA:20,7\nDA:22,7\nDA:23,0\nLF:6\nLH:5\n"
    "end_of_record\n"
    "TN:\nSF:/src/uart.cpp\nFN:3,send\nFNDA:0,send\nFNF:1\nFNH:0\nDA:3,0\nDA:4,0\nLF:2\nLH:0\n"
    "end_of_record\n";
// A file of functions without lines, which lcov drops.
const char* const kNoLines = "TN:\nSF:/src/string.h\nFN:3,memset\nFNDA:2,memset\nend_of_record\n";

TEST(Tracefile, WritesWhatItReadsInLcovsOrder) {
    // The totals are counted again from the records, not copied.
    EXPECT_EQ(text_of(parse(kRunA)), kRunA);
    EXPECT_EQ(text_of(parse(kRunB)), kRunB);
}

TEST(Tracefile, AddsAsLcovDoes) {
    Tracefile sum = parse(kRunA);
    sum.add(parse(kRunB));
    const FileRecords& m = sum.files.at("/src/main.cpp").at("");
    EXPECT_EQ(m.lines.at(12), 10u);
    EXPECT_EQ(m.functions.at("helper").count, 7u);
    EXPECT_EQ(m.functions.at("helper").line, 20u);
    // 5 + 2; 0 + 3; "-" + 4 = 4; "-" + "-" stays "-".
    EXPECT_EQ(m.branches.at({12, 0, 0}), 7u);
    EXPECT_EQ(m.branches.at({12, 0, 1}), 3u);
    EXPECT_EQ(m.branches.at({22, 0, 0}), 4u);
    EXPECT_EQ(m.branches.at({23, 0, 1}), std::nullopt);
    EXPECT_EQ(sum.totals(), (Totals{8, 5, 3, 2, 6, 4}));
    // Adding is the same in either order.
    Tracefile other = parse(kRunB);
    other.add(parse(kRunA));
    EXPECT_EQ(text_of(other), text_of(sum));
}

TEST(Tracefile, CountsStopAtTheLargestInsteadOfWrapping) {
    Tracefile t = parse("SF:/a.c\nDA:1,18446744073709551615\nend_of_record\n");
    t.add(parse("SF:/a.c\nDA:1,5\nend_of_record\n"));
    EXPECT_EQ(t.files.at("/a.c").at("").lines.at(1), 18446744073709551615u);
}

TEST(Tracefile, NamesThePlaceOfWhatIsWrong) {
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"DA:1,2\n", "t.info:1: 'DA' comes before any SF: record"},
        {"SF:/a.c\nDA:1,x\nend_of_record\n", "t.info:2: the execution count 'x'"},
        {"SF:/a.c\nDA:1\nend_of_record\n", "t.info:2: DA: needs a line and a count"},
        {"SF:/a.c\nDA:99999999999,1\nend_of_record\n", "t.info:2: line number 99999999999"},
        {"SF:/a.c\nBRDA:1,0,1\nend_of_record\n", "t.info:2: BRDA: needs a line"},
        {"SF:/a.c\nFN:12\nend_of_record\n", "t.info:2: FN: needs a line and a name"},
        {"SF:/a.c\nDA:1,-3\nend_of_record\n", "'-3' is not a whole number"},
        {"SF:/a.c\nhello\nend_of_record\n", "t.info:2: 'hello' is no tracefile record"},
        {"SF:/a.c\nDA:1,1\n", "t.info: ends inside a record"},
        {"", "t.info: holds no SF: record"},
        {"\x7f" "ELF\x01\x01", "t.info:1: "},
    };
    for (const auto& c : cases) {
        try {
            parse(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const TracefileError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
                << e.what() << "\n  should say: " << c.says;
        }
    }
}

// Debian's lcov, as the tests' tools install it (scripts/install-deps.sh test).
std::string lcov() {
    if (std::system("lcov --version >/dev/null 2>&1") != 0) return {};
    return "lcov --rc lcov_branch_coverage=1 ";
}
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Tracefile, AddingIsLcovAddingTheSameFiles) {
    const std::string tool = lcov();
    ASSERT_FALSE(tool.empty()) << "lcov is missing: scripts/install-deps.sh test installs it";
    testing_support::TempDir dir("tracefile");
    const auto a = dir / "a.info", b = dir / "b.info", out = dir / "sum.info";
    std::ofstream(a) << kRunA;
    std::ofstream(b) << kRunB << kNoLines;
    ASSERT_EQ(std::system((tool + "-q -a " + a.string() + " -a " + b.string() + " -o " +
                           out.string() + " 2>/dev/null")
                              .c_str()),
              0);
    Tracefile ours = parse(kRunA);
    ours.add(parse(std::string(kRunB) + kNoLines));
    EXPECT_EQ(ours.files.count("/src/string.h"), 0u);
    EXPECT_EQ(parse(slurp(out), "lcov's"), ours) << slurp(out);

    // Its summary's lines are ours, word for word.
    const auto summary = dir / "summary.txt";
    ASSERT_EQ(std::system((tool + "--summary " + out.string() + " >" + summary.string() + " 2>&1")
                              .c_str()),
              0);
    EXPECT_NE(slurp(summary).find(Tracefile::summary(ours.totals())), std::string::npos)
        << slurp(summary) << "\nours:\n" << Tracefile::summary(ours.totals());
}

TEST(Tracefile, SummaryRoundsAsLcovDoes) {
    // Never 0.0 % with something hit, never 100.0 % with something missed.
    EXPECT_NE(Tracefile::summary({2000, 1, 3, 3, 0, 0}).find("lines......: 0.1% (1 of 2000 lines)"),
              std::string::npos);
    EXPECT_NE(Tracefile::summary({2000, 1999, 1, 1, 0, 0})
                  .find("lines......: 99.9% (1999 of 2000 lines)\n  functions..: 100.0% (1 of 1 "
                        "function)\n  branches...: no data found"),
              std::string::npos);
}

}  // namespace
}  // namespace orvex::coverage
