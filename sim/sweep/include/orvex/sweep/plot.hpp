// The plot of a sweep: the project's matplotlib script (plot/plot_sweep.py, built into the
// program) run on a sweep's CSV by /usr/bin/python3 where that exists (Debian's, which has
// python3-matplotlib), else by python3 on PATH.
#pragma once

#include <string>

namespace orvex::sweep {

// Whether `path` names a kind of picture the script writes (.svg or .png).
bool plot_format_ok(const std::string& path);

// Draws the rows of `csv_path` into `out_path`. Returns "" on success, else what went wrong
// (the script's own explanation has gone to standard error).
std::string plot_csv(const std::string& csv_path, const std::string& out_path);

// The script's text.
extern const char* const kPlotScript;

}  // namespace orvex::sweep
