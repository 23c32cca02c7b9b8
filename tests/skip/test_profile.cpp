// The profile of a run is the same with and without skip-ahead: every function's calls, own
// cycles and cycles with callees in every context, the interrupts taken and their latencies
// (the board's interrupt lines fed in, as orvex-sim does), the deepest stack, the cycles and
// instructions; the report, its JSON and its exports (callgrind, folded stacks) byte for byte. And the profiler leaves skip-ahead its
// work: where a run skips most of its cycles, it does so while profiled too.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "inputs.hpp"
#include "orvex/board/board.hpp"
#include "orvex/trace/profiler.hpp"

namespace orvex {
namespace {

using skip_inputs::Case;

struct Profiled {
    std::string report, json, callgrind, folded;
    std::uint64_t instructions = 0, profiled_instructions = 0, skipped = 0;
    Cycle end = 0, profiled_cycles = 0, first = 0;
};

Profiled profile(const std::shared_ptr<const Image>& image, std::string_view signal, Picos t,
                 bool skip) {
    Board b(parse_signal(signal));
    b.set_skip_enabled(skip);
    b.load(image);
    trace::Profiler profiler(*b.image(), b.cpu(), &b.clock(), /*detail=*/true);
    b.add_signal_listener({Signal::IrqRtc, Signal::IrqPwt, Signal::IrqUart2},
                          [&profiler](const SignalChange& c) { profiler.on_signal(c); });
    const Cycle first = b.cpu().cycles();
    EXPECT_EQ(b.run_for(t), StopReason::UntilReached);
    Profiled p;
    std::ostringstream report, json, callgrind, folded;
    profiler.report(report);
    profiler.write_json(json);
    profiler.write_callgrind(callgrind);
    profiler.write_folded(folded);
    p.report = report.str();
    p.json = json.str();
    p.callgrind = callgrind.str();
    p.folded = folded.str();
    p.instructions = b.cpu().instructions();
    p.profiled_instructions = profiler.engine().instructions();
    p.skipped = b.cpu().skipped_cycles();
    p.end = b.cpu().cycles();
    p.first = first;
    p.profiled_cycles = profiler.engine().total_cycles();
    return p;
}

// The first line where two texts differ, both ways, for the failure message.
std::string first_difference(const std::string& a, const std::string& b) {
    std::istringstream x(a), y(b);
    std::string l, m;
    for (int n = 1;; ++n) {
        const bool more_a = static_cast<bool>(std::getline(x, l)),
                   more_b = static_cast<bool>(std::getline(y, m));
        if (!more_a && !more_b) return "no difference";
        if (l != m || more_a != more_b)
            return "line " + std::to_string(n) + ":\n  with skip-ahead: " + (more_a ? l : "(end)") +
                   "\n  without:         " + (more_b ? m : "(end)");
    }
}

class ProfileWithSkipAhead : public testing::TestWithParam<Case> {};

TEST_P(ProfileWithSkipAhead, IsTheProfileWithout) {
    const Case& c = GetParam();
    if (!std::filesystem::exists(c.image))
        GTEST_SKIP() << "no image at " << c.image << "; build it first";
    const auto image = std::make_shared<const Image>(c.image);
    const Profiled fast = profile(image, c.signal, c.time, true);
    const Profiled slow = profile(image, c.signal, c.time, false);
    EXPECT_EQ(fast.report, slow.report) << first_difference(fast.report, slow.report);
    EXPECT_EQ(fast.json, slow.json) << first_difference(fast.json, slow.json);
    EXPECT_EQ(fast.callgrind, slow.callgrind) << first_difference(fast.callgrind, slow.callgrind);
    EXPECT_EQ(fast.folded, slow.folded) << first_difference(fast.folded, slow.folded);
    // The exports hold the whole profile: callgrind's summary is its cycles and instructions,
    // the folded stacks' weights add up to its cycles.
    EXPECT_NE(fast.callgrind.find("\nsummary: " + std::to_string(fast.profiled_cycles) + " " +
                                  std::to_string(fast.profiled_instructions) + "\n"),
              std::string::npos)
        << fast.callgrind.substr(0, 300);
    std::uint64_t weights = 0;
    std::istringstream stacks(fast.folded);
    for (std::string line; std::getline(stacks, line);)
        weights += std::stoull(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(weights, fast.profiled_cycles);
    // The profile covers the whole run: every cycle and instruction from the load on.
    EXPECT_EQ(fast.profiled_instructions, fast.instructions);
    EXPECT_EQ(fast.profiled_cycles, fast.end - fast.first);
    EXPECT_EQ(slow.skipped, 0u);
    if (c.expect_skipping) {
        EXPECT_GT(fast.skipped, fast.end / 2) << "skip-ahead skipped little while profiled";
    }
    RecordProperty("skipped_cycles", std::to_string(fast.skipped));
}

// The inputs of the skip-ahead comparison: among them 10 and 50 kHz, a PWT interrupt every
// period, most of them landing in skipped passes.
INSTANTIATE_TEST_SUITE_P(Inputs, ProfileWithSkipAhead, testing::ValuesIn(skip_inputs::cases()),
                         skip_inputs::name_of);

}  // namespace
}  // namespace orvex
