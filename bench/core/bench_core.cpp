// Interpreter speed on a compute-bound stretch of the real image: Pulse_Measurement (integer
// to float conversion, float division, multiplication and subtraction in the run-time
// library), called in a loop by a four-instruction driver in SRAM. The same code runs on
// Unicorn with a UC_HOOK_CODE hook counting instructions, as a cycle-timed simulation needs.
//
//   build/host/bench/core/bench_core [--benchmark_filter=...]
// Counters: insn/s and cycles/s of our core, insn/s of Unicorn, and our speed over Unicorn's.
#include <benchmark/benchmark.h>
#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "orvex/bus/bus.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/core/cpu.hpp"
#include "orvex/loader/image.hpp"

namespace {

using namespace orvex;

constexpr std::uint32_t kDriver = 0x20002000;  // blx r6; subs r7, #1; bne .-4; bkpt 0
// Address of the BKPT, after three two-byte instructions. Both engines end here: our core halts on
// the BKPT, while Unicorn takes it as its stop address and doesn't execute it.
constexpr std::uint32_t kDriverEnd = kDriver + 6;
// The branch sits at kDriver + 4, where Thumb reads PC as kDriver + 8; its offset of -8 leads back
// to the BLX.
constexpr std::uint16_t kDriverCode[] = {0x47B0, 0x3F01, 0xD1FC, 0xBE00};
// The driver adds three instructions per call, so 6000 of each run's count are its own.
constexpr std::uint32_t kCallsPerRun = 2000;

std::string image_path() {
    const char* env = std::getenv("ORVEX_FIRMWARE_ELF");
    // An empty variable counts as unset.
    return env && *env ? env : std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.elf";
}

// The Cpu is built on bus and sched by reference, so both are declared before it and outlive it.
struct Setup {
    Scheduler sched;
    Bus bus;
    std::unique_ptr<Cpu> cpu;
    std::uint32_t func = 0;

    Setup() {
        const Image img(image_path());
        img.load_into(bus);
        func = img.symbol("Pulse_Measurement").addr;
        const std::uint32_t pos = img.symbol("positive_pulse").addr;
        const std::uint32_t neg = img.symbol("negative_pulse").addr;
        put(pos, 31250);  // 2.5 Hz at 156 250 counts per second, nearly square
        put(neg, 31249);
        std::uint8_t code[sizeof kDriverCode];
        // The copy keeps host byte order: on a little-endian host 0x47B0 becomes B0 47, as Thumb
        // code is laid out in memory.
        std::memcpy(code, kDriverCode, sizeof code);
        bus.poke(kDriver, code);
        cpu = std::make_unique<Cpu>(bus, sched);
        // run() needs the BKPT to halt the core; on ARMv6-M without a debugger it would raise a
        // fault instead.
        cpu->set_debugger_attached(true);
        cpu->set_skip_enabled(false);  // measure the interpreter itself
    }
    void put(std::uint32_t addr, std::uint32_t v) {
        // Least significant byte first, whatever the host: 31250 is 0x7A12 and is stored as 12 7A
        // 00 00.
        std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                             std::uint8_t(v >> 24)};
        if (!bus.poke(addr, b))
            throw std::runtime_error("bench_core: cannot write " + std::to_string(addr));
    }
    // Runs kCallsPerRun calls; returns instructions executed.
    std::uint64_t run() {
        // BLX takes the instruction set from bit 0, and this core has only Thumb, so the bit must
        // be set.
        cpu->set_reg(6, func | 1);
        cpu->set_reg(7, kCallsPerRun);
        // 256 bytes below the driver; the stack grows down, away from the code.
        cpu->set_reg(13, 0x20001F00);
        // The previous run left PC at the BKPT, so every run has to start the driver again.
        cpu->set_reg(15, kDriver);
        const std::uint64_t before = cpu->instructions();
        const StopReason why = cpu->run(kNever);
        // The address is checked as well as the reason, since a BKPT elsewhere in the image would
        // also stop with Bkpt.
        if (why != StopReason::Bkpt || cpu->reg(15) != kDriverEnd) {
            std::fprintf(stderr,
                         "bench_core: the driver stopped with %s at %s; is %s the pulsemeter "
                         "image?\n",
                         to_string(why), hex(cpu->reg(15)).c_str(), image_path().c_str());
            std::exit(1);
        }
        return cpu->instructions() - before;
    }
};

// Copies flash and SRAM from the Setup once, at construction, so build it before the Setup runs;
// afterwards the two memories are separate. The hook holds the address of count, so the object
// must stay where it was built.
struct Oracle {
    uc_engine* uc = nullptr;
    std::uint64_t count = 0;
    uc_hook hook{};

    explicit Oracle(Setup& s) {
        // The order matters: Unicorn accepts a CPU model only before the engine is initialised,
        // which mapping memory does.
        if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc) !=
                UC_ERR_OK ||
            uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0) != UC_ERR_OK ||
            uc_mem_map(uc, 0, kFlashSize, UC_PROT_ALL) != UC_ERR_OK ||
            uc_mem_map(uc, kSramBase, kSramSize, UC_PROT_ALL) != UC_ERR_OK) {
            std::fprintf(stderr, "bench_core: cannot set up Unicorn\n");
            std::exit(1);
        }
        uc_mem_write(uc, 0, s.bus.flash(), kFlashSize);
        uc_mem_write(uc, kSramBase, s.bus.sram(), kSramSize);
        // A begin address above the end (1, 0) makes the hook cover all addresses.
        uc_hook_add(uc, &hook, UC_HOOK_CODE,
                    reinterpret_cast<void*>(+[](uc_engine*, std::uint64_t, std::uint32_t, void* u) {
                        ++*static_cast<std::uint64_t*>(u);
                    }),
                    &count, 1, 0);
    }
    ~Oracle() { uc_close(uc); }
    std::uint64_t run(std::uint32_t func) {
        std::uint32_t r6 = func | 1, r7 = kCallsPerRun, sp = 0x20001F00;
        uc_reg_write(uc, UC_ARM_REG_R6, &r6);
        uc_reg_write(uc, UC_ARM_REG_R7, &r7);
        uc_reg_write(uc, UC_ARM_REG_SP, &sp);
        const std::uint64_t before = count;
        // Bit 0 of the start address selects Thumb; the two zeros mean no time limit and no
        // instruction limit.
        const uc_err e = uc_emu_start(uc, kDriver | 1, kDriverEnd, 0, 0);
        if (e != UC_ERR_OK) {
            std::fprintf(stderr, "bench_core: Unicorn stopped: %s\n", uc_strerror(e));
            std::exit(1);
        }
        return count - before;
    }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Our core alone: the time column is per 2000 calls.
void BM_Core_PulseMeasurement(benchmark::State& state) {
    Setup s;
    std::uint64_t insns = 0;
    // The counter runs on across runs, so the rate is taken from the difference.
    const Cycle c0 = s.cpu->cycles();
    for (auto _ : state) insns += s.run();
    state.counters["insn/s"] =
        benchmark::Counter(static_cast<double>(insns), benchmark::Counter::kIsRate);
    state.counters["cycles/s"] =
        benchmark::Counter(static_cast<double>(s.cpu->cycles() - c0), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Core_PulseMeasurement)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Both on the same work in the same run, and the ratio.
void BM_CoreVsUnicorn_PulseMeasurement(benchmark::State& state) {
    Setup s;
    Oracle o(s);
    double t_core = 0, t_uc = 0;
    std::uint64_t n_core = 0, n_uc = 0;
    const Cycle c0 = s.cpu->cycles();
    // The engines alternate within each iteration, so slow drift in machine speed affects both.
    // The reported time per iteration covers both, hence the separate timers.
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        n_core += s.run();
        t_core += seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        n_uc += o.run(s.func);
        t_uc += seconds_since(t0);
    }
    // Equal counts show that both did the same amount of work; without that the ratio would mean
    // little.
    if (n_core != n_uc)
        state.SkipWithError(("instruction counts differ: core " + std::to_string(n_core) +
                             ", unicorn " + std::to_string(n_uc))
                                .c_str());
    const double core_ips = static_cast<double>(n_core) / t_core;
    const double uc_ips = static_cast<double>(n_uc) / t_uc;
    state.counters["core_Minsn/s"] = core_ips / 1e6;
    // Divided by our core's own time, as the benchmark's time includes Unicorn's share.
    state.counters["core_Mcycles/s"] = static_cast<double>(s.cpu->cycles() - c0) / t_core / 1e6;
    state.counters["unicorn_Minsn/s"] = uc_ips / 1e6;
    // With equal counts this is t_uc / t_core: 2 s against 0.5 s gives 4, and above 1 our core is
    // faster.
    state.counters["core/unicorn"] = core_ips / uc_ips;
}
BENCHMARK(BM_CoreVsUnicorn_PulseMeasurement)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
