#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>
#include <new>

#include "coverage_tools.hpp"
#include "orvex/frontend/debug_tools.hpp"
#include "orvex/frontend/frontend.hpp"
#include "orvex/frontend/scenario_tools.hpp"
#include "orvex/sweep/command.hpp"

namespace orvex {

// A sweep's exit status leaves through sim_main unchanged, so the codes named here must agree on
// both sides; a mismatch stops the build.
static_assert(sweep::kExitUsage == kExitUsage && sweep::kExitLockup == kExitLockup &&
              sweep::kExitInterrupted == kExitInterrupted);

int sim_main(int argc, char** argv) {
    // A reader that goes away (| head) makes a write fail with EPIPE, which the outputs
    // report and turn into exit status 2, instead of a silent death by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // Subcommands come first: `orvex-sim sweep ...` (an image named "sweep" is ./sweep).
    if (argc > 1 && std::string_view(argv[1]) == "sweep")
        return sweep::sweep_main(argc - 1, argv + 1, simulator_id());
    if (argc > 1 && std::string_view(argv[1]) == "sweep-merge")
        return sweep::merge_main(argc - 1, argv + 1);
    if (argc > 1 && std::string_view(argv[1]) == "coverage-merge")
        return coverage_merge_main(argc - 1, argv + 1);
    // Named, so that --help reads the same however the command was started (the man page
    // and docs/running.md are made from it).
    CLI::App app{"", "orvex-sim"};
    SimOptions opts;
    DebugOptions debug;
    CheckOptions checks;
    add_sim_options(app, opts);
    add_debug_options(app, debug);
    add_check_options(app, checks);
    app.footer(std::string(sweep::kSubcommandsHelp) + "\n" + kOutputsHelp + "\n\n" +
               kExitCodesHelp);
    if (const std::string hint = trace_bus_spacing_hint(argc, argv); !hint.empty()) {
        std::cerr << "orvex-sim: " << hint << '\n';
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help, --help-all, --version
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "orvex-sim: " << e.what() << "\nRun 'orvex-sim --help' for the options.\n";
        return kExitUsage;
    }
    // A board served to a debugger stays up until the debugger ends it (or Ctrl-C), as a
    // debug probe's target does, unless a time was given.
    if (debug.gdb_port >= 0 && app.count("--seconds") == 0) opts.seconds = "inf";
    DebugSession session;
    CheckSession checking;
    try {
        return run_sim(opts, check_hooks(checks, opts, checking, debug_hooks(opts, debug, session)),
                       std::cerr);
    } catch (const std::bad_alloc&) {
        std::cerr << "orvex-sim: out of memory: the simulator could not get the memory it "
                     "needed; free some, or raise the limit (ulimit -v) and run again\n";
        return kExitNoMemory;
    } catch (const std::exception& e) {  // a bad --trace-bus name, an unwritable file, a busy port
        std::cerr << "orvex-sim: " << e.what() << "\n";
        return kExitUsage;
    }
}

}  // namespace orvex
