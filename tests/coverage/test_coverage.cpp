// Coverage of the shipped image: the lines and functions that run are hit with the counts
// the profiler gives them, handlers that never run are missed, counts grow with the run,
// branches add up, and the tracefile is the same with and without skip-ahead on every input
// the skip-ahead comparisons run, and from 1 Hz to 100 kHz.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../skip/inputs.hpp"
#include "orvex/board/board.hpp"
#include "orvex/coverage/coverage.hpp"
#include "orvex/trace/profiler.hpp"

namespace orvex::coverage {
namespace {

using skip_inputs::Case;
using skip_inputs::kSecond;

struct Covered {
    Tracefile tracefile;
    ExecutionCounts counts;
    std::uint64_t instructions = 0;
};

// A run with its coverage, and the profiler beside it when asked (both watch the core).
Covered cover(const std::shared_ptr<const Image>& image, std::string_view signal, Picos t,
              bool skip,
              std::map<std::string, std::uint64_t>* calls = nullptr) {
    const SourceMap map(*image, ORVEX_SOURCE_DIR);
    Board b(parse_signal(signal));
    b.set_skip_enabled(skip);
    b.load(image);
    std::unique_ptr<trace::Profiler> profiler;
    if (calls) profiler = std::make_unique<trace::Profiler>(*b.image(), b.cpu(), &b.clock());
    Collector c(map, b.cpu());
    EXPECT_EQ(b.run_for(t), StopReason::UntilReached);
    Covered out{c.tracefile(), c.counts(), b.cpu().instructions()};
    if (calls) {
        std::ostringstream ignored;
        profiler->report(ignored);  // closes the books
        for (const auto& [ctx, s] : profiler->engine().contexts())
            for (const auto& [name, f] : s.functions) (*calls)[name] += f.calls;
    }
    return out;
}

const FileRecords& file_ending(const Tracefile& t, const std::string& tail) {
    for (const auto& [path, tests] : t.files)
        if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
            return tests.at("");
    static const FileRecords none;
    ADD_FAILURE() << "no SF ending in " << tail;
    return none;
}

// The line of the first statement `text` in a source of the project.
std::uint32_t line_of(const std::string& source, const std::string& text) {
    std::ifstream in(std::string(ORVEX_SOURCE_DIR) + "/" + source);
    std::string l;
    for (std::uint32_t n = 1; std::getline(in, l); ++n)
        if (l.find(text) != std::string::npos) return n;
    ADD_FAILURE() << "no '" << text << "' in " << source;
    return 0;
}

std::shared_ptr<const Image> firmware() {
    if (!std::filesystem::exists(skip_inputs::kFirmware)) return nullptr;
    return std::make_shared<const Image>(skip_inputs::kFirmware);
}

TEST(ShippedImage, RunsWhatTheProfilerSaysAndMissesWhatNeverRuns) {
    const auto image = firmware();
    if (!image) GTEST_SKIP() << "build the firmware first";
    std::map<std::string, std::uint64_t> calls;
    const Covered run = cover(image, "square:125Hz", 11 * kSecond, true, &calls);
    const FileRecords& main = file_ending(run.tracefile, "firmware/Sources/main.cpp");
    const FileRecords& pwt = file_ending(run.tracefile, "firmware/Sources/PWT.cpp");
    const FileRecords& print = file_ending(run.tracefile, "firmware/Sources/printf.cpp");
    const FileRecords& startup =
        file_ending(run.tracefile, "Startup_Code/system_Orvex.cpp");
    for (const auto& [file, fn] : {std::pair{&main, "Pulse_Measurement"},
                                   {&pwt, "PWT_IRQHandler"},
                                   {&print, "printk"},
                                   {&main, "main"}}) {
        ASSERT_TRUE(file->functions.count(fn)) << fn;
        const auto& f = file->functions.at(fn);
        EXPECT_GT(f.count, 0u) << fn;
        EXPECT_EQ(f.count, calls[fn]) << fn << ": the profiler's calls";
    }
    EXPECT_EQ(main.functions.at("Pulse_Measurement").count, 134093u);
    EXPECT_EQ(pwt.functions.at("PWT_IRQHandler").count, 1373u);
    // Each of the three functions' lines from its opening line on is hit; the first line's
    // count is the calls.
    const auto lines_of = [](const FileRecords& r, std::uint32_t from, std::uint32_t to) {
        std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
        for (auto it = r.lines.lower_bound(from); it != r.lines.end() && it->first < to; ++it)
            out.push_back(*it);
        return out;
    };
    const auto next_fn_line = [](const FileRecords& r, std::uint32_t line) {
        std::uint32_t next = ~0u;
        for (const auto& [name, f] : r.functions)
            if (f.line > line) next = std::min(next, f.line);
        return next;
    };
    for (const auto& [file, fn] : {std::pair{&main, "Pulse_Measurement"},
                                   {&pwt, "PWT_IRQHandler"}}) {
        const std::uint32_t first = file->functions.at(fn).line;
        const auto lines = lines_of(*file, first, next_fn_line(*file, first));
        ASSERT_FALSE(lines.empty()) << fn;
        EXPECT_EQ(lines.front().second, file->functions.at(fn).count) << fn;
        if (file != &main) continue;  // the handler's overflow path: below
        for (const auto& [line, count] : lines) EXPECT_GT(count, 0u) << fn << " line " << line;
    }
    // The handler's overflow path waits for a signal too slow to measure: missed at 125 Hz.
    const std::uint32_t overflow = line_of("firmware/Sources/PWT.cpp", "counter_overflow = 1;");
    EXPECT_EQ(pwt.lines.at(overflow), 0u);
    std::uint64_t print_hit = 0;
    for (const auto& [line, count] : print.lines) print_hit += count > 0;
    EXPECT_GT(print_hit, 20u);
    // The catch-all handler, which every unused vector (the watchdog's among them) names:
    // never entered, every line of it missed.
    ASSERT_TRUE(startup.functions.count("Default_Handler"));
    EXPECT_EQ(startup.functions.at("Default_Handler").count, 0u);
    const std::uint32_t dh = startup.functions.at("Default_Handler").line;
    for (const auto& [line, count] : lines_of(startup, dh, next_fn_line(startup, dh)))
        EXPECT_EQ(count, 0u) << "Default_Handler line " << line;
    for (const auto& [name, f] : main.functions) EXPECT_GT(f.count, 0u) << name;
}

TEST(ShippedImage, CountsGrowWithTheRun) {
    const auto image = firmware();
    if (!image) GTEST_SKIP() << "build the firmware first";
    const Covered half = cover(image, "square:125Hz", 5500 * skip_inputs::kSecond / 1000, true);
    const Covered whole = cover(image, "square:125Hz", 11 * kSecond, true);
    const auto calls = [](const Covered& c, const char* file, const char* fn) {
        return static_cast<double>(file_ending(c.tracefile, file).functions.at(fn).count);
    };
    for (const auto& [file, fn] : {std::pair{"Sources/main.cpp", "Pulse_Measurement"},
                                   {"Sources/PWT.cpp", "PWT_IRQHandler"},
                                   {"Sources/RTC.cpp", "RTC_IRQHandler"}}) {
        const double ratio = calls(whole, file, fn) / calls(half, file, fn);
        EXPECT_GT(ratio, 1.95) << fn;
        EXPECT_LT(ratio, 2.05) << fn;
    }
    EXPECT_EQ(calls(whole, "Sources/main.cpp", "main"), 1);
    EXPECT_EQ(calls(half, "Sources/main.cpp", "main"), 1);
}

TEST(ShippedImage, TheOverflowBranchGoesTheWayTheSignalSays) {
    const auto image = firmware();
    if (!image) GTEST_SKIP() << "build the firmware first";
    const std::string pwt_cpp = "firmware/Sources/PWT.cpp";
    const std::uint32_t test = line_of(pwt_cpp, "PWT_R1 & PWT_R1_PWTOV_MASK");
    const std::uint32_t overflow = line_of(pwt_cpp, "counter_overflow = 1;");
    // 1 Hz: every phase outlasts the counter, each interrupt is an overflow; 125 Hz: none is.
    for (const char* signal : {"square:1Hz", "square:125Hz"}) {
        const Covered run = cover(image, signal, 3 * kSecond, true);
        const FileRecords& pwt = file_ending(run.tracefile, pwt_cpp);
        const std::uint64_t calls = pwt.functions.at("PWT_IRQHandler").count;
        ASSERT_GT(calls, 0u) << signal;
        // The flag's test is one branch: taken (past the overflow path) and not taken.
        const auto taken = pwt.branches.at({test, 0, 0}), not_taken = pwt.branches.at({test, 0, 1});
        ASSERT_TRUE(taken && not_taken) << signal;
        EXPECT_EQ(*taken + *not_taken, calls) << signal;
        EXPECT_EQ(pwt.lines.at(overflow), *not_taken) << signal;
        EXPECT_EQ(*not_taken, std::string(signal) == "square:1Hz" ? calls : 0u) << signal;
    }
}

TEST(ShippedImage, CollectorsOnOneCoreEachCountFromWhereTheyBegan) {
    const auto image = firmware();
    if (!image) GTEST_SKIP() << "build the firmware first";
    const SourceMap map(*image, ORVEX_SOURCE_DIR);
    Board b(parse_signal("square:125Hz"));
    b.load(image);
    auto whole = std::make_unique<Collector>(map, b.cpu());
    ASSERT_EQ(b.run_for(5500 * kSecond / 1000), StopReason::UntilReached);
    Collector second_half(map, b.cpu());
    ASSERT_EQ(b.run_for(5500 * kSecond / 1000), StopReason::UntilReached);
    const ExecutionCounts all = whole->counts();
    whole.reset();  // the first leaves; the second still counts
    ASSERT_EQ(b.run_for(kSecond), StopReason::UntilReached);
    const ExecutionCounts half = second_half.counts();
    // The second half of the run, and the second after it, with the same RTC ticks as the
    // 6.5 s that began with the second collector.
    std::uint64_t all_total = 0, half_total = 0;
    for (const std::uint64_t n : all.retired) all_total += n;
    for (const std::uint64_t n : half.retired) half_total += n;
    EXPECT_GT(half_total, 0u);
    EXPECT_LT(half_total, all_total);
    const auto calls = [&map](const ExecutionCounts& c, const char* file, const char* fn) {
        return file_ending(map.tracefile(c), file).functions.at(fn).count;
    };
    const char* rtc = "firmware/Sources/RTC.cpp";
    EXPECT_EQ(calls(all, rtc, "RTC_IRQHandler"), 109u);  // 11 s: ticks 1 to 109
    EXPECT_EQ(calls(half, rtc, "RTC_IRQHandler"), 65u);  // from 5.5 s to 12 s: 55 to 119
    EXPECT_EQ(calls(all, "firmware/Sources/main.cpp", "main"), 1u);
    EXPECT_EQ(calls(half, "firmware/Sources/main.cpp", "main"), 0u);
}

class CoverageWithSkipAhead : public testing::TestWithParam<Case> {};

TEST_P(CoverageWithSkipAhead, IsTheCoverageWithout) {
    const Case& c = GetParam();
    if (!std::filesystem::exists(c.image)) GTEST_SKIP() << "no image at " << c.image;
    const auto image = std::make_shared<const Image>(c.image);
    const Covered fast = cover(image, c.signal, c.time, true);
    const Covered slow = cover(image, c.signal, c.time, false);
    std::ostringstream a, b;
    fast.tracefile.write(a);
    slow.tracefile.write(b);
    EXPECT_EQ(a.str(), b.str());
    EXPECT_EQ(fast.counts.retired, slow.counts.retired);
    EXPECT_EQ(fast.counts.taken, slow.counts.taken);
    // Every instruction of the run is counted where it has a line; each branch that ran went
    // one way or the other every time.
    std::uint64_t counted = 0;
    for (const std::uint64_t n : fast.counts.retired) counted += n;
    EXPECT_LE(counted, fast.instructions);
    EXPECT_GT(counted, 0u);
    for (std::size_t i = 0; i < fast.counts.retired.size(); ++i) {
        if (fast.counts.taken[i] || fast.counts.not_taken[i]) {
            EXPECT_EQ(fast.counts.taken[i] + fast.counts.not_taken[i], fast.counts.retired[i])
                << "branch at " << fast.counts.base + 2 * i;
        }
    }
}

std::vector<Case> coverage_cases() {
    std::vector<Case> cases = skip_inputs::cases();
    // The ends of the firmware's range: a 1 Hz wave overflows the counter, 100 kHz runs the
    // handler at every count.
    cases.push_back({"Square1Hz", skip_inputs::kFirmware, "square:1Hz", 11 * kSecond, true});
    cases.push_back({"Square100kHz", skip_inputs::kFirmware, "square:100kHz", 3 * kSecond, false});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Inputs, CoverageWithSkipAhead, testing::ValuesIn(coverage_cases()),
                         skip_inputs::name_of);

}  // namespace
}  // namespace orvex::coverage
