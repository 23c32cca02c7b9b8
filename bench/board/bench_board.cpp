// bench_board: the whole board, as a user runs it.
//
// 1. The `orvex-sim` command on every benchmark input, with skip-ahead and with --no-skip, in
//    alternating rounds: wall time, speed against real time, peak memory (the child's maximum
//    resident set), the ratio of the two (median of the paired rounds) and whether both
//    printed the same bytes. `--baseline SIM` runs another orvex-sim binary (an older build)
//    in the same rounds and prints our speed against it.
// 2. Long runs of the default input: 1100 s and 86400 s of board time with their peak memory;
//    1100 s also with --no-skip and by the baseline (once each; 86400 s that way would take
//    an hour or more).
// 3. Cost per event, in process: events the scheduler fired per simulated second and wall
//    time per event, with skip-ahead and without, in alternating rounds (medians; the ratio
//    is the median of the rounds' own).
// 4. Exactness of the 24-hour run: the console of a 110 s run with skip-ahead equals that of
//    --no-skip byte for byte and cycle for cycle (the same structure: start-up, reports, PWT
//    and RTC interrupts throughout), and every report of 86400 s has exactly the text of the
//    steady report of the short run, one report every 50 RTC ticks, its first byte sent
//    within a frame and a main-loop pass of its tick. (The cycles between a report's bytes
//    vary with where the interrupts fall, so only the short run checks them, against
//    --no-skip.)
// 5. The profiler: `orvex-sim --profile-json` on every benchmark input against the plain run
//    and against `--profile-json --no-skip`, in rotating rounds: wall times, the ratios
//    (medians of the rounds' own ratios) and whether both profiles are the same file.
//
//   build/host/bench/board/bench_board [--rounds N] [--baseline PATH] [--quick] [--section N]
// --quick leaves out the long runs (2) and the 24-hour check (4); --section runs one part.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "orvex/board/board.hpp"

namespace {

using namespace orvex;
using WallClock = std::chrono::steady_clock;

const std::string kFirmware = std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.elf";
const std::string kPrograms = ORVEX_SKIP_PROGRAMS_DIR;

struct Input {
    std::string label;
    std::string image;
    std::string signal;
};

const std::vector<Input>& inputs() {
    static const std::vector<Input> all = {
        {"square:125Hz", kFirmware, "square:125Hz"},
        {"square:1kHz", kFirmware, "square:1kHz"},
        {"square:10kHz", kFirmware, "square:10kHz"},
        {"square:50kHz", kFirmware, "square:50kHz"},
        {"pulses:6.4us,6.4us", kFirmware, "pulses:6.4us,6.4us"},
        {"RTC_CNT polling loop", kPrograms + "/rtc_poll.elf", "square:125Hz"},
        {"compute-only loop", kPrograms + "/compute.elf", "square:125Hz"},
        {"WFI/WFE, PRIMASK set", kPrograms + "/wfi_primask.elf", "square:125Hz"},
    };
    return all;
}

using bench::median;

[[noreturn]] void fail(const std::string& what) { bench::fail("bench_board", what); }

// ---- 1, 2: the command ----

struct CommandRun {
    double wall = 0;      // seconds
    double peak_mb = 0;   // the child's maximum resident set
    std::string console;  // its standard output
};

CommandRun run_command(const std::string& sim, const Input& in, double seconds, bool skip,
                       const std::filesystem::path& out_file,
                       const std::vector<std::string>& more = {}) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", seconds);
    std::vector<std::string> args = {sim, "--seconds", secs, "--signal", in.signal};
    if (!skip) args.push_back("--no-skip");
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(in.image);
    const bench::ChildRun child = bench::run_child(args, out_file.string());
    if (!child.started) fail("cannot run " + sim + ": " + std::strerror(child.error));
    if (!child.ok())
        fail(sim + " failed on " + in.label + " (" + in.image + ", status " +
             std::to_string(child.status) + "); run it by hand to see why");
    CommandRun r;
    r.wall = child.wall;
    r.peak_mb = child.peak_mb;
    std::ifstream f(out_file, std::ios::binary);
    r.console.assign(std::istreambuf_iterator<char>(f), {});
    return r;
}

void command_table(const std::string& sim, const std::string& baseline, int rounds,
                   const std::filesystem::path& tmp) {
    std::printf(
        "\n1. orvex-sim, 11 s of board time per input; medians of %d rounds "
        "(x real = simulated / wall time)\n",
        rounds);
    std::printf("  %-22s %9s %8s %7s | %9s %8s %7s | %9s %s%s\n", "input", "skip s", "x real",
                "peak MB", "no-skip s", "x real", "peak MB", "no-skip/", "same bytes",
                baseline.empty() ? "" : " | baseline s  x real  new/baseline");
    std::printf("  %-22s %9s %8s %7s | %9s %8s %7s | %9s\n", "", "", "", "", "", "", "", "skip");
    for (const Input& in : inputs()) {
        std::vector<double> skip, noskip, base, ratio, vs_base, mb_skip, mb_noskip;
        bool same = true;
        for (int round = 0; round < rounds; ++round) {
            // Alternate the order, so that neither always runs on a warmer machine.
            CommandRun a, b;
            if (round % 2 == 0) {
                a = run_command(sim, in, 11, true, tmp / "a.out");
                b = run_command(sim, in, 11, false, tmp / "b.out");
            } else {
                b = run_command(sim, in, 11, false, tmp / "b.out");
                a = run_command(sim, in, 11, true, tmp / "a.out");
            }
            same = same && a.console == b.console;
            skip.push_back(a.wall);
            noskip.push_back(b.wall);
            mb_skip.push_back(a.peak_mb);
            mb_noskip.push_back(b.peak_mb);
            ratio.push_back(b.wall / a.wall);
            if (!baseline.empty()) {
                const CommandRun c = run_command(baseline, in, 11, true, tmp / "c.out");
                same = same && c.console == a.console;
                base.push_back(c.wall);
                vs_base.push_back(c.wall / a.wall);
            }
        }
        std::printf("  %-22s %9.3f %8.0f %7.1f | %9.3f %8.0f %7.1f | %8.2fx %s", in.label.c_str(),
                    median(skip), 11 / median(skip), median(mb_skip), median(noskip),
                    11 / median(noskip), median(mb_noskip), median(ratio), same ? "yes" : "NO");
        if (!baseline.empty())
            std::printf(" | %9.3f %7.0f %8.2fx", median(base), 11 / median(base), median(vs_base));
        std::printf("\n");
    }
}

void long_runs(const std::string& sim, const std::string& baseline,
               const std::filesystem::path& tmp) {
    std::printf("\n2. Long runs of the firmware with square:125Hz (one run each)\n");
    const Input& in = inputs()[0];
    auto line = [&](const std::string& which, const std::string& binary, double seconds,
                    bool skip) {
        const CommandRun r = run_command(binary, in, seconds, skip, tmp / "long.out");
        std::printf(
            "  %-30s %8.0f s board time: %8.2f s wall, %9.0fx real time, peak %6.1f MB, "
            "%zu bytes\n",
            which.c_str(), seconds, r.wall, seconds / r.wall, r.peak_mb, r.console.size());
    };
    line("skip-ahead", sim, 1100, true);
    line("--no-skip", sim, 1100, false);
    if (!baseline.empty()) line("baseline, skip-ahead", baseline, 1100, true);
    line("skip-ahead", sim, 86400, true);
    std::printf(
        "  (86400 s is not run with --no-skip, nor by the baseline: at their rates above it "
        "takes an hour or more)\n");
}

// ---- 3: cost per event ----

void event_costs(int rounds) {
    std::printf("\n3. Cost per event, in process (11 s of board time); medians of %d rounds\n",
                rounds);
    std::printf("  %-22s %13s %12s %12s | %12s %12s\n", "input", "events/sim s", "skip ns/ev",
                "skipped %", "no-skip ns/ev", "no-skip/skip");
    for (const Input& in : inputs()) {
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
            board.run_for(11 * kPicosPerSecond);
            const double w = std::chrono::duration<double>(WallClock::now() - t0).count();
            wall[skip].push_back(w);
            events[skip] = board.scheduler().fired() - fired0;
            if (skip) {
                skipped = board.cpu().skipped_cycles();
                cycles = board.scheduler().now();
            }
            return w;
        };
        for (int round = 0; round < rounds; ++round) {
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
        std::printf("  %-22s %13.0f %12s %11.1f%% | %12s %11.2fx\n", in.label.c_str(),
                    static_cast<double>(events[1]) / 11, ns_per(median(wall[1]), events[1]).c_str(),
                    100.0 * static_cast<double>(skipped) / static_cast<double>(cycles),
                    ns_per(median(wall[0]), events[0]).c_str(), median(ratio));
    }
}

// ---- 5: the profiler ----

std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

void profiler_costs(const std::string& sim, int rounds, const std::filesystem::path& tmp) {
    std::printf(
        "\n5. The profiler: --profile-json, 11 s of board time per input; medians of %d "
        "rounds\n",
        rounds);
    std::printf("  %-22s %9s | %9s %8s | %11s %10s | %s\n", "input", "plain s", "profile s",
                "/plain", "no-skip s", "/profile", "same profile");
    for (const Input& in : inputs()) {
        std::vector<double> plain, prof, noskip, over_plain, over_prof;
        bool same = true;
        const std::vector<std::string> with = {"--profile-json", (tmp / "p.json").string()},
                                       without = {"--profile-json", (tmp / "q.json").string()};
        for (int round = 0; round < rounds; ++round) {
            double w[3] = {};
            for (int i = 0; i < 3; ++i) {  // each round starts one further on
                const int which = (round + i) % 3;
                const CommandRun r = which == 0 ? run_command(sim, in, 11, true, tmp / "a.out")
                                     : which == 1
                                         ? run_command(sim, in, 11, true, tmp / "a.out", with)
                                         : run_command(sim, in, 11, false, tmp / "a.out", without);
                w[which] = r.wall;
            }
            same = same && slurp(tmp / "p.json") == slurp(tmp / "q.json");
            plain.push_back(w[0]);
            prof.push_back(w[1]);
            noskip.push_back(w[2]);
            over_plain.push_back(w[1] / w[0]);
            over_prof.push_back(w[2] / w[1]);
        }
        std::printf("  %-22s %9.3f | %9.3f %7.1fx | %11.3f %9.1fx | %s\n", in.label.c_str(),
                    median(plain), median(prof), median(over_plain), median(noskip),
                    median(over_prof), same ? "yes" : "NO");
    }
}

// ---- 4: exactness of the 24-hour run ----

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

void exactness() {
    std::printf("\n4. Exactness of long runs (firmware, square:125Hz)\n");
    const auto image = std::make_shared<const Image>(kFirmware);
    const Input& in = inputs()[0];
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
    std::printf(
        "  110 s with skip-ahead against --no-skip: %zu console bytes, %s\n", bytes[0].size(),
        same_console(bytes[0], bytes[1]) ? "identical bytes at identical cycles" : "DIFFERENT");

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
    std::printf(
        "  86400 s with skip-ahead (%.1f s wall): %llu reports (expected %llu), "
        "%llu differ from the steady report's text, %llu off the 50-tick cadence: %s\n",
        wall, static_cast<unsigned long long>(rc.reports),
        static_cast<unsigned long long>(expected), static_cast<unsigned long long>(rc.mismatched),
        static_cast<unsigned long long>(rc.late),
        rc.reports == expected && rc.mismatched == 0 && rc.late == 0 ? "exact" : "NOT EXACT");
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    int section = 0;
    bool quick = false;
    std::string baseline;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--baseline") == 0 && i + 1 < argc) {
            baseline = argv[++i];
        } else if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--section") == 0 && i + 1 < argc) {
            section = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--rounds N] [--baseline PATH-TO-OLDER-orvex-sim] [--quick] "
                         "[--section 1-5]\n",
                         argv[0]);
            return 2;
        }
    }
    for (const Input& in : inputs())
        if (!std::filesystem::exists(in.image))
            fail("no image at " + in.image + "; build with 'make host' first");
    const std::filesystem::path tmp =
        std::filesystem::temp_directory_path() / ("bench_board." + std::to_string(getpid()));
    std::filesystem::create_directories(tmp);
    const std::string sim = ORVEX_SIM_PATH;
    std::printf("bench_board: %s%s%s\n", sim.c_str(), baseline.empty() ? "" : ", baseline ",
                baseline.c_str());
    const auto wanted = [&](int n, bool long_one) {
        return section == n || (section == 0 && !(long_one && quick));
    };
    if (wanted(1, false)) command_table(sim, baseline, rounds, tmp);
    if (wanted(2, true)) long_runs(sim, baseline, tmp);
    if (wanted(3, false)) event_costs(rounds);
    if (wanted(4, true)) exactness();
    if (wanted(5, false)) profiler_costs(sim, rounds, tmp);
    std::filesystem::remove_all(tmp);
    return 0;
}
