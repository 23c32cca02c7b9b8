// The orvex-sim command: its options, and the run that the main (and anything that adds
// options of its own: a debugger port, traces, a profiler) calls.
//
// Extending it: add the new option's field to a struct of your own, register it on the same
// CLI::App after add_sim_options(), and pass a RunHooks whose callbacks use it:
//   on_ready  — the board is built and the image loaded, time has not started: attach bus
//               hooks, signal listeners (VCD), exec/exception hooks (profiler), breakpoints;
//   run       — replaces the plain run for the whole duration (a GDB server that drives the
//               board until the debugger detaches; --gdb-wait stays in its own hook);
//   on_finish — after the run, before the summary: flush files, print reports.
// A hook that writes files names them in `outputs` (and the files it reads in `inputs`), so
// that run_sim can refuse a run that would overwrite an input or write one file twice before
// anything is opened; it reports the first failed write through `output_error`, and an output
// that fails during the run asks the core to halt (the run ends with exit code 2).
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "orvex/board/board.hpp"
#include "orvex/trace/same_file.hpp"

namespace CLI {
class App;
}

namespace orvex {

struct RunSummary;

// "0x800", "2048": an address; throws SignalError naming --load-address otherwise.
std::uint32_t parse_load_address(const std::string& text);

struct SimOptions {
    std::string image;         // IMAGE: .elf, .hex or .bin
    std::string load_address;  // where a .bin starts; empty: the start of flash
    std::string signal = "square:125Hz";
    std::string seconds = "11";  // simulated time: seconds, or with a unit (500ms, 2min), or "inf"
    std::string serial_out;      // empty: standard output
    std::string summary_json;    // empty: no JSON summary
    bool realtime = false;
    bool no_skip = false;
    std::vector<std::string> save_state_at;  // "T:FILE": the board's state at time T
    std::string load_state;                  // start from this snapshot; empty: from reset
};

struct RunHooks {
    std::function<void(Board&)> on_ready;
    std::function<StopReason(Board&, Picos duration)> run;
    std::function<void(Board&, std::ostream& err)> on_finish;
    std::vector<NamedFile> inputs, outputs;
    // After on_finish: the first failed write, flush or close of the hooks' files, in words
    // naming the file and the system's error; empty when all went well.
    std::function<std::string()> output_error;
    // The exit code of a run that ended as planned, for runs that judge the firmware (the
    // checks of scenario_tools.hpp): 0, kExitFailed or kExitUsage. After on_finish.
    std::function<int()> verdict;
    // Why a run that ended with exit code 0 ended, when it was not the time running out
    // ("debugger-detached", "debugger-killed", "checks-met"); empty: "time-up". After
    // on_finish.
    std::function<std::string()> end_reason;
    // What the hooks add to the summary before it is printed and written (the checks'
    // outcome). After verdict.
    std::function<void(RunSummary&)> annotate;
};

// Exit codes.
inline constexpr int kExitOk = 0, kExitStopped = 1, kExitFailed = 1, kExitUsage = 2,
                     kExitLockup = 3, kExitNoMemory = 4, kExitInterrupted = 130,
                     kExitTerminated = 143;
// What they mean, for --help.
inline constexpr const char* kExitCodesHelp =
    "Exit status: 0 the time ran out, or every expectation or scenario step passed; 1 an "
    "expectation or a scenario step failed or timed out, or the core stopped for another "
    "reason; 2 a bad argument, an unreadable input (image, scenario file, VCD capture) or a "
    "failed output (a write, flush or close); 3 the core locked up; 4 out of memory; 130 "
    "Ctrl-C; 143 SIGTERM.";

// How outputs are named, for --help.
inline constexpr const char* kOutputsHelp =
    "Every output FILE may be '-' for standard output; no output may be an input or another "
    "output (however the path is spelt: links, /dev/stdout).";

// A duration that never ends (--seconds inf): the run goes on until Ctrl-C, SIGTERM or the
// debugger ends it.
inline constexpr Picos kRunForever = static_cast<Picos>(-1);

// Registers the options above on `app` (the image as the positional argument).
void add_sim_options(CLI::App& app, SimOptions& opts);

// Builds the board, loads the image and runs it; prints the summary on `err` (and writes it
// to opts.summary_json). Returns the exit code: 0 when the time ran out, 1 when the core
// stopped for another reason (a breakpoint, a sleep nothing can end), 2 on a bad option
// value, an unreadable image or a failed output, 3 on a lock-up (with the fault that started
// it, its escalation and the code around the PC), 130 on Ctrl-C, 143 on SIGTERM. Out of
// memory throws std::bad_alloc (sim_main: exit code 4). Otherwise the hooks' verdict (an
// expectation failed: 1).
int run_sim(const SimOptions& opts, const RunHooks& hooks, std::ostream& err);

// --seconds: "11" or "0.5" (seconds), or a time with its unit, "500ms", "2min" ->
// picoseconds, exactly; "inf" -> kRunForever. Throws SignalError naming --seconds.
Picos parse_seconds(const std::string& text);

// "orvex-sim 0.1.0 (commit 1234abcd5678, Release build)", for --version.
std::string version_text();
// "orvex-sim 0.1.0 (commit 1234abcd5678)": what made a result, in a sweep's provenance (the
// build type changes no result).
std::string simulator_id();

// The whole command, with the debug tools (debug_tools.hpp): parse (CLI11 errors exit 2;
// --help exits 0) and run.
int sim_main(int argc, char** argv);

}  // namespace orvex
