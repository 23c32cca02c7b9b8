// bench_peers: one compute loop (the firmware's measurement arithmetic in soft float, see
// compute_loop.cpp) on our core, on Unicorn without and with the instruction-counting hook a
// cycle-timed simulation needs, and on QEMU's TCG (`qemu-system-arm -M microbit`, skipped with
// a line saying so when it is not installed). Every engine runs the same image; MIPS are the
// instructions our core counts for it over each engine's wall time. The engines take turns
// in rounds, and the figures are medians over the rounds, ratios taken within each round:
// the machine is shared and noisy, so the ratios are what counts.
//
//   build/host/bench/peers/bench_peers [--rounds N]
//
// QEMU's start-up is taken out by running a short image of the same loop and subtracting.
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "orvex/bus/bus.hpp"
#include "orvex/core/cpu.hpp"
#include "orvex/loader/image.hpp"

namespace {

using namespace orvex;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

using bench::median;

[[noreturn]] void fail(const std::string& what) { bench::fail("bench_peers", what); }

struct Workload {
    std::string path;
    Image image;
    std::uint32_t done;       // address of the exit BKPT
    std::uint64_t insns = 0;  // counted by our core
    explicit Workload(std::string p)
        : path(std::move(p)), image(path), done(image.symbol("compute_done").addr) {}
};

// Our core, skip-ahead off: the interpreter itself, with its runs of register operations
// compiled to host code or not. Returns seconds; sets the count.
double run_core(Workload& w, bool compiled = true) {
    Scheduler sched;
    Bus bus;
    w.image.load_into(bus);
    Cpu cpu(bus, sched);
    cpu.reset();
    cpu.set_debugger_attached(true);
    cpu.set_skip_enabled(false);
    cpu.set_compiled_runs(compiled);
    const auto t0 = Clock::now();
    const StopReason why = cpu.run(kNever);
    const double t = seconds_since(t0);
    if (why != StopReason::Bkpt || cpu.reg(15) != w.done)
        fail(w.path + ": our core stopped with " + to_string(why) + " at " +
             std::to_string(cpu.reg(15)) + " instead of the exit at compute_done");
    w.insns = cpu.instructions();
    return t;
}

// Unicorn on the same memory image; `count` adds a UC_HOOK_CODE hook that counts.
double run_unicorn(const Workload& w, bool count) {
    Bus bus;  // the image's bytes as our loader places them
    w.image.load_into(bus);
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc) !=
            UC_ERR_OK ||
        uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0) != UC_ERR_OK ||
        uc_mem_map(uc, 0, kFlashSize, UC_PROT_ALL) != UC_ERR_OK ||
        uc_mem_map(uc, kSramBase, kSramSize, UC_PROT_ALL) != UC_ERR_OK)
        fail("cannot set up Unicorn");
    std::unique_ptr<uc_engine, decltype(&uc_close)> guard(uc, uc_close);
    uc_mem_write(uc, 0, bus.flash(), kFlashSize);
    uc_mem_write(uc, kSramBase, bus.sram(), kSramSize);
    std::uint32_t sp = 0, entry = 0;
    std::memcpy(&sp, bus.flash(), 4);
    std::memcpy(&entry, bus.flash() + 4, 4);
    uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    std::uint64_t n = 0;
    uc_hook hook{};
    if (count)
        uc_hook_add(uc, &hook, UC_HOOK_CODE,
                    reinterpret_cast<void*>(+[](uc_engine*, std::uint64_t, std::uint32_t, void* u) {
                        ++*static_cast<std::uint64_t*>(u);
                    }),
                    &n, 1, 0);
    const auto t0 = Clock::now();
    const uc_err e = uc_emu_start(uc, entry | 1, w.done, 0, 0);
    const double t = seconds_since(t0);
    if (e != UC_ERR_OK) fail(std::string("Unicorn stopped: ") + uc_strerror(e));
    if (count && n != w.insns)
        fail("instruction counts differ on " + w.path + ": our core " + std::to_string(w.insns) +
             ", Unicorn " + std::to_string(n));
    return t;
}

// Wall time of one `qemu-system-arm -M microbit` run of the image to its semihosting exit.
std::optional<double> run_qemu(const std::string& qemu, const Workload& w) {
    std::vector<std::string> args = {qemu,
                                     "-M",
                                     "microbit",
                                     "-kernel",
                                     w.path,
                                     "-nographic",
                                     "-semihosting-config",
                                     "enable=on,target=native",
                                     "-monitor",
                                     "none",
                                     "-serial",
                                     "none"};
    const bench::ChildRun child = bench::run_child(args, "/dev/null");
    if (!child.started) return std::nullopt;
    if (!child.ok())
        fail(qemu + " did not exit cleanly on " + w.path + " (status " +
             std::to_string(child.status) + "); try it by hand: " + qemu + " -M microbit -kernel " +
             w.path + " -nographic -semihosting-config enable=on,target=native");
    return child.wall;
}

// qemu-system-arm on PATH, or empty.
std::string find_qemu() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::size_t pos = 0;
    while (pos <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', pos), dirs.size());
        const std::filesystem::path candidate =
            std::filesystem::path(dirs.substr(pos, end - pos)) / "qemu-system-arm";
        if (!candidate.parent_path().empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        pos = end + 1;
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    if (rounds < 1) rounds = 1;

    Workload longer(ORVEX_COMPUTE_LOOP_ELF), shorter(ORVEX_COMPUTE_LOOP_SHORT_ELF);
    run_core(shorter);
    const std::string qemu = find_qemu();

    std::vector<double> core, plain, uc, uc_counted, tcg, r_plain, r_uc, r_uc_counted, r_tcg;
    for (int round = 0; round < rounds; ++round) {
        const double t_core = run_core(longer);
        const auto mips = [&](double t) { return static_cast<double>(longer.insns) / t / 1e6; };
        core.push_back(mips(t_core));
        if (Cpu::compiled_runs_available()) {
            plain.push_back(mips(run_core(longer, false)));
            r_plain.push_back(core.back() / plain.back());
        }
        uc.push_back(mips(run_unicorn(longer, false)));
        uc_counted.push_back(mips(run_unicorn(longer, true)));
        r_uc.push_back(core.back() / uc.back());
        r_uc_counted.push_back(core.back() / uc_counted.back());
        if (!qemu.empty()) {
            const auto t_long = run_qemu(qemu, longer);
            const auto t_short = run_qemu(qemu, shorter);
            if (t_long && t_short && *t_long > *t_short) {
                tcg.push_back(static_cast<double>(longer.insns - shorter.insns) /
                              (*t_long - *t_short) / 1e6);
                r_tcg.push_back(core.back() / tcg.back());
            }
        }
    }

    std::printf("compute loop: %s, %llu instructions (pulse_figures, soft float), %d rounds\n",
                longer.path.c_str(), static_cast<unsigned long long>(longer.insns), rounds);
    std::printf("  %-34s %8.0f MIPS\n", "orvex core (interpreter)", median(core));
    if (plain.empty())
        std::printf("  (no run compiled to host code: this host has no compiler for it)\n");
    else
        std::printf("  %-34s %8.0f MIPS   compiled/not %.2fx\n", "orvex core, no run compiled",
                    median(plain), median(r_plain));
    std::printf("  %-34s %8.0f MIPS   orvex/unicorn %.2fx\n", "Unicorn", median(uc), median(r_uc));
    std::printf("  %-34s %8.0f MIPS   orvex/unicorn %.2fx\n", "Unicorn, counting hook",
                median(uc_counted), median(r_uc_counted));
    if (qemu.empty()) {
        std::printf(
            "  QEMU TCG: skipped: qemu-system-arm is not on PATH (make bench installs it: "
            "scripts/install-deps.sh bench)\n");
    } else if (tcg.empty()) {
        std::printf("  QEMU TCG: skipped: %s could not be run or timed\n", qemu.c_str());
    } else {
        std::printf("  %-34s %8.0f MIPS   orvex/qemu %.2fx (qemu/orvex %.2fx)\n",
                    "QEMU TCG (-M microbit)", median(tcg), median(r_tcg), 1.0 / median(r_tcg));
    }
    return 0;
}
