// Simulated time: the scheduler's order, cancellation and callbacks that schedule, and the
// clock's conversions against exact 128-bit arithmetic.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "orvex/common/clock.hpp"
#include "orvex/common/scheduler.hpp"

namespace orvex {
namespace {

__extension__ typedef unsigned __int128 u128;

TEST(Scheduler, FiresInTimeOrderAndTiesInSchedulingOrder) {
    Scheduler s;
    std::string log;
    s.at(20, [&] { log += "c"; });
    s.at(10, [&] { log += "a"; });
    s.at(20, [&] { log += "d"; });
    s.at(10, [&] { log += "b"; });
    EXPECT_EQ(s.next(), 10u);
    s.advance_to(15);
    EXPECT_EQ(s.fire_due(), 2u);
    s.advance_to(20);
    EXPECT_EQ(s.fire_due(), 2u);
    EXPECT_EQ(log, "abcd");
    EXPECT_EQ(s.next(), kNever);
    EXPECT_EQ(s.fired(), 4u);
}

TEST(Scheduler, CancelledEventsNeverFireAndStaleIdsCancelNothing) {
    Scheduler s;
    std::string log;
    const auto a = s.at(10, [&] { log += "a"; });
    const auto b = s.at(5, [&] { log += "b"; });
    s.cancel(b);
    EXPECT_EQ(s.next(), 10u) << "a cancelled event at the top no longer counts";
    EXPECT_EQ(s.pending(), 1u);
    s.advance_to(10);
    s.fire_due();
    // a has fired; its id must not cancel the event that takes its slot next.
    s.at(30, [&] { log += "c"; });
    s.cancel(a);
    s.cancel(b);
    s.cancel(0);
    s.cancel(~Scheduler::EventId{0});
    s.advance_to(30);
    s.fire_due();
    EXPECT_EQ(log, "ac");
}

TEST(Scheduler, CallbacksScheduleCancelAndCaptureLargeState) {
    Scheduler s;
    std::vector<int> log;
    Scheduler::EventId victim = 0;
    // A capture larger than the inline buffer goes to the heap and still works.
    struct Big {
        std::uint64_t words[8];
    } big{{1, 2, 3, 4, 5, 6, 7, 8}};
    s.at(1, [&, big] {
        log.push_back(static_cast<int>(big.words[7]));
        s.cancel(victim);
        // Due at once (clamped to now): fires in this same fire_due().
        for (int i = 0; i < 100; ++i) s.at(0, [&log, i] { log.push_back(100 + i); });
    });
    victim = s.at(1, [&] { log.push_back(-1); });
    s.advance_to(1);
    EXPECT_EQ(s.fire_due(), 101u);
    ASSERT_EQ(log.size(), 101u);
    EXPECT_EQ(log[0], 8);
    EXPECT_EQ(log[100], 199);
}

TEST(Scheduler, ManyCancellationsKeepTheHeapSmall) {
    Scheduler s;
    int fired = 0;
    Scheduler::EventId id = 0;
    for (int i = 0; i < 100000; ++i) {  // re-arming a far event, as a timer does on each write
        s.cancel(id);
        id = s.at(1'000'000 + static_cast<Cycle>(i), [&] { ++fired; });
    }
    EXPECT_EQ(s.pending(), 1u);
    s.advance_to(kNever - 1);
    EXPECT_EQ(s.fire_due(), 1u);
    EXPECT_EQ(fired, 1);
    s.clear(5);
    EXPECT_EQ(s.now(), 5u);
    EXPECT_EQ(s.next(), kNever);
}

// The conversions against the exact 128-bit formulas, at the board's frequencies and others.
TEST(Clock, ConversionsAreExactAtEveryFrequency) {
    struct Hz {
        std::uint64_t num, den;
    };
    const Hz freqs[] = {
        {40'000'000, 2}, {38'750'000, 2},  {78125ull * (368 + 255), 128}, {32768, 1}, {1000, 1},
        {3, 7},          {999'999'937, 1},  // prime: a denominator of its own size
    };
    std::mt19937_64 rng(42);
    for (const Hz& f : freqs) {
        SCOPED_TRACE(std::to_string(f.num) + "/" + std::to_string(f.den) + " Hz");
        Scheduler s;
        Clock clock(s, f.num, f.den);
        const u128 k = static_cast<u128>(kPicosPerSecond) * f.den;
        for (int i = 0; i < 20000; ++i) {
            const Cycle c = rng() >> (rng() % 64);
            const u128 ps = static_cast<u128>(c) * k / f.num;
            if (ps >> 64 == 0) {
                ASSERT_EQ(clock.time_at(c), static_cast<Picos>(ps)) << "cycle " << c;
            }
            const Picos t = rng() >> (rng() % 64);
            const u128 cyc = (static_cast<u128>(t) * f.num + k - 1) / k;
            if (cyc >> 64 == 0) {
                ASSERT_EQ(clock.first_cycle_at_or_after(t), static_cast<Cycle>(cyc))
                    << "time " << t;
                ASSERT_EQ(clock.cycles_for(t), static_cast<Cycle>(cyc)) << "time " << t;
            }
        }
        EXPECT_GE(clock.first_cycle_at_or_after(~Picos{0}),
                  clock.first_cycle_at_or_after(~Picos{0} / 2))
            << "results beyond 2^64 saturate instead of wrapping";
    }
}

TEST(Clock, SegmentsStartWhereTheFrequencyChanges) {
    Scheduler s;
    Clock clock(s, 19'375'000);
    int changes = 0;
    clock.on_change([&] { ++changes; });
    s.advance_to(19'375);  // 1 ms at 19.375 MHz
    clock.set_frequency(40'000'000, 2);
    EXPECT_EQ(clock.now_ps(), 1'000'000'000u);
    EXPECT_EQ(clock.time_at(19'375 + 20), 1'000'000'000u + 20 * 50'000);
    EXPECT_EQ(clock.first_cycle_at_or_after(1'000'000'000u + 50'001), 19'375u + 2);
    EXPECT_EQ(clock.first_cycle_at_or_after(0), 19'375u) << "never before the segment";
    clock.set_frequency(20'000'000);  // the same frequency: no listener call
    EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace orvex
