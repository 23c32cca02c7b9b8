#include <sys/stat.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>

#include "interrupt.hpp"
#include "live_run.hpp"
#include "orvex/frontend/frontend.hpp"
#include "orvex/frontend/summary.hpp"
#include "serial_out.hpp"

namespace orvex {

namespace {

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// Whether the console left a line with text on it, so that whatever follows on the same
// terminal would run on after that text. Form feed and line feed begin a new line; a carriage
// return goes back to its start but leaves the text there.
class ConsoleLine {
public:
    void put(std::uint8_t b) {
        if (b == '\n' || b == '\f')
            open_ = false;
        else if (b != '\r')
            open_ = true;
    }
    bool open() const { return open_; }

private:
    bool open_ = false;
};

// Standard output and standard error go to the same place (a terminal, `2>&1`).
bool stdout_is_stderr() {
    struct stat out{}, err{};
    return fstat(1, &out) == 0 && fstat(2, &err) == 0 && out.st_dev == err.st_dev &&
           out.st_ino == err.st_ino;
}

StopReason plain_run(Board& board, Picos duration, bool realtime, SerialOut& out) {
    if (!realtime)
        return duration == kRunForever ? board.run_until(kNever) : board.run_for(duration);
    host::EventLoop loop;
    loop.on_wait([&out] { out.flush(); });  // the console, live
    host::Pacer pacer(true);
    return live_run(board, duration, pacer, loop);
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
    std::ofstream json;  // opened now, so that a bad path fails before the run
    if (!o.summary_json.empty()) {
        json.open(o.summary_json, std::ios::trunc);
        if (!json) {
            err << "orvex-sim: --summary-json '" << o.summary_json
                << "': cannot open it for writing: " << std::strerror(errno)
                << "; check the directory exists and is writable\n";
            return kExitUsage;
        }
    }

    Board board(source);
    board.set_diagnostic_sink([&err](std::string_view m) { err << "orvex-sim: " << m << '\n'; });
    board.set_skip_enabled(!o.no_skip);
    ConsoleLine line;
    board.add_console_listener([&out, &line](const ConsoleByte& b) {
        out.put(b.byte);
        line.put(b.byte);
    });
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
    // What follows on standard error starts on a line of its own on the same terminal.
    if (o.serial_out.empty() && line.open() && stdout_is_stderr()) err << '\n';
    if (hooks.on_finish) hooks.on_finish(board, err);

    RunSummary summary = summarise(board, wall);
    summary.exit_code = kExitOk;
    summary.exit_reason = "time-up";
    if (stop == StopReason::Lockup) {
        err << "orvex-sim: the core locked up: " << board.lockup_report();
        summary.exit_code = kExitLockup;
        summary.exit_reason = to_string(stop);
        summary.locked_up = true;
        summary.lockup = board.cpu().lockup();
    } else if (stop == StopReason::HaltRequested && InterruptGuard::interrupted()) {
        err << "orvex-sim: " << InterruptGuard::what() << '\n';
        summary.exit_code = InterruptGuard::exit_code();
        summary.exit_reason = summary.exit_code == kExitInterrupted ? "interrupted" : "terminated";
    } else if (stop != StopReason::UntilReached) {
        err << "orvex-sim: the core stopped (" << to_string(stop) << ") at PC "
            << hex32(board.cpu().reg(15)) << '\n';
        summary.exit_code = kExitStopped;
        summary.exit_reason = to_string(stop);
    }
    print_summary(err, summary);
    if (json.is_open()) {
        write_summary_json(json, summary);
        json.close();
        if (!json) {
            err << "orvex-sim: --summary-json '" << o.summary_json
                << "': writing it failed: " << std::strerror(errno)
                << "; check the space left on its file system\n";
            return kExitUsage;
        }
    }
    return summary.exit_code;
}

}  // namespace orvex
