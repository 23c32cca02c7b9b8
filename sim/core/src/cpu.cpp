// The public face of the core: construction, reset, registers, debugging and observation.
#include "orvex/core/cpu.hpp"

#include "core_impl.hpp"
#include "memory_inl.hpp"

namespace orvex {

Cpu::Impl::Impl(Bus& b, Scheduler& s) : bus(b), sched(s), flash(b.flash()), sram(b.sram()) {
    // From here on, bus accesses to the system control space go through scs, whose handlers call
    // back into this object.
    bus.attach_scs(scs);
    // While the flag is set, execute_blocks() stores its label table and runs no code. Both
    // variants must publish, since current_labels() picks a table by whether counting is on, which
    // can change later.
    publishing_labels = true;  // the block executor's labels, as run_blocks() finds them
    execute_blocks<false>();
    execute_blocks<true>();
    publishing_labels = false;
}

Cpu::Impl::~Impl() {
    // The scheduler is only referenced, not owned, so an event left in it could outlast this
    // object.
    if (st_event) sched.cancel(st_event);
}

// Puts the processor state back to its start and then loads SP and PC from the vector table.
// Breakpoints, hooks, the catch-all handler and the debugger flag are left as they are.
void Cpu::Impl::reset() {
    std::memset(r, 0, sizeof r);
    sp_other = 0;
    fn = fz = fc = fv = false;
    ipsr = 0;
    primask_ = false;
    control_ = 0;
    event_reg = false;
    sleeping = false;
    reset_scs();
    fault_raised = false;
    locked = false;
    lockup_info = {};
    reset_requested = false;
    bkpt_hit = false;
    returned = false;
    stop_after = false;
    skip.forget();
    // Time continues from the scheduler's clock instead of restarting at 0, while the instruction
    // and skipped counts do restart.
    cyc = sched.now();
    icount = 0;
    skipped = 0;
    // The vector table at 0: initial MSP, then the reset handler (its bit 0 is EPSR.T).
    std::uint32_t sp = 0, entry = 0;
    rd<4>(0, sp);
    rd<4>(4, entry);
    // The stack pointer is kept word-aligned: an initial value of 0x20001003 becomes 0x20001000.
    r[13] = sp & ~3u;
    // An entry of 0x101 gives PC 0x100 with the T bit set; an entry of 0x100 gives the same PC
    // with it clear.
    r[15] = entry & ~1u;
    tbit = entry & 1;
    mark_exc_dirty();
}

Cpu::Cpu(Bus& bus, Scheduler& sched) : impl_(new Impl(bus, sched)) {
    bus.set_scheduler(&sched);
    // SP and PC are read from memory here, so a vector table written later takes effect only after
    // another reset().
    impl_->reset();
}

Cpu::~Cpu() { delete impl_; }

void Cpu::reset() { impl_->reset(); }

StopReason Cpu::run(Cycle until) {
    const StopReason why = impl_->run(until);
    // Brings the scheduler up to the cycle the core reached, so the caller sees both at the same
    // time.
    impl_->sync_time();
    return why;
}

StopReason Cpu::step() { return impl_->step(); }

std::uint32_t Cpu::reg(unsigned n) const { return n < 16 ? impl_->r[n] : 0; }

// Numbers above 15 are ignored. Unlike reset(), a PC write sets the T bit whatever bit 0 of the
// value is: 0x200 and 0x201 both resume at 0x200 in Thumb state.
void Cpu::set_reg(unsigned n, std::uint32_t v) {
    if (n >= 16) return;
    if (n == 15) {
        impl_->r[15] = v & ~1u;
        impl_->tbit = true;
    } else {
        impl_->r[n] = n == 13 ? v & ~3u : v;
    }
    impl_->break_loop();
}

std::uint32_t Cpu::xpsr() const { return impl_->xpsr(); }

void Cpu::set_xpsr(std::uint32_t v) {
    // Must be taken before IPSR changes: rebank_sp() compares the old stack selection with the new
    // one.
    const bool was_psp = impl_->psp_selected();
    impl_->set_apsr(v);
    impl_->tbit = (v >> 24) & 1;
    // IPSR is the low six bits, so 0x01000003 sets T and makes exception 3 the active one.
    impl_->ipsr = v & 0x3F;
    impl_->rebank_sp(was_psp);
    impl_->mark_exc_dirty();
}

std::uint32_t Cpu::msp() const { return impl_->msp(); }
std::uint32_t Cpu::psp() const { return impl_->psp(); }

void Cpu::set_msp(std::uint32_t v) {
    // r[13] holds whichever stack pointer is selected and sp_other the one that is not, so the
    // write goes to the bank MSP occupies now.
    if (impl_->psp_selected())
        impl_->sp_other = v & ~3u;
    else
        impl_->r[13] = v & ~3u;
}

void Cpu::set_psp(std::uint32_t v) {
    if (impl_->psp_selected())
        impl_->r[13] = v & ~3u;
    else
        impl_->sp_other = v & ~3u;
}

bool Cpu::primask() const { return impl_->primask_; }

void Cpu::set_primask(bool v) {
    impl_->primask_ = v;
    // Clearing PRIMASK may let a pending exception in, so priorities are looked at again at the
    // next boundary.
    impl_->mark_exc_dirty();
}

std::uint32_t Cpu::control() const { return impl_->control_; }

void Cpu::set_control(std::uint32_t v) {
    const bool was_psp = impl_->psp_selected();
    // Only bit 1, the stack selection, is kept: writing 3 reads back as 2.
    impl_->control_ = v & 2;
    impl_->rebank_sp(was_psp);
}

IrqSink& Cpu::irq() { return *impl_; }

void Cpu::set_debugger_attached(bool attached) { impl_->debugger = attached; }
// Bit 0 is dropped here and on removal, so 0x101 and 0x100 name one breakpoint. Adding it twice
// still takes one removal.
void Cpu::add_breakpoint(std::uint32_t addr) { impl_->breakpoints.insert(addr & ~1u); }
void Cpu::remove_breakpoint(std::uint32_t addr) { impl_->breakpoints.erase(addr & ~1u); }

// An atomic flag, so another thread may set it; `limit` is a plain field and is left alone.
// Relaxed order is enough, as no other data is handed over with it.
void Cpu::request_halt() { impl_->halt_request.store(true, std::memory_order_relaxed); }

void Cpu::stop_after_instruction() {
    impl_->stop_after = true;
    impl_->break_loop();
}

const LockupInfo& Cpu::lockup() const { return impl_->lockup_info; }
const ExceptionCounts& Cpu::exception_counts() const { return impl_->counts; }
void Cpu::set_catch_all_handler(std::optional<std::uint32_t> handler) {
    impl_->catch_all = handler ? std::optional<std::uint32_t>(*handler & ~1u) : std::nullopt;
}

void Cpu::set_exec_hook(std::function<void(std::uint32_t, Cycle)> fn) {
    impl_->exec_hook = std::move(fn);
}

void Cpu::set_exec_observer(ExecObserver* observer) {
    impl_->observer = observer;
    impl_->break_loop();  // the run loop takes the watched path from the next boundary
}

void Cpu::set_exec_counting(bool on) {
    // Turning counting on when it is already on keeps the counts; turning it off and on again
    // clears them.
    if (on == (impl_->counting != nullptr)) return;
    // (Kept once made, cleared: a hook that turns counting off while a block runs leaves its
    // notes in memory that is still there.)
    if (on) {
        if (impl_->counter)
            impl_->counter->clear();
        else
            impl_->counter = std::make_unique<ExecCounter>(impl_->bus);
    }
    impl_->counting = on ? impl_->counter.get() : nullptr;
    impl_->break_loop();  // the executors note the counts or not from the next boundary
}
bool Cpu::exec_counting() const { return impl_->counting != nullptr; }
std::vector<InstructionCount> Cpu::exec_counts() const {  // (settles the counter's own)
    return impl_->counting ? impl_->counting->counts() : std::vector<InstructionCount>{};
}
void Cpu::clear_exec_counts() {
    if (impl_->counting) impl_->counting->clear();
}

void Cpu::set_exception_hooks(std::function<void(const ExceptionEvent&)> on_entry,
                              std::function<void(unsigned, Cycle)> on_return) {
    impl_->on_exc_entry = std::move(on_entry);
    impl_->on_exc_return = std::move(on_return);
}

void Cpu::set_skip_enabled(bool on) {
    // Setting the same value again returns early, which keeps the cached blocks.
    if (impl_->skip.enabled() == on) return;
    impl_->skip.set_enabled(on);
    impl_->cache.invalidate();  // compiled runs count loops' passes or not
}
void Cpu::set_compiled_runs(bool on) { impl_->cache.set_compiling(on); }
void Cpu::set_skip_retirement(std::uint64_t cycles) { impl_->skip.set_retirement(cycles); }
void Cpu::set_compiled_region(std::size_t bytes) { impl_->cache.set_region(bytes); }
bool Cpu::compiled_runs_available() { return jit::available(); }
Cpu::CompiledRunCounts Cpu::compiled_run_counts() const {
    const jit::Compiler::Counts c = impl_->cache.compiled_counts();
    return {c.compiled, c.refused};
}
std::uint64_t Cpu::skipped_cycles() const { return impl_->skipped; }
std::uint64_t Cpu::instructions() const { return impl_->icount; }
Cycle Cpu::cycles() const { return impl_->cyc; }
Bus& Cpu::bus() { return impl_->bus; }
Scheduler& Cpu::scheduler() { return impl_->sched; }

const char* to_string(StopReason r) {
    switch (r) {
    case StopReason::UntilReached: return "until-reached";
    case StopReason::StepDone: return "step-done";
    case StopReason::HaltRequested: return "halt-requested";
    case StopReason::Breakpoint: return "breakpoint";
    case StopReason::Bkpt: return "bkpt";
    case StopReason::Watchpoint: return "watchpoint";
    case StopReason::Lockup: return "lockup";
    case StopReason::ResetRequested: return "reset-requested";
    case StopReason::Returned: return "returned";
    case StopReason::SleepForever: return "sleep-forever";
    }
    // Reached only by a value outside the enumerators. With no default case, the compiler can warn
    // when a new reason lacks a name.
    return "unknown";
}

}  // namespace orvex
