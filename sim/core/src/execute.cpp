// The instruction executor, the slow memory paths, sleep and the run loop.
//
// The instruction executor runs one instruction of any kind, decoded from memory (decode.hpp).
// It serves single steps, breakpoints and hooks, code in SRAM, the instructions a recording
// pass runs one at a time (skip_ahead.cpp), and whatever the block executor (block.cpp), which runs
// predecoded flash, leaves to it. Flash and SRAM are reached through raw pointers (the fast
// paths of memory_inl.hpp); everything else (devices, the system control space, faults) goes
// through read_slow()/write_slow(). While bus hooks are installed every data access goes
// through the bus so the hooks see it.
#include <array>
#include <bit>
#include <cinttypes>
#include <iterator>

#include "core_impl.hpp"
#include "decode.hpp"
#include "insns.hpp"
#include "memory_inl.hpp"

namespace orvex {

using thumb::LowReg;
using thumb::Op;
using thumb::Reg;
using thumb::RegList;

namespace {
// Cycles run between two looks at the halt flag when no event is near.
constexpr Cycle kChunk = 1u << 20;
}  // namespace

// ---------------------------------------------------------------------------------------------
// Memory

// Devices and the system control space, through the bus (so hooks see them too).
bool Cpu::Impl::read_slow(std::uint32_t a, unsigned size, std::uint32_t& v) {
    sched.advance_to(cyc);
    const bool ok = bus.read_device(a, size, v, r[15]);
    if (skip.recording()) {
        const Device* dev = bus.device_at(a);
        skip.note_device_read(ok && dev && dev->read_is_stable(a & (kPageSize - 1), size));
    }
    // The model may have scheduled something sooner (a changed line marks the exception
    // state dirty, which ends the run at this instruction's end).
    active_limit() = std::min(active_limit(), sched.next());
    return ok;
}

bool Cpu::Impl::write_slow(std::uint32_t a, unsigned size, std::uint32_t v) {
    if (skip.recording()) skip.note_unprovable();
    sched.advance_to(cyc);
    const bool ok = bus.write_device(a, size, v, r[15]);
    active_limit() = std::min(active_limit(), sched.next());
    return ok;
}

inline bool Cpu::Impl::fetch(std::uint32_t a, std::uint32_t& hw) {
    if (a < kFlashSize) {
        hw = mem::load<2>(flash + a);
        return true;
    }
    const std::uint32_t o = a - kSramBase;
    if (o < kSramSize) {
        hw = mem::load<2>(sram + o);
        return true;
    }
    return false;
}

void Cpu::Impl::undefined(std::uint32_t hw1, std::uint32_t hw2) {
    std::string what = "undefined instruction " + hex(hw1, 4);
    if (instruction_size(static_cast<std::uint16_t>(hw1)) == 4)
        what.append(" ").append(hex(hw2, 4));
    raise_fault(r[15], std::move(what));
}

// ---------------------------------------------------------------------------------------------
// The instruction executor: one instruction from r[15], decoded from memory (decode.hpp,
// insns.hpp) and run by its statement with the words below. On a fault nothing of the faulting
// instruction is committed and r[15] stays at it. r[15] holds the instruction's address
// throughout (the fault paths and the bus hooks read it).

namespace {

using thumb::kPc;
using thumb::kSp;

// The statements' words (insns.hpp) for one instruction: the registers and flags where the core
// keeps them, memory through the fast paths or the slow ones (logged for a recording: kRec).
// What ends the instruction (where it goes on, its cycles, a return from an exception, an SVC)
// is noted, and done by end() once the statement has committed everything else. kCount: the
// execution counts are kept; kCond: a B<cond>'s condition, known where it is decoded (-1: any
// other instruction). (A template on the core's private type, which execute_one() names.)
template <class Core, bool kRec, bool kCount, int kCond>
struct OneInstruction : thumb::HostWords {
    static constexpr int kRecMode = kRec ? Core::kRecOn : Core::kRecOff;

    Core& c;
    const std::uint32_t at;           // the instruction's address
    const std::uint32_t hw, hw2;      // its halfwords (hw2: a 32-bit one's second)
    std::uint32_t next;               // where it goes on
    unsigned cost = 0;                // its cycles
    std::uint32_t return_to = 0;      // an EXC_RETURN it branched to (0: none)
    bool svc = false;

    // Registers and flags
    ORVEX_INLINE Word r(unsigned n) const { return c.r[n]; }
    ORVEX_INLINE Word operand(Reg n) const { return n == kPc ? at + 4 : c.r[n]; }  // PC reads ahead
    ORVEX_INLINE void set_r(LowReg n, Word v) { c.r[n] = v; }
    ORVEX_INLINE void set_r(Reg n, Word v) { c.r[n] = n == kSp ? v & ~3u : v; }  // SP[1:0] read as 0
    ORVEX_INLINE Word pc() const { return at; }
    ORVEX_INLINE Bit carry() const { return c.fc; }
    ORVEX_INLINE void set_nz(Word v) {
        c.fn = v >> 31;
        c.fz = v == 0;
    }
    ORVEX_INLINE void set_nzc(Word v, Bit carry_out) {
        set_nz(v);
        c.fc = carry_out;
    }
    ORVEX_INLINE void set_nzcv(Word v, Bit carry_out, Bit overflow) {
        set_nzc(v, carry_out);
        c.fv = overflow;
    }
    // Memory: on a fault the fault is raised and false returned
    template <unsigned N, bool kSigned>
    ORVEX_INLINE bool load(Word a, Word& v) {
        if (!(c.template rd_fast<N, kRecMode>(a, v) || c.template load<N>(a, v))) return false;
        if constexpr (kSigned) v = thumb::sext(v, 8 * N);
        return true;
    }
    template <unsigned N>
    ORVEX_INLINE bool store(Word a, Word v) {
        return c.template wr_fast<N, kRecMode>(a, v) || c.template store<N, kRec>(a, v);
    }
    ORVEX_INLINE bool store_multiple(Word a, RegList list) {
        return c.template store_multiple_fast<kRecMode>(a, list.bits, list.count()) ||
               c.template store_multiple<kRec>(a, list.bits);
    }
    ORVEX_INLINE bool load_multiple(Word a, RegList list, Word* vals) {
        return c.template load_multiple_fast<kRecMode>(a, list.count(), vals) ||
               c.load_multiple(a, list.bits, vals);
    }
    // Branches. A taken backward branch counts for skip-ahead (a recording does not count).
    ORVEX_INLINE void backward(std::uint32_t target) {
        if constexpr (!kRec) {
            if (target <= at && c.skip.enabled() && target < kFlashSize &&
                c.skip.count_down(target))
                c.skip.note_backward_branch(target);
        }
    }
    ORVEX_INLINE void branch(std::uint32_t target, unsigned taken_cycles) {
        backward(target);
        next = target;
        cost = taken_cycles;
    }
    ORVEX_INLINE void call(std::uint32_t target, unsigned taken_cycles) {
        next = target;
        cost = taken_cycles;
    }
    ORVEX_INLINE void branch_if(unsigned, std::uint32_t target, unsigned taken_cycles) {
        static_assert(kCond >= 0, "a B<cond> has its condition in its encoding");
        if (!thumb::holds<static_cast<unsigned>(kCond)>(c.fn, c.fz, c.fc, c.fv)) return;
        if constexpr (kCount) c.counting->taken(at);
        branch(target, taken_cycles);
    }
    ORVEX_INLINE void jump(Word target, unsigned taken_cycles) {  // ADD PC, MOV PC: bit 0 ignored
        next = target & ~1u;
        cost = taken_cycles;
    }
    // BXWritePC: EXC_RETURN in Handler mode returns from the exception (where the instruction
    // may); bit 0 clear leaves EPSR.T = 0, which faults at the target.
    ORVEX_INLINE void interwork(Word target, bool can_return, unsigned taken_cycles) {
        cost = taken_cycles;
        if (can_return && c.ipsr != 0 && (target >> 28) == 0xF) {
            return_to = target;
            return;
        }
        if (!(target & 1)) {
            c.tbit = false;
            c.break_loop();
        }
        next = target & ~1u;
    }
    ORVEX_INLINE void cycles(unsigned n) { cost = n; }
    // System
    ORVEX_INLINE void set_primask(bool on) {
        c.primask_ = on;
        c.mark_exc_dirty();
    }
    ORVEX_INLINE bool breakpoint(std::uint32_t imm8) {
        if (c.debugger) {
            c.bkpt_hit = true;
            c.break_loop();
            return false;  // halted at it
        }
        c.raise_fault(at, "BKPT #" + std::to_string(imm8) + " without a debugger");
        return false;
    }
    ORVEX_INLINE void wait_for_event() {  // the event register consumed, or a sleep until the core wakes
        if constexpr (kRec) c.skip.note_wait();
        if (c.event_reg)
            c.event_reg = false;
        else
            c.wait_for(true);
    }
    ORVEX_INLINE void wait_for_interrupt() { c.wait_for(false); }
    ORVEX_INLINE void send_event() {
        if constexpr (kRec) c.skip.note_wait();
        c.event_reg = true;
    }
    ORVEX_INLINE bool undefined() {
        c.undefined(hw, hw2);
        return false;
    }
    ORVEX_INLINE void supervisor_call() { svc = true; }
    ORVEX_INLINE Word read_special(unsigned sysm) const { return c.read_special(sysm); }
    ORVEX_INLINE void write_special(unsigned sysm, Word v) { c.write_special(sysm, v); }

    // The instruction retired: the next PC, its cycles, then a return or an SVC it asked for.
    ORVEX_INLINE void end() {
        c.r[15] = next;
        c.cyc += cost;
        ++c.icount;
        if constexpr (kCount) c.counting->retired(at);
        if (return_to) c.exception_return(return_to, at);
        if (svc) c.svc_call(at + 2);  // pends SVCall or raises a fault; either breaks the loop
    }
};

}  // namespace

// Computed goto (a GCC extension clang has too): one label per encoding.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"

template <bool kRec, bool kCount>
[[gnu::noinline]] void Cpu::Impl::execute_one() {
    static const void* const kLabels[] = {
#define ORVEX_OP_LABEL(name) &&op_##name,
        ORVEX_OPS(ORVEX_OP_LABEL)
#undef ORVEX_OP_LABEL
    };
    static_assert(std::size(kLabels) == static_cast<std::size_t>(Op::Undefined32) + 1);

    const std::uint32_t pc = r[15];
    std::uint32_t hw;
    if (!fetch(pc, hw)) [[unlikely]] {
        fault_fetch(pc);
        return;
    }
    goto* kLabels[static_cast<unsigned>(thumb::op_of(hw))];

    // Each 16-bit encoding: its operands, then its statement (insns.hpp).
#define ORVEX_ENCODING(op, statement, operands, defined)                  \
    op_##op : {                                                           \
        OneInstruction<Impl, kRec, kCount, thumb::cond_of(Op::op)> x{     \
            {}, *this, pc, hw, 0, pc + 2};                                 \
        const auto o = (operands);                                        \
        if (!(defined)) return undefined(hw);                             \
        if (thumb::stmt::statement(x, o)) x.end();                        \
        return;                                                           \
    }
    ORVEX_ENCODINGS(ORVEX_ENCODING)
#undef ORVEX_ENCODING

op_Wide : {  // 11110 ...: the 32-bit instructions of ARMv6-M (thumb::wide_op)
    std::uint32_t hw2;
    if (!fetch(pc + 2, hw2)) return fault_fetch(pc + 2);
    OneInstruction<Impl, kRec, kCount, -1> x{{}, *this, pc, hw, hw2, pc + 4};
    bool done = false;
    switch (thumb::wide_op(hw, hw2)) {
    case thumb::WideOp::Bl: done = thumb::stmt::Bl(x, thumb::operands::bl(pc, hw, hw2)); break;
    case thumb::WideOp::Msr: done = thumb::stmt::Msr(x, thumb::operands::msr(hw, hw2)); break;
    case thumb::WideOp::Mrs: done = thumb::stmt::Mrs(x, thumb::operands::mrs(hw2)); break;
    case thumb::WideOp::Dsb:
    case thumb::WideOp::Dmb:
    case thumb::WideOp::Isb: done = thumb::stmt::Barrier(x, thumb::NoOps{}); break;
    case thumb::WideOp::Udf:
    case thumb::WideOp::Undefined: done = x.undefined(); break;
    }
    if (done) x.end();
    return;
}
op_Undefined32 : {  // 11101, 11111: 32-bit encodings that ARMv6-M does not have
    std::uint32_t hw2;
    if (!fetch(pc + 2, hw2)) return fault_fetch(pc + 2);
    return undefined(hw, hw2);
}
op_Undefined16:
    return undefined(hw);
}

#pragma GCC diagnostic pop

// The special registers (thumb::kSysregNames) as MRS reads them: the APSR forms the flags,
// the IPSR forms the exception number; EPSR reads as 0.
std::uint32_t Cpu::Impl::read_special(unsigned sysm) const {
    switch (sysm) {
    case 8: return msp();
    case 9: return psp();
    case 16: return primask_;
    case 20: return control_;
    default: return ((sysm & 4) ? 0 : apsr()) | ((sysm & 1) ? ipsr : 0);  // 0-3, 5-7
    }
}

// And as MSR writes them: the APSR forms only the flags; IPSR and EPSR are not writable;
// CONTROL (SPSEL) only in Thread mode.
void Cpu::Impl::write_special(unsigned sysm, std::uint32_t val) {
    const bool was_psp = psp_selected();
    switch (sysm) {
    case 0:
    case 1:
    case 2:
    case 3: set_apsr(val); break;
    case 8:  // MSP
        (was_psp ? sp_other : r[13]) = val & ~3u;
        break;
    case 9:  // PSP
        (was_psp ? r[13] : sp_other) = val & ~3u;
        break;
    case 16:
        primask_ = val & 1;
        mark_exc_dirty();
        break;
    case 20:
        if (ipsr == 0) {
            control_ = val & 2;
            rebank_sp(was_psp);
        }
        break;
    default: break;  // 5-7
    }
}

// The hot loop: blocks of flash while they fit before the limit, single instructions for the
// rest (what the block executor leaves to the instruction executor, code outside flash).
[[gnu::noinline]] void Cpu::Impl::run_to_limit() {
    while (cyc < limit) {
        block_returned = false;
        if (r[15] < kFlashSize) run_blocks();
        if (cyc >= limit) return;
        // The code an exception returned to is the block executor's again.
        if (!block_returned) exec_single();
    }
}

// Watched: the same stops, an instruction at a time, each shown to the observer before it runs.
[[gnu::noinline]] void Cpu::Impl::run_watched() {
    const auto watched = [this](auto counted) {
        while (cyc < limit) {
            observer->on_instruction(r[15], cyc, r[13]);
            execute_one<false, decltype(counted)::value>();
        }
    };
    counting ? watched(std::true_type{}) : watched(std::false_type{});
}

[[gnu::noinline]] void Cpu::Impl::exec_single() {
    counting ? execute_one<false, true>() : execute_one<false, false>();
}

[[gnu::noinline]] void Cpu::Impl::exec_recorded() {
    counting ? execute_one<true, true>() : execute_one<true, false>();
}

// ---------------------------------------------------------------------------------------------
// Sleep

// A WFI or WFE that would wake at its very boundary (an exception pending that could preempt
// were PRIMASK clear) returns at once, as a NOP of two cycles: what the boundary would do
// after it (events at that cycle can only add to what is pending, never take it away).
void Cpu::Impl::wait_for(bool wfe) {
    sleep_is_wfe = wfe;
    if (wake_condition()) {
        if (skip.recording()) skip.note_wait();  // the pass depends on what is pending
        return;
    }
    sleeping = true;
    break_loop();
}

bool Cpu::Impl::wake_condition() const {
    if (sleep_is_wfe && event_reg) return true;
    int prio;
    const unsigned exc = highest_pending(prio);
    return exc != 0 && prio < execution_priority_ignoring_primask();
}

// Time jumps to the next event (or `until`); returns nothing useful, the loop re-checks.
std::uint32_t Cpu::Impl::sleep_until(Cycle until) {
    const Cycle t = std::min(sched.next(), until);
    if (t > cyc) cyc = t;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Run loop

// The work at the instruction boundary where the executors stopped: time, the events due, a
// raised fault, waking up. They run on only while none of it can be due (up to the next
// event, and a fault or a change of the exception state breaks the loop).
void Cpu::Impl::boundary() {
    sync_time();
    if (sched.next() <= cyc) sched.fire_due();
    if (fault_raised) handle_raised_fault();
    if (sleeping && wake_condition()) {
        sleeping = false;
        if (sleep_is_wfe) event_reg = false;
    }
}

// A stop raised by the last instruction, a hook or a device; consumed once reported.
bool Cpu::Impl::take_stop(StopReason& why) {
    auto consume = [&](bool& flag, StopReason reason) {
        if (!flag) return false;
        flag = false;
        why = reason;
        return true;
    };
    if (locked) {
        why = StopReason::Lockup;
        return true;
    }
    return consume(reset_requested, StopReason::ResetRequested) ||
           consume(bkpt_hit, StopReason::Bkpt) || consume(returned, StopReason::Returned) ||
           consume(stop_after, StopReason::Watchpoint);
}

void Cpu::Impl::fault_thumb_state() {
    raise_fault(r[15], "instruction at " + hex(r[15]) +
                           " executed with EPSR.T = 0 (a branch to an even address)");
}

StopReason Cpu::Impl::run(Cycle until) {
    bool first = true;  // a breakpoint at the PC we start from does not stop us again
    if (sched.now() > cyc) cyc = sched.now();
    StopReason why;
    for (;;) {
        boundary();
        if (take_stop(why)) return why;
        // A plain load first: the exchange is a locked instruction, and this runs at every
        // stop of the fast path.
        if (halt_request.load(std::memory_order_relaxed) &&
            halt_request.exchange(false, std::memory_order_relaxed))
            return StopReason::HaltRequested;
        if (exc_dirty && take_pending_exception()) {
            first = false;
            continue;
        }
        if (cyc >= until) return StopReason::UntilReached;
        if (sleeping) {
            if (sched.next() == kNever && until == kNever) return StopReason::SleepForever;
            sleep_until(until);
            continue;
        }
        if (!tbit) {
            fault_thumb_state();
            continue;
        }

        if (!breakpoints.empty() || exec_hook) {
            // Slow path: one instruction with every check. Events that fell due while an
            // exception was entered fire at this boundary first, as on the fast path.
            if (sched.next() <= cyc) continue;
            if (!first && breakpoints.count(r[15])) return StopReason::Breakpoint;
            first = false;
            if (exec_hook) exec_hook(r[15], cyc);
            if (observer) observer->on_instruction(r[15], cyc, r[13]);
            limit = kNever;
            exec_single();
            continue;
        }
        first = false;

        if (skip.at_stop(until)) continue;
        // Fast path: nothing to check but the cycle count until the next event.
        limit = std::min({until, sched.next(), cyc + kChunk});
        if (observer)
            run_watched();
        else
            run_to_limit();
    }
}

StopReason Cpu::Impl::step() {
    if (sched.now() > cyc) cyc = sched.now();
    StopReason why;
    boundary();
    if (locked) return StopReason::Lockup;
    if (exc_dirty && take_pending_exception()) {
        sync_time();
        return locked ? StopReason::Lockup : StopReason::StepDone;
    }
    if (sleeping) {
        if (sched.next() == kNever) return StopReason::SleepForever;
        sleep_until(kNever);
        sync_time();
        return StopReason::StepDone;
    }
    if (!tbit) {
        fault_thumb_state();
    } else {
        if (observer) observer->on_instruction(r[15], cyc, r[13]);
        limit = kNever;
        exec_single();
    }
    if (fault_raised) handle_raised_fault();
    sync_time();
    if (take_stop(why)) return why;
    return StopReason::StepDone;
}

}  // namespace orvex
