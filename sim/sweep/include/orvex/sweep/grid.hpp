// The inputs of a sweep: a grid of pulse signals, each one a --signal value that a plain
// orvex-sim run takes, so that every row can be run again alone.
//
// Square waves: every frequency (N log-spaced from FROM to TO, or a list) at every duty cycle,
// duty by duty; then explicit HIGH,LOW pulse pairs. Jitter, when asked for, is added to each
// input with the same seed (the edges of each input differ all the same: they are scaled to
// its period). A shard K/N is every N-th input from the K-th, so each shard gets low and high
// frequencies alike and the shards together are the grid.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvex/board/signal_source.hpp"

namespace orvex::sweep {

// A grid option that cannot be run; what() names the option, the value and what to do.
struct GridError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The bus clock after the firmware's clock set-up (the board model): no input may be faster.
inline constexpr std::uint64_t kBusHz = 20'000'000;

inline constexpr const char* kDefaultFreq = "0.5Hz:100kHz:60";
inline constexpr const char* kDefaultDuty = "1,25,50,99";

struct GridOptions {
    std::string
        freq;  // "FROM:TO:N"; the default grid when neither this, freq_list nor pulses is given
    std::string freq_list;            // "F,F,..."
    std::string duty;                 // "D,D,..." in percent; empty: kDefaultDuty
    std::vector<std::string> pulses;  // each "H,L" or "H,L;H,L;..."
    std::string jitter;               // percent of the period; empty: none
    std::string seed;                 // the jitter's seed; empty: 1
};

struct Input {
    std::size_t index = 0;  // place in the whole grid
    std::string signal;     // the --signal value of the same plain run
    bool pulses = false;    // from --pulses-list (else a square wave)
    double duty_pct = 0;    // high phase / period
    double jitter_pct = 0;
    double hz = 0;                 // the input frequency (the nominal one under jitter)
    double high_s = 0, low_s = 0;  // nominal phases
    std::shared_ptr<const SignalSource> source;
};

struct Grid {
    std::vector<Input> inputs;  // in index order
    std::string description;    // "60 frequencies from 0.5 Hz to 100 kHz, duty 1, 25, 50, 99 %"
};

// The most inputs a grid may have (a million runs take days on one machine).
inline constexpr std::size_t kMaxInputs = 1'000'000;

// Throws GridError.
Grid make_grid(const GridOptions& options);

// The grid's options as a command line gives them, the defaults written out, without the
// seed: "--freq 0.5Hz:100kHz:60 --duty 1,25,50,99", "--pulses-list 4ms,4ms --jitter 0.5".
// For options that make_grid takes.
std::string grid_spec(const GridOptions& options);
// The options back from grid_spec's text (the seed apart). Throws GridError.
GridOptions parse_grid_spec(std::string_view spec, std::string seed);

struct Shard {
    std::size_t k = 1, n = 1;  // the k-th (1-based) of n
};
// "K/N"; throws GridError.
Shard parse_shard(std::string_view text);
// The inputs of `shard`: every n-th from the (k-1)-th, in index order.
std::vector<Input> select(const Grid& grid, Shard shard);

// "0.5 Hz", "12.3 Hz", "1.04 kHz", "100 kHz": three significant digits, for people.
std::string human_hz(double hz);

}  // namespace orvex::sweep
