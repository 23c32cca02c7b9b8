#include <CLI/CLI.hpp>

#include <iostream>

#include "orvex/frontend/debug_tools.hpp"
#include "orvex/frontend/frontend.hpp"
#include "orvex/frontend/scenario_tools.hpp"

namespace orvex {

int sim_main(int argc, char** argv) {
    CLI::App app{"orvex-sim"};
    SimOptions opts;
    DebugOptions debug;
    CheckOptions checks;
    add_sim_options(app, opts);
    add_debug_options(app, debug);
    add_check_options(app, checks);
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
    CheckSession checking;
    try {
        return run_sim(opts, check_hooks(checks, opts, checking, debug_hooks(debug, session)),
                       std::cerr);
    } catch (const std::exception& e) {  // a bad --trace-bus name, an unwritable file, a busy port
        std::cerr << "orvex-sim: " << e.what() << "\n";
        return kExitUsage;
    }
}

}  // namespace orvex
