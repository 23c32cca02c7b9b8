#include "orvex/frontend/debug_tools.hpp"

#include <CLI/CLI.hpp>

#include <iostream>
#include <stdexcept>

#include "orvex/board/board.hpp"
#include "orvex/gdb/cpu_target.hpp"
#include "orvex/gdb/server.hpp"
#include "orvex/trace/bus_trace.hpp"
#include "orvex/trace/output_file.hpp"
#include "orvex/trace/profiler.hpp"
#include "orvex/trace/vcd.hpp"

namespace orvex {

DebugSession::DebugSession() = default;
DebugSession::~DebugSession() = default;

void add_debug_options(CLI::App& app, DebugOptions& d) {
    app.add_option("--gdb", d.gdb_port,
                   "serve the GDB remote protocol on 127.0.0.1:PORT (0: any free port)")
        ->check(CLI::Range(0, 65535));
    app.add_flag("--gdb-wait", d.gdb_wait, "hold the core at the reset vector until gdb attaches")
        ->needs("--gdb");
    app.add_flag("--gdb-exit-on-detach", d.gdb_exit_on_detach,
                 "end the run when the debugger leaves (default: simulate on)")
        ->needs("--gdb");
    auto* vcd = app.add_option("--vcd", d.vcd, "write the pins and interrupt lines to this VCD file");
    app.add_option("--vcd-timescale", d.vcd_timescale, "VCD resolution: 1ns, 10ns, 1us ...")
        ->capture_default_str()
        ->needs(vcd);
    // A flag with an optional value: --trace-bus alone, or --trace-bus=PWT,RTC (never a value
    // after a space, which would swallow the image's name).
    auto* trace = app.add_flag("--trace-bus{*}", d.trace_bus,
                               "trace device register accesses: --trace-bus for all, "
                               "--trace-bus=PWT,RTC,... for some");
    app.add_option("--trace-file", d.trace_file, "write the bus trace here (default: stderr)")
        ->needs(trace);
    app.add_flag("--profile", d.profile, "print cycles per function, interrupts and stack at exit");
}

RunHooks debug_hooks(const DebugOptions& d, DebugSession& s) {
    RunHooks h;
    if (!d.vcd.empty()) h.outputs.push_back({"--vcd", d.vcd});
    if (!d.trace_bus.empty() && !d.trace_file.empty())
        h.outputs.push_back({"--trace-file", d.trace_file});
    h.on_ready = [&d, &s](Board& board) {
        // A file that cannot be written ends the run: there is no point in going on.
        const auto open = [&board](const char* option, const std::string& path) {
            auto f = std::make_unique<trace::OutputFile>(path, option + (" '" + path + "'"));
            f->on_failure([&board] { board.cpu().request_halt(); });
            return f;
        };
        if (!d.vcd.empty()) {
            trace::Levels levels{};  // the board's levels at reset
            for (std::size_t i = 0; i < kSignalCount; ++i)
                levels[i] = board.level(static_cast<Signal>(i));
            const Picos scale = trace::parse_timescale(d.vcd_timescale);
            s.vcd_out = open("--vcd", d.vcd);
            s.vcd = std::make_unique<trace::VcdWriter>(s.vcd_out->stream(), scale, levels);
            board.add_signal_listener([&s](const SignalChange& c) { s.vcd->on_signal(c); });
        }
        if (!d.trace_bus.empty()) {
            if (!d.trace_file.empty()) s.trace_out = open("--trace-file", d.trace_file);
            const std::string devices = d.trace_bus == "*" ? std::string() : d.trace_bus;
            s.tracer = std::make_unique<trace::BusTracer>(
                s.trace_out ? s.trace_out->stream() : std::cerr, board.bus(), devices,
                &board.clock());
            board.bus().add_hook([&s, &board](const BusAccess& a) {
                s.tracer->on_access(a);
                if (s.tracer->failed()) board.cpu().request_halt();  // standard error failed
            });
        }
        if (d.profile)
            s.profiler =
                std::make_unique<trace::Profiler>(*board.image(), board.cpu(), &board.clock());
    };
    if (d.gdb_port >= 0) {
        h.run = [&d](Board& board, Picos duration) {
            gdb::CpuTarget target(
                board.cpu(), board.bus(), &board.clock(), [&board] { board.reset(); },
                [&board](Cycle until) { return board.run_until(until); });
            gdb::GdbServer server(
                target, static_cast<std::uint16_t>(d.gdb_port),
                {.wait_for_debugger = d.gdb_wait, .exit_on_detach = d.gdb_exit_on_detach});
            const auto end = server.run({.picos = board.clock().now_ps() + duration});
            return end == gdb::GdbServer::Outcome::Lockup ? StopReason::Lockup
                                                          : StopReason::UntilReached;
        };
    }
    h.on_finish = [&s](Board& board, std::ostream& err) {
        if (s.vcd) s.vcd->finish(board.clock().now_ps());
        if (s.vcd_out) s.vcd_out->close();
        if (s.trace_out) s.trace_out->close();
        if (s.profiler) s.profiler->report(err);
        s.profiler.reset();  // it unhooks from the core, which goes with the board
    };
    h.output_error = [&s]() -> std::string {
        for (const auto* f : {s.vcd_out.get(), s.trace_out.get()})
            if (f && f->failed()) return f->error();
        if (s.tracer && s.tracer->failed()) return "the bus trace on standard error: writing failed";
        return {};
    };
    return h;
}

}  // namespace orvex
