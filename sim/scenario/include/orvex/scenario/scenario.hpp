// A scenario: an ordered list of steps that drive the board's inputs and check what the
// firmware does, each step where it came from for messages.
//
// Each step starts when the one before it ends, or at its `at` time (absolute simulated
// time). Steps that wait end at the instruction boundary where what they waited for arrived,
// or fail at their time-out; a step that finds what it must not see fails at once. The
// steps run the board; nothing here depends on wall time, so a scenario gives the same result
// at the same cycles with and without skip-ahead.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "orvex/board/signal_source.hpp"
#include "orvex/common/signals.hpp"
#include "orvex/loader/image.hpp"
#include "orvex/scenario/console_match.hpp"

namespace orvex::scenario {

// A place in a scenario file, 1-based; "FILE:LINE:COLUMN" in messages.
struct Location {
    std::string file;
    int line = 0, column = 0;
    std::string str() const;
};

// A scenario that cannot run: a bad file, a bad value, a name the image does not have.
// what() starts with the location: "steps.yaml:4:9: ...", or with the command-line option.
class ScenarioError : public std::runtime_error {
public:
    ScenarioError(const Location& where, const std::string& what);
    explicit ScenarioError(const std::string& what);
};

// A number as written in the file: an integer (exact) or a real number.
struct Number {
    bool integer = true;
    bool boolean = false;  // true or false: an integer, 1 or 0
    bool negative = false;
    std::uint64_t magnitude = 0;  // integers
    double real = 0;              // every number (for integers, the nearest double)
    std::string text;             // as written
};

// A variable of the image, read at its address, size and type.
struct Variable {
    std::string name;
    std::uint32_t addr = 0;
    std::uint32_t size = 0;
    ValueType::Kind kind = ValueType::Kind::Unsigned;
    std::string type;      // "float", "volatile UINT32 (unsigned int)", or a note when unknown
    bool pointer = false;  // an address: shown in hex, with what it points at
};

struct SetSignal {      // signal: VALUE (any --signal value)
    std::string value;  // as written
    std::shared_ptr<const SignalSource> source;
};
struct RunFor {  // run: DURATION
    Picos duration = 0;
};
struct WaitSerial {  // wait-serial: TEXT / wait-serial-regex: RE, timeout: T
    ConsolePattern pattern;
    Picos timeout = 0;
    bool deadline = false;  // `timeout` is an absolute time (the command line's --timeout)
};
struct ExpectNoSerial {  // expect-no-serial: TEXT, for: DURATION
    ConsolePattern pattern;
    Picos duration = 0;
};
struct ExpectSymbol {  // expect-symbol: {name, equals, tolerance}
    std::string name;
    Number equals;
    std::optional<double> tolerance;
    std::string tolerance_text;  // as written
    Location name_at, equals_at, tolerance_at;
    Variable var;  // filled by bind()
};
struct WaitPin {  // wait-pin: {pin, level, timeout}
    Signal pin = Signal::Led0;
    bool level = true;
    Picos timeout = 0;
};
struct ExpectPin {  // expect-pin: {pin, toggles, within}: exactly `toggles` changes
    Signal pin = Signal::Led0;
    std::uint64_t toggles = 0;
    Picos within = 0;
};
struct ChipReset {};  // reset
struct SaveState {     // save-state: FILE, the board's state as --save-state-at writes it
    std::string path;  // relative paths start in the scenario's folder
};

using Action = std::variant<SetSignal, RunFor, WaitSerial, ExpectNoSerial, ExpectSymbol, WaitPin,
                            ExpectPin, ChipReset, SaveState>;

struct Step {
    Action action;
    Location where;     // the step's first key
    std::string label;  // for messages: "steps.yaml:4:3: wait-serial \"Received\""
    std::optional<Picos> at;
    Location at_where;
    // The duration or time-out the step lasts (run, for, timeout, within), as written
    // ("for: 3s") and where, for the check against the end of simulated time.
    Location span_at;
    std::string span_what;
};

// A text that ends the run as a failure the moment it appears (--fail-text).
struct Forbidden {
    ConsolePattern pattern;
    std::string label;
};

struct Scenario {
    std::string name;  // the file, or "the expectations" for the command line's
    std::vector<Step> steps;
    std::vector<Forbidden> forbidden;
};

// Reads a scenario file (YAML: a list of steps, see the README). Relative vcd: paths are
// taken from the file's folder. Throws ScenarioError with the location of what is wrong; a
// file that is not a regular file, or larger than kMaxScenarioBytes, is refused unread.
inline constexpr std::size_t kMaxScenarioBytes = 1 << 20;
Scenario read_scenario_file(const std::string& path);
// The same from text; `name` stands for the file in locations.
Scenario parse_scenario(const std::string& text, const std::string& name,
                        const std::string& base_dir = ".");

// The command line's expectations as a scenario: each of `expect` in turn, all by `deadline`
// (a run with none of them lasts until the deadline); each of `fail` ends it as a failure.
// The texts are as the user wrote them; their escapes are decoded here. Throws
// ScenarioError (located at the option) for a bad escape or an empty text.
Scenario command_line_scenario(const std::vector<std::string>& expect,
                               const std::vector<std::string>& fail, Picos deadline);

// Finds the variables that expect-symbol steps name in `image` and checks that each can be
// read (a size and type that fit) and compared with its value. Throws ScenarioError,
// suggesting the closest names for an unknown one.
void bind(Scenario& s, const Image& image);

// The end of simulated time: 2^64 - 1 ps, about 213 days.
inline constexpr Picos kLastTime = ~Picos{0};
// t + d, or nothing when that is past kLastTime.
std::optional<Picos> later(Picos t, Picos d);
// "for: 3s from 1.000000 s would end past 18446744.073709551615 s ..." for a step that would.
std::string past_the_end(const std::string& what, Picos from);

// "6s", "0.5ms" or a plain number of seconds ("11", "0.5") -> picoseconds. Throws
// SignalError saying what was expected.
Picos parse_time(std::string_view text);

// "6.000000 s": a time for messages, to the microsecond.
std::string time_text(Picos t);

}  // namespace orvex::scenario
