#include "orvex/sweep/command.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>

#include "orvex/sweep/grid.hpp"
#include "orvex/sweep/plot.hpp"
#include "orvex/sweep/progress.hpp"
#include "orvex/sweep/row.hpp"
#include "orvex/sweep/runner.hpp"
#include "orvex/sweep/summary.hpp"
#include "orvex/sweep/table.hpp"

namespace orvex::sweep {

const char* const kSubcommandsHelp =
    "Subcommands:\n"
    "  orvex-sim sweep [OPTIONS] IMAGE       run the image once per input of a grid of pulse\n"
    "                                        signals: the accuracy curve as CSV, JSON, a plot\n"
    "  orvex-sim sweep-merge [OPTIONS] CSV... join the CSVs of sharded sweeps (--shard K/N)\n"
    "  (see orvex-sim sweep --help, orvex-sim sweep-merge --help)\n";

namespace {

std::atomic<bool> g_interrupted{false};
extern "C" void sweep_on_sigint(int) { g_interrupted.store(true); }

// Ctrl-C sets g_interrupted while this lives.
class CtrlC {
public:
    CtrlC() {
        g_interrupted = false;
        struct sigaction sa {};
        sa.sa_handler = sweep_on_sigint;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &previous_);
    }
    ~CtrlC() { sigaction(SIGINT, &previous_, nullptr); }
    CtrlC(const CtrlC&) = delete;
    CtrlC& operator=(const CtrlC&) = delete;

private:
    struct sigaction previous_ {};
};

// CLI11's parse, its errors as ours: 0 for --help, 2 for a bad command line, -1 to go on.
int parse(CLI::App& app, int argc, char** argv, const char* name) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "orvex-sim " << name << ": " << e.what() << "\nRun 'orvex-sim " << name
                  << " --help' for the options.\n";
        return kExitUsage;
    }
    return -1;
}

// Where the results go. Files are checked before any run, so that a typo does not cost a
// sweep, without truncating what is there until the results are ready.
struct Outputs {
    std::string csv, json, plot;
    std::vector<std::string> created;  // files that did not exist before the check

    // "" when every file can be written, else what is wrong.
    std::string check() {
        if (!plot.empty() && !plot_format_ok(plot))
            return "--plot '" + plot + "': the picture's name must end in .svg or .png";
        for (const std::string* f : {&csv, &json, &plot}) {
            if (f->empty()) continue;
            const bool existed = std::filesystem::exists(*f);
            if (!std::ofstream(*f, std::ios::app))
                return "cannot write '" + *f + "': check that its folder exists and is writable";
            if (!existed) created.push_back(*f);
        }
        return "";
    }
    void remove_created() {
        for (const auto& f : created) std::filesystem::remove(f);
    }

    // Writes the CSV, the JSON and the plot of `rows` (with `plotter` where one was started);
    // false (and a message on stderr) when one of them failed.
    bool write(const std::vector<Row>& rows, const std::string& grid, const Summary& summary,
               const char* name, Plotter* plotter = nullptr) {
        bool ok = true;
        const auto fail = [&](const std::string& what) {
            std::cerr << "orvex-sim " << name << ": " << what << '\n';
            ok = false;
        };
        std::string csv_path = csv;
        std::string temp;
        if (csv_path.empty() && !plot.empty()) {  // the plot script reads a CSV
            temp = (std::filesystem::temp_directory_path() / "orvex-sweep-XXXXXX").string();
            const int fd = ::mkstemp(temp.data());
            if (fd < 0) {
                fail("cannot make a temporary CSV for the plot in " + temp);
                temp.clear();
            } else {
                ::close(fd);
                csv_path = temp;
            }
        }
        if (!csv_path.empty()) {
            std::ofstream out(csv_path, std::ios::binary | std::ios::trunc);
            write_csv(out, rows);
            if (!out.flush()) fail("writing '" + csv_path + "' failed");
        }
        if (!json.empty()) {
            std::ofstream out(json, std::ios::binary | std::ios::trunc);
            write_json(out, grid, rows, summary);
            if (!out.flush()) fail("writing '" + json + "' failed");
        }
        if (!plot.empty() && ok)
            if (const std::string e =
                    plotter ? plotter->draw(csv_path, plot) : plot_csv(csv_path, plot);
                !e.empty())
                fail("--plot '" + plot + "': " + e);
        if (!temp.empty()) std::filesystem::remove(temp);
        return ok;
    }
};

void add_output_options(CLI::App& app, Outputs& o) {
    app.add_option("--csv", o.csv, "write one row per input to this CSV file");
    app.add_option("--json", o.json, "write the rows and the summary to this JSON file");
    app.add_option("--plot", o.plot,
                   "draw the errors against the frequency into this .svg or .png (matplotlib)");
}

// Says what went wrong in the runs that did not end well, and the models' diagnostics: a few
// in full, then how many more.
void tell_problems(const std::vector<Input>& inputs, const std::vector<RunOutcome>& runs) {
    std::size_t told = 0, untold = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::vector<std::string> lines = runs[i].diagnostics;
        if (runs[i].stop != "ok") lines.insert(lines.begin(), runs[i].stop);
        for (const std::string& l : lines) {
            if (told++ < 5)
                std::cerr << "orvex-sim sweep: input " << inputs[i].index << " ("
                          << inputs[i].signal << "): " << l << '\n';
            else
                ++untold;
        }
    }
    if (untold) std::cerr << "orvex-sim sweep: ... and " << untold << " more such messages\n";
}

}  // namespace

int sweep_main(int argc, char** argv) {
    CLI::App app{
        "Runs the image once per input of a grid of pulse signals, each on a board of its own "
        "and the same as the plain run with that --signal, and tabulates the firmware's "
        "last report against the truth. A one-screen summary goes to standard output.",
        "orvex-sim sweep"};
    GridOptions g;
    Outputs out;
    std::string image, seconds = "11", shard_text;
    unsigned jobs = available_cores();
    bool no_skip = false;
    app.add_option("IMAGE", image, "firmware image (ELF) to run")->required();
    app.add_option("--freq", g.freq,
                   "FROM:TO:N: N log-spaced frequencies with units, e.g. 1Hz:10kHz:40 (default " +
                       std::string(kDefaultFreq) + " when no other inputs are given)");
    app.add_option("--freq-list", g.freq_list, "these frequencies instead, e.g. 1Hz,125Hz,2.5kHz");
    app.add_option(
        "--duty", g.duty,
        "duty cycles in % for every frequency (default " + std::string(kDefaultDuty) + ")");
    app.add_option("--pulses-list", g.pulses,
                   "explicit HIGH,LOW durations, ';' between pairs, e.g. '640us,1280us;4ms,4ms' "
                   "(may be repeated)")
        ->allow_extra_args(false);
    app.add_option("--jitter", g.jitter,
                   "move every edge by a random amount within +-PCT % of the period (the same for "
                   "the same --seed)");
    app.add_option("--seed", g.seed, "the jitter's seed, a whole number (default 1)");
    app.add_option(
        "--seconds", seconds,
        "simulated time per run; the row comes from the last report (default 11: the report "
        "at tick 100)");
    app.add_option("--jobs", jobs, "runs in parallel (default: the cores this process may use)")
        ->check(CLI::Range(1u, 4096u));
    app.add_option("--shard", shard_text,
                   "run only the K-th of N slices of the grid (K from 1 to N), for batch engines; "
                   "join the CSVs with sweep-merge");
    app.add_flag("--no-skip", no_skip, "step every instruction even where waits could be skipped");
    add_output_options(app, out);
    if (const int code = parse(app, argc, argv, "sweep"); code >= 0) return code;

    const auto usage = [](const std::string& what) {
        std::cerr << "orvex-sim sweep: " << what << '\n';
        return kExitUsage;
    };
    for (const auto& [name, value] : {std::pair{"--freq", &g.freq},
                                      {"--freq-list", &g.freq_list},
                                      {"--duty", &g.duty},
                                      {"--jitter", &g.jitter},
                                      {"--seed", &g.seed},
                                      {"--shard", &shard_text}})
        if (app.count(name) && value->empty())
            return usage(std::string(name) + ": the value is empty");
    Picos duration = 0;
    try {
        duration = parse_duration(seconds + "s");
    } catch (const SignalError&) {
    }
    if (duration == 0)
        return usage("--seconds '" + seconds + "': expected a positive number of seconds, e.g. 11");
    Grid grid;
    std::vector<Input> inputs;
    Shard shard;
    try {
        grid = make_grid(g);
        if (!shard_text.empty()) shard = parse_shard(shard_text);
        inputs = select(grid, shard);
    } catch (const GridError& e) {
        return usage(e.what());
    }
    std::shared_ptr<const Image> elf;
    try {
        elf = std::make_shared<const Image>(image);
    } catch (const ImageError& e) {
        return usage(e.what());
    }
    if (const std::string e = out.check(); !e.empty()) return usage(e);
    std::string described = grid.description;
    if (shard.n > 1)
        described += "; shard " + std::to_string(shard.k) + "/" + std::to_string(shard.n) + " (" +
                     std::to_string(inputs.size()) + " of " + std::to_string(grid.inputs.size()) +
                     " inputs)";
    if (inputs.empty())
        std::cerr << "orvex-sim sweep: shard " << shard_text << " holds no input of this grid\n";

    std::optional<Plotter> plotter;  // Python and matplotlib load while the runs go
    if (!out.plot.empty()) plotter.emplace();
    std::optional<std::vector<RunOutcome>> runs;
    const auto wall_start = std::chrono::steady_clock::now();
    {
        CtrlC ctrl_c;
        ProgressBar bar(stderr);
        runs = run_all(elf, inputs, duration,
                       {.jobs = jobs,
                        .skip = !no_skip,
                        .progress = [&bar](const RunProgress& p) { bar.update(p); },
                        .cancel = &g_interrupted});
        bar.finish();
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    if (!runs) {
        out.remove_created();
        std::cerr << "orvex-sim sweep: interrupted; nothing written\n";
        return kExitInterrupted;
    }
    std::vector<Row> rows;
    const double secs = static_cast<double>(duration) / 1e12;
    for (std::size_t i = 0; i < inputs.size(); ++i)
        rows.push_back(make_row(inputs[i], grid.inputs.size(), secs, (*runs)[i]));
    tell_problems(inputs, *runs);

    const Summary summary = summarise(rows);
    print_summary(std::cout, described, summary);
    std::cout.flush();
    std::fprintf(
        stderr, "orvex-sim sweep: %s in %.2f s wall on %s: %.1f runs/s\n",
        count(rows.size(), "run").c_str(), wall,
        count(std::min<std::size_t>(jobs, std::max<std::size_t>(rows.size(), 1)), "job").c_str(),
        wall > 0 ? static_cast<double>(rows.size()) / wall : 0.0);
    const bool written =
        out.write(rows, described, summary, "sweep", plotter ? &*plotter : nullptr);
    const bool locked =
        std::any_of(runs->begin(), runs->end(), [](const RunOutcome& r) { return r.locked_up; });
    if (locked) return kExitLockup;
    if (!written || summary.failed) return kExitFailed;
    return kExitOk;
}

int merge_main(int argc, char** argv) {
    CLI::App app{
        "Joins the CSVs of a sweep run in shards (orvex-sim sweep --shard K/N --csv ...) into "
        "the sweep's one result, checking that every input is there exactly once, and prints "
        "its summary; --csv, --json and --plot as for the sweep.",
        "orvex-sim sweep-merge"};
    Outputs out;
    std::vector<std::string> files;
    app.add_option("CSV", files, "the shards' CSV files")->required();
    add_output_options(app, out);
    if (const int code = parse(app, argc, argv, "sweep-merge"); code >= 0) return code;
    const auto usage = [](const std::string& what) {
        std::cerr << "orvex-sim sweep-merge: " << what << '\n';
        return kExitUsage;
    };

    std::vector<Row> rows;
    std::map<std::size_t, std::string> seen;  // index -> the file it came from
    for (const std::string& f : files) {
        std::ifstream in(f, std::ios::binary);
        if (!in) return usage("cannot open '" + f + "': check the name");
        std::vector<Row> part;
        try {
            part = read_csv(in, f);
        } catch (const TableError& e) {
            return usage(e.what());
        }
        for (Row& r : part) {
            if (!rows.empty() &&
                (r.inputs != rows.front().inputs || r.seconds != rows.front().seconds))
                return usage("'" + f + "' comes from another sweep: its inputs " +
                             std::to_string(r.inputs) + " and seconds " +
                             std::to_string(r.seconds) + " differ from those of '" +
                             seen.begin()->second + "'");
            if (r.index >= r.inputs)
                return usage("'" + f + "': index " + std::to_string(r.index) +
                             " is outside its grid of " + std::to_string(r.inputs) + " inputs");
            if (const auto [it, fresh] = seen.try_emplace(r.index, f); !fresh)
                return usage("input " + std::to_string(r.index) + " is in both '" + it->second +
                             "' and '" + f + "': give each shard once");
            rows.push_back(std::move(r));
        }
    }
    if (rows.empty()) return usage("the files hold no rows");
    if (rows.size() != rows.front().inputs) {
        std::string missing;
        std::size_t count = 0;
        for (std::size_t i = 0; i < rows.front().inputs; ++i)
            if (!seen.count(i) && count++ < 8)
                missing += (missing.empty() ? "" : ", ") + std::to_string(i);
        return usage(std::to_string(count) + " of the grid's " +
                     std::to_string(rows.front().inputs) + " inputs are missing (" + missing +
                     (count > 8 ? ", ..." : "") +
                     "): is a shard's CSV left out, or did a shard fail?");
    }
    if (const std::string e = out.check(); !e.empty()) return usage(e);
    std::sort(rows.begin(), rows.end(),
              [](const Row& a, const Row& b) { return a.index < b.index; });
    const std::string described =
        "merged from " + std::to_string(files.size()) + (files.size() == 1 ? " file" : " files");
    const Summary summary = summarise(rows);
    print_summary(std::cout, described, summary);
    std::cout.flush();
    if (!out.write(rows, described, summary, "sweep-merge")) return kExitFailed;
    return kExitOk;
}

}  // namespace orvex::sweep
