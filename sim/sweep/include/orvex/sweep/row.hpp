// One row per input: what the firmware reported at the end of the run, against the truth,
// and the table of columns that the CSV and JSON outputs and the CSV reader all follow.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvex/sweep/grid.hpp"
#include "orvex/sweep/report.hpp"
#include "orvex/sweep/runner.hpp"

namespace orvex::sweep {

// Where a sweep's rows come from, the same in each of them: what made the grid, the image and
// the simulator. Shards of one sweep share it; sweep-merge joins only shards that do.
struct Provenance {
    std::string grid;          // the grid's options (grid_spec): "--freq 1Hz:10Hz:4 --duty 50"
    std::string seed;          // the jitter's seed; empty without jitter
    std::string image_sha256;  // of the image file, in hex
    std::string simulator;     // "orvex-sim 0.1.0 (commit 1234abcd5678)"
    bool partial = false;      // interrupted: the sweep's file holds only the rows it finished
    bool operator==(const Provenance&) const = default;
};

struct Row {
    std::size_t index = 0, inputs = 0;  // place in the grid, and the grid's size
    double seconds = 0;                 // simulated time of the run
    std::string signal;                 // the --signal value
    double duty_pct = 0, jitter_pct = 0, true_hz = 0;
    std::string status = "ok";       // "ok", or what went wrong (lock-up, unreadable console)
    std::size_t reports = 0;         // complete reports on the console
    std::optional<Reading> reading;  // the last report, if any came after the first
    // The widths the board model implies: each phase in counts of the PWT clock. A latched
    // width is one of the whole numbers next to it (the phase's edges count at the first
    // counter clock at or after them).
    double expected_pos = 0, expected_neg = 0;
    std::size_t distinct = 0;  // different readings among the reports after the first
    double counts_per_s = 0;   // the PWT clock
    std::int64_t watchdog_resets = 0;
    Provenance from;

    bool pulses() const { return signal.starts_with("pulses:"); }
    double true_period_ms() const { return 1000 / true_hz; }
    bool measured() const { return reading && !reading->overflow; }  // a reading with numbers
    std::optional<double> reported_hz() const;
    // (reported - true) / true, for a measured row.
    std::optional<double> freq_error() const;
    std::optional<double> period_error() const;
    // Whether both latched widths are what the board model allows; unknown under jitter.
    std::optional<bool> widths_as_model() const;
};

// The row of `input` from its run.
Row make_row(const Input& input, std::size_t grid_size, double seconds, const RunOutcome& run);

// ---- The columns ----

using Cell = std::variant<std::monostate, std::int64_t, double, bool, std::string>;

struct Column {
    enum class Kind { Int, Real, Flag, Text, Decimal };  // Decimal: text in CSV, number in JSON
    std::string_view name;
    Kind kind;
    Cell (*get)(const Row&);
    void (*set)(Row&, const Cell&);  // null: computed from the other columns
    bool may_be_empty = false;       // empty where there is no reading
};

std::span<const Column> columns();

}  // namespace orvex::sweep
