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
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "orvex/board/board.hpp"

namespace CLI {
class App;
}

namespace orvex {

struct SimOptions {
    std::string image;                // IMAGE.elf
    std::string signal = "square:125Hz";
    std::string seconds = "11";       // decimal seconds of simulated time
    std::string serial_out;           // empty: standard output
    bool realtime = false;
    bool no_skip = false;
};

struct RunHooks {
    std::function<void(Board&)> on_ready;
    std::function<StopReason(Board&, Picos duration)> run;
    std::function<void(Board&, std::ostream& err)> on_finish;
    // The exit code of a run that ended as planned, for runs that judge the firmware (the
    // checks of scenario_tools.hpp): 0, kExitFailed or kExitUsage. After on_finish.
    std::function<int()> verdict;
};

// Exit codes.
inline constexpr int kExitOk = 0, kExitStopped = 1, kExitFailed = 1, kExitUsage = 2,
                     kExitLockup = 3, kExitInterrupted = 130;

// Registers the options above on `app` (the image as the positional argument).
void add_sim_options(CLI::App& app, SimOptions& opts);

// Builds the board, loads the image and runs it; prints the summary on `err`. Returns the
// exit code: 0 when the time ran out, 1 when the core stopped unexpectedly, 2 on a bad option
// value or an unreadable image, 3 on a lock-up (with the PC, the exception and the code
// around it), 130 on Ctrl-C; otherwise the hooks' verdict (an expectation failed: 1).
int run_sim(const SimOptions& opts, const RunHooks& hooks, std::ostream& err);

// "11" / "0.5" / "2.25" seconds -> picoseconds; throws SignalError naming --seconds.
Picos parse_seconds(const std::string& text);

// The whole command, with the debug tools (debug_tools.hpp): parse (CLI11 errors exit 2;
// --help exits 0) and run.
int sim_main(int argc, char** argv);

}  // namespace orvex
