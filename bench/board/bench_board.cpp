// bench_board: the whole board, as a user runs it, each figure printed beside the goal it is
// judged against.
//
// 1. command: `orvex-sim` on every input (inputs.cpp: steady, jittered, a random mixture and
//    a capture replayed from VCD files, the skip-ahead tests' programs) with skip-ahead, with
//    --no-skip and with --no-skip again, in rotating rounds: wall time, times real time, peak
//    memory (the child's maximum resident set), skip-ahead over --no-skip (the median of the
//    rounds' own ratios), the noise (how far the two --no-skip runs of a round differ: the
//    median over the rounds) and whether all printed the same bytes. Goals: skip-ahead costs
//    at most 1.05x --no-skip, or no more than the noise; the default run >= 1000x real time;
//    the interrupt-heavy inputs (10 kHz >= 200x, 50 kHz and pulses:6.4us,6.4us >= 100x);
//    peak memory <= 10 MB. `--baseline SIM` runs another orvex-sim binary (an older build) in
//    the same rounds and prints our speed against it.
// 2. instructions: host instructions of skip-ahead and of --no-skip on every input, counted
//    by `valgrind --tool=callgrind` (deterministic, so one run each, --jobs at a time), and
//    their ratio: goal <= 1.05x.
// 3. long: long runs of the default input: 11 s, 1100 s and 86400 s of board time with their
//    peak memory (goals: 86400 s in <= 20 s, peak <= 10 MB and flat in run time); 1100 s also
//    with --no-skip and by the baseline.
// 4. events: events the scheduler fired per simulated second and wall time per event, in
//    process, with skip-ahead and without (alternating rounds, medians).
// 5. exactness: the console of a 110 s run with skip-ahead equals that of --no-skip byte for
//    byte and cycle for cycle, and every report of 86400 s has exactly the text of the steady
//    report of the short run, one report every 50 RTC ticks, its first byte sent within a
//    frame and a main-loop pass of its tick; goal: 86400 s in <= 20 s, every report exact.
// 6. observers: what watching costs: `--trace-bus=WDOG` (a device the firmware touches
//    rarely) and `--vcd` on every input, `--profile` and `--coverage` on some, against the
//    plain run of the same input, in alternating rounds (goals <= 1.2x, <= 1.5x on compute-heavy code and <= 1.3x on the
//    default input, <= 1.3x on every input, <= 1.2x), and whether the trace, profile,
//    tracefile or VCD equals that of --no-skip.
//
// 7. counts: the core's exact execution counts (Cpu::set_exec_counting), in process: every
//    input with the counts kept and without, skip-ahead on, in alternating rounds: wall times,
//    the ratio (the median of the rounds' own; goal <= 1.3x) and whether the counts add up to
//    the instructions run.
//
//   build/host/bench/board/bench_board [--rounds N] [--baseline PATH] [--quick]
//       [--section NAME|N]... [--input LABEL]... [--jobs N] [--write-inputs DIR]
// --quick leaves out the long parts (2, 3, 5); --section runs only the parts named; --input
// only the inputs labelled so (in every part that runs them); --write-inputs writes the VCD
// inputs into DIR and exits, for running orvex-sim on them by hand.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "inputs.hpp"
#include "orvex/board/board.hpp"

namespace {

using namespace orvex;
using bench::goal_text;
using bench::Input;
using bench::median;
using WallClock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) { bench::fail("bench_board", what); }

constexpr double kRunSeconds = 11;  // board time of the plain runs
constexpr double kPeakGoalMb = 10;  // peak memory, every run
constexpr double kSkipCostGoal = 1.05;

struct Settings {
    std::string sim = ORVEX_SIM_PATH, baseline;
    int rounds = 3;
    unsigned jobs = 4;
    std::filesystem::path tmp;
    std::vector<Input> inputs;  // those asked for
    std::vector<Input> all;     // every input
};

// ---- running the command ----

struct CommandRun {
    double wall = 0;      // seconds
    double peak_mb = 0;   // the child's maximum resident set
    std::string console;  // its standard output
};

std::vector<std::string> command_args(const std::string& sim, const Input& in, double seconds,
                                      bool skip, const std::vector<std::string>& more) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", seconds);
    std::vector<std::string> args = {sim, "--seconds", secs, "--signal", in.signal};
    if (!skip) args.push_back("--no-skip");
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(in.image);
    return args;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

CommandRun run_command(const std::string& sim, const Input& in, double seconds, bool skip,
                       const std::filesystem::path& out_file,
                       const std::vector<std::string>& more = {}) {
    const std::vector<std::string> args = command_args(sim, in, seconds, skip, more);
    const bench::ChildRun child = bench::run_child(args, out_file.string());
    if (!child.started) fail("cannot run " + sim + ": " + std::strerror(child.error));
    if (!child.ok()) {
        std::string line;
        for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
        fail(sim + " failed on " + in.label + " (status " + std::to_string(child.status) +
             "); run it by hand to see why: " + line);
    }
    return {child.wall, child.peak_mb, slurp(out_file)};
}

const char* met(bool ok) { return ok ? "met" : "NOT MET"; }

// ---- 1: the command ----

// Speed goals of particular inputs: times real time at least this.
double real_time_goal(const std::string& label) {
    if (label == "square:125Hz") return 1000;
    if (label == "square:10kHz") return 200;
    if (label == "square:50kHz" || label == "pulses:6.4us,6.4us") return 100;
    return 0;
}

void command_table(const Settings& s) {
    std::printf(
        "\n1. command: orvex-sim, %g s of board time per input; medians of %d rounds (x real = "
        "simulated / wall time)\n",
        kRunSeconds, s.rounds);
    std::printf("  %-30s %8s %7s %6s | %8s %6s | %9s %6s %-7s %4s%s\n", "input", "skip s", "x real",
                "MB", "no-skip", "MB", "skip/no-", "noise", "cost", "same",
                s.baseline.empty() ? "" : " | baseline s  new/baseline");
    std::printf("  %-30s %8s %7s %6s | %8s %6s | %9s\n", "", "", "", "", "s", "", "skip");
    struct Goal {
        std::string label;
        double x_real, goal;
    };
    std::vector<Goal> speed;
    std::vector<std::string> costly, heavy, differ;
    double worst_mb = 0;
    for (const Input& in : s.inputs) {
        std::vector<double> skip, noskip, ratio, noise, base, vs_base, mb_skip, mb_noskip;
        bool same = true;
        for (int round = 0; round < s.rounds; ++round) {
            // Each round starts one further on, so that none always runs on a warmer machine.
            CommandRun r[3];
            static const char* const kOut[3] = {"skip.out", "noskip.out", "noskip2.out"};
            for (int i = 0; i < 3; ++i) {
                const int which = (round + i) % 3;
                r[which] = run_command(s.sim, in, kRunSeconds, which == 0, s.tmp / kOut[which]);
            }
            same = same && r[0].console == r[1].console && r[1].console == r[2].console;
            skip.push_back(r[0].wall);
            noskip.push_back(r[1].wall);
            mb_skip.push_back(r[0].peak_mb);
            mb_noskip.push_back(std::max(r[1].peak_mb, r[2].peak_mb));
            ratio.push_back(r[0].wall / r[1].wall);
            noise.push_back(std::max(r[1].wall / r[2].wall, r[2].wall / r[1].wall));
            if (!s.baseline.empty()) {
                const CommandRun c =
                    run_command(s.baseline, in, kRunSeconds, true, s.tmp / "b.out");
                same = same && c.console == r[0].console;
                base.push_back(c.wall);
                vs_base.push_back(c.wall / r[0].wall);
            }
        }
        const double cost = median(ratio), band = median(noise);
        const bool cheap = cost <= std::max(kSkipCostGoal, band);
        const double x_real = kRunSeconds / median(skip);
        if (!cheap) costly.push_back(in.label);
        if (!same) differ.push_back(in.label);
        const bool replay = in.signal.rfind("vcd:", 0) == 0;  // holds its file's edges
        if (!replay) worst_mb = std::max({worst_mb, median(mb_skip), median(mb_noskip)});
        if (!replay && std::max(median(mb_skip), median(mb_noskip)) > kPeakGoalMb)
            heavy.push_back(in.label);
        if (const double g = real_time_goal(in.label); g > 0)
            speed.push_back({in.label, x_real, g});
        std::printf("  %-30s %8.3f %7.0f %6.1f | %8.3f %6.1f | %8.2fx %5.2fx %-7s %4s",
                    in.label.c_str(), median(skip), x_real, median(mb_skip), median(noskip),
                    median(mb_noskip), cost, band, met(cheap), same ? "yes" : "NO");
        if (!s.baseline.empty()) std::printf(" | %10.3f %12.2fx", median(base), median(vs_base));
        std::printf("\n");
    }
    std::printf(
        "  (skip/no-skip: skip-ahead's wall time over --no-skip's; noise: two --no-skip runs of "
        "a round against each other)\n  goals:\n");
    for (const Goal& g : speed)
        std::printf("    %-40s %8.0fx real time   %s\n",
                    (g.label + (g.label == "square:125Hz" ? " (the default run)" : "")).c_str(),
                    g.x_real, goal_text(g.x_real, true, g.goal, "x").c_str());
    const auto list = [](const std::vector<std::string>& v) {
        std::string t;
        for (const std::string& l : v) t += (t.empty() ? "" : "; ") + l;
        return t;
    };
    std::printf("    %-40s %s%s\n", "skip-ahead over --no-skip, wall time",
                costly.empty() ? "goal <= 1.05x or within noise on every input: met"
                               : "goal <= 1.05x or within noise on every input: NOT MET on ",
                list(costly).c_str());
    std::printf("    %-40s %6.1f MB         goal <= %g MB: %s%s%s\n",
                "peak memory, all but the VCD replays", worst_mb, kPeakGoalMb, met(heavy.empty()),
                heavy.empty() ? "" : " on ", list(heavy).c_str());
    std::printf("    %-40s %s%s\n", "the same console bytes every way",
                differ.empty() ? "yes" : "DIFFERENT on ", list(differ).c_str());
}

// ---- 2: host instructions ----

// Instructions callgrind counted for one run ("totals:" of its output file), 0 on failure.
std::uint64_t host_instructions(const std::string& valgrind, const Settings& s, const Input& in,
                                bool skip, const std::filesystem::path& out) {
    std::vector<std::string> args = {valgrind, "--tool=callgrind",
                                     "--callgrind-out-file=" + out.string()};
    const std::vector<std::string> run = command_args(s.sim, in, kRunSeconds, skip, {});
    args.insert(args.end(), run.begin(), run.end());
    const bench::ChildRun child = bench::run_child(args, (out.string() + ".console"));
    if (!child.ok()) return 0;
    std::ifstream f(out);
    for (std::string line; std::getline(f, line);)
        if (line.rfind("totals:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10);
    return 0;
}

void instruction_table(const Settings& s) {
    std::printf(
        "\n2. instructions: host instructions (valgrind --tool=callgrind), %g s of board time "
        "per input, one run each (%u at a time)\n",
        kRunSeconds, s.jobs);
    const std::string valgrind = bench::find_on_path("valgrind");
    if (valgrind.empty()) {
        std::printf(
            "  skipped: valgrind is not on PATH (make bench installs it: scripts/install-deps.sh "
            "bench)\n");
        return;
    }
    // Every (input, skip) pair is a job; deterministic counts do not mind running side by side.
    const std::size_t n = s.inputs.size() * 2;
    std::vector<std::uint64_t> counts(n, 0);
    std::size_t next = 0;
    std::mutex m;
    std::vector<std::thread> pool;
    for (unsigned j = 0; j < std::max(1u, s.jobs); ++j)
        pool.emplace_back([&] {
            for (;;) {
                std::size_t k;
                {
                    std::lock_guard lock(m);
                    if (next == n) return;
                    k = next++;
                }
                counts[k] = host_instructions(valgrind, s, s.inputs[k / 2], k % 2 == 0,
                                              s.tmp / ("callgrind." + std::to_string(k)));
            }
        });
    for (std::thread& t : pool) t.join();
    std::printf("  %-30s %16s %16s %12s   %s\n", "input", "skip-ahead", "--no-skip", "skip/no-skip",
                "goal");
    std::vector<std::string> failed;
    double worst = 0;
    for (std::size_t i = 0; i < s.inputs.size(); ++i) {
        const std::uint64_t a = counts[2 * i], b = counts[2 * i + 1];
        if (a == 0 || b == 0) {
            std::printf("  %-30s callgrind failed; run it by hand: valgrind --tool=callgrind %s\n",
                        s.inputs[i].label.c_str(), s.sim.c_str());
            failed.push_back(s.inputs[i].label);
            continue;
        }
        const double r = static_cast<double>(a) / static_cast<double>(b);
        worst = std::max(worst, r);
        std::printf("  %-30s %16llu %16llu %11.3fx   %s\n", s.inputs[i].label.c_str(),
                    static_cast<unsigned long long>(a), static_cast<unsigned long long>(b), r,
                    goal_text(r, false, kSkipCostGoal, "x").c_str());
    }
    std::printf("  worst skip/no-skip %.3fx: %s\n", worst,
                goal_text(worst, false, kSkipCostGoal, "x on every input").c_str());
}

// ---- 3: long runs ----

void long_runs(const Settings& s) {
    std::printf("\n3. long: the firmware with square:125Hz, one run each\n");
    const Input& in = bench::input_named(s.all, "square:125Hz");
    std::vector<double> peaks;
    double day_wall = 0;
    auto line = [&](const std::string& which, const std::string& binary, double seconds,
                    bool skip) {
        const CommandRun r = run_command(binary, in, seconds, skip, s.tmp / "long.out");
        std::printf(
            "  %-22s %8.0f s board time: %8.2f s wall, %9.0fx real time, peak %6.1f MB, "
            "%zu bytes\n",
            which.c_str(), seconds, r.wall, seconds / r.wall, r.peak_mb, r.console.size());
        if (binary == s.sim && skip) {
            peaks.push_back(r.peak_mb);
            if (seconds == 86400) day_wall = r.wall;
        }
    };
    line("skip-ahead", s.sim, kRunSeconds, true);
    line("skip-ahead", s.sim, 1100, true);
    line("--no-skip", s.sim, 1100, false);
    if (!s.baseline.empty()) line("baseline, skip-ahead", s.baseline, 1100, true);
    line("skip-ahead", s.sim, 86400, true);
    std::printf(
        "  (86400 s is not run with --no-skip, nor by the baseline: at their rates above it "
        "takes an hour or more)\n");
    const double peak = *std::max_element(peaks.begin(), peaks.end());
    const double growth = peaks.back() - peaks.front();
    std::printf("  goals:\n    %-40s %8.2f s        %s\n", "86400 s of board time", day_wall,
                goal_text(day_wall, false, 20, " s").c_str());
    std::printf("    %-40s %8.1f MB       %s\n", "peak memory, 11 s to 86400 s", peak,
                goal_text(peak, false, kPeakGoalMb, " MB").c_str());
    std::printf("    %-40s %+8.1f MB       %s\n", "growth from 11 s to 86400 s", growth,
                goal_text(growth, false, 1, " MB (flat)").c_str());
}

// ---- 4: cost per event ----

void event_costs(const Settings& s) {
    std::printf(
        "\n4. events: cost per event, in process (%g s of board time); medians of %d rounds\n",
        kRunSeconds, s.rounds);
    std::printf("  %-30s %13s %12s %12s | %13s %12s\n", "input", "events/sim s", "skip ns/ev",
                "skipped %", "no-skip ns/ev", "no-skip/skip");
    const Picos duration = static_cast<Picos>(kRunSeconds) * kPicosPerSecond;
    for (const Input& in : s.inputs) {
        const auto image = std::make_shared<const Image>(in.image);
        std::vector<double> wall[2], ratio;
        std::uint64_t events[2] = {}, skipped = 0, cycles = 0;
        const auto run = [&](int skip) {
            Board board(parse_signal(in.signal));
            board.set_diagnostic_sink([](std::string_view) {});
            board.set_skip_enabled(skip != 0);
            board.load(image);
            const std::uint64_t fired0 = board.scheduler().fired();
            const auto t0 = WallClock::now();
            board.run_for(duration);
            const double w = std::chrono::duration<double>(WallClock::now() - t0).count();
            wall[skip].push_back(w);
            events[skip] = board.scheduler().fired() - fired0;
            if (skip) {
                skipped = board.cpu().skipped_cycles();
                cycles = board.scheduler().now();
            }
            return w;
        };
        for (int round = 0; round < s.rounds; ++round) {
            // Alternate the order, so that neither always runs on a warmer machine.
            const int first = round % 2 == 0 ? 1 : 0;
            const double w_first = run(first), w_second = run(1 - first);
            ratio.push_back(first ? w_second / w_first : w_first / w_second);
        }
        const auto ns_per = [](double w, std::uint64_t n) {
            char b[32];
            if (n)
                std::snprintf(b, sizeof b, "%.0f", w * 1e9 / static_cast<double>(n));
            else
                std::snprintf(b, sizeof b, "(none)");
            return std::string(b);
        };
        std::printf("  %-30s %13.0f %12s %11.1f%% | %13s %11.2fx\n", in.label.c_str(),
                    static_cast<double>(events[1]) / kRunSeconds,
                    ns_per(median(wall[1]), events[1]).c_str(),
                    100.0 * static_cast<double>(skipped) / static_cast<double>(cycles),
                    ns_per(median(wall[0]), events[0]).c_str(), median(ratio));
    }
}

// ---- 5: exactness of the 24-hour run ----

// One report: its bytes and the cycle of its first.
struct Report {
    std::string text;
    Cycle start = 0;
};

// Splits the console into reports at each form feed (the report header's first byte). Keeps
// the first reports whole and, beyond them, only what the check needs: memory stays flat.
class ReportChecker {
public:
    explicit ReportChecker(Board& b) : board_(b) {
        id_ = b.add_console_listener([this](const ConsoleByte& c) { on_byte(c); });
    }
    ~ReportChecker() { board_.remove_console_listener(id_); }
    ReportChecker(const ReportChecker&) = delete;
    ReportChecker& operator=(const ReportChecker&) = delete;

    std::vector<Report> kept;            // the first reports, as they came
    std::vector<ConsoleByte> all_bytes;  // every byte while keep_all is set
    bool keep_all = false;
    std::uint64_t reports = 0, mismatched = 0, late = 0;
    const Report* reference = nullptr;  // later reports must equal it
    Cycle tick_cycles = 0, max_delay = 0, first_tick = 0;

    void finish() { close(); }

private:
    void on_byte(const ConsoleByte& c) {
        if (keep_all) all_bytes.push_back(c);
        if (c.byte == '\f') {
            close();
            open_ = true;
            cur_ = Report{};
            cur_.start = c.cycle;
        }
        if (!open_) return;
        cur_.text.push_back(static_cast<char>(c.byte));
    }
    void close() {
        if (!open_) return;
        open_ = false;
        ++reports;
        if (kept.size() < 4) kept.push_back(cur_);
        // Report n (from 0) begins after tick 50 n (report 0 at start-up), within one pass of
        // the main loop; from report 2 on the measurement is steady. A report cut off by the
        // end of the run must be the start of the reference.
        const std::uint64_t n = reports - 1;
        if (reference && n >= 2) {
            const bool equal = cur_.text.size() == reference->text.size()
                                   ? cur_.text == reference->text
                                   : reference->text.starts_with(cur_.text);  // cut off at the end
            if (!equal) ++mismatched;
            const Cycle tick = first_tick + (50 * n - 1) * tick_cycles;
            if (cur_.start < tick || cur_.start - tick > max_delay) ++late;
        }
    }
    Board& board_;
    std::size_t id_;
    bool open_ = false;
    Report cur_;
};

bool same_console(const std::vector<ConsoleByte>& a, const std::vector<ConsoleByte>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].byte != b[i].byte || a[i].cycle != b[i].cycle) return false;
    return true;
}

void exactness(const Settings& s) {
    std::printf("\n5. exactness of long runs (firmware, square:125Hz)\n");
    const Input& in = bench::input_named(s.all, "square:125Hz");
    const auto image = std::make_shared<const Image>(in.image);
    constexpr Picos kShort = 110 * kPicosPerSecond;
    std::vector<ConsoleByte> bytes[2];
    Report reference;
    Cycle tick_cycles = 0, first_tick = 0;
    for (int skip = 0; skip <= 1; ++skip) {
        Board board(parse_signal(in.signal));
        board.set_skip_enabled(skip != 0);
        board.load(image);
        ReportChecker rc(board);
        rc.keep_all = true;
        // The RTC's ticks, from its interrupt line (stamped at most one instruction late).
        std::uint64_t ticks = 0;
        board.add_signal_listener({Signal::IrqRtc}, [&](const SignalChange& c) {
            if (!c.level) return;
            if (ticks++ == 0)
                first_tick = c.cycle;
            else
                tick_cycles = (c.cycle - first_tick + (ticks - 1) / 2) / (ticks - 1);
        });
        board.run_for(kShort);
        rc.finish();
        bytes[skip] = rc.all_bytes;
        if (!skip) {
            if (rc.kept.size() < 3) fail("the firmware printed fewer than three reports in 110 s");
            reference = rc.kept[2];
        }
    }
    const bool same_short = same_console(bytes[0], bytes[1]);
    std::printf("  110 s with skip-ahead against --no-skip: %zu console bytes, %s\n",
                bytes[0].size(), same_short ? "identical bytes at identical cycles" : "DIFFERENT");

    Board board(parse_signal(in.signal));
    board.load(image);
    ReportChecker rc(board);
    rc.reference = &reference;
    rc.tick_cycles = tick_cycles;
    rc.first_tick = first_tick;
    // A byte is stamped at the end of its frame (10 bits of 16 x 128 cycles at 20 MHz); one
    // main-loop pass (under 2000 cycles) and the odd handler come on top.
    rc.max_delay = 20'480 + 20'000;
    const auto t0 = WallClock::now();
    board.run_for(86400 * kPicosPerSecond);
    rc.finish();
    const double wall = std::chrono::duration<double>(WallClock::now() - t0).count();
    std::uint64_t expected = 1;
    while (first_tick + (50 * expected - 1) * tick_cycles < board.scheduler().now()) ++expected;
    const bool exact = rc.reports == expected && rc.mismatched == 0 && rc.late == 0;
    std::printf(
        "  86400 s with skip-ahead (%.1f s wall): %llu reports (expected %llu), "
        "%llu differ from the steady report's text, %llu off the 50-tick cadence: %s\n",
        wall, static_cast<unsigned long long>(rc.reports),
        static_cast<unsigned long long>(expected), static_cast<unsigned long long>(rc.mismatched),
        static_cast<unsigned long long>(rc.late), exact ? "exact" : "NOT EXACT");
    std::printf("  goal: 86400 s in <= 20 s with every report exact: %s\n",
                met(wall <= 20 && exact && same_short));
}

// ---- 6: observers ----

struct Observer {
    const char* name;
    std::vector<std::string> (*args)(const std::filesystem::path& out);
    const char* output;  // what the run writes, compared with --no-skip's
};

const Observer kTrace = {
    "--trace-bus=WDOG",
    [](const std::filesystem::path& out) {
        return std::vector<std::string>{"--trace-bus=WDOG", "--trace-file", out.string()};
    },
    "trace"};
const Observer kProfile = {
    "--profile",
    [](const std::filesystem::path& out) {
        return std::vector<std::string>{"--profile", "--profile-json", out.string()};
    },
    "profile"};
const Observer kCoverage = {"--coverage",
                            [](const std::filesystem::path& out) {
                                return std::vector<std::string>{"--coverage", out.string()};
                            },
                            "tracefile"};
const Observer kVcd = {"--vcd",
                       [](const std::filesystem::path& out) {
                           return std::vector<std::string>{"--vcd", out.string()};
                       },
                       "VCD"};

struct ObserverCase {
    const Observer* observer;
    std::string input;  // "*": every input
    double seconds;
    double goal;
    const char* why;  // which goal
};

const std::vector<ObserverCase>& observer_cases() {
    static const std::vector<ObserverCase> all = {
        {&kTrace, "*", 11, 1.2, "rarely touched device"},
        {&kTrace, "square:125Hz", 110, 1.2, "rarely touched device"},
        {&kProfile, "compute-only loop", 11, 1.5, "compute-heavy"},
        {&kProfile, "RTC_CNT polling loop", 11, 1.5, "compute-heavy"},
        {&kProfile, "square:50kHz", 11, 1.5, "compute-heavy"},
        {&kProfile, "square:3.3kHz,jitter=5", 11, 1.5, "compute-heavy"},
        {&kProfile, "square:125Hz", 11, 1.3, "default input"},
        {&kProfile, "square:125Hz", 110, 1.3, "default input"},
        {&kCoverage, "square:125Hz", 11, 1.3, "every input"},
        {&kCoverage, "square:10kHz", 11, 1.3, "every input"},
        {&kCoverage, "compute-only loop", 11, 1.3, "every input"},
        {&kCoverage, "square:1kHz", 11, 1.3, "every input"},
        {&kCoverage, "square:3.3kHz,jitter=5", 11, 1.3, "every input"},
        {&kCoverage, "square:50kHz", 11, 1.3, "every input"},
        {&kCoverage, "RTC_CNT polling loop", 11, 1.3, "every input"},
        {&kVcd, "*", 11, 1.2, "any input"},
        {&kVcd, "square:125Hz", 110, 1.2, "any input"},
    };
    return all;
}

void observer_costs(const Settings& s) {
    std::printf(
        "\n6. observers: each against the plain run of the same input; medians of %d "
        "alternating rounds\n",
        s.rounds);
    std::printf("  %-17s %-30s %5s | %8s %9s %8s | %-21s %-14s %s\n", "observer", "input", "sim s",
                "plain s", "observed", "/plain", "goal", "as --no-skip", "goal for");
    std::vector<std::pair<const ObserverCase*, const Input*>> runs;
    for (const ObserverCase& c : observer_cases())
        for (const Input& in : s.inputs)  // those asked for
            if (c.input == "*" || in.label == c.input) runs.emplace_back(&c, &in);
    for (const auto& [case_, input] : runs) {
        const ObserverCase& c = *case_;
        const Input& in = *input;
        const std::filesystem::path out = s.tmp / "observed.out", ref = s.tmp / "reference.out";
        std::vector<double> plain, observed, ratio;
        for (int round = 0; round < s.rounds; ++round) {
            double w[2];
            for (int i = 0; i < 2; ++i) {
                const int which = (round + i) % 2;
                w[which] =
                    run_command(s.sim, in, c.seconds, true, s.tmp / "o.console",
                                which == 0 ? std::vector<std::string>{} : c.observer->args(out))
                        .wall;
            }
            plain.push_back(w[0]);
            observed.push_back(w[1]);
            ratio.push_back(w[1] / w[0]);
        }
        run_command(s.sim, in, c.seconds, false, s.tmp / "o.console", c.observer->args(ref));
        const bool same = slurp(out) == slurp(ref);
        std::printf("  %-17s %-30s %5g | %8.3f %9.3f %7.2fx | %-21s %-14s %s\n", c.observer->name,
                    in.label.c_str(), c.seconds, median(plain), median(observed), median(ratio),
                    goal_text(median(ratio), false, c.goal, "x").c_str(),
                    (std::string(c.observer->output) + (same ? " same" : " DIFFERENT")).c_str(),
                    c.why);
    }
}

// ---- main ----

// ---- 7: execution counts ----

constexpr double kCountCostGoal = 1.3;

void count_costs(const Settings& s) {
    std::printf("\n7. counts: exact execution counts, in process (%g s of board time, skip-ahead "
                "on); medians of %d rounds\n",
                kRunSeconds, s.rounds);
    std::printf("  %-30s %10s %11s %14s %6s\n", "input", "plain ms", "counted ms",
                "counted/plain", "exact");
    const Picos duration = static_cast<Picos>(kRunSeconds) * kPicosPerSecond;
    for (const Input& in : s.inputs) {
        const auto image = std::make_shared<const Image>(in.image);
        std::vector<double> wall[2], ratio;
        bool exact = true;
        const auto run = [&](int counting) {
            Board board(parse_signal(in.signal));
            board.set_diagnostic_sink([](std::string_view) {});
            board.load(image);
            board.cpu().set_exec_counting(counting != 0);
            const std::uint64_t before = board.cpu().instructions();
            const auto t0 = WallClock::now();
            board.run_for(duration);
            const double w = std::chrono::duration<double>(WallClock::now() - t0).count();
            wall[counting].push_back(w);
            if (counting) {
                std::uint64_t counted = 0;
                for (const InstructionCount& c : board.cpu().exec_counts()) counted += c.retired;
                exact = exact && counted == board.cpu().instructions() - before;
            }
            return w;
        };
        for (int round = 0; round < s.rounds; ++round) {
            const int first = round % 2;
            const double w_first = run(first), w_second = run(1 - first);
            ratio.push_back(first ? w_first / w_second : w_second / w_first);
        }
        std::printf("  %-30s %10.1f %11.1f %13.2fx %6s  %s\n", in.label.c_str(),
                    1e3 * median(wall[0]), 1e3 * median(wall[1]), median(ratio),
                    exact ? "yes" : "NO",
                    goal_text(median(ratio), false, kCountCostGoal, "x").c_str());
    }
}

struct Section {
    int number;
    const char* name;
    bool long_one;
    void (*run)(const Settings&);
};

const Section kSections[] = {
    {1, "command", false, command_table}, {2, "instructions", true, instruction_table},
    {3, "long", true, long_runs},         {4, "events", false, event_costs},
    {5, "exactness", true, exactness},    {6, "observers", false, observer_costs},
    {7, "counts", false, count_costs},
};

[[noreturn]] void usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s [--rounds N] [--baseline PATH-TO-OLDER-orvex-sim] [--quick] "
                 "[--section NAME|N]... [--input LABEL]... [--jobs N] [--write-inputs DIR]\n"
                 "  sections: 1 command, 2 instructions, 3 long, 4 events, 5 exactness, "
                 "6 observers, 7 counts\n",
                 argv0);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    bool quick = false;
    std::vector<const Section*> wanted;
    std::vector<std::string> labels;
    std::string write_dir;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--rounds") == 0 && has_value) {
            s.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--baseline") == 0 && has_value) {
            s.baseline = argv[++i];
        } else if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--jobs") == 0 && has_value) {
            s.jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (std::strcmp(argv[i], "--input") == 0 && has_value) {
            labels.push_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--write-inputs") == 0 && has_value) {
            write_dir = argv[++i];
        } else if (std::strcmp(argv[i], "--section") == 0 && has_value) {
            const std::string name = argv[++i];
            const Section* found = nullptr;
            for (const Section& sec : kSections)
                if (name == sec.name || name == std::to_string(sec.number)) found = &sec;
            if (found == nullptr) {
                std::fprintf(stderr, "bench_board: no section '%s'\n", name.c_str());
                usage(argv[0]);
            }
            wanted.push_back(found);
        } else {
            usage(argv[0]);
        }
    }
    if (!write_dir.empty()) {
        for (const auto& p : bench::write_vcd_inputs(write_dir)) std::printf("%s\n", p.c_str());
        return 0;
    }
    s.tmp = std::filesystem::temp_directory_path() / ("bench_board." + std::to_string(getpid()));
    bench::write_vcd_inputs(s.tmp);
    s.all = bench::board_inputs(s.tmp);
    for (const Input& in : s.all)
        if (!std::filesystem::exists(in.image))
            fail("no image at " + in.image + "; build with 'make host' first");
    if (labels.empty()) {
        s.inputs = s.all;
    } else {
        for (const std::string& l : labels) {
            try {
                s.inputs.push_back(bench::input_named(s.all, l));
            } catch (const std::out_of_range&) {
                std::string known;
                for (const Input& in : s.all) known += "\n  " + in.label;
                fail("no input labelled '" + l + "'; the inputs:" + known);
            }
        }
    }
    std::printf("bench_board: %s%s%s\n", s.sim.c_str(), s.baseline.empty() ? "" : ", baseline ",
                s.baseline.c_str());
    for (const Section& sec : kSections) {
        const bool run = wanted.empty()
                             ? !(quick && sec.long_one)
                             : std::find(wanted.begin(), wanted.end(), &sec) != wanted.end();
        if (run) sec.run(s);
        std::fflush(stdout);
    }
    std::filesystem::remove_all(s.tmp);
    return 0;
}
