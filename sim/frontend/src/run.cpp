#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>

#include "interrupt.hpp"
#include "live_run.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/frontend/frontend.hpp"
#include "orvex/frontend/summary.hpp"
#include "serial_out.hpp"
#include "snapshots.hpp"

namespace orvex {

namespace {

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
    struct stat out {
    }, err{};
    return fstat(1, &out) == 0 && fstat(2, &err) == 0 && out.st_dev == err.st_dev &&
           out.st_ino == err.st_ino;
}

StopReason plain_run(Board& board, Picos duration, bool realtime, trace::OutputFile& out) {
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
    std::optional<Snapshots> snapshots;
    LoadOptions load;
    try {
        duration = parse_seconds(o.seconds);
        source = parse_signal(o.signal);
        snapshots.emplace(o);
        if (!o.load_address.empty()) load.load_address = parse_load_address(o.load_address);
    } catch (const SignalError& e) {
        err << "orvex-sim: " << e.what() << '\n';
        return kExitUsage;
    }
    std::shared_ptr<const Image> image;
    try {
        image = std::make_shared<const Image>(o.image, load);
    } catch (const ImageError& e) {
        err << "orvex-sim: " << e.what() << '\n';
        return kExitUsage;
    }
    for (const std::string& w : image->warnings()) err << "orvex-sim: warning: " << w << '\n';
    // What the summary cannot say without symbols (and a RAM layout, which only an ELF file
    // gives), said once, up front.
    if (const std::string lacks = image->without_symbols(); !lacks.empty())
        err << "orvex-sim: note: " << lacks
            << ": the summary cannot count interrupts without a handler of their own"
            << (image->format() == ImageFormat::Elf ? "" : ", nor measure the stack")
            << "; --profile, --coverage and expect-symbol need them: " << image->elf_advice()
            << '\n';
    if (const std::string w = capture_end_warning(*source, 0, duration); !w.empty())
        err << "orvex-sim: warning: " << w << '\n';

    // No output may overwrite an input or another output: checked before any is opened.
    std::vector<NamedFile> inputs{{"the image", o.image}}, outputs;
    if (const auto f = signal_input_file(o.signal)) inputs.push_back({"the --signal VCD file", *f});
    inputs.insert(inputs.end(), hooks.inputs.begin(), hooks.inputs.end());
    const bool console_on_stdout = o.serial_out.empty() || o.serial_out == "-";
    outputs.push_back(console_on_stdout ? NamedFile{"the console on standard output", ""}
                                        : NamedFile{"--serial-out", o.serial_out});
    if (!o.summary_json.empty()) outputs.push_back({"--summary-json", o.summary_json});
    outputs.insert(outputs.end(), hooks.outputs.begin(), hooks.outputs.end());
    snapshots->add_files(inputs, outputs);
    if (const auto clash = find_clash(inputs, outputs)) {
        err << "orvex-sim: " << *clash << '\n';
        return kExitUsage;
    }

    std::unique_ptr<SerialOut> out;
    // Opened now, so that a bad path fails before the run; it takes the place of what was
    // there only once it is complete.
    std::unique_ptr<trace::OutputFile> json;
    try {
        out = std::make_unique<SerialOut>(console_on_stdout ? std::string() : o.serial_out);
        if (!o.summary_json.empty())
            json = std::make_unique<trace::OutputFile>(
                o.summary_json, "--summary-json '" + o.summary_json + "'",
                trace::OutputFile::Replace::Atomically);
    } catch (const trace::OutputError& e) {
        err << "orvex-sim: " << e.what() << '\n';
        return kExitUsage;
    }

    Board board(source);
    board.set_diagnostic_sink([&err](std::string_view m) { err << "orvex-sim: " << m << '\n'; });
    board.set_skip_enabled(!o.no_skip);
    ConsoleLine line;
    board.add_console_listener([&out, &line](const ConsoleByte& b) {
        out->put(b.byte);
        line.put(b.byte);
    });
    // A console that cannot be written ends the run: what it says would be lost.
    out->file().on_failure([&board] { board.cpu().request_halt(); });
    try {
        board.load(image);
    } catch (const ImageError& e) {
        err << "orvex-sim: " << e.what() << '\n';
        return kExitUsage;
    }
    if (const std::string e = snapshots->start(board); !e.empty()) {
        err << "orvex-sim: " << e << '\n';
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
    // What follows on standard error starts on a line of its own on the same terminal.
    if (console_on_stdout && line.open() && stdout_is_stderr()) err << '\n';
    if (hooks.on_finish) hooks.on_finish(board, err);
    std::string output_error = out->file().error();
    if (output_error.empty() && hooks.output_error) output_error = hooks.output_error();
    if (output_error.empty()) output_error = snapshots->failure();

    RunSummary summary = summarise(board, wall);
    summary.exit_code = kExitOk;
    summary.exit_reason = "time-up";
    if (hooks.end_reason)
        if (std::string why = hooks.end_reason(); !why.empty())
            summary.exit_reason = std::move(why);
    const auto ended = [&summary](int code, std::string reason) {
        if (summary.exit_code != kExitOk) return;  // the first cause holds
        summary.exit_code = code;
        summary.exit_reason = std::move(reason);
    };
    if (!output_error.empty()) {
        // Checked first: a halt that a failed output asked for is not a stop of the firmware.
        err << "orvex-sim: " << output_error << "; the run stopped there\n";
        ended(kExitUsage, "output-failed");
    }
    if (const std::string e = snapshots->unreached(board); !e.empty()) {
        err << "orvex-sim: " << e << '\n';
        ended(kExitUsage, "output-failed");
    }
    if (stop == StopReason::Lockup) {
        err << "orvex-sim: the core locked up; " << board.lockup_report();
        ended(kExitLockup, to_string(stop));
        summary.locked_up = true;
        summary.lockup = board.cpu().lockup();
    } else if (stop == StopReason::HaltRequested && InterruptGuard::interrupted()) {
        err << "orvex-sim: " << InterruptGuard::what() << '\n';
        ended(InterruptGuard::exit_code(),
              InterruptGuard::exit_code() == kExitInterrupted ? "interrupted" : "terminated");
    } else if (stop != StopReason::UntilReached && summary.exit_code == kExitOk) {
        err << "orvex-sim: the core stopped (" << to_string(stop) << ") at PC "
            << hex(board.cpu().reg(15)) << '\n';
        ended(kExitStopped, to_string(stop));
    } else if (hooks.verdict && summary.exit_code == kExitOk) {
        if (const int v = hooks.verdict(); v != kExitOk)
            ended(v, v == kExitFailed ? "check-failed" : "bad-input");
    }
    if (hooks.annotate) hooks.annotate(summary);
    print_summary(err, summary);
    if (json) {
        write_summary_json(json->stream(), summary);
        if (!json->close()) {
            err << "orvex-sim: " << json->error() << "; check the space left on its file system\n";
            return kExitUsage;
        }
    }
    // The summary and the diagnostics are an output too: if they could not be written, say
    // so with the exit code at least.
    err.flush();
    if (!err && summary.exit_code == kExitOk) return kExitUsage;
    return summary.exit_code;
}

}  // namespace orvex
