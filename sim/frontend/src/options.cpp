#include "orvex/frontend/frontend.hpp"

#include <CLI/CLI.hpp>

namespace orvex {

Picos parse_seconds(const std::string& text) {
    Picos p = 0;
    try {
        p = parse_duration(text + "s");
    } catch (const RangeError& e) {
        throw SignalError("--seconds '" + text + "' is " + e.bound);
    } catch (const SignalError&) {
        throw SignalError("--seconds '" + text +
                          "': expected a positive number of seconds in whole picoseconds, with "
                          "at most 15 digits, e.g. 11 or 0.5");
    }
    if (p == 0)
        throw SignalError("--seconds '" + text + "' is too small: at least 1 ps (0.000000000001 s)");
    return p;
}

void add_sim_options(CLI::App& app, SimOptions& o) {
    app.description("Runs an Orvex firmware image on the simulated board.");
    app.footer(kExitCodesHelp);
    app.add_option("IMAGE", o.image, "firmware image (ELF) to run")->required();
    app.add_option("--signal", o.signal,
                   "pulse input: low | high | none | square:FREQ[,duty=PCT] | pulses:HIGH,LOW "
                   "| vcd:FILE[,signal=NAME]")
        ->capture_default_str();
    app.add_option("--seconds", o.seconds, "simulated time to run")->capture_default_str();
    app.add_option("--serial-out", o.serial_out,
                   "write the console's bytes to this file (default: standard output)");
    app.add_flag("--realtime", o.realtime, "pace simulated time to the wall clock");
    app.add_flag("--no-skip", o.no_skip, "step every instruction even where waits could be skipped");
}

}  // namespace orvex
