#include "orvex/sweep/command.hpp"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "orvex/host/end_request.hpp"
#include "orvex/sweep/grid.hpp"
#include "orvex/sweep/plot.hpp"
#include "orvex/sweep/progress.hpp"
#include "orvex/sweep/row.hpp"
#include "orvex/sweep/runner.hpp"
#include "orvex/sweep/summary.hpp"
#include "orvex/sweep/table.hpp"
#include "orvex/trace/output_file.hpp"
#include "orvex/coverage/coverage.hpp"
#include "orvex/trace/same_file.hpp"

namespace orvex::sweep {

const char* const kSubcommandsHelp =
    "Subcommands:\n"
    "  orvex-sim sweep [OPTIONS] IMAGE       run the image once per input of a grid of pulse\n"
    "                                        signals: the accuracy curve as CSV, JSON, a plot\n"
    "  orvex-sim sweep-merge [OPTIONS] CSV... join the CSVs of sharded sweeps (--shard K/N)\n"
    "  orvex-sim coverage-merge OUT IN...    add lcov tracefiles up (--coverage), as lcov -a\n"
    "  (see orvex-sim sweep --help, orvex-sim sweep-merge --help)\n";

namespace {

// SIGINT and SIGTERM: the runs under way halt, the rows finished are written.
std::atomic<bool> g_cancel{false};
extern "C" void sweep_on_signal(int signo) {
    if (host::end_requested()) {
        // A second one, not the first delivered twice (`timeout` sends it to the command and
        // its group): the sweep is stuck writing (an output whose reader stopped); end now.
        if (!host::end_requested_for_a_while()) return;
        static constexpr char kNow[] =
            "\norvex-sim sweep: a second signal: ending at once, nothing more written\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kNow, sizeof kNow - 1);
        ::_exit(128 + host::end_requested());
    }
    host::request_end(signo);
    g_cancel.store(true);
}

// Ctrl-C and SIGTERM set g_cancel while this lives.
class EndSignals {
public:
    EndSignals() {
        g_cancel = false;
        host::clear_end_request();
        struct sigaction sa {};
        sa.sa_handler = sweep_on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, &previous_int_);
        sigaction(SIGTERM, &sa, &previous_term_);
    }
    ~EndSignals() {
        sigaction(SIGINT, &previous_int_, nullptr);
        sigaction(SIGTERM, &previous_term_, nullptr);
    }
    EndSignals(const EndSignals&) = delete;
    EndSignals& operator=(const EndSignals&) = delete;

    // 130 for Ctrl-C, 143 for SIGTERM.
    static int exit_code() { return 128 + host::end_requested(); }
    static const char* what() {
        return host::end_requested() == SIGTERM ? "terminated by SIGTERM"
                                                : "interrupted by Ctrl-C (SIGINT)";
    }

private:
    struct sigaction previous_int_ {
    }, previous_term_{};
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

// The SHA-256 of a file's bytes, in hex; empty when it cannot be read.
std::string file_sha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    sha256_ctx ctx;
    sha256_init(&ctx);
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0)
        sha256_update(&ctx, static_cast<std::size_t>(in.gcount()),
                      reinterpret_cast<const std::uint8_t*>(buf));
    if (in.bad()) return {};
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    std::string hex;
    for (const std::uint8_t b : digest) {
        constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

// Where the results go. Every output is checked and opened before any run, so that a typo or
// a clash does not cost a sweep; each is written to a file of its own beside it, which takes
// its place only once complete (trace::OutputFile, Replace::Atomically): what was there stays
// as it was until then, and stays so if the sweep is cut short.
class Outputs {
public:
    std::string csv, json, plot;  // as given
    std::string coverage;         // sweep only: the runs' coverage, an lcov tracefile

    // "" when every output can be written, else what is wrong. `inputs` are the files the
    // command reads, which no output may be.
    std::string open(const std::vector<NamedFile>& inputs) {
        if (!plot.empty() && !plot_format_ok(plot))
            return "--plot '" + plot + "': the picture's name must end in .svg or .png";
        std::vector<NamedFile> files;
        for (const auto& [what, path] : {std::pair{"--csv", &csv},
                                         {"--json", &json},
                                         {"--plot", &plot},
                                         {"--coverage", &coverage}})
            if (!path->empty()) files.push_back({what, *path});
        std::size_t on_stdout = 0;
        for (const NamedFile& f : files)
            if (is_standard_output(f)) {
                if (f.what == "--plot")
                    return "--plot '" + plot + "' is standard output: a picture needs a file";
                ++on_stdout;
            }
        // An output on standard output sends the summary to standard error.
        summary_to_stderr_ = on_stdout == 1;
        if (on_stdout == 0) files.push_back({"the summary on standard output", ""});
        if (const auto clash = find_clash(inputs, files)) return *clash;
        try {
            using R = trace::OutputFile::Replace;
            if (!csv.empty()) csv_ = std::make_unique<trace::OutputFile>(csv, "--csv '" + csv + "'", R::Atomically);
            if (!json.empty())
                json_ = std::make_unique<trace::OutputFile>(json, "--json '" + json + "'", R::Atomically);
            if (!plot.empty())
                plot_ = std::make_unique<trace::OutputFile>(plot, "--plot '" + plot + "'", R::Atomically);
            if (!coverage.empty())
                coverage_ = std::make_unique<trace::OutputFile>(
                    coverage, "--coverage '" + coverage + "'", R::Atomically);
        } catch (const trace::OutputError& e) {
            abandon();
            return e.what();
        }
        return "";
    }

    // Leaves every output as it was.
    void abandon() {
        for (auto* f : {&csv_, &json_, &plot_, &coverage_})
            if (*f) (*f)->abandon(), f->reset();
    }

    // The summary, on standard output or, when an output took that, on standard error; ""
    // or what failed.
    std::string print(const std::string& text) {
        trace::OutputFile out(summary_to_stderr_ ? STDERR_FILENO : STDOUT_FILENO,
                              summary_to_stderr_ ? "standard error" : "standard output");
        out.stream() << text;
        out.close();
        return out.error();
    }

    // Writes the CSV, the JSON and the plot of `rows` (with `plotter` where one was started);
    // "" when all went well, else what failed, a line for each.
    std::string write(const std::vector<Row>& rows, const std::string& grid, const Summary& summary,
                      Plotter* plotter = nullptr, const coverage::Tracefile* covered = nullptr) {
        std::string failed;
        const auto fail = [&](const std::string& what) { failed += what + '\n'; };
        const auto finish = [&](std::unique_ptr<trace::OutputFile>& f) {
            if (f && !f->close()) fail(f->error());
            f.reset();
        };
        if (coverage_ && covered) {
            covered->write(coverage_->stream());
            finish(coverage_);
        }
        if (csv_) {
            write_csv(csv_->stream(), rows);
            finish(csv_);
        }
        if (json_) {
            write_json(json_->stream(), grid, rows, summary);
            finish(json_);
        }
        if (plot_) {
            // The script reads a CSV of its own, whatever --csv is (a pipe, standard output).
            std::string table = (std::filesystem::temp_directory_path() / "orvex-sweep-XXXXXX").string();
            const int fd = ::mkostemp(table.data(), O_CLOEXEC);
            std::string e;
            if (fd < 0) {
                e = "cannot make a temporary CSV for the plot in " + table + ": " + std::strerror(errno);
            } else {
                ::close(fd);
                trace::OutputFile t(table, "the plot's CSV '" + table + "'");
                write_csv(t.stream(), rows);
                if (!t.close())
                    e = t.error();
                else
                    e = plotter ? plotter->draw(table, plot_->written_path())
                                : plot_csv(table, plot_->written_path());
                ::unlink(table.c_str());
            }
            if (e.empty()) {
                finish(plot_);
            } else {
                plot_->abandon();
                plot_.reset();
                fail("--plot '" + plot + "': " + e);
            }
        }
        return failed;
    }

private:
    std::unique_ptr<trace::OutputFile> csv_, json_, plot_, coverage_;
    bool summary_to_stderr_ = false;
};

void add_output_options(CLI::App& app, Outputs& o) {
    app.add_option("--csv", o.csv, "write one row per input to this CSV file ('-': standard output)");
    app.add_option("--json", o.json,
                   "write the rows and the summary to this JSON file ('-': standard output)");
    app.add_option("--plot", o.plot,
                   "draw the errors against the frequency into this .svg or .png (matplotlib)");
}

// "orvex-sim sweep: ..." on standard error, for each line of `text`.
void tell(const char* name, const std::string& text) {
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) std::cerr << "orvex-sim " << name << ": " << l << '\n';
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

int sweep_main(int argc, char** argv, const std::string& simulator) {
    CLI::App app{
        "Runs the image once per input of a grid of pulse signals, each on a board of its own "
        "and the same as the plain run with that --signal, and tabulates the firmware's "
        "last report against the truth. A one-screen summary goes to standard output (to "
        "standard error when --csv or --json is '-'). Ctrl-C or SIGTERM writes the rows "
        "finished so far, marked partial, and exits 130 or 143.",
        "orvex-sim sweep"};
    GridOptions g;
    Outputs out;
    std::string image, seconds = "11", shard_text;
    unsigned jobs = available_cores();
    bool no_skip = false;
    app.add_option("IMAGE", image,
                   "firmware image to run: ELF, Intel HEX (.hex) or raw binary (.bin, at the "
                   "start of flash)")
        ->required();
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
        ->check(CLI::Range(1u, 4096u).description(""))
        ->type_name("N");
    app.add_option("--shard", shard_text,
                   "run only the K-th of N slices of the grid (K from 1 to N), for batch engines; "
                   "join the CSVs with sweep-merge");
    app.add_flag("--no-skip", no_skip, "step every instruction even where waits could be skipped");
    add_output_options(app, out);
    app.add_option("--coverage", out.coverage,
                   "write the coverage of all the runs, added up, to this lcov tracefile (the "
                   "same for any --jobs; add shards' up with coverage-merge)")
        ->type_name("FILE");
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
    Provenance from{.grid = grid_spec(g),
                    .seed = g.jitter.empty() ? "" : g.seed.empty() ? "1" : g.seed,
                    .image_sha256 = file_sha256(image),
                    .simulator = simulator};
    if (from.image_sha256.empty()) return usage("cannot read '" + image + "' again to hash it");
    if (const std::string e = out.open({{"the image", image}}); !e.empty()) return usage(e);
    std::string described = grid.description;
    if (shard.n > 1)
        described += "; shard " + std::to_string(shard.k) + "/" + std::to_string(shard.n) + " (" +
                     std::to_string(inputs.size()) + " of " + std::to_string(grid.inputs.size()) +
                     " inputs)";
    if (inputs.empty())
        std::cerr << "orvex-sim sweep: shard " << shard_text << " holds no input of this grid\n";

    std::optional<Plotter> plotter;  // Python and matplotlib load while the runs go
    if (!out.plot.empty()) plotter.emplace();
    // Each run's coverage, counted on its board while it runs, kept by its input.
    std::unique_ptr<coverage::SourceMap> source_map;
    std::vector<std::unique_ptr<coverage::Collector>> collectors;
    std::vector<std::optional<coverage::Tracefile>> covered;
    std::function<void(std::size_t, Board*)> on_board;
    if (!out.coverage.empty()) {
        source_map = std::make_unique<coverage::SourceMap>(*elf);
        if (source_map->empty()) {
            out.abandon();
            return usage("--coverage: " + std::string(coverage::SourceMap::kNoLines));
        }
        if (const std::string m = source_map->missing_message(); !m.empty())
            std::cerr << "orvex-sim sweep: " << m << '\n';
        collectors.resize(inputs.size());
        covered.resize(inputs.size());
        on_board = [&](std::size_t i, Board* b) {
            if (b) {
                collectors[i] = std::make_unique<coverage::Collector>(*source_map, b->cpu());
                return;
            }
            covered[i] = collectors[i]->tracefile();
            collectors[i].reset();
        };
    }
    std::vector<std::optional<RunOutcome>> runs;
    const auto wall_start = std::chrono::steady_clock::now();
    bool interrupted = false;
    int signal_exit = 0;
    const char* signal_what = "";
    {
        EndSignals signals;
        ProgressBar bar(stderr);
        runs = run_all(elf, inputs, duration,
                       {.jobs = jobs,
                        .skip = !no_skip,
                        .progress = [&bar](const RunProgress& p) { bar.update(p); },
                        .cancel = &g_cancel,
                        .on_board = on_board});
        bar.finish();
        interrupted = g_cancel.load();
        signal_exit = EndSignals::exit_code();
        signal_what = EndSignals::what();
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    std::vector<Row> rows;
    std::vector<Input> ran;
    std::vector<RunOutcome> outcomes;
    const double secs = static_cast<double>(duration) / 1e12;
    from.partial = interrupted;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!runs[i]) continue;
        rows.push_back(make_row(inputs[i], grid.inputs.size(), secs, *runs[i]));
        rows.back().from = from;
        ran.push_back(inputs[i]);
        outcomes.push_back(std::move(*runs[i]));
    }
    if (interrupted && rows.empty()) {
        out.abandon();
        std::cerr << "orvex-sim sweep: " << signal_what
                  << " before any run finished; nothing written, the outputs are as they were\n";
        return signal_exit;
    }
    tell_problems(ran, outcomes);

    const Summary summary = summarise(rows);
    std::ostringstream text;
    if (interrupted)
        described += "; interrupted after " + std::to_string(rows.size()) + " of " +
                     std::to_string(inputs.size()) + " inputs";
    print_summary(text, described, summary);
    const std::string printed = out.print(text.str());
    std::fprintf(
        stderr, "orvex-sim sweep: %s in %.2f s wall on %s: %.1f runs/s\n",
        count(rows.size(), "run").c_str(), wall,
        count(std::min<std::size_t>(jobs, std::max<std::size_t>(rows.size(), 1)), "job").c_str(),
        wall > 0 ? static_cast<double>(rows.size()) / wall : 0.0);
    // The union of the runs that finished: sums, so the same whatever order they ran in.
    coverage::Tracefile all;
    for (std::size_t i = 0; i < covered.size(); ++i)
        if (runs[i] && covered[i]) all.add(*covered[i]);
    const std::string failed = out.write(rows, described, summary, plotter ? &*plotter : nullptr,
                                         source_map ? &all : nullptr);
    if (!printed.empty()) tell("sweep", printed);
    if (!failed.empty()) tell("sweep", failed);
    if (interrupted) {
        std::cerr << "orvex-sim sweep: " << signal_what << ": the outputs hold the "
                  << count(rows.size(), "row") << " finished, marked partial\n";
        return signal_exit;
    }
    const bool locked =
        std::any_of(outcomes.begin(), outcomes.end(), [](const RunOutcome& r) { return r.locked_up; });
    if (locked) return kExitLockup;
    if (!printed.empty() || !failed.empty()) return kExitOutput;
    if (summary.failed) return kExitFailed;
    if (!rows.empty() && summary.no_reading == rows.size()) {
        std::cerr << "orvex-sim sweep: no input got a reading: every run ended before the "
                     "firmware's second report (its first comes before any measurement); give "
                     "a longer --seconds (the default, 11, reads the report at 10 s)\n";
        return kExitFailed;
    }
    return kExitOk;
}

namespace {

// A shard that cannot be joined to the others; what() says which file and why.
struct MergeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// `path` as an input: a regular file (a FIFO or a device would never end, or block).
std::string input_problem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "cannot open '" + path + "': " + std::strerror(errno) + "; check the name";
    if (!S_ISREG(st.st_mode))
        return "'" + path + "' is not a regular file (a FIFO, a device or a folder); give a "
               "sweep's CSV file";
    return "";
}

std::string quoted_text(const std::string& s) {
    return "'" + (s.size() > 120 ? s.substr(0, 120) + "..." : s) + "'";
}

// Whether `r` comes from the same sweep as `first`; throws MergeError naming what differs.
void same_sweep(const Row& first, const std::string& first_file, const Row& r,
                const std::string& file) {
    const auto differ = [&](const char* what, const std::string& a, const std::string& b) {
        throw MergeError("'" + file + "' comes from another sweep: its " + what + " is " +
                         quoted_text(b) + ", where '" + first_file + "' has " + quoted_text(a));
    };
    if (r.from.grid != first.from.grid) differ("grid", first.from.grid, r.from.grid);
    if (r.from.seed != first.from.seed) differ("seed", first.from.seed, r.from.seed);
    if (r.seconds != first.seconds)
        differ("--seconds", real_text(first.seconds), real_text(r.seconds));
    if (r.from.image_sha256 != first.from.image_sha256)
        differ("image (SHA-256)", first.from.image_sha256, r.from.image_sha256);
    if (r.from.simulator != first.from.simulator)
        differ("simulator", first.from.simulator, r.from.simulator);
}

}  // namespace

int merge_main(int argc, char** argv) {
    CLI::App app{
        "Joins the CSVs of a sweep run in shards (orvex-sim sweep --shard K/N --csv ...) into "
        "the sweep's one result, checking that every input is there exactly once and that all "
        "come from the same sweep (grid, seed, --seconds, image and simulator), and prints "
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

    std::vector<NamedFile> inputs;
    for (const std::string& f : files) {
        if (const std::string e = input_problem(f); !e.empty()) return usage(e);
        inputs.push_back({"the shard", f});
    }
    if (const std::string e = out.open(inputs); !e.empty()) return usage(e);
    std::vector<Row> rows;
    std::map<std::size_t, std::string> seen;  // index -> the file it came from
    Grid grid;
    std::string first_file;
    try {
        for (const std::string& f : files) {
            std::ifstream in(f, std::ios::binary);
            if (!in) throw MergeError("cannot open '" + f + "': " + std::strerror(errno));
            read_csv(in, f, [&](Row&& r) {
                if (rows.empty()) {
                    first_file = f;
                    try {
                        grid = make_grid(parse_grid_spec(r.from.grid, r.from.seed));
                    } catch (const GridError& e) {
                        throw MergeError("'" + f + "': its grid column cannot be run again: " +
                                         e.what());
                    }
                } else {
                    same_sweep(rows.front(), first_file, r, f);
                }
                if (r.from.partial)
                    throw MergeError("'" + f + "' holds an interrupted sweep (its rows are "
                                     "marked partial): run that shard again");
                if (r.inputs != grid.inputs.size())
                    throw MergeError("'" + f + "': its inputs column says " +
                                     std::to_string(static_cast<std::int64_t>(r.inputs)) +
                                     ", but its grid has " + std::to_string(grid.inputs.size()) +
                                     " inputs");
                if (r.index >= grid.inputs.size())
                    throw MergeError("'" + f + "': index " +
                                     std::to_string(static_cast<std::int64_t>(r.index)) +
                                     " is outside its grid of " +
                                     std::to_string(grid.inputs.size()) + " inputs");
                const Input& want = grid.inputs[r.index];
                if (r.signal != want.signal || r.true_hz != want.hz)
                    throw MergeError("'" + f + "': input " + std::to_string(r.index) + " is " +
                                     quoted_text(r.signal) + " at " + real_text(r.true_hz) +
                                     " Hz, where its grid has " + quoted_text(want.signal) +
                                     " at " + real_text(want.hz) + " Hz");
                if (const auto [it, fresh] = seen.try_emplace(r.index, f); !fresh)
                    throw MergeError("input " + std::to_string(r.index) + " is in both '" +
                                     it->second + "' and '" + f + "': give each shard once");
                rows.push_back(std::move(r));
            });
        }
    } catch (const TableError& e) {
        out.abandon();
        return usage(e.what());
    } catch (const MergeError& e) {
        out.abandon();
        return usage(e.what());
    }
    if (rows.empty()) {
        out.abandon();
        return usage("the files hold no rows");
    }
    if (rows.size() != grid.inputs.size()) {
        std::string missing;
        for (std::size_t i = 0, listed = 0; i < grid.inputs.size() && listed < 8; ++i)
            if (!seen.count(i)) missing += (listed++ ? ", " : "") + std::to_string(i);
        const std::size_t count = grid.inputs.size() - rows.size();
        out.abandon();
        return usage(std::to_string(count) + " of the grid's " +
                     std::to_string(grid.inputs.size()) + " inputs are missing (" + missing +
                     (count > 8 ? ", ..." : "") +
                     "): is a shard's CSV left out, or did a shard fail?");
    }
    std::sort(rows.begin(), rows.end(),
              [](const Row& a, const Row& b) { return a.index < b.index; });
    const std::string described =
        "merged from " + std::to_string(files.size()) + (files.size() == 1 ? " file" : " files");
    const Summary summary = summarise(rows);
    std::ostringstream text;
    print_summary(text, described, summary);
    const std::string printed = out.print(text.str());
    const std::string failed = out.write(rows, described, summary);
    if (!printed.empty()) tell("sweep-merge", printed);
    if (!failed.empty()) tell("sweep-merge", failed);
    return printed.empty() && failed.empty() ? kExitOk : kExitOutput;
}

}  // namespace orvex::sweep
