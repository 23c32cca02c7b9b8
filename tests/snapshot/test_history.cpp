// The board's history on the firmware image: any position it passed can be reached again by
// replay, with the inputs given on the way; a step back lands where stepping forward came
// from; an input in the past starts a new history.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "orvex/board/board.hpp"
#include "orvex/board/history.hpp"

namespace orvex {
namespace {

const std::string kImage = std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.elf";
constexpr Picos kMs = 1'000'000'000;

// What a position holds, beyond its cycle.
struct Seen {
    std::vector<std::uint32_t> regs;
    std::vector<std::uint8_t> sram;
    std::vector<std::uint32_t> devices;
    std::uint64_t console = 0;
    std::string input;  // the pulse input's source
    bool operator==(const Seen&) const = default;
};

Seen seen(Board& b) {
    Seen s;
    for (unsigned i = 0; i < 16; ++i) s.regs.push_back(b.cpu().reg(i));
    s.regs.push_back(b.cpu().xpsr());
    s.sram.assign(b.bus().sram(), b.bus().sram() + kSramSize);
    for (Model* m : b.models())
        for (const RegisterDesc& r : m->registers()) {
            std::uint32_t v = 0;
            m->peek(r.offset, r.width / 8u, v);
            s.devices.push_back(v);
        }
    s.console = b.console_bytes();
    s.input = b.pulse_input().describe();
    return s;
}

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kImage)) GTEST_SKIP() << kImage << " is not built";
        board.set_diagnostic_sink([](std::string_view) {});
        board.load_file(kImage);
        history = std::make_unique<History>(board, std::size_t{64} << 20);
    }
    // Runs to `t` in slices of the server's size, through the history.
    void run_to(Picos t) {
        while (board.clock().now_ps() < t) history->run(board.scheduler().now() + 1'000'000);
    }
    Board board;
    std::unique_ptr<History> history;
};

TEST_F(HistoryTest, EveryPositionPassedIsReachedAgainWithItsInputs) {
    std::vector<std::pair<Cycle, Seen>> passed;
    std::mt19937_64 rng(5);
    for (int i = 0; i < 40; ++i) {
        run_to(board.clock().now_ps() + std::uniform_int_distribution<Picos>(1, 150 * kMs)(rng));
        if (i == 10 || i == 30)
            board.set_pulse_input(parse_signal(i == 10 ? "square:1kHz,duty=25,jitter=1,seed=9"
                                                       : "pulses:1ms,3ms"));
        if (i == 20) {
            const std::uint8_t bytes[] = {'h', 'i'};
            board.send_to_console(bytes);
        }
        if (i % 3 == 0) board.cpu().step(), history->after_step();  // a stop mid-way
        board.settle();
        passed.emplace_back(board.scheduler().now(), seen(board));
    }
    ASSERT_GT(history->checkpoints(), 3u);
    std::shuffle(passed.begin(), passed.end(), rng);
    for (const auto& [at, what] : passed) {
        SCOPED_TRACE(at);
        history->go_to(at);
        ASSERT_EQ(board.scheduler().now(), at);
        EXPECT_TRUE(seen(board) == what);
        EXPECT_TRUE(board.listeners_muted() == (at < history->present()));
    }
    // Forward from the past to the present and on: live again, the same as before.
    history->go_to(passed.front().first);
    history->run(history->present());
    EXPECT_FALSE(history->in_past());
    EXPECT_FALSE(board.listeners_muted());
}

TEST_F(HistoryTest, AStepBackLandsWhereTheStepForwardCameFrom) {
    run_to(2'345 * kMs);
    // Forward one step at a time across interrupt entries and returns.
    std::vector<Cycle> at{board.scheduler().now()};
    for (int i = 0; i < 300; ++i) {
        board.cpu().step();
        history->after_step();
        at.push_back(board.scheduler().now());
    }
    for (std::size_t i = at.size() - 1; i > 0; --i) {
        const auto before = history->previous_position(at[i]);
        ASSERT_TRUE(before.has_value());
        ASSERT_EQ(*before, at[i - 1]) << "step " << i;
    }
    EXPECT_FALSE(history->previous_position(history->begin()).has_value());
}

TEST_F(HistoryTest, AnInputInThePastStartsANewHistoryThere) {
    run_to(3'000 * kMs);
    const Cycle old_present = history->present();
    run_to(1'000 * kMs);  // nothing: already past
    history->go_to(old_present / 2);
    EXPECT_TRUE(history->in_past());
    board.set_pulse_input(parse_signal("low"));
    EXPECT_FALSE(history->in_past());
    EXPECT_EQ(history->present(), board.scheduler().now());
    EXPECT_LT(history->present(), old_present);
    EXPECT_FALSE(board.listeners_muted());
    // The new history goes on from there, with the new input, and can be gone back over.
    run_to(board.clock().now_ps() + 500 * kMs);
    const Seen end = seen(board);
    const Cycle now = board.scheduler().now();
    history->go_to(old_present / 2 + 1000);
    history->go_to(now);
    EXPECT_TRUE(seen(board) == end);
}

}  // namespace
}  // namespace orvex
