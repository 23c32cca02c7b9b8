// bench_peers: real workloads (workloads/: soft float, CRC, SHA-256, sorting, a tokenizer, a
// matrix kernel, fixed-point filters, an interpreter, integer kernels) on our core, on Unicorn
// without and with the instruction-counting hook a cycle-timed simulation needs, and on QEMU's
// TCG (`qemu-system-arm -M microbit`, skipped with a line saying so when it is not installed).
// Every engine runs the same image, which checks its own result (start.cpp) and says so in its
// exit: a wrong result on any engine is printed as such and makes the benchmark exit with 1.
// MIPS are the instructions our core counts for an image over each engine's wall time. The
// engines take turns in rounds, each round starting with the next engine; the figures are
// medians over the rounds, ratios taken within each round (the machine is shared and noisy,
// so the ratios are what counts), and the geometric means over the workloads are printed
// beside the goal they are judged against.
//
//   build/host/bench/peers/bench_peers [--rounds N] [--section workloads|scaling]
//                                      [--workload NAME]... [--quick]
//
// Sections: `workloads`, the set with its geometric means; `scaling`, loops of N `eors` in a
// row (straight-line code of growing length) on our core and QEMU. --quick runs our core and
// QEMU only. QEMU's start-up is taken out by running a short image of the same workload (1 %
// of the passes) and subtracting: its MIPS are the difference in instructions over the
// difference in wall time.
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
#include <sstream>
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

using bench::geomean;
using bench::median;

[[noreturn]] void fail(const std::string& what) { bench::fail("bench_peers", what); }

constexpr std::uint32_t kExitPassed = 0x20026;  // ADP_Stopped_ApplicationExit
constexpr std::uint32_t kExitFailed = 0x20023;  // ADP_Stopped_RunTimeErrorUnknown
constexpr std::uint32_t kExitFault = 0x20024;   // ADP_Stopped_InternalError, from fault_handler
// A run that has not exited after this many cycles has gone astray (the long images take
// well under a tenth of it).
constexpr Cycle kCycleBudget = Cycle{1} << 36;
constexpr double kWallLimit = 300;  // seconds, for Unicorn and QEMU

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

// One image: its exits, its checksum's address, what it says it is.
struct Image1 {
    std::string path;
    Image image;
    std::uint32_t exit, fault_exit, checksum;
    std::uint64_t insns = 0;  // counted by our core
    explicit Image1(std::string p)
        : path(std::move(p)),
          image(path),
          exit(image.symbol("bench_exit").addr),
          fault_exit(image.symbol("bench_fault_exit").addr),
          checksum(image.symbol("bench_checksum").addr) {}
    std::string about() const {
        Bus bus;
        image.load_into(bus);
        std::string s;
        std::uint8_t c = 0;
        for (std::uint32_t a = image.symbol("workload_about").addr;
             bus.peek(a, {&c, 1}) && c != 0 && s.size() < 200; ++a)
            s.push_back(static_cast<char>(c));
        return s;
    }
};

struct Workload {
    std::string name;
    Image1 longer, shorter;
    Workload(std::string n, const std::string& dir)
        : name(std::move(n)),
          longer(dir + "/" + name + "_long.elf"),
          shorter(dir + "/" + name + "_short.elf") {}
};

// One engine's run of one workload: wall seconds and instructions (for QEMU, long minus
// short), or what went wrong.
struct Timing {
    double seconds = 0;
    std::uint64_t insns = 0;
    std::string wrong;  // empty: the result checked out
    double mips() const { return static_cast<double>(insns) / seconds / 1e6; }
};

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// The verdict of an image stopped at its exit: r1 is the reason it gave.
std::string verdict(std::uint32_t reason, std::uint32_t checksum) {
    if (reason == kExitPassed) return "";
    if (reason == kExitFailed)
        return "WRONG RESULT: the image's own check failed (checksum " + hex(checksum) + ")";
    if (reason == kExitFault) return "faulted: the image reached its fault handler";
    return "exit with an unknown reason " + hex(reason);
}

// Our core, skip-ahead off: the interpreter itself, with its runs of register operations
// compiled to host code or not, keeping its exact execution counts or not. Sets the image's
// instruction count.
Timing run_core(Image1& w, bool compiled = true, bool counting = false) {
    Scheduler sched;
    Bus bus;
    w.image.load_into(bus);
    Cpu cpu(bus, sched);
    cpu.reset();
    cpu.set_debugger_attached(true);
    cpu.set_skip_enabled(false);
    cpu.set_compiled_runs(compiled);
    cpu.set_exec_counting(counting);
    const auto t0 = Clock::now();
    const StopReason why = cpu.run(kCycleBudget);
    Timing t{seconds_since(t0), cpu.instructions(), ""};
    std::uint32_t sum = 0;
    bus.peek(w.checksum, {reinterpret_cast<std::uint8_t*>(&sum), 4});
    if (why == StopReason::Bkpt && (cpu.reg(15) == w.exit || cpu.reg(15) == w.fault_exit))
        t.wrong = verdict(cpu.reg(1), sum);
    else
        t.wrong = "stopped with " + std::string(to_string(why)) + " at " + hex(cpu.reg(15)) +
                  " instead of the exit";
    if (t.wrong.empty()) w.insns = t.insns;
    return t;
}

// Unicorn on the same memory image; `count` adds a UC_HOOK_CODE hook that counts, and its
// count must equal ours.
Timing run_unicorn(const Image1& w, bool count) {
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
    const uc_err e =
        uc_emu_start(uc, entry | 1, w.exit, static_cast<std::uint64_t>(kWallLimit * 1e6), 0);
    Timing t{seconds_since(t0), w.insns, ""};
    std::uint32_t pc = 0, reason = 0, sum = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    uc_reg_read(uc, UC_ARM_REG_R1, &reason);
    uc_mem_read(uc, w.checksum, &sum, 4);
    if (e != UC_ERR_OK)
        t.wrong = std::string("Unicorn stopped: ") + uc_strerror(e) + " at " + hex(pc);
    else if (pc != w.exit)
        t.wrong = "Unicorn ran " + std::to_string(kWallLimit) +
                  " s without reaching the exit (at " + hex(pc) + ")";
    else
        t.wrong = verdict(reason, sum);
    if (t.wrong.empty() && count && w.insns != 0 && n != w.insns)
        t.wrong = "instruction counts differ: our core " + std::to_string(w.insns) + ", Unicorn " +
                  std::to_string(n);
    return t;
}

// Wall time of one `qemu-system-arm -M microbit` run of the image to its semihosting exit:
// status 0 when the image's check passed, 1 when it failed.
std::optional<double> run_qemu_once(const std::string& qemu, const Image1& w, std::string& wrong) {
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
    const bench::ChildRun child = bench::run_child(args, "/dev/null", kWallLimit);
    if (!child.started) return std::nullopt;
    if (child.ok()) return child.wall;
    const std::string by_hand = "; try it by hand: " + qemu + " -M microbit -kernel " + w.path +
                                " -nographic -semihosting-config enable=on,target=native";
    if (child.timed_out)
        wrong = "QEMU did not reach the exit in " + std::to_string(kWallLimit) + " s" + by_hand;
    else if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == 1)
        wrong =
            "WRONG RESULT: the image's own check failed, or it faulted (exit status 1)" + by_hand;
    else
        wrong = "QEMU did not exit cleanly (status " + std::to_string(child.status) + ")" + by_hand;
    return child.wall;
}

Timing run_qemu(const std::string& qemu, const Image1& longer, const Image1& shorter) {
    Timing t;
    const auto t_long = run_qemu_once(qemu, longer, t.wrong);
    if (!t.wrong.empty()) return t;
    const auto t_short = run_qemu_once(qemu, shorter, t.wrong);
    if (!t.wrong.empty()) return t;
    if (!t_long || !t_short) {
        t.wrong = "QEMU could not be started";
        return t;
    }
    t.seconds = *t_long - *t_short;
    t.insns = longer.insns - shorter.insns;
    return t;
}

enum EngineId { kCore, kCoreNotCompiled, kCoreCounted, kUnicorn, kUnicornCounted, kQemu, kEngines };
const char* const kEngineName[kEngines] = {"ours",    "ours, no run compiled",  "ours, counted",
                                           "Unicorn", "Unicorn, counting hook", "QEMU TCG"};

// Per workload: MIPS per engine over the rounds, and our MIPS over theirs per round.
struct Figures {
    std::vector<double> mips[kEngines], ratio[kEngines];
    std::vector<std::string> wrong;
};

struct Options {
    int rounds = 5;
    bool quick = false;
    std::string qemu;
};

// Measures `w` on the engines in `engines`, in `rounds` rounds that each start one engine
// further on, after a run of each image on our core to count its instructions. A wrong
// result is kept (once per engine and image) and the engine's round left out. When our core
// gets a wrong result, the others run once each for their verdict only: without our count
// there is nothing to measure.
Figures measure(Workload& w, const std::vector<EngineId>& engines, const Options& o) {
    Figures f;
    const auto note = [&](EngineId e, const std::string& why) {
        const std::string line = std::string(kEngineName[e]) + ": " + why;
        if (std::find(f.wrong.begin(), f.wrong.end(), line) == f.wrong.end())
            f.wrong.push_back(line);
    };
    const Timing count_short = run_core(w.shorter), count_long = run_core(w.longer);
    if (!count_short.wrong.empty()) note(kCore, "short run: " + count_short.wrong);
    if (!count_long.wrong.empty()) note(kCore, count_long.wrong);
    const bool counted = count_short.wrong.empty() && count_long.wrong.empty();
    for (int round = 0; round < (counted ? o.rounds : 1); ++round) {
        double mips[kEngines] = {};
        for (std::size_t i = 0; i < engines.size(); ++i) {
            const EngineId e = engines[(i + static_cast<std::size_t>(round)) % engines.size()];
            if (e == kCore && !counted) continue;  // already known to be wrong
            Timing t;
            switch (e) {
            case kCore: t = run_core(w.longer); break;
            case kCoreNotCompiled: t = run_core(w.longer, false); break;
            case kCoreCounted: t = run_core(w.longer, true, true); break;
            case kUnicorn: t = run_unicorn(w.longer, false); break;
            case kUnicornCounted: t = run_unicorn(w.longer, true); break;
            case kQemu: t = run_qemu(o.qemu, w.longer, w.shorter); break;
            case kEngines: break;
            }
            if (!t.wrong.empty()) {
                note(e, t.wrong);
                continue;
            }
            if (!counted || t.seconds <= 0) continue;  // QEMU: the short run took as long (noise)
            mips[e] = t.mips();
            f.mips[e].push_back(mips[e]);
        }
        if (mips[kCore] > 0)
            for (int e = 1; e < kEngines; ++e)
                if (mips[e] > 0) f.ratio[e].push_back(mips[kCore] / mips[e]);
    }
    return f;
}

std::string cell(const std::vector<double>& v, const char* format) {
    if (v.empty()) return "-";
    char b[32];
    std::snprintf(b, sizeof b, format, median(v));
    return b;
}

int workloads_section(const std::vector<std::string>& names, const Options& o) {
    std::vector<EngineId> engines = {kCore};
    if (!o.quick) {
        if (Cpu::compiled_runs_available()) engines.push_back(kCoreNotCompiled);
        engines.push_back(kCoreCounted);
        engines.push_back(kUnicorn);
        engines.push_back(kUnicornCounted);
    }
    if (!o.qemu.empty()) engines.push_back(kQemu);
    std::printf(
        "\nWorkloads: MIPS (medians of %d rounds; ratios: our MIPS over theirs, medians of the "
        "rounds' own)\n",
        o.rounds);
    std::printf("  %-10s %6s  %7s %7s %7s %7s %7s %7s | %9s %9s %9s %9s\n", "workload", "M insn",
                "ours", "ours,nc", "ours,cn", "Unicorn", "Uc+hook", "QEMU", "ours/QEMU", "ours/Uc",
                "ours/Uc+h", "ours/cn");
    std::vector<double> vs[kEngines];
    std::vector<std::string> wrong;
    for (const std::string& name : names) {
        Workload w(name, ORVEX_PEER_DIR);
        const Figures f = measure(w, engines, o);
        for (const std::string& why : f.wrong) wrong.push_back(name + " on " + why);
        std::printf(
            "  %-10s %6.0f  %7s %7s %7s %7s %7s %7s | %9s %9s %9s %9s%s\n", name.c_str(),
            static_cast<double>(w.longer.insns) / 1e6, cell(f.mips[kCore], "%.0f").c_str(),
            cell(f.mips[kCoreNotCompiled], "%.0f").c_str(),
            cell(f.mips[kCoreCounted], "%.0f").c_str(), cell(f.mips[kUnicorn], "%.0f").c_str(),
            cell(f.mips[kUnicornCounted], "%.0f").c_str(), cell(f.mips[kQemu], "%.0f").c_str(),
            cell(f.ratio[kQemu], "%.2fx").c_str(), cell(f.ratio[kUnicorn], "%.2fx").c_str(),
            cell(f.ratio[kUnicornCounted], "%.2fx").c_str(),
            cell(f.ratio[kCoreCounted], "%.2fx").c_str(),
            f.wrong.empty() ? "" : "   WRONG RESULT (below)");
        for (int e = 1; e < kEngines; ++e)
            if (!f.ratio[e].empty()) vs[e].push_back(median(f.ratio[e]));
    }
    std::printf(
        "  (ours,nc: our core with no run compiled to host code; ours,cn: our core keeping its "
        "exact execution counts; Uc+hook: Unicorn with the counting hook)\n");
    for (const std::string& name : names)
        std::printf("    %-10s %s\n", name.c_str(),
                    Image1(std::string(ORVEX_PEER_DIR) + "/" + name + "_long.elf").about().c_str());

    const auto mean_line = [&](EngineId e, const char* what, const std::string& goal) {
        if (vs[e].empty()) return;
        std::printf("  geometric mean %-24s %6.2fx over %zu workloads%s%s\n", what, geomean(vs[e]),
                    vs[e].size(), goal.empty() ? "" : "   ", goal.c_str());
    };
    std::printf("\n");
    if (o.qemu.empty())
        std::printf(
            "  QEMU TCG: skipped: qemu-system-arm is not on PATH (make bench installs it: "
            "scripts/install-deps.sh bench)\n");
    else if (!vs[kQemu].empty())
        mean_line(kQemu, "ours/QEMU TCG", bench::goal_text(geomean(vs[kQemu]), true, 2, "x QEMU"));
    mean_line(kUnicorn, "ours/Unicorn", "");
    mean_line(kUnicornCounted, "ours/Unicorn+hook", "");
    mean_line(kCoreNotCompiled, "compiled/not compiled", "");
    mean_line(kCoreCounted, "plain/counted",
              vs[kCoreCounted].empty()
                  ? ""
                  : bench::goal_text(geomean(vs[kCoreCounted]), false, 1.3, "x").c_str());
    if (!wrong.empty()) {
        std::printf("\n  WRONG RESULTS (left out of the figures above):\n");
        for (const std::string& why : wrong) std::printf("    %s\n", why.c_str());
        std::fprintf(stderr, "bench_peers: %zu wrong results, listed above\n", wrong.size());
        return 1;
    }
    return 0;
}

int scaling_section(const std::vector<std::string>& lengths, const Options& o) {
    std::printf(
        "\nStraight-line code: a loop of N eors and one branch back (medians of %d rounds)\n",
        o.rounds);
    const std::string vs_first = lengths.empty() ? "" : "vs N=" + lengths.front();
    std::printf("  %6s  %8s %10s %8s | %9s   %s\n", "N", "ours", vs_first.c_str(), "QEMU",
                "ours/QEMU", "goal");
    std::vector<EngineId> engines = {kCore};
    if (!o.qemu.empty()) engines.push_back(kQemu);
    double first = 0;
    int status = 0;
    for (const std::string& n : lengths) {
        Workload w("eors_" + n, ORVEX_PEER_DIR);
        const Figures f = measure(w, engines, o);
        for (const std::string& why : f.wrong) {
            std::printf("  N = %s on %s\n", n.c_str(), why.c_str());
            status = 1;
        }
        if (f.mips[kCore].empty()) continue;
        if (first == 0) first = median(f.mips[kCore]);
        std::printf("  %6s  %8.0f %9.2fx %8s | %9s   %s\n", n.c_str(), median(f.mips[kCore]),
                    median(f.mips[kCore]) / first, cell(f.mips[kQemu], "%.0f").c_str(),
                    cell(f.ratio[kQemu], "%.2fx").c_str(),
                    f.ratio[kQemu].empty()
                        ? ""
                        : bench::goal_text(median(f.ratio[kQemu]), true, 2, "x QEMU").c_str());
    }
    std::printf("  (MIPS; vs N=%s: our MIPS against our MIPS on the first loop)\n",
                lengths.empty() ? "" : lengths.front().c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string section;
    std::vector<std::string> only;
    bool rounds_given = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            o.rounds = std::max(1, std::atoi(argv[++i]));
            rounds_given = true;
        } else if (std::strcmp(argv[i], "--section") == 0 && i + 1 < argc) {
            section = argv[++i];
        } else if (std::strcmp(argv[i], "--workload") == 0 && i + 1 < argc) {
            only.push_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--quick") == 0) {
            o.quick = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--rounds N] [--section workloads|scaling] [--workload "
                         "NAME]... [--quick]\n  workloads: %s\n",
                         argv[0], ORVEX_PEER_WORKLOADS);
            return 2;
        }
    }
    if (!section.empty() && section != "workloads" && section != "scaling")
        fail("no section '" + section + "': choose workloads or scaling");
    if (o.quick && !rounds_given) o.rounds = 3;
    std::vector<std::string> names = split(ORVEX_PEER_WORKLOADS);
    if (!only.empty()) {
        for (const std::string& n : only)
            if (std::find(names.begin(), names.end(), n) == names.end())
                fail("no workload '" + n + "'; the workloads: " + ORVEX_PEER_WORKLOADS);
        names = only;
    }
    o.qemu = bench::find_on_path("qemu-system-arm");
    std::printf("bench_peers: %s%s\n", o.qemu.empty() ? "QEMU not found" : o.qemu.c_str(),
                o.quick ? " (--quick: our core and QEMU only)" : "");
    int status = 0;
    if (section.empty() || section == "workloads") status |= workloads_section(names, o);
    if (section.empty() || section == "scaling")
        status |= scaling_section(split(ORVEX_PEER_EORS), o);
    return status;
}
