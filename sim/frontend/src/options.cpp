/*
 * Declares the command-line options and turns two of their values, a run time and a load address,
 * from text into numbers. Registration only binds each option to a field of SimOptions; the time
 * and address stay text until run_sim calls the parsers, before it loads the image. Both parsers
 * report bad text as a SignalError that names the option, which run_sim prints before it returns
 * kExitUsage.
 */
#include "orvex/frontend/frontend.hpp"

#include <CLI/CLI.hpp>

#include <regex>

namespace orvex {

Picos parse_seconds(const std::string& text) {
    if (text == "inf") return kRunForever;
    // A bare number (1e3 too) counts in seconds; anything else carries its unit.
    static const std::regex kBare(R"([0-9.]+([eE][+-]?[0-9]+)?)");
    // The whole text must match, so "1e3" becomes "1e3s" while "500ms" goes on unchanged. The
    // pattern is loose: "1.2.3" matches too, and judging it is left to parse_duration.
    const bool bare = std::regex_match(text, kBare);
    Picos p = 0;
    try {
        p = parse_duration(bare ? text + "s" : text);
    } catch (const RangeError& e) {
        throw SignalError("--seconds '" + text + "' is " + e.bound);
    } catch (const SignalError& e) {
        throw SignalError("--seconds '" + text + "': " + e.what() +
                          "; give seconds (11, 0.5), a time with its unit (500ms, 2min), or inf");
    }
    if (p == 0)
        throw SignalError("--seconds '" + text +
                          "' is too small: at least 1 ps (0.000000000001 s)");
    return p;
}

std::uint32_t parse_load_address(const std::string& text) {
    // A lone "0x" is too short to count as hex, so it is read as decimal and refused at the 'x'.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // The length limits keep std::stoull from overflowing: ten decimal digits reach at most
    // 9999999999, which the range check below then refuses. Leading zeros count towards the limit.
    const bool ok = !digits.empty() && digits.size() <= (hex ? 8u : 10u) &&
                    std::all_of(digits.begin(), digits.end(), [hex](char c) {
                        return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                   : std::isdigit(static_cast<unsigned char>(c)) != 0;
                    });
    // The base is explicit, so "010" is ten, not octal eight.
    const unsigned long long v = ok ? std::stoull(digits, nullptr, hex ? 16 : 10) : 0;
    if (!ok || v > 0xFFFFFFFFull)
        throw SignalError("--load-address '" + text +
                          "' is not an address; give one such as 0x800 or 2048");
    return static_cast<std::uint32_t>(v);
}

// The app keeps references to the fields, so `o` must outlive the parse. Defaults shown in the
// help are captured here, so they must be set before this call.
void add_sim_options(CLI::App& app, SimOptions& o) {
    app.description("Runs an Orvex firmware image on the simulated board.");
    app.set_version_flag("--version", version_text(),
                         "print the version, git commit and build type");
    app.add_option("IMAGE", o.image,
                   "firmware image to run: ELF (with symbols), Intel HEX (.hex) or raw binary "
                   "(.bin)")
        ->required();
    app.add_option("--load-address", o.load_address,
                   "where a raw binary image starts in flash, e.g. 0x800 (default 0x0)");
    app.add_option(
           "--signal", o.signal,
           std::string("pulse input: ") + kSignalForms)
        ->capture_default_str();
    app.add_option("--seconds", o.seconds,
                   "simulated time to run, in every mode (under a debugger too): seconds "
                   "(11, 0.5, 1e3), a time with its unit (ns, us, ms, s, min), or inf: until "
                   "Ctrl-C; with --gdb the default is inf")
        ->capture_default_str();
    app.add_option("--serial-out", o.serial_out,
                   "write the console's bytes to this file (default, and '-': standard output)");
    app.add_option("--summary-json", o.summary_json,
                   "also write the summary to this file as JSON (times, counts, stack, exit; "
                   "'-': standard output, with the console elsewhere)");
    app.add_flag("--realtime", o.realtime,
                 "pace simulated time to the wall clock, in every mode (time stands still while "
                 "a debugger holds the core)");
    app.add_flag("--no-skip", o.no_skip,
                 "step every instruction even where waits could be skipped");
    // One value for each use of the option; otherwise it could swallow an IMAGE that follows it.
    app.add_option("--save-state-at", o.save_state_at,
                   "T:FILE: write the whole board's state at simulated time T (seconds or with a "
                   "unit, from the board's time 0) to FILE, and run on (repeatable)")
        ->allow_extra_args(false);
    app.add_option("--load-state", o.load_state,
                   "start from a state --save-state-at (or monitor save-state) wrote, with the "
                   "same image; --seconds counts from there");
}

}  // namespace orvex
