// --save-state-at and --load-state: the board's state written at given simulated times, and a
// run that starts from a state written before.
#pragma once

#include <string>
#include <vector>

#include "orvex/board/board.hpp"
#include "orvex/frontend/frontend.hpp"

namespace orvex {

class Snapshots {
public:
    // Parses the options; throws SignalError naming the bad one.
    explicit Snapshots(const SimOptions& o);

    void add_files(std::vector<NamedFile>& inputs, std::vector<NamedFile>& outputs) const;
    // On the board with its image loaded, before the tools attach: the state to start from,
    // then the times to save at. Returns the error in words (empty: all well).
    std::string start(Board& board);
    // After the run: the first save that failed (the run stopped there), and the first time
    // the run never reached; empty: none.
    const std::string& failure() const { return failed_; }
    std::string unreached(const Board& board) const;

private:
    struct Save {
        Picos at;
        std::string text, path;
        bool done = false;
    };
    std::string load_;
    std::vector<Save> saves_;
    std::string failed_;
};

}  // namespace orvex
