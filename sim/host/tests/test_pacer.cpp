// Pacing simulated time to the wall clock, on a wall clock the test moves by hand.
#include <gtest/gtest.h>

#include "orvex/host/pacer.hpp"

using namespace std::chrono_literals;
using orvex::Picos;
using orvex::host::Pacer;

namespace {

constexpr Picos kMs = orvex::kPicosPerSecond / 1000;

struct FakeWall {
    Pacer::WallClock::time_point t{};
    Pacer::Now now() {
        return [this] { return t; };
    }
};

TEST(Pacer, StepsFollowTheWallClockAndWaitWhileItLags) {
    FakeWall wall;
    Pacer pacer(true, wall.now());
    pacer.restart(100 * kMs);
    const auto t0 = wall.t;
    struct Case {
        const char* what;
        std::chrono::milliseconds wall_passed;
        Picos now, limit, step;
        Picos run_to;                                         // when it may run
        std::optional<std::chrono::microseconds> wait_until;  // after t0, when it must wait
    };
    const Case cases[] = {
        {"no wall time yet: wait for one worthwhile step", 0ms, 100 * kMs, 1000 * kMs, 10 * kMs,
         100 * kMs, 1000us},
        {"5 ms of wall time: run up to there", 5ms, 100 * kMs, 1000 * kMs, 10 * kMs, 105 * kMs, {}},
        {"never past a step", 50ms, 100 * kMs, 1000 * kMs, 10 * kMs, 110 * kMs, {}},
        {"never past the limit", 50ms, 100 * kMs, 120 * kMs, 100 * kMs, 120 * kMs, {}},
        {"half a step behind: wait for the rest", 5ms, 104'500'000'000, 1000 * kMs, 10 * kMs,
         104'500'000'000, 5500us},
        {"near the limit the rest is worth a step", 4ms, 104'500'000'000, 104'700'000'000, 10 * kMs,
         104'500'000'000, 4700us},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wall.t = t0 + c.wall_passed;
        const Pacer::Step s = pacer.next(c.now, c.limit, c.step);
        EXPECT_EQ(s.run_to, c.run_to);
        ASSERT_EQ(s.wait_until.has_value(), c.wait_until.has_value());
        if (c.wait_until) {
            EXPECT_EQ(*s.wait_until - t0, *c.wait_until);
        }
    }
}

TEST(Pacer, RestartForgetsTheTimeTheTargetStoodStill) {
    FakeWall wall;
    Pacer pacer(true, wall.now());
    pacer.restart(0);
    wall.t += 10ms;
    EXPECT_EQ(pacer.allowed(), 10 * kMs);
    wall.t += 5s;  // halted under the debugger: simulated time stood at 10 ms
    pacer.restart(10 * kMs);
    EXPECT_EQ(pacer.allowed(), 10 * kMs);  // not 5.01 s: no race to catch up
    wall.t += 3ms;
    EXPECT_EQ(pacer.allowed(), 13 * kMs);
    EXPECT_EQ(pacer.due(20 * kMs) - wall.t, 7ms);
}

TEST(Pacer, OffItNeverWaitsAndStopsOnlyAtTheStepOrTheLimit) {
    FakeWall wall;
    Pacer pacer(false, wall.now());
    EXPECT_EQ(pacer.next(0, 1000 * kMs, 50 * kMs).run_to, 50 * kMs);
    EXPECT_FALSE(pacer.next(0, 1000 * kMs, 50 * kMs).wait_until);
    EXPECT_EQ(pacer.next(990 * kMs, 1000 * kMs, 50 * kMs).run_to, 1000 * kMs);
    // A run for ever does not overflow.
    const Picos forever = static_cast<Picos>(-1);
    EXPECT_EQ(pacer.next(forever - 5, forever, 50 * kMs).run_to, forever);
    EXPECT_EQ(orvex::host::saturating_add(forever - 1, 2), forever);
}

}  // namespace
