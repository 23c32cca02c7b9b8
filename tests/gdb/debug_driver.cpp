// A small simulator front end with the debug tools wired in, for the tests with real clients
// (gdb-multiarch, sigrok-cli): it runs an image on the board with --gdb, --vcd, --trace-bus,
// --profile and --serial-out as orvex-sim offers them.
#include <CLI/CLI.hpp>

#include <cmath>
#include <fstream>
#include <iostream>
#include <memory>

#include "orvex/board.hpp"
#include "orvex/gdb/cpu_target.hpp"
#include "orvex/gdb/server.hpp"
#include "orvex/trace/bus_trace.hpp"
#include "orvex/trace/profiler.hpp"
#include "orvex/trace/vcd.hpp"

namespace {

int run(int argc, char** argv) {
    CLI::App app{"Runs a firmware image on the simulated board with the debug tools"};
    std::string elf = std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.elf";
    std::string signal = "square:125Hz";
    double seconds = 11.0;
    int gdb_port = -1;
    bool gdb_wait = false, gdb_exit = false, profile = false;
    std::string vcd_path, vcd_scale = "1ns", serial_out, trace_file;
    std::optional<std::string> trace_bus;
    app.add_option("image", elf, "firmware ELF file")->check(CLI::ExistingFile);
    app.add_option("--signal", signal, "pulse input: square:FREQ, pulses:HIGH,LOW, low, ...");
    app.add_option("--seconds", seconds, "simulated seconds to run")->check(CLI::PositiveNumber);
    app.add_option("--gdb", gdb_port, "serve gdb on 127.0.0.1:PORT (0: any free port)")
        ->check(CLI::Range(0, 65535));
    app.add_flag("--gdb-wait", gdb_wait, "hold the core at reset until gdb attaches");
    app.add_flag("--gdb-exit-on-detach", gdb_exit, "end the run when gdb leaves");
    app.add_option("--vcd", vcd_path, "write the board's signals to FILE");
    app.add_option("--vcd-timescale", vcd_scale, "VCD resolution (1ns, 10ns, 1us ...)");
    app.add_option("--serial-out", serial_out, "write the console's bytes to FILE");
    app.add_option("--trace-bus", trace_bus, "trace device accesses (a comma list of devices)")
        ->expected(0, 1)
        ->default_str("");
    app.add_option("--trace-file", trace_file, "write the bus trace to FILE (default stderr)");
    app.add_flag("--profile", profile, "print cycles per function at exit");
    CLI11_PARSE(app, argc, argv);

    orvex::Board board(orvex::parse_signal_spec(signal));
    board.load_file(elf);

    std::unique_ptr<orvex::trace::VcdWriter> vcd;
    if (!vcd_path.empty()) {
        orvex::trace::Levels levels{};  // as the board has them now, at reset
        for (std::size_t i = 0; i < orvex::kSignalCount; ++i)
            levels[i] = board.level(static_cast<orvex::Signal>(i));
        vcd = std::make_unique<orvex::trace::VcdWriter>(
            vcd_path, orvex::trace::parse_timescale(vcd_scale), levels);
        board.add_signal_listener([&](const orvex::SignalChange& c) { vcd->on_signal(c); });
    }
    std::ofstream trace_out;
    std::unique_ptr<orvex::trace::BusTracer> tracer;
    if (trace_bus) {
        if (!trace_file.empty()) {
            trace_out.open(trace_file);
            if (!trace_out) throw std::runtime_error("cannot create the trace file '" + trace_file + "'");
        }
        tracer = std::make_unique<orvex::trace::BusTracer>(
            trace_file.empty() ? std::cerr : trace_out, board.bus(), *trace_bus, &board.clock());
        board.bus().add_hook([&](const orvex::BusAccess& a) { tracer->on_access(a); });
    }
    std::unique_ptr<orvex::trace::Profiler> profiler;
    if (profile)
        profiler = std::make_unique<orvex::trace::Profiler>(*board.image(), board.cpu(),
                                                            &board.clock());

    const auto limit = static_cast<orvex::Picos>(std::llround(seconds * 1e12));
    int status = 0;
    if (gdb_port >= 0) {
        orvex::gdb::CpuTarget target(
            board.cpu(), board.bus(), &board.clock(), [&] { board.reset(); },
            [&](orvex::Cycle until) { return board.run_until(until); });
        orvex::gdb::GdbServer server(target, static_cast<std::uint16_t>(gdb_port),
                                     {.wait_for_debugger = gdb_wait, .exit_on_detach = gdb_exit});
        const auto outcome = server.run({.picos = limit});
        if (outcome == orvex::gdb::GdbServer::Outcome::Lockup) {
            std::cerr << board.lockup_report() << "\n";
            status = 2;
        }
    } else {
        const auto why = board.run_for(limit);
        if (why == orvex::StopReason::Lockup) {
            std::cerr << board.lockup_report() << "\n";
            status = 2;
        }
    }

    if (vcd) vcd->finish(board.clock().now_ps());
    if (!serial_out.empty()) {
        std::ofstream out(serial_out, std::ios::binary);
        const std::string text = board.console_text();
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) throw std::runtime_error("cannot write the console bytes to '" + serial_out + "'");
    }
    if (profiler) profiler->report(std::cerr);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "orvex-debug-driver: " << e.what() << "\n";
        return 1;
    }
}
