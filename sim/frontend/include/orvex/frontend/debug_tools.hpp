// orvex-sim's debug and observation options: the GDB server, the VCD and bus traces and the
// profiler, joined to the run through RunHooks.
#pragma once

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

struct DebugOptions {
    int gdb_port = -1;  // -1: no server
    bool gdb_wait = false;
    bool gdb_exit_on_detach = false;
    std::string vcd, vcd_timescale = "1ns";
    std::string trace_bus;   // empty: no trace; "*": every device; else a comma list
    std::string trace_file;  // empty: standard error
    bool profile = false;
};

void add_debug_options(CLI::App& app, DebugOptions& d);

// What the tools hold while the run lasts; must outlive the hooks made from it.
struct DebugSession {
    DebugSession();
    ~DebugSession();
    std::unique_ptr<trace::OutputFile> vcd_out, trace_out;
    std::unique_ptr<trace::VcdWriter> vcd;
    std::unique_ptr<trace::BusTracer> tracer;
    std::unique_ptr<trace::Profiler> profiler;
};

// Hooks that start the tools `d` asks for. They throw std::runtime_error or
// std::invalid_argument for a bad value (unknown device name, unwritable file, port in use).
RunHooks debug_hooks(const DebugOptions& d, DebugSession& s);

}  // namespace orvex
