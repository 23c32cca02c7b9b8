// The core's architectural state: what an instruction boundary holds and what a saved state
// keeps (state.cpp): the registers and flags, the modes, the core's time and counts, and the
// system registers of the NVIC, the SCB and SysTick. The executors run on it; skip-ahead
// reads it to prove passes and puts it back where a proved pass leaves it; the system control
// space (scs.cpp) and the exception logic (exceptions.cpp) keep its system half.
//
// Nothing else lives here: the decoded blocks and compiled runs (block_cache.hpp) and
// skip-ahead's proofs (skip_ahead.hpp) are rebuilt from it and from memory.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "orvex/common/scheduler.hpp"

namespace orvex {

// Exception numbers of the architecture.
enum : unsigned {
    kExcReset = 1,
    kExcNmi = 2,
    kExcHardFault = 3,
    kExcSvc = 11,
    kExcPendSv = 14,
    kExcSysTick = 15,
    kExcIrq0 = 16,
    kNumExceptions = 48,
};

// Priorities compare as integers: NMI -2, HardFault -1, configurable 0x00/0x40/0x80/0xC0,
// and kBasePriority when nothing is active and PRIMASK is clear.
inline constexpr int kBasePriority = 0x100;

struct ArchState {
    // ---- Registers and modes ----
    std::uint32_t r[16] = {};    // r[13] is the SP in use, r[15] the current instruction
    std::uint32_t sp_other = 0;  // the banked SP that is not selected
    bool fn = false, fz = false, fc = false, fv = false;
    bool tbit = true;        // EPSR.T; executing with T=0 faults
    std::uint32_t ipsr = 0;  // exception number, 0 in Thread mode
    bool primask_ = false;
    std::uint32_t control_ = 0;  // only SPSEL (bit 1) is implemented
    bool event_reg = false;      // set by SEV, exception entry and return, and a new pending
                                 // exception with SCR.SEVONPEND; consumed by WFE
    bool sleeping = false;       // WFI/WFE waiting for a wake-up
    bool sleep_is_wfe = false;

    // ---- Time and counts ----
    // `cyc` is the core's own time, at or ahead of the scheduler's between syncs. While the
    // block executor runs, the time, the count and the flags live in its locals; it writes
    // them back here before anything else can look (a call off its fast path, leaving).
    Cycle cyc = 0;
    std::uint64_t icount = 0;
    std::uint64_t skipped = 0;  // cycles skipped by skip-ahead and sleep

    // ---- NVIC ----
    std::uint32_t irq_enabled = 0, irq_pending = 0, irq_level = 0;
    std::array<std::uint8_t, 32> irq_prio{};
    std::uint8_t prio_svc = 0, prio_pendsv = 0, prio_systick = 0;
    bool nmi_pending = false, pendsv_pending = false, systick_pending = false, svc_pending = false;
    std::uint64_t active = 0;  // one bit per exception number
    std::array<Cycle, kNumExceptions> pended_at{};

    // ---- SCB ----
    std::uint32_t vtor = 0, scr = 0;
    bool reset_requested = false;

    // ---- SysTick (event driven) ----
    std::uint32_t st_csr = 0, st_rvr = 0;
    Cycle st_zero = 0;            // a cycle at which the counter read 0 (or was loaded from 0)
    std::uint32_t st_frozen = 0;  // CVR while disabled
    bool st_countflag = false;
    Scheduler::EventId st_event = 0;

    // ---- Views of it ----
    std::uint32_t apsr() const {
        return (fn ? 0x80000000u : 0) | (fz ? 0x40000000u : 0) | (fc ? 0x20000000u : 0) |
               (fv ? 0x10000000u : 0);
    }
    void set_apsr(std::uint32_t v) {
        fn = (v >> 31) & 1;
        fz = (v >> 30) & 1;
        fc = (v >> 29) & 1;
        fv = (v >> 28) & 1;
    }
    std::uint32_t xpsr() const { return apsr() | (tbit ? 0x01000000u : 0) | ipsr; }
    bool psp_selected() const { return ipsr == 0 && (control_ & 2); }
    // Re-banks r[13] after a change of mode or of CONTROL.SPSEL (`was_psp`: before the change).
    void rebank_sp(bool was_psp) {
        if (was_psp != psp_selected()) std::swap(r[13], sp_other);
    }
    std::uint32_t msp() const { return psp_selected() ? sp_other : r[13]; }
    std::uint32_t psp() const { return psp_selected() ? r[13] : sp_other; }
    bool any_pending() const {
        return nmi_pending || svc_pending || pendsv_pending || systick_pending ||
               (irq_pending & irq_enabled) != 0;
    }
};

}  // namespace orvex
