// The core's saved state: what an instruction boundary holds, written and read field by field.
#include "orvex/common/state.hpp"

#include "core_impl.hpp"

namespace orvex {

namespace {

// Turns a core's architectural and bookkeeping state into a flat stream and rebuilds it in place.
// Values carry no names, so save and load must visit the same fields in the same order and widths;
// a field added to one side needs its twin at the same spot on the other. Fault records go through
// a shared pair of helpers. Loading also checks enums, exception numbers and the clock, and ends
// by dropping what was derived from previously run code.
void save_fault(StateWriter& w, const FaultInfo& f) {
    w.u32(f.pc);
    w.u32(f.exception);
    w.text(f.cause);
    w.boolean(f.access);
    w.u8(static_cast<std::uint8_t>(f.kind));
    w.u32(f.addr);
    w.u8(f.size);
    w.u8(static_cast<std::uint8_t>(f.why));
    w.text(f.device);
}

FaultInfo load_fault(StateReader& r) {
    FaultInfo f;
    f.pc = r.u32();
    f.exception = r.u32();
    f.cause = r.text();
    f.access = r.boolean();
    const std::uint8_t kind = r.u8();
    // Checked while still a raw byte, before the cast. An enumerator placed after Fetch would be
    // rejected here until this bound moves with it.
    if (kind > static_cast<std::uint8_t>(AccessKind::Fetch)) r.fail("an unknown access kind");
    f.kind = static_cast<AccessKind>(kind);
    f.addr = r.u32();
    f.size = r.u8();
    const std::uint8_t why = r.u8();
    if (why > static_cast<std::uint8_t>(AccessFault::Refused)) r.fail("an unknown fault reason");
    f.why = static_cast<AccessFault>(why);
    f.device = r.text();
    return f;
}

}  // namespace

void Cpu::save_state(StateWriter& w) const {
    const Impl& c = *impl_;
    // The section object lives to the end of the function, so its lifetime spans every write
    // below.
    auto s = w.section("core", 1);
    for (std::uint32_t v : c.r) w.u32(v);
    w.u32(c.sp_other);
    // Flags, Thumb bit and exception number travel as one packed word, which load_state takes
    // apart again.
    w.u32(c.xpsr());
    w.boolean(c.primask_);
    w.u32(c.control_);
    w.boolean(c.event_reg);
    w.boolean(c.sleeping);
    w.boolean(c.sleep_is_wfe);
    w.u64(c.cyc);
    w.u64(c.icount);
    w.u64(c.skipped);
    // NVIC
    w.u32(c.irq_enabled);
    w.u32(c.irq_pending);
    w.u32(c.irq_level);
    for (std::uint8_t p : c.irq_prio) w.u8(p);
    for (std::uint8_t p : {c.prio_svc, c.prio_pendsv, c.prio_systick}) w.u8(p);
    for (bool b : {c.nmi_pending, c.pendsv_pending, c.systick_pending, c.svc_pending}) w.boolean(b);
    w.u64(c.active);
    for (Cycle t : c.pended_at) w.u64(t);
    // SCB
    w.u32(c.vtor);
    w.u32(c.scr);
    w.boolean(c.reset_requested);
    // SysTick
    w.u32(c.st_csr);
    w.u32(c.st_rvr);
    w.u64(c.st_zero);
    w.u32(c.st_frozen);
    w.boolean(c.st_countflag);
    // A callback cannot be written out, so only the scheduler's record of the event is saved;
    // load_state supplies the callback again.
    c.sched.save_event(w, c.st_event);
    // Faults and the lock-up
    w.boolean(c.fault_raised);
    w.u32(c.fault_return);
    save_fault(w, c.raised);
    save_fault(w, c.hardfault_cause);
    w.u32(c.hardfault_handler);
    // The two counters alternate per exception and the number of exceptions is not written, so
    // changing kExceptions shifts everything after this loop.
    for (unsigned i = 0; i < ExceptionCounts::kExceptions; ++i) {
        w.u64(c.counts.taken[i]);
        w.u64(c.counts.into_catch_all[i]);
    }
    w.boolean(c.counts.has_first_fault);
    // Written even when has_first_fault is false, which keeps the layout fixed; the lock-up's
    // origin below is treated the same way.
    save_fault(w, c.counts.first_fault);
    w.boolean(c.locked);
    const LockupInfo& l = c.lockup_info;
    w.u32(l.pc);
    w.u32(l.exception);
    w.text(l.cause);
    save_fault(w, l.fault);
    w.boolean(l.has_origin);
    save_fault(w, l.origin);
    w.boolean(l.in_hardfault);
    w.u32(l.hardfault_handler);
    for (bool b : {c.bkpt_hit, c.returned, c.stop_after}) w.boolean(b);
    // The size goes first so that the reader knows how many four-byte entries follow.
    w.u64(c.scs_warned.size());
    for (std::uint32_t a : c.scs_warned) w.u32(a);
}

void Cpu::load_state(StateReader& r) {
    Impl& c = *impl_;
    auto s = r.section("core", 1);
    for (std::uint32_t& v : c.r) v = r.u32();
    c.sp_other = r.u32();
    const std::uint32_t xpsr = r.u32();
    c.set_apsr(xpsr);
    // Bit 24 is the Thumb bit and the low six bits the exception number: 0x0100000B gives tbit 1
    // and ipsr 11.
    c.tbit = (xpsr >> 24) & 1;
    c.ipsr = xpsr & 0x3F;
    c.primask_ = r.boolean();
    // Only bit 1, the stack pointer selection, is kept: a saved 3 loads as 2.
    c.control_ = r.u32() & 2;
    c.event_reg = r.boolean();
    c.sleeping = r.boolean();
    c.sleep_is_wfe = r.boolean();
    // Six bits can hold up to 63, so the mask alone does not bound the number.
    if (c.ipsr >= kNumExceptions) r.fail("an exception number beyond the core's");
    c.cyc = r.u64();
    c.icount = r.u64();
    c.skipped = r.u64();
    // The scheduler must already stand at the saved time when this runs, since the SysTick event
    // below is restored into it.
    if (c.cyc != c.sched.now()) r.fail("the core's time is not the scheduler's");
    c.irq_enabled = r.u32();
    c.irq_pending = r.u32();
    c.irq_level = r.u32();
    for (std::uint8_t& p : c.irq_prio) p = r.u8();
    // Pointers, because a braced list of the values themselves would hold copies and the fields
    // would stay unchanged.
    for (std::uint8_t* p : {&c.prio_svc, &c.prio_pendsv, &c.prio_systick}) *p = r.u8();
    for (bool* b : {&c.nmi_pending, &c.pendsv_pending, &c.systick_pending, &c.svc_pending})
        *b = r.boolean();
    c.active = r.u64();
    // One bit per exception: any bit at position kNumExceptions or higher survives the shift and
    // is rejected.
    if (c.active >> kNumExceptions) r.fail("an active exception beyond the core's");
    for (Cycle& t : c.pended_at) t = r.u64();
    c.vtor = r.u32();
    c.scr = r.u32();
    c.reset_requested = r.boolean();
    c.st_csr = r.u32();
    c.st_rvr = r.u32();
    c.st_zero = r.u64();
    c.st_frozen = r.u32();
    c.st_countflag = r.boolean();
    // Stays 0 when no event was saved; otherwise the id restore returns replaces it, as the old id
    // means nothing here. The lambda's reference is to the Impl itself, so it outlives this
    // function.
    c.st_event = 0;
    if (const auto e = Scheduler::read_event(r))
        c.st_event = c.sched.restore(*e, [&c] { c.systick_fire(); });
    c.fault_raised = r.boolean();
    c.fault_return = r.u32();
    c.raised = load_fault(r);
    c.hardfault_cause = load_fault(r);
    c.hardfault_handler = r.u32();
    for (unsigned i = 0; i < ExceptionCounts::kExceptions; ++i) {
        c.counts.taken[i] = r.u64();
        c.counts.into_catch_all[i] = r.u64();
    }
    c.counts.has_first_fault = r.boolean();
    c.counts.first_fault = load_fault(r);
    c.locked = r.boolean();
    LockupInfo& l = c.lockup_info;
    l.pc = r.u32();
    l.exception = r.u32();
    l.cause = r.text();
    l.fault = load_fault(r);
    l.has_origin = r.boolean();
    l.origin = load_fault(r);
    l.in_hardfault = r.boolean();
    l.hardfault_handler = r.u32();
    for (bool* b : {&c.bkpt_hit, &c.returned, &c.stop_after}) *b = r.boolean();
    // Emptied first, or addresses from before the load would mix with the saved ones.
    c.scs_warned.clear();
    for (std::uint64_t n = r.count(4); n > 0; --n) c.scs_warned.insert(r.u32());

    // Skip-ahead starts afresh, as on a new core: its proofs were about the code run before.
    c.skip.forget_all();
    // Not part of the saved stream, so it is reset rather than read.
    c.block_returned = false;
    // Decoded and compiled again from nothing at the next run.
    c.cache.invalidate();
    // Pending, priority and active state were assigned directly above, so anything worked out from
    // them earlier is stale.
    c.mark_exc_dirty();
}

}  // namespace orvex
