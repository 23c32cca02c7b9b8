// A progress bar on a terminal: "[=========>          ] 120/240  ETA 0:04", redrawn in place.
#pragma once

#include <chrono>
#include <cstdio>

#include "orvex/sweep/runner.hpp"

namespace orvex::sweep {

class ProgressBar {
public:
    // Draws on `out` only when it is a terminal.
    explicit ProgressBar(std::FILE* out);
    void update(const RunProgress& p);
    // Clears the bar.
    void finish();

private:
    std::FILE* out_;
    bool on_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace orvex::sweep
