// Exceptions, written after the architecture's pseudocode: PushStack, ExceptionTaken,
// ExceptionReturn and PopStack, priorities, escalation to HardFault and lock-up.
#include <bit>
#include <cinttypes>
#include <cstdio>

#include "core_impl.hpp"
#include "memory_inl.hpp"

namespace orvex {

int Cpu::Impl::exception_priority(unsigned exc) const {
    switch (exc) {
    case kExcReset: return -3;
    case kExcNmi: return -2;
    case kExcHardFault: return -1;
    case kExcSvc: return prio_svc;
    case kExcPendSv: return prio_pendsv;
    case kExcSysTick: return prio_systick;
    default: return exc >= kExcIrq0 ? irq_prio[exc - kExcIrq0] : kBasePriority;
    }
}

int Cpu::Impl::execution_priority_ignoring_primask() const {
    int prio = kBasePriority;
    for (std::uint64_t a = active; a; a &= a - 1)
        prio = std::min(prio, exception_priority(static_cast<unsigned>(std::countr_zero(a))));
    return prio;
}

int Cpu::Impl::execution_priority() const {
    const int prio = execution_priority_ignoring_primask();
    return primask_ ? std::min(prio, 0) : prio;
}

bool Cpu::Impl::is_pending(unsigned exc) const {
    switch (exc) {
    case kExcNmi: return nmi_pending;
    case kExcSvc: return svc_pending;
    case kExcPendSv: return pendsv_pending;
    case kExcSysTick: return systick_pending;
    default: return exc >= kExcIrq0 && exc < kNumExceptions && ((irq_pending >> (exc - kExcIrq0)) & 1);
    }
}

void Cpu::Impl::set_pending(unsigned exc, bool on) {
    if (on && !is_pending(exc)) {
        pended_at[exc] = cyc;
        if (scr & 0x10) event_reg = true;  // SEVONPEND: a new pending exception is an event
    }
    switch (exc) {
    case kExcNmi: nmi_pending = on; break;
    case kExcSvc: svc_pending = on; break;
    case kExcPendSv: pendsv_pending = on; break;
    case kExcSysTick: systick_pending = on; break;
    default: {
        const std::uint32_t bit = 1u << (exc - kExcIrq0);
        irq_pending = on ? (irq_pending | bit) : (irq_pending & ~bit);
        break;
    }
    }
    mark_exc_dirty();
}

// The pending exception that would be taken next: lowest priority value, then lowest number.
unsigned Cpu::Impl::highest_pending(int& prio) const {
    unsigned best = 0;
    prio = kBasePriority;
    auto consider = [&](unsigned exc) {
        const int p = exception_priority(exc);
        if (p < prio) {  // candidates come in increasing number, so ties keep the lower one
            prio = p;
            best = exc;
        }
    };
    if (nmi_pending) consider(kExcNmi);
    if (svc_pending) consider(kExcSvc);
    if (pendsv_pending) consider(kExcPendSv);
    if (systick_pending) consider(kExcSysTick);
    for (std::uint32_t p = irq_pending & irq_enabled; p; p &= p - 1)
        consider(kExcIrq0 + static_cast<unsigned>(std::countr_zero(p)));
    return best;
}

void Cpu::Impl::set_irq_level(unsigned line, bool asserted) {
    if (line >= 32) return;
    const std::uint32_t bit = 1u << line;
    const bool was = irq_level & bit;
    irq_level = asserted ? (irq_level | bit) : (irq_level & ~bit);
    if (asserted && !was) set_pending(kExcIrq0 + line, true);
}

bool Cpu::Impl::take_pending_exception() {
    int prio;
    const unsigned exc = highest_pending(prio);
    if (exc != 0 && prio < execution_priority()) {
        sleeping = false;
        enter_exception(exc, r[15]);
        return true;
    }
    exc_dirty = false;
    return false;
}

void Cpu::Impl::do_lockup(std::uint32_t pc, std::string cause) {
    locked = true;
    lockup_info.pc = pc;
    lockup_info.exception = ipsr;
    lockup_info.cause = std::move(cause);
    sleeping = false;
    break_loop();
}

void Cpu::Impl::raise_fault(std::uint32_t return_addr, std::string cause) {
    fault_raised = true;
    fault_pc = r[15];
    fault_return = return_addr;
    fault_cause = std::move(cause);
    break_loop();
}

// Every fault is a HardFault on ARMv6-M; one that cannot be taken (HardFault or NMI active)
// locks the core up.
void Cpu::Impl::handle_raised_fault() {
    fault_raised = false;
    if (execution_priority() < 0) {
        do_lockup(fault_pc, std::move(fault_cause));
        return;
    }
    enter_exception(kExcHardFault, fault_return);
}

// SVC is taken at once if its priority can preempt; otherwise it escalates to HardFault.
void Cpu::Impl::svc_call(std::uint32_t next_pc) {
    if (prio_svc < execution_priority()) {
        set_pending(kExcSvc, true);
        return;
    }
    fault_raised = true;
    fault_pc = next_pc - 2;
    fault_return = next_pc;
    fault_cause = "SVC at " + hex32(next_pc - 2) + " while SVCall could not preempt";
    break_loop();
}

// PushStack + ExceptionTaken.
void Cpu::Impl::enter_exception(unsigned exc, std::uint32_t return_addr) {
    const bool was_psp = psp_selected();
    const std::uint32_t sp = r[13];
    const std::uint32_t align = (sp >> 2) & 1;  // the frame is 8-byte aligned; bit 9 records it
    const std::uint32_t frame = (sp - 0x20) & ~4u;
    const std::uint32_t words[8] = {r[0], r[1], r[2], r[3], r[12], r[14], return_addr,
                                    (xpsr() & ~0x200u) | (align << 9)};
    r[13] = frame;
    bool stacked = true;
    std::uint32_t bad = 0;
    for (unsigned i = 0; i < 8 && stacked; ++i) {
        if (!wr<4, false>(frame + 4 * i, words[i])) {
            stacked = false;
            bad = frame + 4 * i;
        }
    }
    r[14] = ipsr != 0 ? 0xFFFFFFF1u : (control_ & 2) ? 0xFFFFFFFDu : 0xFFFFFFF9u;

    // Clear the pending state of what is being entered (a stacking fault puts it back).
    const bool was_pending = is_pending(exc);
    if (exc != kExcHardFault && was_pending) set_pending(exc, false);
    const Cycle pended = exc == kExcHardFault ? cyc : pended_at[exc];

    unsigned taken = exc;
    if (!stacked) {
        // A fault while stacking is a derived HardFault; the original stays pending.
        if (exc == kExcHardFault || exc == kExcNmi || execution_priority() < 0) {
            do_lockup(return_addr, "bus fault at " + hex32(bad) + " while stacking for exception " +
                                       std::to_string(exc));
            return;
        }
        if (was_pending) set_pending(exc, true);
        taken = kExcHardFault;
    }

    std::uint32_t vec = 0;
    if (!rd<4>(vtor + 4 * taken, vec)) {
        if (taken == kExcHardFault || taken == kExcNmi || execution_priority() < 0) {
            do_lockup(return_addr, "bus fault reading the vector of exception " +
                                       std::to_string(taken) + " at " + hex32(vtor + 4 * taken));
            return;
        }
        if (was_pending) set_pending(exc, true);
        taken = kExcHardFault;
        if (!rd<4>(vtor + 4 * taken, vec)) {
            do_lockup(return_addr, "bus fault reading the HardFault vector at " +
                                       hex32(vtor + 4 * taken));
            return;
        }
    }

    ipsr = taken;
    control_ &= ~2u;
    rebank_sp(was_psp);
    tbit = vec & 1;
    r[15] = vec & ~1u;
    active |= std::uint64_t{1} << taken;
    event_reg = true;
    const Cycle entry = cyc;
    cyc += 15;
    mark_exc_dirty();
    if (on_exc_entry)
        on_exc_entry(ExceptionEvent{taken, taken == exc ? pended : entry, entry});
}

// ExceptionReturn + PopStack. `insn` is the BX/POP that loaded EXC_RETURN into PC; its own
// cycles are already counted. A return that cannot be done faults at that instruction.
void Cpu::Impl::exception_return(std::uint32_t exc_return, std::uint32_t insn) {
    r[15] = insn;
    const unsigned kind = exc_return & 0xF;
    if ((exc_return & 0x0FFFFFF0u) != 0x0FFFFFF0u || (kind != 0x1 && kind != 0x9 && kind != 0xD)) {
        raise_fault(insn, "exception return with invalid EXC_RETURN " + hex32(exc_return));
        return;
    }
    const unsigned returning = ipsr;
    if (!((active >> returning) & 1)) {
        raise_fault(insn, "exception return from exception " + std::to_string(returning) +
                              ", which is not active");
        return;
    }
    const bool to_thread = kind != 0x1, to_psp = kind == 0xD;
    const std::uint32_t frame = to_psp ? psp() : msp();
    std::uint32_t w[8];
    for (unsigned i = 0; i < 8; ++i) {
        if (!rd<4>(frame + 4 * i, w[i])) {
            raise_fault(insn, "bus fault at " + hex32(frame + 4 * i) + " while unstacking");
            return;
        }
    }
    const std::uint32_t psr = w[7];
    if (to_thread != ((psr & 0x3F) == 0)) {
        raise_fault(insn, "exception return " + hex32(exc_return) + " to a frame whose IPSR is " +
                              std::to_string(psr & 0x3F));
        return;
    }

    const bool was_psp = psp_selected();
    active &= ~(std::uint64_t{1} << returning);
    if (returning >= kExcIrq0 && ((irq_level >> (returning - kExcIrq0)) & 1))
        set_pending(returning, true);  // a line still asserted pends again
    ipsr = psr & 0x3F;
    control_ = to_psp ? (control_ | 2u) : (control_ & ~2u);
    rebank_sp(was_psp);
    const std::uint32_t new_sp = (frame + 0x20) | (((psr >> 9) & 1) << 2);
    if (to_psp) {
        if (psp_selected()) r[13] = new_sp; else sp_other = new_sp;
    } else {
        if (psp_selected()) sp_other = new_sp; else r[13] = new_sp;
    }
    r[0] = w[0];
    r[1] = w[1];
    r[2] = w[2];
    r[3] = w[3];
    r[12] = w[4];
    r[14] = w[5];
    r[15] = w[6] & ~1u;
    set_apsr(psr);
    tbit = (psr >> 24) & 1;
    if (!tbit) break_loop();
    event_reg = true;
    cyc += 15;
    mark_exc_dirty();
    if (to_thread && (scr & 0x2)) {  // SLEEPONEXIT
        sleeping = true;
        sleep_is_wfe = false;
    }
    if (on_exc_return) on_exc_return(returning, cyc);
}

}  // namespace orvex
