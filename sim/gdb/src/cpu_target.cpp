#include "orvex/gdb/cpu_target.hpp"
#include "orvex/common/hex.hpp"

#include <algorithm>
#include <cstdio>

namespace orvex::gdb {

bool CpuTarget::in_memory(std::uint32_t addr, std::size_t len) {
    const auto inside = [&](std::uint32_t base, std::uint32_t size) {
        return addr >= base && addr - base <= size && len <= size - (addr - base);
    };
    return inside(kFlashBase, kFlashSize) || inside(kSramBase, kSramSize);
}

namespace {

// Device registers are accessed as the core would, a byte at a time unless the debugger asked
// for one aligned halfword or word (what `x/xw` on a register sends).
unsigned access_size(std::uint32_t addr, std::size_t len) {
    if (len == 4 && addr % 4 == 0) return 4;
    if (len == 2 && addr % 2 == 0) return 2;
    return 1;
}

}  // namespace

CpuTarget::CpuTarget(Cpu& cpu, Bus& bus, const Clock* clock, std::function<void()> chip_reset,
                     RunFn run)
    : cpu_(cpu),
      bus_(bus),
      clock_(clock),
      chip_reset_(std::move(chip_reset)),
      run_(std::move(run)) {}

CpuTarget::~CpuTarget() {
    if (hook_) bus_.remove_hook(*hook_);
    for (auto a : breakpoints_) cpu_.remove_breakpoint(a);
}

std::uint32_t CpuTarget::read_register(unsigned n) {
    switch (n) {
    case kXpsr: return cpu_.xpsr();
    case kMsp: return cpu_.msp();
    case kPsp: return cpu_.psp();
    case kPrimask: return cpu_.primask() ? 1 : 0;
    case kControl: return cpu_.control();
    default: return n < 16 ? cpu_.reg(n) : 0;
    }
}

void CpuTarget::write_register(unsigned n, std::uint32_t v) {
    switch (n) {
    case kXpsr: cpu_.set_xpsr(v); break;
    case kMsp: cpu_.set_msp(v); break;
    case kPsp: cpu_.set_psp(v); break;
    case kPrimask: cpu_.set_primask(v & 1); break;
    case kControl: cpu_.set_control(v); break;
    default:
        if (n < 16) cpu_.set_reg(n, v);
    }
}

bool CpuTarget::read_memory(std::uint32_t addr, std::span<std::uint8_t> out) {
    if (in_memory(addr, out.size())) return bus_.peek(addr, out);
    debugger_access_ = true;
    bool ok = true;
    const unsigned size = access_size(addr, out.size());
    for (std::size_t i = 0; ok && i < out.size(); i += size) {
        std::uint32_t v = 0;
        ok = bus_.read(addr + static_cast<std::uint32_t>(i), size, v, cpu_.reg(15));
        for (unsigned b = 0; ok && b < size; ++b)
            out[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    debugger_access_ = false;
    return ok;
}

bool CpuTarget::write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) {
    if (in_memory(addr, in.size())) {  // flash too: gdb's `load` works
        const bool ok = bus_.poke(addr, in);
        if (ok && on_write_) on_write_(addr, in.size());
        return ok;
    }
    debugger_access_ = true;
    bool ok = true;
    const unsigned size = access_size(addr, in.size());
    for (std::size_t i = 0; ok && i < in.size(); i += size) {
        std::uint32_t v = 0;
        for (unsigned b = 0; b < size; ++b) v |= static_cast<std::uint32_t>(in[i + b]) << (8 * b);
        ok = bus_.write(addr + static_cast<std::uint32_t>(i), size, v, cpu_.reg(15));
    }
    debugger_access_ = false;
    return ok;
}

std::vector<MemoryRegion> CpuTarget::memory_map() const {
    using K = MemoryRegion::Kind;
    return {{K::Flash, kFlashBase, kFlashSize, kFlashBlockSize},
            {K::Ram, kSramBase, kSramSize, 0},
            {K::Ram, kPeriphBase, kPeriphEnd - kPeriphBase, 0},
            {K::Ram, kScsBase, kScsEnd - kScsBase, 0}};
}

bool CpuTarget::step_over_bkpt() {
    // The core stops with the PC on the BKPT. Resuming from there would only hit it again, so
    // the debugger's resume goes on with the instruction after it.
    if (!bkpt_pc_) return false;
    const std::uint32_t pc = cpu_.reg(15);
    std::uint8_t hw[2];
    const bool skip = pc == *bkpt_pc_ && bus_.peek(pc, hw) && hw[1] == 0xBE;
    if (skip) cpu_.set_reg(15, pc + 2);
    bkpt_pc_.reset();
    return skip;
}

void CpuTarget::chip_reset() {
    if (chip_reset_)
        chip_reset_();
    else
        cpu_.reset();
    bkpt_pc_.reset();
}

StopInfo CpuTarget::translate(StopReason why) {
    StopInfo s;
    switch (why) {
    case StopReason::UntilReached: break;
    case StopReason::StepDone: s.kind = StopInfo::Kind::Step; break;
    case StopReason::HaltRequested: s.kind = StopInfo::Kind::Halted; break;
    case StopReason::Breakpoint: s.kind = StopInfo::Kind::Breakpoint; break;
    case StopReason::Bkpt:
        s.kind = StopInfo::Kind::Bkpt;
        bkpt_pc_ = cpu_.reg(15);
        break;
    case StopReason::Watchpoint:
        if (watch_hit_) {
            s = *watch_hit_;
        } else {
            s.kind = StopInfo::Kind::Halted;  // someone else's stop request
        }
        break;
    case StopReason::Lockup: {
        const LockupInfo& l = cpu_.lockup();
        s.kind = StopInfo::Kind::Lockup;
        s.message = "core locked up at pc " + hex(l.pc) + " in exception " +
                    std::to_string(l.exception) + ": " + l.cause +
                    "; 'monitor reset' restarts the chip";
        break;
    }
    case StopReason::ResetRequested:
    case StopReason::Returned:
    case StopReason::SleepForever: break;  // handled by the callers
    }
    watch_hit_.reset();
    return s;
}

StopInfo CpuTarget::step() {
    // A step from the BKPT the core stopped on is the step over it.
    if (step_over_bkpt()) return {StopInfo::Kind::Step, {}, 0, {}};
    StopReason why = cpu_.step();
    if (why == StopReason::ResetRequested) {
        chip_reset();
        why = StopReason::StepDone;
    }
    StopInfo s = translate(why);
    // A step that made a watched access reports the watchpoint.
    if (s.kind == StopInfo::Kind::Step && watch_hit_) s = *watch_hit_;
    if (s.kind == StopInfo::Kind::None) s.kind = StopInfo::Kind::Step;
    watch_hit_.reset();
    return s;
}

StopInfo CpuTarget::run_slice(std::uint64_t max_cycles) {
    step_over_bkpt();
    const Cycle until = cpu_.cycles() + max_cycles;
    for (;;) {
        const StopReason why = run_ ? run_(until) : cpu_.run(until);
        if (why == StopReason::ResetRequested) {
            // The program asked for a system reset: the chip restarts and runs on.
            chip_reset();
            if (cpu_.cycles() >= until) return {};
            continue;
        }
        if (why == StopReason::Returned || why == StopReason::SleepForever) {
            exit_reason_ = why;
            StopInfo s;
            s.kind = StopInfo::Kind::Exited;
            s.message = std::string("the core stopped: ") + to_string(why);
            return s;
        }
        return translate(why);
    }
}

bool CpuTarget::add_breakpoint(std::uint32_t addr) {
    addr &= ~1u;
    if (std::find(breakpoints_.begin(), breakpoints_.end(), addr) == breakpoints_.end())
        breakpoints_.push_back(addr);
    if (!quiet_) cpu_.add_breakpoint(addr);
    return true;
}

bool CpuTarget::remove_breakpoint(std::uint32_t addr) {
    addr &= ~1u;
    const auto it = std::find(breakpoints_.begin(), breakpoints_.end(), addr);
    if (it == breakpoints_.end()) return false;
    breakpoints_.erase(it);
    cpu_.remove_breakpoint(addr);
    return true;
}

bool CpuTarget::add_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t len) {
    if (len == 0 || addr + static_cast<std::uint64_t>(len) > 0x100000000ull) return false;
    // Idempotent, as the protocol asks of Z packets: the same watchpoint twice is one, which
    // one z removes (else a duplicate would outlive the debugger that set it).
    if (std::none_of(watches_.begin(), watches_.end(), [&](const Watch& w) {
            return w.kind == kind && w.addr == addr && w.len == len;
        }))
        watches_.push_back({kind, addr, len});
    if (!hook_) hook_ = bus_.add_hook([this](const BusAccess& a) { on_access(a); });
    return true;
}

bool CpuTarget::remove_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t len) {
    const auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) {
        return w.kind == kind && w.addr == addr && w.len == len;
    });
    if (it == watches_.end()) return false;
    watches_.erase(it);
    if (watches_.empty() && hook_) {
        bus_.remove_hook(*hook_);
        hook_.reset();
    }
    return true;
}

void CpuTarget::set_quiet(bool quiet) {
    if (quiet == quiet_) return;
    quiet_ = quiet;
    for (auto a : breakpoints_) {
        if (quiet)
            cpu_.remove_breakpoint(a);
        else
            cpu_.add_breakpoint(a);
    }
    watch_hit_.reset();
}

bool CpuTarget::has_breakpoint(std::uint32_t addr) const {
    return std::find(breakpoints_.begin(), breakpoints_.end(), addr & ~1u) != breakpoints_.end();
}

void CpuTarget::on_access(const BusAccess& a) {
    if (quiet_ || debugger_access_ || a.fault || a.kind == AccessKind::Fetch || watch_hit_) return;
    for (const Watch& w : watches_) {
        const bool kind_matches = w.kind == WatchKind::Access ||
                                  (w.kind == WatchKind::Write) == (a.kind == AccessKind::Write);
        const std::uint64_t a_end = static_cast<std::uint64_t>(a.addr) + a.size;
        const std::uint64_t w_end = static_cast<std::uint64_t>(w.addr) + w.len;
        if (kind_matches && a.addr < w_end && w.addr < a_end) {
            watch_hit_ = StopInfo{StopInfo::Kind::Watchpoint, w.kind, std::max(a.addr, w.addr), {}};
            cpu_.stop_after_instruction();
            return;
        }
    }
}

void CpuTarget::set_attached(bool attached) {
    cpu_.set_debugger_attached(attached);
    if (!attached) bkpt_pc_.reset();
}

void CpuTarget::reset() { chip_reset(); }

SimTime CpuTarget::time() const {
    SimTime t;
    t.cycles = cpu_.cycles();
    if (clock_) {
        t.picos = clock_->time_at(t.cycles);
        t.hz = clock_->hz();
    }
    return t;
}

std::uint64_t CpuTarget::cycles_until(std::uint64_t picos) const {
    if (!clock_) return GdbTarget::cycles_until(picos);
    const Cycle at = clock_->first_cycle_at_or_after(picos);
    return at > cpu_.cycles() ? at - cpu_.cycles() : 0;
}

}  // namespace orvex::gdb
