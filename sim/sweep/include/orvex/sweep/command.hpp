// The orvex-sim subcommands `sweep` (run the image over a grid of inputs: the firmware's
// accuracy curve) and `sweep-merge` (join the CSVs of sharded sweeps). The front end hands
// them the command line from the subcommand's name on.
#pragma once

#include <string>

namespace orvex::sweep {

// The exit codes, the same as the plain run's: 0 done; 1 a run stopped short, or no input got
// a reading; 2 a bad option, grid, image or shard file, or an output that failed (a write, the
// plot); 3 a run locked up; 130 Ctrl-C, 143 SIGTERM (the rows finished are written, marked
// partial).
inline constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitOutput = 2,
                     kExitLockup = 3, kExitInterrupted = 130;

// argv[0] is the subcommand's name. `simulator` names the program in the outputs'
// provenance: "orvex-sim 0.1.0 (commit 1234abcd5678)".
int sweep_main(int argc, char** argv, const std::string& simulator);
int merge_main(int argc, char** argv);

// The lines about the subcommands for `orvex-sim --help`.
extern const char* const kSubcommandsHelp;

}  // namespace orvex::sweep
