// Listeners that hear the changes known ahead deferred (Board::Delivery::Deferred, as the VCD
// writer does: the pulse input's edges and UART2 TX's bits) hear the same changes as a prompt
// listener, with the same times and cycles, through clock changes, muting, input switches and
// snapshots saved and loaded back in time in the middle of the console's frames; each comes
// before any change announced after its time; and they cost skip-ahead nothing: the run fires
// the same events and skips the same cycles as a run nobody listens to.
#include <gtest/gtest.h>

#include <filesystem>

#include "inputs.hpp"
#include "orvex/board/board.hpp"

namespace orvex {
namespace {

constexpr Picos kMs = 1'000'000'000;

bool same(const SignalChange& a, const SignalChange& b) {
    return a.signal == b.signal && a.level == b.level && a.time == b.time && a.cycle == b.cycle;
}

// Of signal `s`, in the order heard.
std::vector<SignalChange> only(const std::vector<SignalChange>& all, Signal s) {
    std::vector<SignalChange> out;
    for (const SignalChange& c : all)
        if (c.signal == s) out.push_back(c);
    return out;
}

void expect_same_edges(const std::vector<SignalChange>& deferred,
                       const std::vector<SignalChange>& prompt) {
    ASSERT_FALSE(prompt.empty()) << "no change at all: the case shows nothing";
    ASSERT_EQ(deferred.size(), prompt.size());
    for (std::size_t i = 0; i < prompt.size(); ++i)
        ASSERT_TRUE(same(deferred[i], prompt[i]))
            << "edge " << i << ": deferred at " << deferred[i].time << " ps, cycle "
            << deferred[i].cycle << "; prompt at " << prompt[i].time << " ps, cycle "
            << prompt[i].cycle;
}

// A change of another signal that comes before a change known ahead is of an earlier cycle or
// the same: those of earlier cycles come first. Within [from, to) of what was heard, one time
// line.
void expect_edges_before_later_changes(const std::vector<SignalChange>& heard, std::size_t from,
                                       std::size_t to) {
    const auto ahead = [](Signal s) { return s == Signal::PulseInput || s == Signal::Uart2Tx; };
    Cycle latest_other = 0;
    bool any_other = false;
    for (std::size_t i = from; i < to; ++i) {
        const SignalChange& c = heard[i];
        if (!ahead(c.signal)) {
            latest_other = std::max(latest_other, c.cycle);
            any_other = true;
        } else if (any_other) {
            ASSERT_GE(c.cycle, latest_other) << "a change known ahead came after a later one";
        }
    }
    ASSERT_TRUE(any_other);
}

TEST(DeferredListeners, HearWhatAPromptListenerHears) {
    if (!std::filesystem::exists(skip_inputs::kFirmware)) GTEST_SKIP() << "no firmware image";
    const auto image = std::make_shared<const Image>(skip_inputs::kFirmware);
    struct Case {
        const char* signal;
        Picos run;  // in five parts
    };
    const Case cases[] = {
        // Edges every microsecond: some fall due while the start-up changes the bus clock.
        {"pulses:1us,1us", 20 * kMs},
        {"pulses:6.4us,6.4us", 20 * kMs},
        {"square:3.3kHz,jitter=5", 600 * kMs},
        {"square:125Hz", 3'000 * kMs},  // mostly skipped
    };
    // The same runs on two boards: one whose listener hears the input and the console pin
    // promptly, one whose listeners (one for those two, one for every signal) hear them
    // deferred.
    struct Heard {
        std::vector<SignalChange> edges, all;
        std::size_t back = 0;    // where `all` goes back in time
        bool mid_frame = false;  // saved while a frame's bits were kept for the listeners
    };
    const auto run = [&image](const Case& c, bool skip, Board::Delivery how) {
        Board b(parse_signal(c.signal));
        b.set_skip_enabled(skip);
        b.load(image);
        Heard h;
        b.add_signal_listener(
            {Signal::PulseInput, Signal::Uart2Tx},
            [&h](const SignalChange& s) { h.edges.push_back(s); }, how);
        if (how == Board::Delivery::Deferred)
            b.add_signal_listener(
                {}, [&h](const SignalChange& s) { h.all.push_back(s); }, how);
        const Picos part = c.run / 5;
        EXPECT_EQ(b.run_for(part), StopReason::UntilReached);
        // Each step of the core alone, as a debugger steps it, leaves changes to the next
        // announcement: a snapshot saved or loaded, muting, a switch of the input.
        const auto step = [&b] { b.cpu().run(b.scheduler().now() + 20'000); };
        step();
        const std::vector<std::uint8_t> snapshot = b.snapshot();
        h.mid_frame = b.uart().tx_due() != kNever;
        EXPECT_EQ(b.run_for(part), StopReason::UntilReached);
        step();
        b.load_snapshot(snapshot);  // back in time: the edges since come again
        h.back = h.all.size();
        EXPECT_EQ(b.run_for(part), StopReason::UntilReached);
        step();
        b.set_listeners_muted(true);
        EXPECT_EQ(b.run_for(part / 2), StopReason::UntilReached);
        b.set_listeners_muted(false);
        step();
        // A switch now and one ahead of time, to the picosecond.
        b.set_pulse_input(parse_signal("high"));
        b.set_pulse_input(parse_signal("square:7kHz"), b.clock().now_ps() + 123'456'789);
        EXPECT_EQ(b.run_for(part), StopReason::UntilReached);
        b.set_pulse_input(parse_signal("low"), b.clock().now_ps() + part);
        EXPECT_EQ(b.run_for(part), StopReason::UntilReached);
        return h;
    };
    bool mid_frame = false;
    for (const Case& c : cases) {
        for (const bool skip : {true, false}) {
            SCOPED_TRACE(std::string(c.signal) + (skip ? "" : ", --no-skip"));
            const Heard prompt = run(c, skip, Board::Delivery::Prompt);
            const Heard deferred = run(c, skip, Board::Delivery::Deferred);
            for (const Signal s : {Signal::PulseInput, Signal::Uart2Tx}) {
                SCOPED_TRACE(signal_name(s));
                expect_same_edges(only(deferred.edges, s), only(prompt.edges, s));
            }
            expect_edges_before_later_changes(deferred.all, 0, deferred.back);
            expect_edges_before_later_changes(deferred.all, deferred.back, deferred.all.size());
            mid_frame = mid_frame || deferred.mid_frame;
        }
    }
    EXPECT_TRUE(mid_frame) << "no snapshot in the middle of a frame: the cases show too little";
}

TEST(DeferredListeners, CostSkipAheadNothing) {
    if (!std::filesystem::exists(skip_inputs::kFirmware)) GTEST_SKIP() << "no firmware image";
    const auto image = std::make_shared<const Image>(skip_inputs::kFirmware);
    enum class Listener { None, Deferred, Prompt };
    struct Outcome {
        std::uint64_t events, skipped;
        std::size_t edges;
    };
    // Listening to every signal, as the VCD writer does.
    const auto run = [&image](Listener l) {
        Board b(parse_signal("square:125Hz"));
        b.load(image);
        std::size_t edges = 0;
        if (l != Listener::None)
            b.add_signal_listener(
                {}, [&edges](const SignalChange& c) { edges += c.signal == Signal::PulseInput; },
                l == Listener::Deferred ? Board::Delivery::Deferred : Board::Delivery::Prompt);
        EXPECT_EQ(b.run_for(11 * skip_inputs::kSecond), StopReason::UntilReached);
        return Outcome{b.scheduler().fired(), b.cpu().skipped_cycles(), edges};
    };
    const Outcome none = run(Listener::None), deferred = run(Listener::Deferred),
                  prompt = run(Listener::Prompt);
    EXPECT_EQ(deferred.edges, 2750u);  // 125 Hz for 11 s
    EXPECT_EQ(prompt.edges, deferred.edges);
    EXPECT_EQ(deferred.events, none.events);
    EXPECT_EQ(deferred.skipped, none.skipped);
    // What it saves: a prompt listener's edges and console bits are events, each a stop for
    // skip-ahead.
    EXPECT_GE(prompt.events, none.events + prompt.edges);
}

}  // namespace
}  // namespace orvex
