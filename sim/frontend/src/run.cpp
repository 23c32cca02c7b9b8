#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <thread>

#include "interrupt.hpp"
#include "orvex/frontend/frontend.hpp"
#include "orvex/frontend/summary.hpp"
#include "same_file.hpp"
#include "serial_out.hpp"

namespace orvex {

namespace {

constexpr Picos kRealtimeSlice = 10'000'000'000;  // pace the wall clock every 10 ms

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

StopReason plain_run(Board& board, Picos duration, bool realtime, trace::OutputFile& out) {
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
    for (const std::string& w : image->warnings()) err << "orvex-sim: warning: " << w << '\n';

    // No output may overwrite an input or another output: checked before any is opened.
    std::vector<NamedFile> inputs{{"the image", o.image}}, outputs;
    if (const auto f = signal_input_file(o.signal)) inputs.push_back({"the --signal VCD file", *f});
    inputs.insert(inputs.end(), hooks.inputs.begin(), hooks.inputs.end());
    outputs.push_back(o.serial_out.empty() ? kStandardOutput : NamedFile{"--serial-out", o.serial_out});
    outputs.insert(outputs.end(), hooks.outputs.begin(), hooks.outputs.end());
    if (const auto clash = find_clash(inputs, outputs)) {
        err << "orvex-sim: " << *clash << '\n';
        return kExitUsage;
    }

    std::unique_ptr<SerialOut> out;
    try {
        out = std::make_unique<SerialOut>(o.serial_out);
    } catch (const trace::OutputError& e) {
        err << "orvex-sim: " << e.what() << '\n';
        return kExitUsage;
    }

    Board board(source);
    board.set_diagnostic_sink([&err](std::string_view m) { err << "orvex-sim: " << m << '\n'; });
    board.set_skip_enabled(!o.no_skip);
    board.add_console_listener([&out](const ConsoleByte& b) { out->put(b.byte); });
    // A console that cannot be written ends the run: what it says would be lost.
    out->file().on_failure([&board] { board.cpu().request_halt(); });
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
        stop = hooks.run ? hooks.run(board, duration)
                         : plain_run(board, duration, o.realtime, out->file());
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    out->file().close();
    if (hooks.on_finish) hooks.on_finish(board, err);
    std::string output_error = out->file().error();
    if (output_error.empty() && hooks.output_error) output_error = hooks.output_error();

    int code = kExitOk;
    if (!output_error.empty()) {
        // Checked first: a halt that a failed output asked for is not a stop of the firmware.
        err << "orvex-sim: " << output_error << "; the run stopped there\n";
        code = kExitUsage;
    }
    if (stop == StopReason::Lockup) {
        err << "orvex-sim: the core locked up; " << board.lockup_report();
        if (code == kExitOk) code = kExitLockup;
    } else if (stop == StopReason::HaltRequested && InterruptGuard::interrupted()) {
        err << "orvex-sim: interrupted\n";
        if (code == kExitOk) code = kExitInterrupted;
    } else if (stop != StopReason::UntilReached && code == kExitOk) {
        err << "orvex-sim: the core stopped (" << to_string(stop) << ") at PC "
            << hex32(board.cpu().reg(15)) << '\n';
        code = kExitStopped;
    }
    print_summary(err, summarise(board, wall));
    // The summary and the diagnostics are an output too: if they could not be written, say
    // so with the exit code at least.
    err.flush();
    if (!err && code == kExitOk) code = kExitUsage;
    return code;
}

}  // namespace orvex
