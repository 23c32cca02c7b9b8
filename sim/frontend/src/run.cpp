#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <thread>

#include "interrupt.hpp"
#include "orvex/frontend/frontend.hpp"
#include "orvex/frontend/summary.hpp"
#include "serial_out.hpp"

namespace orvex {

namespace {

constexpr Picos kRealtimeSlice = 10'000'000'000;  // pace the wall clock every 10 ms

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

StopReason plain_run(Board& board, Picos duration, bool realtime, SerialOut& out) {
    if (!realtime) return board.run_for(duration);
    const auto wall_start = std::chrono::steady_clock::now();
    const Picos sim_start = board.clock().now_ps();
    for (Picos done = 0; done < duration;) {
        const Picos step = std::min(kRealtimeSlice, duration - done);
        const StopReason r = board.run_for(step);
        if (r != StopReason::UntilReached) return r;
        done = board.clock().now_ps() - sim_start;
        out.flush();
        std::this_thread::sleep_until(wall_start + std::chrono::nanoseconds(done / 1000));
    }
    return StopReason::UntilReached;
}

}  // namespace

int run_sim(const SimOptions& o, const RunHooks& hooks, std::ostream& err) {
    Picos duration = 0;
    std::shared_ptr<SignalSource> source;
    try {
        duration = parse_seconds(o.seconds);
        source = parse_signal(o.signal);
    } catch (const SignalError& e) {
        err << "orvex-sim: " << e.what() << '\n';
        return kExitUsage;
    }
    std::shared_ptr<const Image> image;
    try {
        image = std::make_shared<const Image>(o.image);
    } catch (const ImageError& e) {
        err << "orvex-sim: " << e.what() << '\n';
        return kExitUsage;
    }
    SerialOut out(o.serial_out);
    if (!out.ok()) {
        err << "orvex-sim: --serial-out '" << o.serial_out
            << "': cannot open it for writing: " << std::strerror(errno)
            << "; check the directory exists and is writable\n";
        return kExitUsage;
    }

    Board board(source);
    board.set_diagnostic_sink([&err](std::string_view m) { err << "orvex-sim: " << m << '\n'; });
    board.set_skip_enabled(!o.no_skip);
    board.add_console_listener([&out](const ConsoleByte& b) { out.put(b.byte); });
    try {
        board.load(image);
    } catch (const ImageError& e) {
        err << "orvex-sim: " << e.what() << '\n';
        return kExitUsage;
    }
    if (hooks.on_ready) hooks.on_ready(board);

    StopReason stop;
    const auto wall_start = std::chrono::steady_clock::now();
    {
        InterruptGuard guard(board.cpu());
        stop = hooks.run ? hooks.run(board, duration) : plain_run(board, duration, o.realtime, out);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    out.flush();
    if (hooks.on_finish) hooks.on_finish(board, err);

    int code = kExitOk;
    if (stop == StopReason::Lockup) {
        err << "orvex-sim: the core locked up: " << board.lockup_report();
        code = kExitLockup;
    } else if (stop == StopReason::HaltRequested && InterruptGuard::interrupted()) {
        err << "orvex-sim: interrupted\n";
        code = kExitInterrupted;
    } else if (stop != StopReason::UntilReached) {
        err << "orvex-sim: the core stopped (" << to_string(stop) << ") at PC "
            << hex32(board.cpu().reg(15)) << '\n';
        code = kExitStopped;
    } else if (hooks.verdict) {
        code = hooks.verdict();
    }
    print_summary(err, summarise(board, wall));
    return code;
}

}  // namespace orvex
