#include <CLI/CLI.hpp>

#include <iostream>
#include <new>

#include "orvex/frontend/debug_tools.hpp"
#include "orvex/frontend/frontend.hpp"

namespace orvex {

int sim_main(int argc, char** argv) {
    CLI::App app{"orvex-sim"};
    SimOptions opts;
    DebugOptions debug;
    add_sim_options(app, opts);
    add_debug_options(app, debug);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "orvex-sim: " << e.what() << "\nRun 'orvex-sim --help' for the options.\n";
        return kExitUsage;
    }
    DebugSession session;
    try {
        return run_sim(opts, debug_hooks(debug, session), std::cerr);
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
