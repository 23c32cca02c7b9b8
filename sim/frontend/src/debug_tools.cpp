/*
 * Registers the debug options and turns their values into the RunHooks that attach the tools to a
 * board, drive it and write the results. debug_hooks names the output files and prepares the
 * socket loop; on_ready then opens the files and hooks the tools to the board, run hands the board
 * to the GDB server or the paced loop, and on_finish detaches the tools and writes what they
 * gathered. The tools live in the DebugSession, which the hooks share by reference. Failed writes
 * do not throw at the end of a run: they are kept in the session until output_error asks for them.
 */
#include "orvex/frontend/debug_tools.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <future>
#include <system_error>
#include <iostream>
#include <stdexcept>

#include "live_run.hpp"
#include "orvex/board/board.hpp"
#include "orvex/coverage/coverage.hpp"
#include "orvex/gdb/board_monitor.hpp"
#include "orvex/gdb/cpu_target.hpp"
#include "orvex/gdb/reverse_target.hpp"
#include "orvex/gdb/server.hpp"
#include "orvex/host/event_loop.hpp"
#include "orvex/host/pacer.hpp"
#include "orvex/serial/tcp_console.hpp"
#include "orvex/trace/bus_trace.hpp"
#include "orvex/trace/output_file.hpp"
#include "orvex/trace/profiler.hpp"
#include "orvex/trace/vcd.hpp"

namespace orvex {

// Defined here and not in the header, which only forward-declares the types held by unique_ptr:
// destroying those members needs the complete types included above.
DebugSession::DebugSession() = default;
DebugSession::~DebugSession() = default;

// The options are bound to the fields of `d` by reference, and parsing fills them in later, so `d`
// must still exist when the app parses. A needs() makes the parser refuse an option given without
// the one it depends on.
void add_debug_options(CLI::App& app, DebugOptions& d) {
    // The range's description is blanked so that the help shows PORT alone instead of PORT with
    // the limits after it.
    app.add_option("--gdb", d.gdb_port,
                   "serve the GDB remote protocol on 127.0.0.1:PORT (0: any free port); the board "
                   "runs (until the debugger ends it or Ctrl-C, unless --seconds is given), and "
                   "a debugger that attaches halts it where it is")
        ->check(CLI::Range(0, 65535).description(""))
        ->type_name("PORT");
    app.add_flag("--gdb-wait", d.gdb_wait, "hold the core at the reset vector until gdb attaches")
        ->needs("--gdb");
    app.add_flag("--gdb-exit-on-detach", d.gdb_exit_on_detach,
                 "end the run when the debugger leaves (default: simulate on)")
        ->needs("--gdb");
    // The upper limit of 1 << 20 MB comes to 2^40 bytes once run_gdb_server shifts it, which fits
    // a 64-bit size_t.
    app.add_option("--history-mb", d.history_mb,
                   "memory for the debugger's history (checkpoints for reverse-step and "
                   "reverse-continue), in MB; 0: no reverse execution")
        ->capture_default_str()
        ->check(CLI::Range(0, 1 << 20))
        ->needs("--gdb");
    app.add_option("--serial", d.serial,
                   "the console on a socket too: tcp:PORT on 127.0.0.1 (0: any free port), for "
                   "nc, telnet or socat; what the client types goes to UART2's receiver")
        ->check([](const std::string& v) {
            // A CLI11 validator accepts by returning an empty string and refuses by returning the
            // message, so the exception's text becomes the parse error. The port found here is
            // dropped; on_ready parses the text again.
            try {
                serial::parse_tcp_port(v);
                return std::string();
            } catch (const std::invalid_argument& e) {
                return std::string(e.what());
            }
        });
    auto* vcd =
        app.add_option("--vcd", d.vcd, "write the pins and interrupt lines to this VCD file");
    app.add_option("--vcd-timescale", d.vcd_timescale,
                   "VCD resolution: 1, 10 or 100 of ps, ns, us, ms, s (1ns: exact edge times)")
        ->capture_default_str()
        ->needs(vcd);
    // A flag with an optional value: --trace-bus alone, or --trace-bus=PWT,RTC (never a value
    // after a space, which would swallow the image's name).
    auto* trace = app.add_flag("--trace-bus{*}", d.trace_bus,
                               "trace device register accesses, repeats joined: --trace-bus for "
                               "all, --trace-bus=PWT,RTC,... for some; all-accesses in the list: "
                               "a line per access");
    app.add_option("--trace-file", d.trace_file, "write the bus trace here (default: stderr)")
        ->needs(trace);
    app.add_flag("--profile", d.profile,
                 "print cycles per function (by cycles with callees, with their share of the "
                 "run), interrupts and their latency, and the deepest stack at exit");
    app.add_option("--profile-json", d.profile_json,
                   "write the profile to this file as JSON at exit (with or without --profile)");
    app.add_option("--profile-callgrind", d.profile_callgrind,
                   "write the profile in callgrind's format at exit: cycles and instructions per "
                   "source line and function, with the calls (callgrind_annotate, KCachegrind)")
        ->type_name("FILE");
    app.add_option("--profile-folded", d.profile_folded,
                   "write the profile as folded stacks weighted by cycles at exit, interrupt "
                   "handlers on top of what they interrupted (flame graphs)")
        ->type_name("FILE");
    app.add_option("--coverage", d.coverage,
                   "write the lines, functions and branches of the image that ran, with their "
                   "counts, to this lcov tracefile at exit (for genhtml, lcov)")
        ->type_name("FILE");
}

// Looks at the raw arguments, so it has to be called before the parser reads PWT in `--trace-bus
// PWT fw.elf` as the image. Only the form with a space is caught: `--trace-bus=PWT` is one word
// and does not compare equal.
std::string trace_bus_spacing_hint(int argc, char** argv) {
    // Stops one short of the end, since a --trace-bus that is the last word has nothing after it
    // to mistake for a list.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) != "--trace-bus") continue;
        const std::string next = argv[i + 1];
        // Only characters that a device list can hold count. The dot in `fw.elf` or the slash in
        // `./fw` rules a word out, so an ordinary image path gives no hint even when the file does
        // not exist.
        const bool list = !next.empty() && std::all_of(next.begin(), next.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ',' || c == '-';
        });
        // A leading '-' means the next option. The test for an existing file comes last and
        // settles the ambiguous case of an image called, say, `PWT`.
        if (!list || next[0] == '-' || std::filesystem::exists(next)) continue;
        return "'--trace-bus " + next +
               "': a device list joins --trace-bus with '=', as in "
               "--trace-bus=" +
               next + "; after a space, '" + next + "' would be read as the image";
    }
    return {};
}

namespace {

// "102.4 us", "20 ns", "1.5 s": a short time for a message.
std::string pulse_text(Picos p) {
    char buf[48];
    // Picks the largest unit that keeps the number at 1 or more: 102,400,000 ps is at least
    // 1,000,000 and below 1,000,000,000, so it is divided by 1e6 and printed as "102.4 us". %g
    // leaves out trailing zeros, hence "20 ns" and not "20.000000 ns".
    if (p < 1000)
        std::snprintf(buf, sizeof buf, "%llu ps", static_cast<unsigned long long>(p));
    else if (p < 1'000'000)
        std::snprintf(buf, sizeof buf, "%g ns", static_cast<double>(p) / 1e3);
    else if (p < 1'000'000'000)
        std::snprintf(buf, sizeof buf, "%g us", static_cast<double>(p) / 1e6);
    else if (p < kPicosPerSecond)
        std::snprintf(buf, sizeof buf, "%g ms", static_cast<double>(p) / 1e9);
    else
        std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(p) / 1e12);
    return buf;
}

// Serves the debugger until the server's run ends, then translates its outcome for run_sim. The
// objects refer to one another, so their order of declaration matters: the server is destroyed
// first, then the reversible wrapper, the target and at last the history they use.
StopReason run_gdb_server(const DebugOptions& d, DebugSession& s, Board& board, Picos duration) {
    // With a history every run goes through it (checkpoints, replays); without, straight.
    std::unique_ptr<History> history;
    // Megabytes to bytes: 256 becomes 268,435,456. The cast comes before the shift because 2048 <<
    // 20 is already too large for a 32-bit int.
    if (d.history_mb > 0)
        history = std::make_unique<History>(board, std::size_t(d.history_mb) << 20);
    gdb::CpuTarget target(
        board.cpu(), board.bus(), &board.clock(), [&board] { board.reset(); },
        [&board, &history](Cycle until) {
            return history ? history->run(until) : board.run_until(until);
        });
    target.on_memory_write([&board](std::uint32_t a, std::size_t n) { board.debugger_wrote(a, n); });
    std::optional<gdb::ReverseTarget> reversible;
    if (history) reversible.emplace(target, *history);
    // The cast gives both arms of the conditional a common base type; the result is a reference,
    // so no target is copied.
    gdb::GdbServer server(reversible ? static_cast<gdb::GdbTarget&>(*reversible) : target,
                          static_cast<std::uint16_t>(d.gdb_port),
                          {.wait_for_debugger = d.gdb_wait,
                           .exit_on_detach = d.gdb_exit_on_detach,
                           .loop = s.loop.get(),
                           .pacer = s.pacer.get(),
                           .monitor = gdb::board_monitor(board, history.get())});
    // The server takes an end on the board's clock while `duration` is a length: 11 s asked for
    // with the clock at 2 s ends at 13 s. kRunForever is a marker and not a length, so it is
    // passed on without the addition.
    const Picos end = duration == kRunForever
                          ? kRunForever
                          : host::saturating_add(board.clock().now_ps(), duration);
    const auto outcome = server.run({.picos = end});
    using Outcome = gdb::GdbServer::Outcome;
    // The empty string leaves the reason to run_sim, which then goes by how the run stopped.
    s.end_reason = outcome == Outcome::Detached ? "debugger-detached"
                   : outcome == Outcome::Killed ? "debugger-killed"
                                                : "";
    // Detached and Killed share the default with a run whose time ran out: all of them count as a
    // planned end, and only s.end_reason tells them apart.
    switch (outcome) {
    case gdb::GdbServer::Outcome::Lockup: return StopReason::Lockup;
    case gdb::GdbServer::Outcome::Exited: return target.exit_reason();
    case gdb::GdbServer::Outcome::Ended: return StopReason::HaltRequested;
    default: return StopReason::UntilReached;
    }
}

}  // namespace

// Opens no file yet: it only names the outputs, so that run_sim can look for clashes first. The
// hooks keep references to `d` and `s`, which must outlive them; `o` is read only during this
// call.
RunHooks debug_hooks(const SimOptions& o, const DebugOptions& d, DebugSession& s) {
    RunHooks h;
    if (!d.vcd.empty()) h.outputs.push_back({"--vcd", d.vcd});
    // The same two conditions guard the opening in on_ready. A file named here but never opened
    // could cause a clash for nothing.
    if (!d.trace_bus.empty() && !d.trace_file.empty())
        h.outputs.push_back({"--trace-file", d.trace_file});
    if (!d.profile_json.empty()) h.outputs.push_back({"--profile-json", d.profile_json});
    if (!d.profile_callgrind.empty())
        h.outputs.push_back({"--profile-callgrind", d.profile_callgrind});
    if (!d.profile_folded.empty()) h.outputs.push_back({"--profile-folded", d.profile_folded});
    if (!d.coverage.empty()) h.outputs.push_back({"--coverage", d.coverage});
    // Either socket needs the loop and the pacer. They are made before the hooks run because the
    // console, the GDB server and live_run all use them.
    const bool live = d.gdb_port >= 0 || !d.serial.empty();
    if (live) {
        s.loop = std::make_unique<host::EventLoop>();
        s.pacer = std::make_unique<host::Pacer>(o.realtime);
        // The console's text (standard output or the --serial-out file) reaches its reader
        // whenever the run waits: at a breakpoint, between paced steps.
        s.loop->on_wait([] { std::fflush(nullptr); });
    }
    // Checks, opens and attaches before simulated time starts. An exception from here reaches
    // sim_main, which prints it and returns kExitUsage.
    h.on_ready = [&d, &s](Board& board) {
        // A file that cannot be written ends the run: there is no point in going on.
        const auto open = [&board](const char* option, const std::string& path,
                                   trace::OutputFile::Replace how =
                                       trace::OutputFile::Replace::InPlace) {
            // The second argument is the name used in messages, such as "--vcd 'run.vcd'", so that
            // an error tells which option the file came from.
            auto f = std::make_unique<trace::OutputFile>(path, option + (" '" + path + "'"), how);
            // Only asks the core to halt; the reason stays in the file object, where output_error
            // finds it after the run.
            f->on_failure([&board] { board.cpu().request_halt(); });
            return f;
        };
        // Written whole at the end: into a temporary file renamed into place, so that a run
        // cut short leaves what was there.
        const auto open_whole = [&open](const char* option, const std::string& path) {
            return open(option, path, trace::OutputFile::Replace::Atomically);
        };
        if (!d.vcd.empty()) {
            trace::Levels levels{};  // the board's levels at reset
            // The listener below hears of changes only, so the writer needs each signal's starting
            // level from here.
            for (std::size_t i = 0; i < kSignalCount; ++i)
                levels[i] = board.level(static_cast<Signal>(i));
            // Parsed before the file is opened, so that a timescale it rejects does not touch an
            // existing VCD file.
            const Picos scale = trace::parse_timescale(d.vcd_timescale);
            s.vcd_out = open("--vcd", d.vcd);
            s.vcd = std::make_unique<trace::VcdWriter>(s.vcd_out->stream(), scale, levels);
            board.add_signal_listener(
                {}, [&s](const SignalChange& c) { s.vcd->on_signal(c); },
                Board::Delivery::Deferred);
        }
        if (!d.trace_bus.empty()) {
            if (!d.trace_file.empty()) s.trace_out = open("--trace-file", d.trace_file);
            // A bare --trace-bus stores "*", which the tracer expects as an empty list; otherwise
            // the names go through as typed.
            const std::string devices = d.trace_bus == "*" ? std::string() : d.trace_bus;
            const Image* image = board.image();
            s.tracer = std::make_unique<trace::BusTracer>(
                s.trace_out ? s.trace_out->stream() : std::cerr, board.bus(), devices,
                &board.clock(), [image](std::uint32_t pc) { return image->describe(pc); });
            // Only the devices traced: skip-ahead goes on over the rest.
            board.bus().add_device_hook(
                [&s, &board](const BusAccess& a) {
                    // Checked after each access because standard error has no OutputFile whose
                    // on_failure could stop the run.
                    s.tracer->on_access(a);
                    if (s.tracer->failed()) board.cpu().request_halt();  // standard error failed
                },
                s.tracer->devices(board.bus()));
        }
        // A profile is by function: without symbols there would be nothing to tell.
        if (d.profile || !d.profile_json.empty())
            if (const std::string lacks =
                    board.image()->lacks_symbols(d.profile ? "--profile" : "--profile-json");
                !lacks.empty())
                throw std::runtime_error(lacks);
        // Opened before the run, so that a path that cannot be written fails at once.
        if (!d.profile_json.empty()) s.profile_out = open("--profile-json", d.profile_json);
        if (!d.profile_callgrind.empty())
            s.callgrind_out = open_whole("--profile-callgrind", d.profile_callgrind);
        if (!d.profile_folded.empty()) s.folded_out = open_whole("--profile-folded", d.profile_folded);
        // Passed to the profiler when it is made, since the callgrind and folded outputs are
        // written from what it gathers during the run.
        const bool exports = !d.profile_callgrind.empty() || !d.profile_folded.empty();
        if (d.profile || !d.profile_json.empty() || exports) {
            s.profiler = std::make_unique<trace::Profiler>(*board.image(), board.cpu(),
                                                           &board.clock(), exports);
            board.add_signal_listener({Signal::IrqRtc, Signal::IrqPwt, Signal::IrqUart2},
                                      [&s](const SignalChange& c) {
                                          // The listener stays on the board after on_finish has
                                          // destroyed the profiler, so a later signal must find
                                          // the pointer empty and do nothing.
                                          if (s.profiler) s.profiler->on_signal(c);
                                      });
        }
        if (!d.coverage.empty()) {
            const Image* image = board.image();
            // Refused before the tracefile is opened. An image that has a line table but no
            // function's code in it passes this test and is caught in on_finish, once the map
            // exists.
            if (!image->has_line_table())
                throw std::runtime_error("--coverage: " + std::string(coverage::SourceMap::kNoLines));
            s.coverage_out = open_whole("--coverage", d.coverage);
            // The map is needed only at the end: it is made while the board runs.
            const auto make_map = [image] { return std::make_unique<coverage::SourceMap>(*image); };
            try {
                s.coverage_map = std::async(std::launch::async, make_map);
            } catch (const std::system_error&) {  // no thread to be had: at the end, then
                s.coverage_map = std::async(std::launch::deferred, make_map);
            }
            s.coverage = std::make_unique<coverage::Collector>(board.cpu());
        }
        if (!d.serial
                 .empty()) {  // last: nothing after it may throw and leave it to outlive the board
            s.console = std::make_unique<serial::TcpConsole>(
                board, *s.loop, serial::parse_tcp_port(d.serial), std::cerr);
            // Prints the port the console really has: with tcp:0 the system chooses it, and the
            // user could not know it otherwise.
            std::cerr << "serial: the console on 127.0.0.1:" << s.console->port()
                      << " (nc 127.0.0.1 " << s.console->port() << ")\n";
        }
    };
    // The debugger takes precedence when a serial socket is asked for too; its server then drives
    // the same loop and pacer. With neither option `run` stays empty, and run_sim does its plain
    // run.
    if (d.gdb_port >= 0) {
        h.run = [&d, &s](Board& board, Picos duration) {
            try {
                return run_gdb_server(d, s, board, duration);
            } catch (...) {
                s.console.reset();  // the board goes with the exception: the console first
                throw;
            }
        };
    } else if (live) {
        h.run = [&s](Board& board, Picos duration) {
            return live_run(board, duration, *s.pacer, *s.loop);
        };
    }
    // Works in a fixed order: detach a tool from the board, let it write its last data, then close
    // its file. Tools that hold on to the board or the core must be gone when this returns,
    // because the session outlives the board.
    h.on_finish = [&d, &s](Board& board, std::ostream& err) {
        s.console.reset();  // what it still has reaches the client; it leaves the board
        if (s.vcd) {
            board.announce_deferred();  // edges since the last run returned (gdb steps)
            // Comes after the deferred edges, which belong before the closing timestamp.
            s.vcd->finish(board.clock().now_ps());
            // Edges merge when they fall into one step of the timescale: at 1us, edges at 5.1 us
            // and 5.3 us both get the time 5. The dereferences below rely on a shortest pulse
            // being known whenever the count of merged edges is not zero.
            if (const auto merged = s.vcd->merged_edges())
                err << "orvex-sim: warning: --vcd-timescale " << d.vcd_timescale << " put "
                    << merged << (merged == 1 ? " edge" : " edges")
                    << " on the timestamp of the edge before them on the same line (pulses as short "
                       "as "
                    << pulse_text(*s.vcd->shortest_pulse())
                    << "), so a viewer or a decoder such as sigrok sees them merged; use "
                       "--vcd-timescale "
                    << trace::timescale_within(*s.vcd->shortest_pulse()) << " or finer\n";
        }
        // Repeats are joined, so the last line may still be waiting for another repeat; it has to
        // be written before the trace file is closed below.
        if (s.tracer) s.tracer->flush();
        // The result of close() is not looked at here or below: a failure stays in the file object
        // for output_error.
        if (s.vcd_out) s.vcd_out->close();
        if (s.trace_out) s.trace_out->close();
        if (s.profiler && d.profile) s.profiler->report(err);
        // This file is open only when --profile-json was given, which also made the profiler, so
        // the pointer needs no test. The same holds for the callgrind and folded outputs.
        if (s.profile_out) {
            s.profiler->write_json(s.profile_out->stream());
            s.profile_out->close();
        }
        if (s.callgrind_out) {
            s.profiler->write_callgrind(s.callgrind_out->stream());
            s.callgrind_out->close();
        }
        if (s.folded_out) {
            s.profiler->write_folded(s.folded_out->stream());
            s.folded_out->close();
        }
        // Must follow the last report, as the writers above read from it.
        s.profiler.reset();  // it unhooks from the core, which goes with the board
        if (s.coverage) {
            s.coverage->stop();  // it leaves the core, which goes with the board
            // Waits for the thread if the map is still being made, or makes it now if no thread
            // could be started. An exception thrown while making it comes out here. A future gives
            // its result only once.
            const auto map = s.coverage_map.get();
            if (map->empty()) {  // a line table with no code of a function in it
                // Given up instead of closed, so that no empty tracefile takes the place of an
                // earlier one; the message set next makes the run report a failed output.
                s.coverage_out->abandon();
                s.coverage_error = "--coverage: " + std::string(coverage::SourceMap::kNoLines);
            } else {
                // Only a warning: the tracefile is still written with what the map does hold.
                if (const std::string m = map->missing_message(); !m.empty())
                    err << "orvex-sim: " << m << '\n';
                // The counts are worked out against this very map, so both calls must be given the
                // same one.
                map->tracefile(s.coverage->counts(*map)).write(s.coverage_out->stream());
                s.coverage_out->close();
            }
            s.coverage.reset();
        }
    };
    // Stays empty unless run_gdb_server set it.
    h.end_reason = [&s] { return s.end_reason; };
    // Asked after on_finish, when the files have been closed and late failures are known. With
    // several failures the first in this list is reported, not the first in time; pointers are
    // null for outputs not asked for.
    h.output_error = [&s]() -> std::string {
        for (const auto* f : {s.vcd_out.get(), s.trace_out.get(), s.profile_out.get(),
                              s.callgrind_out.get(), s.folded_out.get(), s.coverage_out.get()})
            if (f && f->failed()) return f->error();
        if (!s.coverage_error.empty()) return s.coverage_error;
        // Comes after the files: a trace that goes to a file has its failure reported by that file
        // above, which leaves standard error for this message.
        if (s.tracer && s.tracer->failed())
            return "the bus trace on standard error: writing failed";
        return {};
    };
    return h;
}

}  // namespace orvex
