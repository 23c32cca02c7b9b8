// Exceptions, written after the architecture's pseudocode: PushStack, ExceptionTaken,
// ExceptionReturn and PopStack, priorities, escalation to HardFault and lock-up.
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>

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
    default:
        return exc >= kExcIrq0 && exc < kNumExceptions && ((irq_pending >> (exc - kExcIrq0)) & 1);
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

// After an exception entry or return. With nothing pending the boundary would take nothing
// (and conclude so): the executors run on. A recording, a skip waiting to resume at a return
// boundary and sleep still go back to the run loop.
void Cpu::Impl::exception_changed() {
    if (skip.holds_core() || sleeping || any_pending())
        mark_exc_dirty();
    else
        exc_dirty = false;
}

// The lock-up keeps the fault that caused it and, when HardFault is active or was being
// entered, the fault that entered it: the start of the escalation.
void Cpu::Impl::do_lockup(FaultInfo f, bool entering_hardfault) {
    locked = true;
    lockup_info = {};
    lockup_info.pc = f.pc;
    lockup_info.exception = ipsr;
    lockup_info.cause = f.cause;
    lockup_info.in_hardfault = (active >> kExcHardFault) & 1;
    if (entering_hardfault || lockup_info.in_hardfault) {
        lockup_info.has_origin = true;
        lockup_info.origin = hardfault_cause;
        if (lockup_info.in_hardfault) lockup_info.hardfault_handler = hardfault_handler;
    }
    lockup_info.fault = std::move(f);
    sleeping = false;
    break_loop();
}

FaultInfo Cpu::Impl::fault_here(std::string cause) const {
    FaultInfo f;
    f.pc = r[15];
    f.exception = ipsr;
    f.cause = std::move(cause);
    return f;
}

void Cpu::Impl::raise_fault(std::uint32_t return_addr, std::string cause) {
    raise_fault(return_addr, fault_here(std::move(cause)));
}

void Cpu::Impl::raise_fault(std::uint32_t return_addr, FaultInfo f) {
    fault_raised = true;
    fault_return = return_addr;
    raised = std::move(f);
    break_loop();
}

// A data access that the memory map or a device refused: why, in the board model's terms.
void Cpu::Impl::fault_access(std::uint32_t a, unsigned size, bool write) {
    FaultInfo f = fault_here("");
    f.access = true;
    f.kind = write ? AccessKind::Write : AccessKind::Read;
    f.addr = a;
    f.size = static_cast<std::uint8_t>(size);
    const std::string bytes = " (" + std::to_string(size) + (size == 1 ? " byte)" : " bytes)");
    const std::string what = (write ? "writing " : "reading ") + hex(a) + bytes;
    if (a & (size - 1)) {
        f.why = AccessFault::Misaligned;
        f.cause = "unaligned " + std::string(write ? "write" : "read") + " of " +
                  std::to_string(size) + " bytes at " + hex(a) + ": it must be at a multiple of " +
                  std::to_string(size);
    } else if (write && a < kFlashSize) {
        f.why = AccessFault::FlashWrite;
        f.cause = "bus fault " + what + ": flash is read-only";
    } else if (const Device* d = bus.device_at(a)) {
        f.device = d->name();
        f.why = d->clock_gated() ? AccessFault::GatedPeripheral : AccessFault::Refused;
        f.cause = "bus fault " + what + ": " + f.device +
                  (f.why == AccessFault::GatedPeripheral ? "'s clock gate (SIM_SCGC) is off"
                                                         : " refused the access");
    } else {
        f.why = AccessFault::Unmapped;
        f.cause = "bus fault " + what + ": no memory or device is mapped there";
    }
    raise_fault(r[15], std::move(f));
}

void Cpu::Impl::fault_fetch(std::uint32_t a) {
    if (a == kReturnAddress) {
        returned = true;
        break_loop();
        return;
    }
    FaultInfo f = fault_here("bus fault fetching an instruction at " + hex(a) +
                             ": only flash and SRAM hold code");
    f.access = true;
    f.kind = AccessKind::Fetch;
    f.addr = a;
    f.size = 2;
    f.why = AccessFault::Unmapped;
    raise_fault(r[15], std::move(f));
}

// Every fault is a HardFault on ARMv6-M; one that cannot be taken (HardFault or NMI active)
// locks the core up.
void Cpu::Impl::handle_raised_fault() {
    fault_raised = false;
    if (execution_priority() < 0) {
        do_lockup(std::move(raised));
        return;
    }
    hardfault_cause = std::move(raised);
    enter_exception(kExcHardFault, fault_return);
}

// SVC is taken at once if its priority can preempt; otherwise it escalates to HardFault.
void Cpu::Impl::svc_call(std::uint32_t next_pc) {
    if (prio_svc < execution_priority()) {
        set_pending(kExcSvc, true);
        return;
    }
    FaultInfo f = fault_here("SVC at " + hex(next_pc - 2) + " while SVCall could not preempt");
    f.pc = next_pc - 2;
    raise_fault(next_pc, std::move(f));
}

// PushStack + ExceptionTaken.
void Cpu::Impl::enter_exception(unsigned exc, std::uint32_t return_addr) {
    const bool was_psp = psp_selected();
    const std::uint32_t sp = r[13];
    const std::uint32_t align = (sp >> 2) & 1;  // the frame is 8-byte aligned; bit 9 records it
    const std::uint32_t frame = (sp - 0x20) & ~4u;
    const std::uint32_t words[8] = {r[0],  r[1],  r[2],        r[3],
                                    r[12], r[14], return_addr, (xpsr() & ~0x200u) | (align << 9)};
    r[13] = frame;
    bool stacked = true;
    std::uint32_t bad = 0;
    if (const std::uint32_t o = frame - kSramBase;
        (frame & 3) == 0 && o <= kSramSize - sizeof words && !bus.has_hooks()) {
        std::memcpy(sram + o, words, sizeof words);  // all in SRAM, nothing watching: one copy
    } else {
        for (unsigned i = 0; i < 8 && stacked; ++i) {
            if (!wr<4, false>(frame + 4 * i, words[i])) {
                stacked = false;
                bad = frame + 4 * i;
            }
        }
    }
    r[14] = ipsr != 0 ? 0xFFFFFFF1u : (control_ & 2) ? 0xFFFFFFFDu : 0xFFFFFFF9u;

    // Clear the pending state of what is being entered (a stacking fault puts it back).
    const bool was_pending = is_pending(exc);
    if (exc != kExcHardFault && was_pending) set_pending(exc, false);
    const Cycle pended = exc == kExcHardFault ? cyc : pended_at[exc];

    // A fault on the way in (stacking, reading the vector), at the interrupted instruction.
    const auto entry_fault = [&](std::uint32_t addr, AccessKind kind, std::string cause) {
        FaultInfo f;
        f.pc = return_addr;
        f.exception = ipsr;
        f.cause = std::move(cause);
        f.access = true;
        f.kind = kind;
        f.addr = addr;
        f.size = 4;
        f.why = bus.device_at(addr) ? AccessFault::Refused : AccessFault::Unmapped;
        return f;
    };
    unsigned taken = exc;
    if (!stacked) {
        // A fault while stacking is a derived HardFault; the original stays pending.
        FaultInfo f = entry_fault(bad, AccessKind::Write,
                                  "bus fault at " + hex(bad) + " while stacking for exception " +
                                      std::to_string(exc) + " (is SP " + hex(sp) + " in SRAM?)");
        if (exc == kExcHardFault || exc == kExcNmi || execution_priority() < 0) {
            do_lockup(std::move(f), exc == kExcHardFault);
            return;
        }
        if (was_pending) set_pending(exc, true);
        taken = kExcHardFault;
        hardfault_cause = std::move(f);
    }

    std::uint32_t vec = 0;
    if (!rd<4>(vtor + 4 * taken, vec)) {
        FaultInfo f =
            entry_fault(vtor + 4 * taken, AccessKind::Read,
                        "bus fault reading the vector of exception " + std::to_string(taken) +
                            " at " + hex(vtor + 4 * taken) + " (is VTOR " + hex(vtor) + " right?)");
        if (taken == kExcHardFault || taken == kExcNmi || execution_priority() < 0) {
            do_lockup(std::move(f), taken == kExcHardFault);
            return;
        }
        if (was_pending) set_pending(exc, true);
        taken = kExcHardFault;
        hardfault_cause = std::move(f);
        if (!rd<4>(vtor + 4 * taken, vec)) {
            do_lockup(
                entry_fault(vtor + 4 * taken, AccessKind::Read,
                            "bus fault reading the HardFault vector at " + hex(vtor + 4 * taken)),
                true);
            return;
        }
    }

    ipsr = taken;
    control_ &= ~2u;
    rebank_sp(was_psp);
    tbit = vec & 1;
    r[15] = vec & ~1u;
    active |= std::uint64_t{1} << taken;
    ++counts.taken[taken];
    if (catch_all && r[15] == *catch_all) ++counts.into_catch_all[taken];
    if (taken == kExcHardFault) {
        hardfault_handler = r[15];
        if (!counts.has_first_fault) {
            counts.has_first_fault = true;
            counts.first_fault = hardfault_cause;
        }
    }
    event_reg = true;
    const Cycle entry = cyc;
    cyc += 15;
    exception_changed();
    if (on_exc_entry) on_exc_entry(ExceptionEvent{taken, taken == exc ? pended : entry, entry});
}

// ExceptionReturn + PopStack. `insn` is the BX/POP that loaded EXC_RETURN into PC; its own
// cycles are already counted. A return that cannot be done faults at that instruction.
void Cpu::Impl::exception_return(std::uint32_t exc_return, std::uint32_t insn) {
    r[15] = insn;
    const unsigned kind = exc_return & 0xF;
    if ((exc_return & 0x0FFFFFF0u) != 0x0FFFFFF0u || (kind != 0x1 && kind != 0x9 && kind != 0xD)) {
        raise_fault(insn, "exception return with invalid EXC_RETURN " + hex(exc_return));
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
    if (const std::uint32_t o = frame - kSramBase;
        (frame & 3) == 0 && o <= kSramSize - sizeof w && !bus.has_hooks()) {
        std::memcpy(w, sram + o, sizeof w);
    } else {
        for (unsigned i = 0; i < 8; ++i) {
            if (!rd<4>(frame + 4 * i, w[i])) {
                raise_fault(insn, "bus fault at " + hex(frame + 4 * i) + " while unstacking");
                return;
            }
        }
    }
    const std::uint32_t psr = w[7];
    if (to_thread != ((psr & 0x3F) == 0)) {
        raise_fault(insn, "exception return " + hex(exc_return) + " to a frame whose IPSR is " +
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
        if (psp_selected())
            r[13] = new_sp;
        else
            sp_other = new_sp;
    } else {
        if (psp_selected())
            sp_other = new_sp;
        else
            r[13] = new_sp;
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
    if (to_thread && (scr & 0x2)) {  // SLEEPONEXIT
        sleeping = true;
        sleep_is_wfe = false;
    }
    exception_changed();
    if (on_exc_return) on_exc_return(returning, cyc);
}

}  // namespace orvex
