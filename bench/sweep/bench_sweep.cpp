// The default sweep (60 frequencies from 0.5 Hz to 100 kHz at duty 1, 25, 50, 99 %, 11 s each:
// what `make characterise` runs) on 4 jobs and on every core this process may use: runs per
// second, and simulated seconds per wall second. One iteration each: a sweep takes seconds.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "orvex/sweep/grid.hpp"
#include "orvex/sweep/runner.hpp"

namespace {

const std::string kImage = std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.elf";
constexpr orvex::Picos kRun = 11 * orvex::kPicosPerSecond;

void DefaultSweep(benchmark::State& state) {
    if (!std::filesystem::exists(kImage)) {
        state.SkipWithError(("no firmware image at " + kImage + "; run 'make firmware'").c_str());
        return;
    }
    const auto image = std::make_shared<const orvex::Image>(kImage);
    const auto inputs = orvex::sweep::make_grid({}).inputs;
    const auto jobs = static_cast<unsigned>(state.range(0));
    orvex::sweep::PoolOptions pool;
    pool.jobs = jobs;
    for (auto _ : state) {
        const auto runs = orvex::sweep::run_all(image, inputs, kRun, pool);
        benchmark::DoNotOptimize(runs);
    }
    const double runs = static_cast<double>(inputs.size() * state.iterations());
    state.counters["jobs"] = jobs;
    state.counters["runs_per_s"] = benchmark::Counter(runs, benchmark::Counter::kIsRate);
    state.counters["sim_s_per_s"] = benchmark::Counter(runs * 11, benchmark::Counter::kIsRate);
}
BENCHMARK(DefaultSweep)
    ->Arg(4)
    ->Arg(orvex::sweep::available_cores())
    ->ArgName("jobs")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
