// orvex-sim with the debug tools wired in through the front end's hooks: --gdb, --gdb-wait,
// --vcd, --trace-bus, --profile. The tests with real clients (gdb-multiarch, sigrok-cli) run
// it; it is also the intended main of orvex-sim once the tools join the command.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include "orvex/board.hpp"
#include "orvex/frontend.hpp"
#include "orvex/gdb/cpu_target.hpp"
#include "orvex/gdb/server.hpp"
#include "orvex/trace/bus_trace.hpp"
#include "orvex/trace/profiler.hpp"
#include "orvex/trace/vcd.hpp"

namespace {

struct DebugOptions {
    int gdb_port = -1;  // -1: no server
    bool gdb_wait = false;
    bool gdb_exit_on_detach = false;
    std::string vcd, vcd_timescale = "1ns";
    std::optional<std::string> trace_bus;  // present: trace; "" = every device
    std::string trace_file;                // empty: stderr
    bool profile = false;
};

void add_debug_options(CLI::App& app, DebugOptions& d) {
    app.add_option("--gdb", d.gdb_port, "serve the GDB remote protocol on 127.0.0.1:PORT (0: any free port)")
        ->check(CLI::Range(0, 65535));
    app.add_flag("--gdb-wait", d.gdb_wait, "hold the core at the reset vector until gdb attaches")
        ->needs("--gdb");
    app.add_flag("--gdb-exit-on-detach", d.gdb_exit_on_detach,
                 "end the run when the debugger leaves (default: simulate on)")
        ->needs("--gdb");
    app.add_option("--vcd", d.vcd, "write the pins and interrupt lines to this VCD file");
    app.add_option("--vcd-timescale", d.vcd_timescale, "VCD resolution: 1ns, 10ns, 1us ...")
        ->capture_default_str();
    app.add_option("--trace-bus", d.trace_bus,
                   "trace device register accesses; optionally only these devices (PWT,RTC,...)")
        ->expected(0, 1);
    app.add_option("--trace-file", d.trace_file, "write the bus trace here (default: stderr)");
    app.add_flag("--profile", d.profile, "print cycles per function, interrupts and stack at exit");
}

// What the tools need while the run lasts.
struct DebugSession {
    std::unique_ptr<orvex::trace::VcdWriter> vcd;
    std::ofstream trace_out;
    std::unique_ptr<orvex::trace::BusTracer> tracer;
    std::unique_ptr<orvex::trace::Profiler> profiler;
};

orvex::RunHooks debug_hooks(const DebugOptions& d, DebugSession& s) {
    orvex::RunHooks h;
    h.on_ready = [&d, &s](orvex::Board& board) {
        if (!d.vcd.empty()) {
            orvex::trace::Levels levels{};  // the board's levels at reset
            for (std::size_t i = 0; i < orvex::kSignalCount; ++i)
                levels[i] = board.level(static_cast<orvex::Signal>(i));
            s.vcd = std::make_unique<orvex::trace::VcdWriter>(
                d.vcd, orvex::trace::parse_timescale(d.vcd_timescale), levels);
            board.add_signal_listener([&s](const orvex::SignalChange& c) { s.vcd->on_signal(c); });
        }
        if (d.trace_bus) {
            if (!d.trace_file.empty()) {
                s.trace_out.open(d.trace_file);
                if (!s.trace_out)
                    throw std::runtime_error("--trace-file: cannot create '" + d.trace_file +
                                             "'; check that its folder exists and is writable");
            }
            s.tracer = std::make_unique<orvex::trace::BusTracer>(
                d.trace_file.empty() ? std::cerr : s.trace_out, board.bus(), *d.trace_bus,
                &board.clock());
            board.bus().add_hook([&s](const orvex::BusAccess& a) { s.tracer->on_access(a); });
        }
        if (d.profile)
            s.profiler = std::make_unique<orvex::trace::Profiler>(*board.image(), board.cpu(),
                                                                  &board.clock());
    };
    if (d.gdb_port >= 0) {
        h.run = [&d](orvex::Board& board, orvex::Picos duration) {
            orvex::gdb::CpuTarget target(
                board.cpu(), board.bus(), &board.clock(), [&board] { board.reset(); },
                [&board](orvex::Cycle until) { return board.run_until(until); });
            orvex::gdb::GdbServer server(
                target, static_cast<std::uint16_t>(d.gdb_port),
                {.wait_for_debugger = d.gdb_wait, .exit_on_detach = d.gdb_exit_on_detach});
            const auto end = server.run({.picos = board.clock().now_ps() + duration});
            return end == orvex::gdb::GdbServer::Outcome::Lockup ? orvex::StopReason::Lockup
                                                                  : orvex::StopReason::UntilReached;
        };
    }
    h.on_finish = [&s](orvex::Board& board, std::ostream& err) {
        if (s.vcd) s.vcd->finish(board.clock().now_ps());
        if (s.profiler) s.profiler->report(err);
        s.profiler.reset();  // it unhooks from the core, which goes with the board
    };
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"orvex-sim"};
    orvex::SimOptions opts;
    DebugOptions debug;
    orvex::add_sim_options(app, opts);
    add_debug_options(app, debug);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "orvex-sim: " << e.what() << "\nRun 'orvex-sim --help' for the options.\n";
        return orvex::kExitUsage;
    }
    DebugSession session;
    try {
        return orvex::run_sim(opts, debug_hooks(debug, session), std::cerr);
    } catch (const std::exception& e) {  // bad --trace-bus name, unwritable file, port in use
        std::cerr << "orvex-sim: " << e.what() << "\n";
        return orvex::kExitUsage;
    }
}
