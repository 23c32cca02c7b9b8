/*
 * Runs one firmware image on the simulated board and reports how it ended. run_sim checks the
 * option values, the image and the console output, builds the board, and then calls on_ready, the
 * run itself and on_finish in that order. The stop reason decides the exit code, and a summary
 * line follows. Ctrl-C reaches the run through two atomics shared with the signal handler, which
 * asks the core to halt so that the run returns normally and the reports still print.
 */
#include "orvex/frontend/frontend.hpp"

#include "orvex/frontend/debug_tools.hpp"

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

namespace orvex {

namespace {

constexpr Picos kRealtimeSlice = 10'000'000'000;  // pace the wall clock every 10 ms

// A signal handler gets no context argument, so the core to halt and the note that Ctrl-C came are
// globals. Only one guarded run at a time can use them.
std::atomic<Cpu*> g_interrupt_target{nullptr};
std::atomic<bool> g_interrupted{false};

extern "C" void on_sigint(int) {
    // The flag is set before the halt is requested, so that when the run returns HaltRequested,
    // run_sim already sees that Ctrl-C caused it.
    g_interrupted.store(true);
    if (Cpu* cpu = g_interrupt_target.load()) cpu->request_halt();
}

// Ctrl-C stops the run at the next instruction boundary, and the summary still prints.
struct InterruptGuard {
    explicit InterruptGuard(Cpu& cpu) {
        // The old flag is cleared and the target set before the handler goes in, so a Ctrl-C
        // cannot reach the handler with leftovers from an earlier run.
        g_interrupted = false;
        g_interrupt_target = &cpu;
        previous = std::signal(SIGINT, on_sigint);
    }
    ~InterruptGuard() {
        // The handler goes first and the target after it. g_interrupted keeps its value, because
        // run_sim reads it once the guard is gone.
        std::signal(SIGINT, previous);
        g_interrupt_target = nullptr;
    }
    void (*previous)(int);
};

// Where the console's bytes go: a file or standard output, raw, as sent.
class SerialOut {
public:
    // Standard output is borrowed: it is flushed at the end but never closed. A file that does not
    // open leaves file_ null, which ok() reports, and errno still holds the reason for the
    // caller's message.
    explicit SerialOut(const std::string& path) {
        if (path.empty()) {
            file_ = stdout;
            return;
        }
        file_ = std::fopen(path.c_str(), "wb");
        owned_ = file_ != nullptr;
    }
    ~SerialOut() {
        if (owned_) std::fclose(file_);
        else if (file_) std::fflush(file_);
    }
    // A copy would close the same file twice.
    SerialOut(const SerialOut&) = delete;
    SerialOut& operator=(const SerialOut&) = delete;
    bool ok() const { return file_ != nullptr; }
    // Writes without a null check, so ok() must have been true before the first byte.
    void put(std::uint8_t b) { std::fputc(b, file_); }
    void flush() { std::fflush(file_); }

private:
    std::FILE* file_ = nullptr;
    bool owned_ = false;
};

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// Printf ignores surplus arguments, so a format may use one, two or three of the values, but each
// conversion must be one for a double. Text beyond 127 characters is cut.
std::string format(const char* fmt, double a, double b = 0, double c = 0) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

// Without pacing this is a single run_for. With it, the run goes slice by slice and sleeps after
// each until the wall clock has caught up; a slice that ends for another reason than its time
// returns at once.
StopReason plain_run(Board& board, Picos duration, bool realtime, SerialOut& out) {
    if (!realtime) return board.run_for(duration);
    const auto wall_start = std::chrono::steady_clock::now();
    const Picos sim_start = board.clock().now_ps();
    for (Picos done = 0; done < duration;) {
        // The last slice is cut to what is left: 25 ms runs as 10, 10 and 5 ms.
        const Picos step = std::min(kRealtimeSlice, duration - done);
        const StopReason r = board.run_for(step);
        if (r != StopReason::UntilReached) return r;
        // Progress is read from the board's clock rather than summed from the steps, so a slice
        // that ends past its step does not make the pacing drift.
        done = board.clock().now_ps() - sim_start;
        out.flush();
        // The deadline counts from the start of the run, so time lost in a slow slice is made up
        // by shorter sleeps later. Dividing by 1000 turns picoseconds into nanoseconds:
        // 10'000'000'000 ps gives 10'000'000 ns, or 10 ms.
        std::this_thread::sleep_until(wall_start + std::chrono::nanoseconds(done / 1000));
    }
    return StopReason::UntilReached;
}

}  // namespace

Picos parse_seconds(const std::string& text) {
    try {
        // "0.5" is parsed as "0.5s". A zero duration throws into the handler just below, which
        // puts the same message, naming the option, in place of whatever went wrong.
        const Picos p = parse_duration(text + "s");
        if (p == 0) throw SignalError("");
        return p;
    } catch (const SignalError&) {
        throw SignalError("--seconds '" + text +
                          "': expected a positive number of seconds, e.g. 11 or 0.5");
    }
}

void add_sim_options(CLI::App& app, SimOptions& o) {
    app.description("Runs an Orvex firmware image on the simulated board.");
    app.add_option("IMAGE", o.image, "firmware image (ELF) to run")->required();
    app.add_option("--signal", o.signal,
                   "pulse input: low | high | none | square:FREQ[,duty=PCT] | pulses:HIGH,LOW "
                   "| vcd:FILE[,signal=NAME]")
        ->capture_default_str();
    app.add_option("--seconds", o.seconds, "simulated time to run")->capture_default_str();
    app.add_option("--serial-out", o.serial_out,
                   "write the console's bytes to this file (default: standard output)");
    app.add_flag("--realtime", o.realtime, "pace simulated time to the wall clock");
    app.add_flag("--no-skip", o.no_skip, "step every instruction even where waits could be skipped");
}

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
    // Opening the file for writing empties it, so this waits until the options have parsed and the
    // image has been read; a mistyped image name leaves the previous output as it was.
    SerialOut out(o.serial_out);
    if (!out.ok()) {
        err << "orvex-sim: --serial-out '" << o.serial_out
            << "': cannot open it for writing: " << std::strerror(errno)
            << "; check the directory exists and is writable\n";
        return kExitUsage;
    }

    // Declared after `out`, so it is destroyed first: the console listener holds a reference to
    // `out`.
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
    // Taken after on_ready, so loading the image and opening files do not count as wall time.
    const auto wall_start = std::chrono::steady_clock::now();
    {
        // The guard covers the run only; during on_finish and the summary, Ctrl-C has its previous
        // effect again.
        InterruptGuard guard(board.cpu());
        stop = hooks.run ? hooks.run(board, duration) : plain_run(board, duration, o.realtime, out);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    // The console's text goes out before the hooks' reports and the summary are written.
    out.flush();
    if (hooks.on_finish) hooks.on_finish(board, err);

    // HaltRequested alone does not prove a Ctrl-C, since a hook whose output failed halts the core
    // too; only with g_interrupted set does it give 130. UntilReached is the one reason that keeps
    // 0.
    int code = kExitOk;
    if (stop == StopReason::Lockup) {
        err << "orvex-sim: the core locked up: " << board.lockup_report();
        code = kExitLockup;
    } else if (stop == StopReason::HaltRequested && g_interrupted) {
        err << "orvex-sim: interrupted\n";
        code = kExitInterrupted;
    } else if (stop != StopReason::UntilReached) {
        err << "orvex-sim: the core stopped (" << to_string(stop) << ") at PC "
            << hex32(board.cpu().reg(15)) << '\n';
        code = kExitStopped;
    }
    // Picoseconds to seconds. The speed is left out when the wall time is zero, to avoid dividing
    // by it; 11 s simulated in 0.1 s prints as 110x.
    const double simulated = static_cast<double>(board.clock().now_ps()) / 1e12;
    err << "orvex-sim: " << format("%.3f s simulated in %.3f s wall", simulated, wall)
        << (wall > 0 ? format(" (%.0fx real time)", simulated / wall) : std::string())
        << format("; core clock %.3f MHz", board.clock().hz() / 1e6) << "; "
        << board.console_bytes() << " bytes sent; LED0 toggled " << board.led_toggles(0)
        << " times; " << board.watchdog_resets() << " watchdog resets\n";
    return code;
}

int sim_main(int argc, char** argv) {
    CLI::App app{"orvex-sim"};
    SimOptions opts;
    DebugOptions debug;
    add_sim_options(app, opts);
    add_debug_options(app, debug);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "orvex-sim: " << e.what() << "\nRun 'orvex-sim --help' for the options.\n";
        return kExitUsage;
    }
    DebugSession session;
    try {
        return run_sim(opts, debug_hooks(debug, session), std::cerr);
    } catch (const std::exception& e) {  // a bad --trace-bus name, an unwritable file, a busy port
        std::cerr << "orvex-sim: " << e.what() << "\n";
        return kExitUsage;
    }
}

}  // namespace orvex
