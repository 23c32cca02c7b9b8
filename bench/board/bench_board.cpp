// The default run (11 s of simulated time, 125 Hz square wave on the pulse input) on the real
// image, with skip-ahead and without: wall time, speed against real time, cycles skipped.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "orvex/board/board.hpp"

namespace {

const std::string kImage = std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.elf";
constexpr orvex::Picos kRun = 11 * orvex::kPicosPerSecond;

void DefaultRun(benchmark::State& state) {
    if (!std::filesystem::exists(kImage)) {
        state.SkipWithError(("no firmware image at " + kImage + "; run 'make firmware'").c_str());
        return;
    }
    const auto image = std::make_shared<const orvex::Image>(kImage);
    const bool skip = state.range(0) != 0;
    std::uint64_t skipped = 0, cycles = 0, bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto board = std::make_unique<orvex::Board>(orvex::parse_signal("square:125Hz"));
        board->set_skip_enabled(skip);
        board->load(image);
        state.ResumeTiming();
        board->run_for(kRun);
        state.PauseTiming();
        skipped = board->cpu().skipped_cycles();
        cycles = board->scheduler().now();
        bytes = board->console_bytes();
        board.reset();
        state.ResumeTiming();
    }
    const double sim_s = static_cast<double>(kRun) / 1e12;
    state.counters["sim_s"] = sim_s;
    state.counters["x_realtime"] =
        benchmark::Counter(sim_s * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["skipped_pct"] = 100.0 * static_cast<double>(skipped) / static_cast<double>(cycles);
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(DefaultRun)->Arg(1)->Arg(0)->ArgName("skip")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
