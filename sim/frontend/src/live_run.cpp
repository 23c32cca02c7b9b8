#include "live_run.hpp"

#include "orvex/frontend/frontend.hpp"
#include "orvex/host/end_request.hpp"

namespace orvex {

namespace {
// Steps between two looks at the sockets: paced runs go in steps of the wall clock (a
// console client sees its bytes within 10 ms); free runs in longer ones, because every step
// end is also a horizon that skip-ahead must prove its loop against again.
constexpr Picos kPacedStep = kPicosPerSecond / 100;
constexpr Picos kFreeStep = kPicosPerSecond / 20;
}  // namespace

StopReason live_run(Board& board, Picos duration, host::Pacer& pacer, host::EventLoop& loop) {
    const Picos start = board.clock().now_ps();
    const Picos end = duration == kRunForever ? kRunForever : host::saturating_add(start, duration);
    pacer.restart(start);
    for (;;) {
        if (host::end_requested()) return StopReason::HaltRequested;
        const Picos now = board.clock().now_ps();
        if (now >= end) return StopReason::UntilReached;
        const host::Pacer::Step step =
            pacer.next(now, end, pacer.enabled() ? kPacedStep : kFreeStep);
        if (step.wait_until) {
            loop.wait_until(*step.wait_until);
            continue;
        }
        const StopReason r = board.run_for(step.run_to - now);
        if (r == StopReason::HaltRequested && host::end_requested()) return r;
        if (r != StopReason::UntilReached) return r;
        loop.wait(std::chrono::nanoseconds(0));  // serve the sockets
    }
}

}  // namespace orvex
