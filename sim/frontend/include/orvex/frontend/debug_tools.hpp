// orvex-sim's debug and observation options: the GDB server, the console on a socket, the VCD
// and bus traces, the profiler and the coverage, joined to the run through RunHooks.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "orvex/frontend/frontend.hpp"

namespace CLI {
class App;
}

namespace orvex {

namespace trace {
class OutputFile;
class VcdWriter;
class BusTracer;
class Profiler;
}  // namespace trace
namespace host {
class EventLoop;
class Pacer;
}  // namespace host
namespace serial {
class TcpConsole;
}  // namespace serial
namespace coverage {
class SourceMap;
class Collector;
}  // namespace coverage

struct DebugOptions {
    int gdb_port = -1;  // -1: no server
    bool gdb_wait = false;
    bool gdb_exit_on_detach = false;
    std::string serial;  // "tcp:PORT": the console on a socket; empty: none
    // 1 us keeps every edge of the board's signals apart (the shortest, an interrupt line's
    // pulse, lasts over a microsecond) and lets sigrok read an 11 s run in well under a
    // second; 1ns gives each edge its exact time.
    std::string vcd, vcd_timescale = "1us";
    std::string trace_bus;     // empty: no trace; "*": every device; else a comma list
                               // (with all-accesses: repeats not joined)
    std::string trace_file;    // empty: standard error
    bool profile = false;      // the profile's table on standard error at the end
    std::string profile_json;  // the profile as JSON in this file at the end; empty: none
    std::string profile_callgrind;  // the profile in callgrind's format at the end; empty: none
    std::string profile_folded;     // the profile as folded stacks at the end; empty: none
    std::string coverage;      // the run's lcov tracefile, written at the end; empty: none
    int history_mb = 256;      // the debugger's history for reverse execution; 0: none
};

void add_debug_options(CLI::App& app, DebugOptions& d);

// "--trace-bus PWT" on a command line, with a space where '=' belongs: the parser would take
// PWT for the image. Returns the message that says so and how to write it, or an empty
// string. A word after a bare --trace-bus that names an existing file is the image.
std::string trace_bus_spacing_hint(int argc, char** argv);

// What the tools hold while the run lasts; must outlive the hooks made from it.
struct DebugSession {
    DebugSession();
    ~DebugSession();
    std::unique_ptr<trace::OutputFile> vcd_out, trace_out;
    std::string end_reason;  // how a debugger ended the run, if it did
    std::unique_ptr<trace::VcdWriter> vcd;
    std::unique_ptr<trace::BusTracer> tracer;
    std::unique_ptr<trace::Profiler> profiler;
    std::unique_ptr<trace::OutputFile> profile_out;
    std::future<std::unique_ptr<coverage::SourceMap>> coverage_map;  // made while the run goes
    std::string coverage_error;  // the tracefile could not be made: why
    std::unique_ptr<coverage::Collector> coverage;
    std::unique_ptr<trace::OutputFile> callgrind_out, folded_out, coverage_out;
    // A live run's: the one wait for the debugger's and the console's sockets, the pacing.
    std::unique_ptr<host::EventLoop> loop;
    std::unique_ptr<host::Pacer> pacer;
    std::unique_ptr<serial::TcpConsole> console;
};

// Hooks that start the tools `d` asks for (with `o`'s --realtime for the debugger's run).
// They throw std::runtime_error or std::invalid_argument for a bad value (unknown device
// name, unwritable file, port in use).
RunHooks debug_hooks(const SimOptions& o, const DebugOptions& d, DebugSession& s);

}  // namespace orvex
