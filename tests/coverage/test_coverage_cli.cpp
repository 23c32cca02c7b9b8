// orvex-sim --coverage and coverage-merge as a user runs them, with Debian's lcov and genhtml
// reading what they write: every way of running writes a tracefile, the shipped scenarios'
// are the same without skip-ahead, coverage-merge adds as `lcov -a` does, and outputs that
// clash or cannot be written are refused before the run. The profile's exports read by
// callgrind_annotate and added up as a flame graph tool does hold the profile's figures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../e2e/cli.hpp"
#include "orvex/coverage/tracefile.hpp"

namespace orvex::e2e {
namespace {

using coverage::Tracefile;
namespace fs = std::filesystem;

// lcov leaves branch records out unless this setting is on, so without it the merge and the
// summary would be compared with no branches in them. The trailing space lets arguments be
// appended directly.
const std::string kLcov = "lcov --rc lcov_branch_coverage=1 ";

// The path is passed as well as the stream, because a stream does not know the name of its file.
Tracefile read_tracefile(const std::string& path) {
    std::ifstream in(path);
    return Tracefile::read(in, path);
}

// Adds the function's count over every source file and every test name recorded in it. Two
// functions of one name are added together, and a name found nowhere gives 0, so a caller
// expecting calls fails on the figure.
std::uint64_t calls(const Tracefile& t, const std::string& fn) {
    std::uint64_t n = 0;
    for (const auto& [path, tests] : t.files)
        for (const auto& [test, r] : tests)
            if (const auto it = r.functions.find(fn); it != r.functions.end()) n += it->second.count;
    return n;
}

// std::system returns a wait status, not the exit code, so the code has to be taken out of it. A
// command ended by a signal gives -1, which no check against 0 accepts; one the shell cannot find
// gives 127.
int shell(const std::string& cmd) {
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A missing image skips the test, while a missing lcov fails it, so a machine without the tool
// does not look as if it had passed. Either one ends SetUp early, and gtest then leaves the test
// body out.
class CoverageCli : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kImagePath)) GTEST_SKIP() << "build the firmware first";
        ASSERT_EQ(shell("lcov --version >/dev/null 2>&1"), 0)
            << "lcov is missing: scripts/install-deps.sh test installs it";
    }
};

TEST_F(CoverageCli, LcovAndGenhtmlReadTheTracefile) {
    const std::string info = test_path("run.info"), html = test_path("html");
    const Result r = run("--seconds 6 --coverage " + info + " " + kImagePath);
    ASSERT_EQ(r.code, 0) << r.err;
    // The sources of the compiler's run-time library are not here, and said so once.
    EXPECT_EQ(r.err.find("coverage: "), r.err.rfind("coverage: ")) << r.err;
    // Both output streams of lcov go into this file, so a failure can show what lcov said.
    const std::string summary = test_path("summary");
    ASSERT_EQ(shell(kLcov + "--summary " + info + " >" + summary + " 2>&1"), 0) << slurp(summary);
    // The summary made from our own totals must appear word for word within lcov's. It is searched
    // for rather than compared whole, since lcov prints other lines around it.
    EXPECT_NE(slurp(summary).find(Tracefile::summary(read_tracefile(info).totals())),
              std::string::npos)
        << slurp(summary);
    const std::string log = test_path("genhtml.log");
    // genhtml stops at a source file it cannot open, and the run-time library's are absent, so
    // source errors are ignored here.
    ASSERT_EQ(shell("genhtml --branch-coverage --ignore-errors source -q -o " + html + " " + info +
                    " >" + log + " 2>&1"),
              0)
        << slurp(log);
    EXPECT_TRUE(fs::exists(html + "/index.html"));
    bool main_page = false;
    // genhtml puts pages in subfolders that follow the source paths, so the whole tree is searched
    // for the file name alone.
    for (const auto& e : fs::recursive_directory_iterator(html))
        main_page |= e.path().filename() == "main.cpp.gcov.html";
    EXPECT_TRUE(main_page) << "genhtml made no page for main.cpp";
}

TEST_F(CoverageCli, EveryWayOfRunningWritesIt) {
    const std::string scenario = std::string(ORVEX_SOURCE_DIR) + "/scenarios/default_125hz.yaml";
    // One entry for each way a run can end or be driven: a fixed time, an expected text, a
    // scenario, the debugger port and the profiler.
    for (const std::string& how :
         {std::string("--seconds 2"), std::string("--expect-text '125.0 Hz' --timeout 6"), "--scenario " + scenario,
          std::string("--gdb 0 --seconds 1"), std::string("--profile --seconds 2")}) {
        const std::string info = test_path("run.info");
        // Each pass writes to the same name. Without this removal, a way of running that wrote
        // nothing would pass on the tracefile of the pass before it.
        fs::remove(info);
        const Result r = run(how + " --coverage " + info + " " + kImagePath);
        ASSERT_EQ(r.code, 0) << how << "\n" << r.err;
        const Tracefile t = read_tracefile(info);
        EXPECT_GT(calls(t, "Pulse_Measurement"), 0u) << how;
        // Exactly one, not at least one: a second call would mean a restart or counts added twice.
        EXPECT_EQ(calls(t, "main"), 1u) << how;
    }
}

TEST_F(CoverageCli, ShippedScenariosCoverTheSameWithoutSkipAhead) {
    for (const auto& e : fs::directory_iterator(std::string(ORVEX_SOURCE_DIR) + "/scenarios")) {
        if (e.path().extension() != ".yaml") continue;
        // The names are the same for each scenario, so the second loop pass writes over the first
        // one's files once they have been compared.
        const std::string a = test_path("skip.info"), b = test_path("noskip.info");
        const std::string scenario = "--scenario " + e.path().string();
        const Result fast = run(scenario + " --coverage " + a + " " + kImagePath);
        const Result slow = run(scenario + " --no-skip --coverage " + b + " " + kImagePath);
        ASSERT_EQ(fast.code, 0) << e.path() << fast.err;
        ASSERT_EQ(slow.code, 0) << e.path() << slow.err;
        // The text is compared, not the parsed records, so the order of the records must agree as
        // well as the counts.
        EXPECT_EQ(slurp(a), slurp(b)) << e.path();
    }
}

TEST_F(CoverageCli, MergeAddsAsLcovDoes) {
    std::vector<std::string> parts;
    // Inputs far apart, so that the parts differ in what they count: periods of 1 s and 100 us,
    // then pulses of 6.4 us, which is one PWT count at 20 MHz / 128.
    for (const char* signal : {"square:1Hz", "square:10kHz", "pulses:6.4us,6.4us"}) {
        // The size is read before the new name is added, so the files are part0.info, part1.info
        // and part2.info.
        parts.push_back(test_path(std::string("part") + std::to_string(parts.size()) + ".info"));
        const Result r = run(std::string("--signal ") + signal + " --seconds 1 --coverage " +
                             parts.back() + " " + kImagePath);
        ASSERT_EQ(r.code, 0) << r.err;
    }
    const std::string ours = test_path("ours.info"), theirs = test_path("lcov.info");
    std::string args, lcov_args;
    for (const auto& p : parts) {
        args += " " + p;
        // lcov wants -a before each input, while coverage-merge takes its output first and then
        // the bare input names.
        lcov_args += " -a " + p;
    }
    const Result r = run("coverage-merge " + ours + args);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(shell(kLcov + "-q" + lcov_args + " -o " + theirs + " 2>/dev/null"), 0);
    const Tracefile sum = read_tracefile(ours);
    // Parsed contents are compared here, because lcov may lay out the same records in its own way.
    EXPECT_EQ(read_tracefile(theirs), sum);
    EXPECT_NE(r.out.find(Tracefile::summary(sum.totals())), std::string::npos) << r.out;
    // Three runs, three calls of main.
    EXPECT_EQ(calls(sum, "main"), 3u);
}

TEST_F(CoverageCli, ASweepCoversItsRunsTheSameHoweverItIsRun) {
    // Three frequencies by two duties make six runs, the figure the last check of main relies on.
    const std::string grid = "sweep --freq-list 1Hz,125Hz,10kHz --duty 25,50 --seconds 6 ";
    const auto sweep = [&](const std::string& how, const std::string& info) {
        const Result r = run(grid + how + " --coverage " + info + " " + kImagePath);
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a lambda
        // returning a string does not allow.
        EXPECT_EQ(r.code, 0) << how << "\n" << r.err;
        return slurp(info);
    };
    const std::string one = sweep("--jobs 1", test_path("one.info"));
    // With four jobs the runs may finish in any order, and the file must not show it: one job's
    // output is the reference for every comparison below.
    EXPECT_EQ(sweep("--jobs 4", test_path("four.info")), one);
    // Shards, added up, are the whole sweep.
    std::string shards;
    for (const char* k : {"1/2", "2/2"}) {
        // Only the digit before the slash goes into the name: "1/2" gives shard1.info, where the
        // slash would have named a folder.
        const std::string info = test_path(std::string("shard") + k[0] + ".info");
        sweep(std::string("--jobs 2 --shard ") + k, info);
        shards += " " + info;
    }
    ASSERT_EQ(run("coverage-merge " + test_path("shards.info") + shards).code, 0);
    // Equal text means that no run was left out or counted in both shards.
    EXPECT_EQ(slurp(test_path("shards.info")), one);
    // And its runs are the plain runs of those inputs.
    std::string plain;
    for (const char* f : {"1Hz", "125Hz", "10kHz"})
        for (const char* duty : {"25", "50"}) {
            const std::string info = test_path(std::string("plain") + f + duty + ".info");
            const Result r = run(std::string("--signal square:") + f + ",duty=" + duty +
                                 " --seconds 6 --coverage " + info + " " + kImagePath);
            ASSERT_EQ(r.code, 0) << r.err;
            plain += " " + info;
        }
    ASSERT_EQ(run("coverage-merge " + test_path("plain.info") + plain).code, 0);
    EXPECT_EQ(slurp(test_path("plain.info")), one);
    EXPECT_EQ(calls(read_tracefile(test_path("one.info")), "main"), 6u);
}

TEST_F(CoverageCli, RefusesWhatItCannotDo) {
    const std::string good = test_path("good.info");
    ASSERT_EQ(run("--seconds 0.1 --coverage " + good + " " + kImagePath).code, 0);
    const std::string bad = temp_file("bad.info", "SF:/a.c\nDA:1,x\nend_of_record\n");
    // Each case is a full argument list and a piece of the message it must give. The program has
    // to exit with 2, and the piece is looked for in stderr, so that a refusal for some other
    // reason does not pass.
    const struct {
        std::string args, says;
    } cases[] = {
        {"--coverage " + kImagePath + " " + kImagePath, "is the same file as the image"},
        {"--coverage " + test_path("c") + " --serial-out " + test_path("c") + " " + kImagePath,
         "are the same file"},
        {"--coverage " + test_path("no/such/folder/x.info") + " " + kImagePath,
         "cannot open it for writing: No such file or directory"},
        {"--coverage " + test_path("") + " " + kImagePath, "Is a directory"},
        {"coverage-merge " + good + " " + good, "is the same file as the input"},
        {"coverage-merge " + test_path("sum.info") + " " + good + " " + bad, "bad.info:2:"},
        {"coverage-merge " + test_path("sum.info") + " " + test_path("absent.info"),
         "cannot open"},
        {"coverage-merge " + test_path("sum.info"), "IN is required"},
        {"sweep --freq-list 1Hz --coverage " + kImagePath + " " + kImagePath,
         "is the same file as the image"},
        // A HEX file has no line table to give coverage by.
        {"--coverage " + test_path("x.info") + " " + std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.hex", "has no line table"},
        {"sweep --freq-list 1Hz --coverage " + test_path("x.info") + " " + std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.hex",
         "has no line table"},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.code, 2) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
    }
    // Nothing was run into them, and nothing left behind: the good tracefile is as it was.
    EXPECT_EQ(read_tracefile(good).files.empty(), false);
    // Three of the merges name this output. One of them has a readable first input and fails on
    // the second, so the output must not appear before all inputs have been read.
    EXPECT_FALSE(fs::exists(test_path("sum.info")));
    EXPECT_FALSE(fs::exists(test_path("x.info")));
}

// callgrind_annotate's figures: "39,999,991 (100.0%) 30,505,597 (100.0%)  WHAT".
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> annotated(const std::string& text) {
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
    // Groups 1 and 2 are the two figures and group 3 the name; the percentages in brackets are
    // matched but not kept. Headings and rulers do not fit the pattern and are passed over.
    const std::regex row(R"(^\s*([0-9,]+) \([^)]*\)\s+([0-9,]+) \([^)]*\)\s+(.*)$)");
    const auto number = [](std::string s) {
        // std::stoull stops at the first comma and would read "39,999,991" as 39.
        std::erase(s, ',');
        return std::stoull(s);
    };
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, row)) {
            // A name seen for the first time starts from zeros, and rows with the same name add
            // up.
            auto& [cycles, insns] = out[m[3]];
            cycles += number(m[1]);
            insns += number(m[2]);
        }
    }
    return out;
}

// Not a CoverageCli test, as it needs no lcov, so it looks for the image itself.
TEST(ProfileExports, CallgrindAnnotateAndFlameGraphsReadTheProfile) {
    if (!fs::exists(kImagePath)) GTEST_SKIP() << "build the firmware first";
    ASSERT_EQ(shell("command -v callgrind_annotate >/dev/null 2>&1"), 0)
        << "callgrind_annotate is missing: scripts/install-deps.sh test installs valgrind";
    const std::string json = test_path("p.json"), cg = test_path("p.cg"),
                      folded = test_path("p.folded");
    // One run writes all three exports, so their figures can be compared exactly.
    const Result r = run("--signal square:10kHz --seconds 2 --profile-json " + json +
                         " --profile-callgrind " + cg + " --profile-folded " + folded + " " +
                         kImagePath);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto profile = nlohmann::json::parse(slurp(json));
    const std::string totals = test_path("totals"), inclusive = test_path("inclusive");
    // Every function, not only those up to 99 % of the cycles.
    ASSERT_EQ(shell("callgrind_annotate --threshold=100 " + cg + " >" + totals + " 2>&1"), 0)
        << slurp(totals);
    ASSERT_EQ(shell("callgrind_annotate --threshold=100 --inclusive=yes " + cg + " >" + inclusive +
                    " 2>&1"),
              0);
    const auto self = annotated(slurp(totals)), with_callees = annotated(slurp(inclusive));
    // Checked first because at() below throws when the row is absent.
    ASSERT_TRUE(self.count("PROGRAM TOTALS")) << slurp(totals);
    EXPECT_EQ(self.at("PROGRAM TOTALS").first, profile["cycles"].get<std::uint64_t>());
    EXPECT_EQ(self.at("PROGRAM TOTALS").second, profile["instructions"].get<std::uint64_t>());
    // callgrind_annotate keeps a function apart by the file of each line: main.cpp:main and
    // the inlined pulse_math.h:main. Its own cycles are its lines' in all of them; its cycles
    // with callees, those of its entry's file (the inlined part is called from there).
    const auto rows_of = [](const auto& rows, const std::string& fn) {
        std::vector<std::uint64_t> out;
        // Rows are named file:function. Matching from the extension's dot on keeps out a function
        // whose name merely ends in fn.
        for (const auto& [what, figures] : rows)
            if (what.ends_with(".cpp:" + fn) || what.ends_with(".h:" + fn) ||
                what.ends_with(".c:" + fn))
                out.push_back(figures.first);
        return out;
    };
    for (const auto& c : profile["contexts"])
        for (const auto& f : c["functions"]) {
            const std::string name = f["name"];
            if (name != "main" && name != "Pulse_Measurement" && name != "__aeabi_fdiv") continue;
            const auto own = rows_of(self, name), all = rows_of(with_callees, name);
            // Must come before the maximum below, which would dereference the end of an empty
            // vector.
            ASSERT_FALSE(own.empty() || all.empty()) << name;
            // The start value sets the type of the sum; a plain 0 would add up in int.
            EXPECT_EQ(std::accumulate(own.begin(), own.end(), std::uint64_t{0}),
                      f["own_cycles"].get<std::uint64_t>())
                << name;
            // The largest row is the entry's. Adding the rows, as for the own cycles, would count
            // the inlined part twice.
            EXPECT_EQ(*std::max_element(all.begin(), all.end()),
                      f["cycles_with_callees"].get<std::uint64_t>())
                << name;
        }

    // Folded stacks: the weights add up to the run's cycles; the interrupt handler stands on
    // the stacks it interrupted, and its stacks add up to its own cycles.
    std::uint64_t all = 0, handler = 0;
    bool on_top_of_main = false;
    std::istringstream in(slurp(folded));
    for (std::string line; std::getline(in, line);) {
        // The weight follows the last space: "__thumb_startup;main 120" splits into the stack and
        // 120, even if a frame's name has a space in it.
        const auto space = line.rfind(' ');
        const std::uint64_t w = std::stoull(line.substr(space + 1));
        const std::string stack = line.substr(0, space);
        all += w;
        // The last frame is the one running, so this takes the cycles spent in the handler itself.
        // The semicolon before the name makes it match a whole frame.
        if (stack.ends_with(";PWT_IRQHandler")) {
            handler += w;
            // One such stack is enough; the handler may also have interrupted other functions.
            on_top_of_main |= stack.starts_with("__thumb_startup;main;");
        }
    }
    EXPECT_EQ(all, profile["cycles"].get<std::uint64_t>());
    EXPECT_TRUE(on_top_of_main) << slurp(folded);
    for (const auto& c : profile["contexts"]) {
        if (c["handler"] == "PWT_IRQHandler") {
            EXPECT_EQ(handler, c["cycles"].get<std::uint64_t>());
        }
    }
}

}  // namespace
}  // namespace orvex::e2e
