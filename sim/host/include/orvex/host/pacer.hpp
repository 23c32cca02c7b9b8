// Pacing simulated time to the wall clock (--realtime).
//
// The pacer holds an anchor: a simulated time and the wall-clock moment it belongs to. The
// run may go as far as the wall clock has come since then, and no further. Time that the
// target spends halted does not count: whoever resumes it calls restart(), so simulated time
// picks up where it stood instead of racing to catch up with the wall clock. A simulation that
// falls behind (a slow host) runs flat out until it has caught up.
//
// Both kinds of run use it: the plain one (run in steps, serve the sockets in between) and the
// debugger's (free running, and continue). next() is the step both take.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "orvex/common/clock.hpp"

namespace orvex::host {

class Pacer {
public:
    using WallClock = std::chrono::steady_clock;
    using Now = std::function<WallClock::time_point()>;

    // Off: allowed() is unlimited and next() never waits. `now` is for tests.
    explicit Pacer(bool enabled = false, Now now = &WallClock::now);

    bool enabled() const { return enabled_; }
    WallClock::time_point now() const { return now_(); }

    // Simulated time `sim_now` belongs to the wall clock's present from here on.
    void restart(Picos sim_now);

    // The simulated time the wall clock has reached.
    Picos allowed() const;
    // The wall-clock moment at which simulated time `sim` is due.
    WallClock::time_point due(Picos sim) const;

    // The next step of a run that stands at `now`, must stop at `limit` and goes in steps of
    // at most `step`: run up to `run_to`, or, while the wall clock lags, first wait until
    // `wait_until` and ask again. A step is worth waking for when it covers kMinStep of
    // simulated time (or what is left up to the limit), so a paced run wakes up about
    // 1000 times a second, not for every microsecond the clock moves. Needs now < limit.
    struct Step {
        Picos run_to = 0;
        std::optional<WallClock::time_point> wait_until;
    };
    static constexpr Picos kMinStep = kPicosPerSecond / 1000;
    Step next(Picos now, Picos limit, Picos step) const;

private:
    bool enabled_;
    Now now_;
    Picos sim_anchor_ = 0;
    WallClock::time_point wall_anchor_;
};

// a + b, or the largest Picos where that overflows (a run "for ever").
constexpr Picos saturating_add(Picos a, Picos b) {
    return a > static_cast<Picos>(-1) - b ? static_cast<Picos>(-1) : a + b;
}

}  // namespace orvex::host
