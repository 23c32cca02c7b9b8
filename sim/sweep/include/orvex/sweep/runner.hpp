// Running the grid: each input on a board of its own, in a pool of threads, each run the same
// as `orvex-sim --signal <input> --seconds T IMAGE` alone (the same board, image, skip-ahead
// setting and duration; nothing is shared between runs but the image, which is read-only).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvex/board/board.hpp"
#include "orvex/sweep/grid.hpp"

namespace orvex::sweep {

struct RunOutcome {
    std::string console;      // every byte the console sent
    std::string stop = "ok";  // "ok" when the time ran out, else what stopped the core
    bool locked_up = false;
    bool halted = false;  // stopped from outside (a cancel) before its time was up
    double pwt_counts_per_s = 0;  // the PWT's counter clock at the end: bus clock / 2^PRE
    unsigned watchdog_resets = 0;
    std::vector<std::string> diagnostics;  // what the models said
};

// One run, on the calling thread. `on_board`, when given, sees the board before it runs and
// null once it has run (to halt it from elsewhere meanwhile).
RunOutcome run_one(const std::shared_ptr<const Image>& image, const Input& input, Picos duration,
                   bool skip = true, const std::function<void(Board*)>& on_board = {});

struct RunProgress {
    std::size_t done = 0, total = 0;
    double fraction = 0;  // of the expected work (fast inputs weigh less)
};

struct PoolOptions {
    unsigned jobs = 1;
    bool skip = true;
    // Called on the calling thread about every 100 ms and once at the end.
    std::function<void(const RunProgress&)> progress;
    // Set (from anywhere, a signal handler included) to stop: the runs under way halt and no
    // new one starts; what was finished is kept.
    const std::atomic<bool>* cancel = nullptr;
    // Shown each run's board, on the thread that runs it, before it runs (`board` set) and
    // once it has run (null), with the input's index in `inputs`: to watch the run (its
    // coverage) while the board is there.
    std::function<void(std::size_t input, Board* board)> on_board;
};

// Every input, results in the order of `inputs`; nothing for the inputs that a cancel left
// unrun or cut short. The slowest inputs (the fastest signals) start first, so that the pool
// does not wait for one long run at the end.
std::vector<std::optional<RunOutcome>> run_all(const std::shared_ptr<const Image>& image,
                                               const std::vector<Input>& inputs, Picos duration,
                                               const PoolOptions& options);

// The cores this process may run on (its CPU affinity, as taskset sets it).
unsigned available_cores();

}  // namespace orvex::sweep
