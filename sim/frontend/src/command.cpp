#include <CLI/CLI.hpp>

#include <iostream>

#include "orvex/frontend/debug_tools.hpp"
#include "orvex/frontend/frontend.hpp"

namespace orvex {

int sim_main(int argc, char** argv) {
    CLI::App app{"orvex-sim"};
    SimOptions opts;
    DebugOptions debug;
    add_sim_options(app, opts);
    add_debug_options(app, debug);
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
    DebugSession session;
    try {
        return run_sim(opts, debug_hooks(opts, debug, session), std::cerr);
    } catch (const std::exception& e) {  // a bad --trace-bus name, an unwritable file, a busy port
        std::cerr << "orvex-sim: " << e.what() << "\n";
        return kExitUsage;
    }
}

}  // namespace orvex
