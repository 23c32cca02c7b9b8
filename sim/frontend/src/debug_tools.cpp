#include "orvex/frontend/debug_tools.hpp"

#include <CLI/CLI.hpp>

#include <iostream>
#include <stdexcept>

#include "orvex/board/board.hpp"
#include "orvex/gdb/cpu_target.hpp"
#include "orvex/gdb/server.hpp"
#include "orvex/trace/bus_trace.hpp"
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
    app.add_option("--vcd", d.vcd, "write the pins and interrupt lines to this VCD file");
    app.add_option("--vcd-timescale", d.vcd_timescale, "VCD resolution: 1ns, 10ns, 1us ...")
        ->capture_default_str();
    // A flag with an optional value: --trace-bus alone, or --trace-bus=PWT,RTC (never a value
    // after a space, which would swallow the image's name).
    app.add_flag("--trace-bus{*}", d.trace_bus,
                 "trace device register accesses: --trace-bus for all, --trace-bus=PWT,RTC,... "
                 "for some");
    app.add_option("--trace-file", d.trace_file, "write the bus trace here (default: stderr)");
    app.add_flag("--profile", d.profile, "print cycles per function, interrupts and stack at exit");
}

RunHooks debug_hooks(const DebugOptions& d, DebugSession& s) {
    RunHooks h;
    h.on_ready = [&d, &s](Board& board) {
        if (!d.vcd.empty()) {
            trace::Levels levels{};  // the board's levels at reset
            for (std::size_t i = 0; i < kSignalCount; ++i)
                levels[i] = board.level(static_cast<Signal>(i));
            s.vcd = std::make_unique<trace::VcdWriter>(
                d.vcd, trace::parse_timescale(d.vcd_timescale), levels);
            board.add_signal_listener([&s](const SignalChange& c) { s.vcd->on_signal(c); });
        }
        if (!d.trace_bus.empty()) {
            if (!d.trace_file.empty()) {
                s.trace_out.open(d.trace_file);
                if (!s.trace_out)
                    throw std::runtime_error("--trace-file: cannot create '" + d.trace_file +
                                             "'; check that its folder exists and is writable");
            }
            const std::string devices = d.trace_bus == "*" ? std::string() : d.trace_bus;
            s.tracer = std::make_unique<trace::BusTracer>(
                d.trace_file.empty() ? std::cerr : s.trace_out, board.bus(), devices,
                &board.clock());
            board.bus().add_hook([&s](const BusAccess& a) { s.tracer->on_access(a); });
        }
        if (d.profile) {
            s.profiler =
                std::make_unique<trace::Profiler>(*board.image(), board.cpu(), &board.clock());
            board.add_signal_listener({Signal::IrqRtc, Signal::IrqPwt, Signal::IrqUart2},
                                      [&s](const SignalChange& c) {
                                          if (s.profiler) s.profiler->on_signal(c);
                                      });
        }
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
        if (s.profiler) s.profiler->report(err);
        s.profiler.reset();  // it unhooks from the core, which goes with the board
    };
    return h;
}

}  // namespace orvex
