// The default sweep (60 frequencies from 0.5 Hz to 100 kHz at duty 1, 25, 50, 99 %, 11 s each:
// what `make characterise` runs) on 4 jobs and on every core this process may use: runs per
// second, and simulated seconds per wall second; on 4 jobs beside its goal (>= 100 runs/s).
// Then jittered grids of the same frequencies (duty 25 and 50 % with 5 % jitter; the default
// duties with 0.4 %, as much as duty 1 % allows), with skip-ahead and with --no-skip in
// alternating rounds on 4 jobs: skip-ahead's wall time over --no-skip's (goal <= 1.05x). One
// iteration each: a sweep takes seconds.
//
//   build/host/bench/sweep/bench_sweep [--benchmark_filter=REGEX]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "bench_support.hpp"
#include "orvex/sweep/grid.hpp"
#include "orvex/sweep/runner.hpp"

namespace {

const std::string kImage = std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.elf";
constexpr orvex::Picos kRun = 11 * orvex::kPicosPerSecond;
constexpr unsigned kGoalJobs = 4;

std::shared_ptr<const orvex::Image> image_or_skip(benchmark::State& state) {
    if (!std::filesystem::exists(kImage)) {
        state.SkipWithError(("no firmware image at " + kImage + "; run 'make firmware'").c_str());
        return nullptr;
    }
    return std::make_shared<const orvex::Image>(kImage);
}

// Wall seconds of one sweep of `inputs`.
double sweep_seconds(const std::shared_ptr<const orvex::Image>& image,
                     const std::vector<orvex::sweep::Input>& inputs, unsigned jobs, bool skip) {
    orvex::sweep::PoolOptions pool;
    pool.jobs = jobs;
    pool.skip = skip;
    const auto t0 = std::chrono::steady_clock::now();
    const auto runs = orvex::sweep::run_all(image, inputs, kRun, pool);
    benchmark::DoNotOptimize(runs);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void DefaultSweep(benchmark::State& state) {
    const auto image = image_or_skip(state);
    if (!image) return;
    const auto inputs = orvex::sweep::make_grid({}).inputs;
    const auto jobs = static_cast<unsigned>(state.range(0));
    double wall = 0;
    for (auto _ : state) wall += sweep_seconds(image, inputs, jobs, true);
    const double runs = static_cast<double>(inputs.size() * state.iterations());
    state.counters["jobs"] = jobs;
    state.counters["runs_per_s"] = benchmark::Counter(runs, benchmark::Counter::kIsRate);
    state.counters["sim_s_per_s"] = benchmark::Counter(runs * 11, benchmark::Counter::kIsRate);
    if (jobs == kGoalJobs)
        state.SetLabel(orvex::bench::goal_text(runs / wall, true, 100, " runs/s on 4 jobs"));
}
BENCHMARK(DefaultSweep)
    ->Arg(kGoalJobs)
    ->Arg(orvex::sweep::available_cores())
    ->ArgName("jobs")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Jittered grids: the default frequencies at duty 25 and 50 % with 5 % jitter, and at the
// default duties with 0.4 % (as much as duty 1 % allows). Skip-ahead against --no-skip,
// alternating, 3 rounds.
struct Jittered {
    const char* duty;
    const char* jitter;
};
const Jittered kJittered[] = {{"25,50", "5"}, {"1,25,50,99", "0.4"}};

void JitteredSweepSkipCost(benchmark::State& state) {
    const auto image = image_or_skip(state);
    if (!image) return;
    const Jittered& j = kJittered[state.range(0)];
    orvex::sweep::GridOptions grid;
    grid.duty = std::string(j.duty);
    grid.jitter = std::string(j.jitter);
    const auto inputs = orvex::sweep::make_grid(grid).inputs;
    std::vector<double> skip, noskip, ratio;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            double w[2];
            for (int i = 0; i < 2; ++i) {
                const int which = (round + i) % 2;  // 0: skip-ahead
                w[which] = sweep_seconds(image, inputs, kGoalJobs, which == 0);
            }
            skip.push_back(w[0]);
            noskip.push_back(w[1]);
            ratio.push_back(w[0] / w[1]);
        }
    }
    const double cost = orvex::bench::median(ratio);
    state.counters["skip_s"] = orvex::bench::median(skip);
    state.counters["no_skip_s"] = orvex::bench::median(noskip);
    state.counters["skip_over_no_skip"] = cost;
    state.SetLabel(std::string("duty ") + j.duty + " %, jitter " + j.jitter +
                   " %: " + orvex::bench::goal_text(cost, false, 1.05, "x"));
}
BENCHMARK(JitteredSweepSkipCost)
    ->DenseRange(0, 1)
    ->ArgName("grid")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
