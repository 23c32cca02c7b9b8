// The orvex-sim subcommands `sweep` (run the image over a grid of inputs: the firmware's
// accuracy curve) and `sweep-merge` (join the CSVs of sharded sweeps). The front end hands
// them the command line from the subcommand's name on.
#pragma once

namespace orvex::sweep {

// The exit codes, the same as the plain run's: 0 done; 1 a run stopped short, an output could
// not be written or the plot failed; 2 a bad option, grid, image or shard file; 3 a run locked
// up; 130 Ctrl-C.
inline constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitLockup = 3,
                     kExitInterrupted = 130;

// argv[0] is the subcommand's name.
int sweep_main(int argc, char** argv);
int merge_main(int argc, char** argv);

// The lines about the subcommands for `orvex-sim --help`.
extern const char* const kSubcommandsHelp;

}  // namespace orvex::sweep
