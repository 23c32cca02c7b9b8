// The plot of a sweep: the project's matplotlib script (plot/plot_sweep.py, built into the
// program) run on a sweep's CSV by /usr/bin/python3 where that exists (Debian's, which has
// python3-matplotlib), else by python3 on PATH.
#pragma once

#include <sys/types.h>

#include <string>

namespace orvex::sweep {

// Whether `path` names a kind of picture the script writes (.svg or .png).
bool plot_format_ok(const std::string& path);

// The script, started ahead of the data: Python and matplotlib load (about half a second)
// while the sweep runs, and draw() then only draws. A Plotter that never draws lets the script
// end without drawing anything. The script runs in a process group of its own, so that Ctrl-C
// at the terminal reaches only the sweep, which cleans up.
class Plotter {
public:
    Plotter();
    ~Plotter();
    Plotter(const Plotter&) = delete;
    Plotter& operator=(const Plotter&) = delete;

    // Draws the rows of `csv_path` into `out_path` (once). Returns "" on success, else what
    // went wrong (the script's own explanation has gone to standard error).
    std::string draw(const std::string& csv_path, const std::string& out_path);

private:
    std::string finish();  // waits for the script: "" when it exited 0

    std::string python_, error_;  // error_: the script could not be started
    pid_t pid_ = 0;
    int to_script_ = -1;  // the script's standard input: where the paths go
};

// Draws the rows of `csv_path` into `out_path` with a Plotter of its own.
std::string plot_csv(const std::string& csv_path, const std::string& out_path);

// The script's text.
extern const char* const kPlotScript;

}  // namespace orvex::sweep
