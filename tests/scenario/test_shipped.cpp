// The shipped scenarios pass, and give the same result at the same cycles with and without
// skip-ahead: console bytes with their cycles, LED changes, where the run ended, what the
// core retired. A wait ends at the instruction boundary where its byte arrived.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "orvex/board/board.hpp"
#include "orvex/scenario/runner.hpp"
#include "orvex/scenario/scenario.hpp"
#include "orvex/testing/child_process.hpp"

namespace orvex::scenario {
namespace {

namespace fs = std::filesystem;

struct Played {
    Outcome outcome;
    std::vector<ConsoleByte> console;
    std::vector<SignalChange> leds;
    Cycle end = 0;
    std::uint64_t instructions = 0, skipped = 0;
};

// `slice`: driven from outside in stretches of at most that long (Runner::drive), as a paced
// run or a debugger drives it; 0: Runner::run.
Played play(const std::shared_ptr<const Image>& image, Scenario s, bool skip, Picos slice = 0) {
    Board board;
    board.set_diagnostic_sink([](std::string_view m) { ADD_FAILURE() << m; });
    board.set_skip_enabled(skip);
    board.load(image);
    bind(s, *image);
    const Recording rec(board);
    Runner runner(board, s);
    Played p;
    if (slice == 0) {
        p.outcome = runner.run();
    } else {
        for (;;) {
            const Runner::Driven d = runner.drive(board.clock().now_ps() + slice);
            if (d.over) break;
            EXPECT_EQ(d.stop, StopReason::UntilReached);
        }
        p.outcome = runner.outcome();
    }
    p.console = rec.console();
    p.leds = rec.led_events();
    p.end = board.scheduler().now();
    p.instructions = board.cpu().instructions();
    p.skipped = board.cpu().skipped_cycles();
    return p;
}

std::shared_ptr<const Image> image() {
    static const auto img = fs::exists(testing_support::kFirmwareElf)
                                ? std::make_shared<const Image>(testing_support::kFirmwareElf)
                                : nullptr;
    return img;
}

// The shipped scenarios by name, as the build found them in scenarios/ (one test each).
std::vector<std::string> shipped() {
    std::vector<std::string> names;
    std::stringstream list(ORVEX_SHIPPED_SCENARIOS);
    for (std::string name; std::getline(list, name, ',');) names.push_back(name);
    return names;
}

class ShippedScenario : public ::testing::TestWithParam<std::string> {};

TEST_P(ShippedScenario, PassesTheSameWithAndWithoutSkipAhead) {
    SKIP_WITHOUT_IMAGE();
    const fs::path file = fs::path(ORVEX_SOURCE_DIR) / "scenarios" / (GetParam() + ".yaml");
    const Scenario s = read_scenario_file(file.string());
    const Played fast = play(image(), s, true);
    const Played slow = play(image(), s, false);
    // Driven in slices of 7 ms as a paced run drives it: the same run, slice ends and all.
    const Played sliced = play(image(), s, true, 7'000'000'000);
    EXPECT_EQ(sliced.outcome.message, fast.outcome.message);
    EXPECT_EQ(sliced.end, fast.end);
    ASSERT_EQ(sliced.console.size(), fast.console.size());
    for (std::size_t i = 0; i < fast.console.size(); ++i)
        ASSERT_EQ(sliced.console[i].cycle, fast.console[i].cycle) << "byte " << i;
    EXPECT_EQ(sliced.instructions, fast.instructions);
    EXPECT_EQ(fast.outcome.kind, Outcome::Kind::Passed) << fast.outcome.message;
    EXPECT_EQ(slow.outcome.kind, fast.outcome.kind) << slow.outcome.message;
    EXPECT_EQ(slow.outcome.message, fast.outcome.message);
    EXPECT_GT(fast.skipped, 0u) << "skip-ahead did nothing: the comparison shows nothing";
    EXPECT_EQ(slow.skipped, 0u);
    ASSERT_EQ(fast.console.size(), slow.console.size());
    for (std::size_t i = 0; i < fast.console.size(); ++i) {
        ASSERT_EQ(fast.console[i].byte, slow.console[i].byte) << "byte " << i;
        ASSERT_EQ(fast.console[i].cycle, slow.console[i].cycle) << "byte " << i;
    }
    ASSERT_EQ(fast.leds.size(), slow.leds.size());
    for (std::size_t i = 0; i < fast.leds.size(); ++i)
        ASSERT_EQ(fast.leds[i].cycle, slow.leds[i].cycle) << "LED change " << i;
    EXPECT_EQ(fast.end, slow.end);
    EXPECT_EQ(fast.instructions, slow.instructions);
    RecordProperty("skipped_cycles", std::to_string(fast.skipped));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ShippedScenario, ::testing::ValuesIn(shipped()),
                         [](const auto& p) { return p.param; });

TEST(ShippedScenarios, EveryFileIsTested) {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(fs::path(ORVEX_SOURCE_DIR) / "scenarios"))
        if (e.path().extension() == ".yaml") files.push_back(e.path().stem().string());
    std::sort(files.begin(), files.end());
    std::vector<std::string> tested = shipped();
    std::sort(tested.begin(), tested.end());
    EXPECT_EQ(files, tested) << "configure the build again to pick up new scenarios";
    EXPECT_GE(files.size(), 6u);
}

TEST(Runner, AWaitEndsWhereItsLastByteArrived) {
    SKIP_WITHOUT_IMAGE();
    const Scenario s = parse_scenario(
        "- signal: square:125Hz\n- wait-serial: \"Received: 125.0 Hz\"\n  timeout: 6s\n",
        "wait.yaml");
    for (const bool skip : {true, false}) {
        SCOPED_TRACE(skip ? "skip-ahead" : "no skip-ahead");
        const Played p = play(image(), s, skip);
        ASSERT_EQ(p.outcome.kind, Outcome::Kind::Passed) << p.outcome.message;
        ASSERT_FALSE(p.console.empty());
        EXPECT_EQ(p.console.back().byte, 'z');
        // The frame's end falls inside an instruction; the run ends at that instruction's end.
        EXPECT_GE(p.end, p.console.back().cycle);
        EXPECT_LE(p.end, p.console.back().cycle + 20) << "the run went on past the byte";
    }
}

}  // namespace
}  // namespace orvex::scenario
