// bench_reverse: reverse execution on the firmware image, in process, as the GDB server runs
// the board (run_slice in slices, through the history) without the protocol around it.
//
// 1. What checkpointing costs: board time run in the server's free-run slices with a history
//    and without, in alternating rounds; wall times, their ratio (median of the rounds' own),
//    the checkpoints kept and their memory.
// 2. After that run, `watch timer_counter` and reverse-continue: the wall time until the
//    answer, which is the watchpoint's stop and the step back over the write that gdb makes
//    after it (ARM's watchpoints stop after the access), and where it stopped.
//    Then `break RTC_ISR` and reverse-continue from the present (a breakpoint sends the core
//    on its slow way, in the replays too).
// 3. reverse-stepi from anywhere: from positions drawn at random over the whole history and
//    from the present, each answered by a reverse step; the largest and the median time.
//
//   build/host/bench/reverse/bench_reverse [--rounds N] [--seconds T] [--steps N]
// Inputs: the default square:125Hz (an hour of board time by default), and square:1kHz and
// square:10kHz (a tenth of it, the core busier).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orvex/board/board.hpp"
#include "orvex/board/history.hpp"
#include "orvex/gdb/cpu_target.hpp"
#include "orvex/gdb/reverse_target.hpp"

namespace {

using namespace orvex;
using WallClock = std::chrono::steady_clock;

const std::string kFirmware = std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.elf";
constexpr std::uint64_t kFreeSlice = 1'000'000;  // the server's slices with no debugger
constexpr std::size_t kBudget = std::size_t{256} << 20;

double seconds_since(WallClock::time_point t) {
    return std::chrono::duration<double>(WallClock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A board with the image and the debugger's target over it, with a history or without.
struct Rig {
    Board board;
    std::unique_ptr<History> history;
    std::unique_ptr<gdb::CpuTarget> cpu;
    std::unique_ptr<gdb::ReverseTarget> reverse;
    Rig(const std::string& signal, bool with_history) : board(parse_signal(signal)) {
        board.set_diagnostic_sink([](std::string_view) {});
        board.load_file(kFirmware);
        if (with_history) history = std::make_unique<History>(board, kBudget);
        cpu = std::make_unique<gdb::CpuTarget>(
            board.cpu(), board.bus(), &board.clock(), [this] { board.reset(); },
            [this](Cycle until) { return history ? history->run(until) : board.run_until(until); });
        if (history) reverse = std::make_unique<gdb::ReverseTarget>(*cpu, *history);
    }
    gdb::GdbTarget& target() {
        return reverse ? static_cast<gdb::GdbTarget&>(*reverse) : *cpu;
    }
    // Runs `seconds` of board time in free-run slices; the wall time it took.
    double run(double seconds) {
        const Picos end = board.clock().now_ps() + static_cast<Picos>(seconds * 1e12);
        const auto t0 = WallClock::now();
        while (board.clock().now_ps() < end) target().run_slice(kFreeSlice);
        return seconds_since(t0);
    }
};

struct Options {
    int rounds = 3;
    double seconds = 3600;
    int steps = 20;
};

void checkpoint_cost(const Options& o, const std::string& signal, double seconds) {
    std::vector<double> plain, with, ratio;
    std::size_t checkpoints = 0, bytes = 0;
    for (int r = 0; r < o.rounds; ++r) {
        for (const bool h : {r % 2 == 0, r % 2 != 0}) {
            Rig rig(signal, h);
            const double w = rig.run(seconds);
            (h ? with : plain).push_back(w);
            if (h) {
                checkpoints = rig.history->figures().checkpoints;
                bytes = rig.history->figures().bytes;
            }
        }
        ratio.push_back(with.back() / plain.back());
    }
    std::printf("  %-14s %7.0f s of board time: plain %.3f s, with history %.3f s: %.3fx "
                "(goal <= 1.2x); %zu checkpoints, %.1f MB\n",
                signal.c_str(), seconds, median(plain), median(with), median(ratio),
                checkpoints, static_cast<double>(bytes) / 1e6);
}

void reverse_figures(const Options& o, const std::string& signal, double seconds) {
    Rig rig(signal, true);
    rig.run(seconds);
    History& h = *rig.history;
    gdb::GdbTarget& t = rig.target();
    const Symbol* counter = rig.board.image()->find("timer_counter");
    if (counter) {
        const std::uint32_t len = counter->size ? counter->size : 4;
        const auto value = [&] {
            std::uint32_t v = 0;
            rig.board.bus().peek(counter->addr, std::span(reinterpret_cast<std::uint8_t*>(&v), 4));
            return v;
        };
        // As gdb does it: reverse-continue to the watchpoint's stop, then with the watchpoint
        // removed a step back over the write. Twice: from the present, and on from there to
        // the write before (a whole tick further back).
        for (const char* what : {"from the present", "the write before"}) {
            t.add_watchpoint(gdb::WatchKind::Write, counter->addr, len);
            const std::uint32_t before = value();
            const Cycle from = h.now();
            const auto t0 = WallClock::now();
            const gdb::StopInfo stop = t.reverse_continue();
            t.remove_watchpoint(gdb::WatchKind::Write, counter->addr, len);
            t.reverse_step();
            const double answered = seconds_since(t0);
            std::printf("  %-14s watch timer_counter + reverse-continue after %.0f s, %s: %.3f s "
                        "wall (goal <= 2 s), %s, timer_counter %u -> %u, %.3f s back\n",
                        signal.c_str(), seconds, what, answered,
                        stop.kind == gdb::StopInfo::Kind::Watchpoint ? "stopped at the write"
                                                                     : "DID NOT STOP AT A WRITE",
                        before, value(),
                        static_cast<double>(from - h.now()) / rig.board.clock().hz());
        }
    }
    // A breakpoint: the core takes its slow way while one is set, in the replays too.
    if (const Symbol* isr = rig.board.image()->find("RTC_ISR")) {
        h.go_to(h.present());
        t.add_breakpoint(isr->addr);
        const Cycle from = h.now();
        const auto t0 = WallClock::now();
        const gdb::StopInfo stop = t.reverse_continue();
        const double w = seconds_since(t0);
        t.remove_breakpoint(isr->addr);
        std::printf("  %-14s break RTC_ISR + reverse-continue after %.0f s: %.3f s wall, %s, "
                    "%.3f s back\n",
                    signal.c_str(), seconds, w,
                    stop.kind == gdb::StopInfo::Kind::Breakpoint ? "stopped at the breakpoint"
                                                                 : "DID NOT STOP AT IT",
                    static_cast<double>(from - h.now()) / rig.board.clock().hz());
    }
    // reverse-stepi from the present and from anywhere.
    std::mt19937_64 rng(11);
    std::vector<double> times;
    double worst = 0;
    for (int i = 0; i <= o.steps; ++i) {
        const Cycle at = i == 0 ? h.present()
                                : std::uniform_int_distribution<Cycle>(h.begin() + 1,
                                                                       h.present())(rng);
        h.go_to(at);
        const auto t0 = WallClock::now();
        t.reverse_step();
        const double w = seconds_since(t0);
        times.push_back(w);
        worst = std::max(worst, w);
    }
    std::printf("  %-14s reverse-stepi from %d places in %.0f s of history: median %.1f ms, "
                "largest %.1f ms (goal <= 50 ms)\n",
                signal.c_str(), o.steps + 1, seconds, median(times) * 1e3, worst * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) o.rounds = std::atoi(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc) o.seconds = std::atof(argv[++i]);
        else if (a == "--steps" && i + 1 < argc) o.steps = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: bench_reverse [--rounds N] [--seconds T] [--steps N]\n");
            return 2;
        }
    }
    struct In {
        const char* signal;
        double share;
    };
    const In inputs[] = {{"square:125Hz", 1.0}, {"square:1kHz", 0.1}, {"square:10kHz", 0.01}};
    std::printf("1. checkpointing's cost (free-run slices of %llu cycles, alternating rounds)\n",
                static_cast<unsigned long long>(kFreeSlice));
    for (const In& in : inputs) checkpoint_cost(o, in.signal, o.seconds * in.share);
    std::printf("2-3. reverse-continue to a watchpoint, reverse-stepi\n");
    for (const In& in : inputs) reverse_figures(o, in.signal, o.seconds * in.share);
    return 0;
}
