#include "orvex/frontend/frontend.hpp"

#include <CLI/CLI.hpp>

namespace orvex {

Picos parse_seconds(const std::string& text) {
    try {
        const Picos p = parse_duration(text + "s");
        if (p == 0) throw SignalError("");
        return p;
    } catch (const SignalError&) {
        throw SignalError("--seconds '" + text +
                          "': expected a positive number of seconds, e.g. 11 or 0.5");
    }
}

void add_sim_options(CLI::App& app, SimOptions& o) {
    app.description("Runs an Orvex firmware image on the simulated board.");
    app.add_option("IMAGE", o.image, "firmware image (ELF) to run")->required();
    app.add_option("--signal", o.signal,
                   "pulse input: low | high | none | square:FREQ[,duty=PCT][,J] | pulses:HIGH,LOW[,J] "
                   "| vcd:FILE[,signal=NAME]; J = jitter=PCT[,seed=N]: each edge moved at random "
                   "within +-PCT % of the period")
        ->capture_default_str();
    app.add_option("--seconds", o.seconds, "simulated time to run")->capture_default_str();
    app.add_option("--serial-out", o.serial_out,
                   "write the console's bytes to this file (default: standard output)");
    app.add_flag("--realtime", o.realtime, "pace simulated time to the wall clock");
    app.add_flag("--no-skip", o.no_skip, "step every instruction even where waits could be skipped");
}

}  // namespace orvex
