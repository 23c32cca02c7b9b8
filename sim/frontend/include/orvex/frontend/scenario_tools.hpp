// orvex-sim as a test instrument: console expectations on the command line (--expect-text,
// --fail-text, --timeout) and scenario files (--scenario), joined to the run through
// RunHooks around the debug tools' hooks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "orvex/frontend/frontend.hpp"

namespace CLI {
class App;
}

namespace orvex {

namespace scenario {
struct Scenario;
class Runner;
struct Outcome;
}  // namespace scenario

struct CheckOptions {
    std::string scenario;                   // --scenario FILE
    std::vector<std::string> expect_texts;  // --expect-text, in order
    std::vector<std::string> fail_texts;    // --fail-text
    std::string timeout;                    // --timeout T; empty: --seconds
    bool any() const {
        return !scenario.empty() || !expect_texts.empty() || !fail_texts.empty() ||
               !timeout.empty();
    }
};

// Registers the options above (after add_sim_options(): they exclude --seconds) and the exit
// statuses in the help's footer.
void add_check_options(CLI::App& app, CheckOptions& c);

// What the checks hold while the run lasts; must outlive the hooks made from it.
struct CheckSession {
    CheckSession();
    ~CheckSession();
    std::unique_ptr<scenario::Scenario> scenario;
    std::unique_ptr<scenario::Runner> runner;
    std::unique_ptr<scenario::Outcome> outcome;
};

// `base` with the checks `c` asks for (none: `base` itself). The checks replace the plain run
// and give the exit code; base's on_ready and on_finish still run (traces, the profiler).
// Throws scenario::ScenarioError for a bad scenario file or text (its what() names the
// place), std::invalid_argument for options that do not combine (a debugger run,
// --realtime) or a bad --timeout.
RunHooks check_hooks(const CheckOptions& c, const SimOptions& sim, CheckSession& s, RunHooks base);

}  // namespace orvex
