// Private state of the core: architectural registers, NVIC/SCB/SysTick, run-loop bookkeeping,
// skip-ahead and the predecoded flash.
//
// One struct holds everything so both executors reach it through one pointer. The files
// split it by concern: cpu.cpp (the public interface and reset), execute.cpp (the instruction
// executor, the slow memory paths, sleep and the run loop), block.cpp (the block executor
// over predecoded flash), memory_inl.hpp (the memory fast paths both executors inline),
// exceptions.cpp (entry, return, priorities, faults), scs.cpp (system control space and
// SysTick), skip.cpp (skip-ahead over loops whose passes provably repeat, through events and
// interrupts).
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "exec_counts.hpp"
#include "jit.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/core/cpu.hpp"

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

struct Cpu::Impl final : IrqSink {
    Impl(Bus& b, Scheduler& s);
    ~Impl() override;

    // The system control space as the bus sees it (attached with Bus::attach_scs).
    struct Scs final : Device {
        explicit Scs(Impl& c) : core(c) {}
        Impl& core;
        std::string_view name() const override { return "SCS"; }
        bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override {
            return core.scs_read(kScsBase + offset, size, value);
        }
        bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
            return core.scs_write(kScsBase + offset, size, value);
        }
        bool read_is_stable(std::uint32_t offset, unsigned) const override {
            return core.scs_read_is_stable(kScsBase + offset);
        }
        std::span<const RegisterDesc> registers() const override;
        void reset() override { core.reset_scs(); }
    };

    Bus& bus;
    Scheduler& sched;
    std::uint8_t* flash;
    std::uint8_t* sram;
    Scs scs{*this};

    // ---- Architectural state ----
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
    // `cyc` is the core's own time, at or ahead of sched.now() between syncs (sync_time). While
    // the block executor runs, the time, the count and the flags live in its locals; it writes
    // them back here before anything else can look (a call off its fast path, leaving).
    Cycle cyc = 0;
    std::uint64_t icount = 0;
    // The executors go on while cyc < limit (the block executor: while the last instruction of
    // the block it enters starts before it); 0 (break_loop) stops them at the next check.
    Cycle limit = 0;
    // While a pass is recorded, `limit` stays 0 (every block entry takes the executor's slow
    // way, where the recording notes the block) and the recording's own limit is here.
    Cycle rec_limit = 0;
    std::uint64_t skipped = 0;

    // ---- NVIC ----
    std::uint32_t irq_enabled = 0, irq_pending = 0, irq_level = 0;
    std::array<std::uint8_t, 32> irq_prio{};
    std::uint8_t prio_svc = 0, prio_pendsv = 0, prio_systick = 0;
    bool nmi_pending = false, pendsv_pending = false, systick_pending = false, svc_pending = false;
    std::uint64_t active = 0;  // one bit per exception number
    std::array<Cycle, kNumExceptions> pended_at{};
    bool exc_dirty = true;        // pending/enable/mask state changed: re-evaluate at boundary
    bool block_returned = false;  // the block executor stopped at an exception return

    // ---- SCB ----
    std::uint32_t vtor = 0, scr = 0;
    bool reset_requested = false;

    // ---- SysTick (event driven) ----
    std::uint32_t st_csr = 0, st_rvr = 0;
    Cycle st_zero = 0;            // a cycle at which the counter read 0 (or was loaded from 0)
    std::uint32_t st_frozen = 0;  // CVR while disabled
    bool st_countflag = false;
    Scheduler::EventId st_event = 0;

    // ---- Synchronous faults raised inside an instruction ----
    bool fault_raised = false;
    std::uint32_t fault_return = 0;  // address to stack as the return address
    FaultInfo raised;                // the fault raised, taken at the next boundary
    FaultInfo hardfault_cause;       // the fault that entered HardFault last, and its handler
    std::uint32_t hardfault_handler = 0;
    ExceptionCounts counts;  // since construction (reset() keeps them)
    std::optional<std::uint32_t> catch_all;

    // ---- Stops ----
    bool locked = false;
    LockupInfo lockup_info;
    bool debugger = false;
    std::unordered_set<std::uint32_t> breakpoints;
    std::atomic<bool> halt_request{false};
    bool stop_after = false;
    bool bkpt_hit = false;
    bool returned = false;  // fetched kReturnAddress
    std::function<void(std::uint32_t, Cycle)> exec_hook;
    std::function<void(const ExceptionEvent&)> on_exc_entry;
    std::function<void(unsigned, Cycle)> on_exc_return;
    ExecObserver* observer = nullptr;  // sees every instruction, skipped ones included (skip.cpp)
    // Execution counts (exec_counts.hpp): the counter while counting is on, and the one the
    // executors note into (null while a proved pass is replayed: its instructions were
    // counted as skipped).
    std::unique_ptr<ExecCounter> counter;
    ExecCounter* counting = nullptr;
    std::set<std::uint32_t> scs_warned;

    // ---- Skip-ahead (skip.cpp) ----
    bool skip_enabled = true;
    bool count_loops = true;  // skip-ahead is on and nothing is being recorded (set_recording)
    struct LoopSlot {
        std::uint32_t target = 0xFFFFFFFF;
        std::uint32_t contested = 0;  // a hot loop's slot, wanted once by another head
        std::uint32_t threshold = 0;
        std::uint32_t strikes = 0;      // proved passes in a row whose inputs then changed
        Cycle length = 0;               // a pass takes at least this long (proved, or interrupted)
        std::uint32_t interrupted = 0;  // recordings interrupted in a row
    };
    static constexpr unsigned kLoopSlots = 1024;  // direct-mapped by halfword address
    std::array<LoopSlot, kLoopSlots> loops{};
    // For each flash halfword, the taken backward branches to it left before the next one asks
    // skip-ahead (note_backward_branch): counted down inline, so that a loop's passes cost one
    // decrement each between its looks. The head's slot decides how many (its threshold).
    // (In the object, a short reach from the registers for compiled runs.)
    std::array<std::uint32_t, kFlashSize / 2> passes_left{};
    bool count_down(std::uint32_t target) { return --passes_left[target >> 1] == 0; }
    void set_threshold(LoopSlot& s, std::uint32_t threshold) {
        s.threshold = threshold;
        passes_left[s.target >> 1] = threshold;
    }
    std::uint32_t skip_candidate = 0;  // loop head whose count reached its threshold
    // Heads retired (for this flash generation) until `retired_until`: a failure of their own
    // once more when backed off all the way. Their passes are not counted meanwhile: the runs
    // that count them are compiled again without, and each branch to one the block executor
    // takes loses its count (`uncounted`, with the icache's resets then) until they return.
    std::bitset<kFlashSize / 2> retired_heads;
    std::uint64_t retired_gen = 0;
    std::vector<std::uint32_t> retired_list;
    Cycle retired_until = 0;
    Cycle retirement = Cycle{1} << 26;  // how long they stay retired
    struct Uncounted {
        std::uint32_t index;
        std::uint64_t resets;
    };
    std::vector<Uncounted> uncounted;
    bool retired(std::uint32_t head) const {
        return retired_heads[head >> 1] && retired_gen == bus.flash_generation();
    }
    void retire(std::uint32_t head);
    void unretire_all();
    void back_off_crossed(std::uint32_t threshold);
    bool skip_armed = false;
    // Flash addresses that lie on the path of a proved pass (other than its head): a loop
    // inside another's pass is that loop, not one of its own.
    std::vector<std::uint8_t> on_proved_path;
    std::vector<std::uint32_t> rec_path;  // scratch: the path of the proof being replaced
    std::uint64_t on_proved_gen = 0;      // the flash generation it was marked for
    // What a pass of a loop starts from, besides memory: equal states at the head, with equal
    // inputs from memory, make equal passes.
    struct HeadState {
        std::uint32_t regs[16];
        std::uint32_t sp_other;
        std::uint32_t xpsr;
        bool primask;
        bool event_reg;
        std::uint32_t control;
        bool operator==(const HeadState&) const = default;
    };
    HeadState head_state() const;
    void set_head_state(const HeadState& h);  // all but the event register, which stays
    static bool same_head(const HeadState& a, const HeadState& b, bool with_event);
    // The exception state a WFI or WFE that returned at once depended on.
    struct WakeState {
        std::uint32_t irq_pending, irq_enabled;
        std::array<std::uint8_t, 32> irq_prio;
        std::uint64_t active;
        bool nmi, pendsv, systick, svc;
        std::uint8_t prio_svc, prio_pendsv, prio_systick;
        bool operator==(const WakeState&) const = default;
    };
    WakeState wake_state() const;
    struct ByteRead {
        std::uint32_t offset;
        std::uint8_t value;
    };
    bool still_holds(const std::vector<ByteRead>& bytes) const;  // each byte has its value

    // Recording of one verifying pass. SRAM bytes the pass stored to carry its stamp; bytes it
    // read before storing to them are logged with the value read (the pass's inputs). Every
    // access is logged too, with the instruction it belongs to, every block the pass runs with
    // where and when it began, and the registers at block starts a few instructions apart: a
    // proof built from them can put the core at any instruction boundary of the pass.
    bool rec = false;
    void set_recording(bool on) {
        rec = on;
        count_loops = skip_enabled && !on;
    }
    // A device was written, a device read failed or was not stable, or code ran outside flash.
    bool rec_fail = false;
    bool rec_device = false;  // the pass read a device (or the SCS)
    bool rec_waits = false;   // a WFI or WFE returned at once in it, or WFE or SEV used the event
    bool rec_events = false;  // events fired while it ran (none of them needed the core)
    std::uint32_t rec_head = 0;
    Cycle rec_cyc = 0;
    std::uint64_t rec_icount = 0;
    HeadState rec_start{};
    WakeState rec_wake{};
    std::vector<std::uint32_t> rec_stamp;  // one per SRAM byte
    std::uint32_t rec_id = 0;
    std::vector<ByteRead> rec_reads;
    std::vector<std::uint32_t> rec_written;  // offsets the pass stored to, each once
    struct Access {
        std::uint32_t index;  // instruction of the pass
        std::uint16_t offset;
        std::uint8_t value;  // read or written
        bool write;
    };
    std::vector<Access> rec_log;
    struct Segment {  // instructions run in a row from `pc`, from instruction `index` on
        std::uint32_t pc;
        std::uint32_t index;
        Cycle at;
    };
    std::vector<Segment> rec_segments;
    struct Checkpoint {  // the registers where instruction `index` began
        std::uint32_t index;
        HeadState regs;
    };
    std::vector<Checkpoint> rec_checkpoints;  // at block starts, kCheckpointSpacing or more apart
    // While an observer watches, the pass runs an instruction at a time, each shown to it
    // first, and its path is kept whole: each instruction's address, cycle from the pass's
    // start and SP. rec_seen_id names it when it is skipped without becoming a proof.
    std::vector<std::uint32_t> rec_seen_pc, rec_seen_start, rec_seen_sp;
    std::uint64_t rec_seen_id = 0;
    void show_recorded();  // the instruction at the PC, about to run in the recording
    // A stretch skip-ahead passes over, to the observer and the execution counts.
    void show_skipped(const SkippedRun& run);
    bool recorded_path(std::uint64_t insns, std::vector<std::uint32_t>& pc,
                       std::vector<std::uint32_t>& start);
    // The path of a pass skipped without a proof of its own (rec_seen_* while an observer
    // watches), for the counts.
    std::vector<std::uint32_t> rec_path_pc, rec_path_start;
    std::vector<std::uint32_t> byte_count;  // scratch, one per SRAM byte (proof building)
    void rec_segment(std::uint32_t pc, Cycle at, std::uint64_t done, bool n, bool z, bool c,
                     bool v);
    Segment rec_join(std::uint32_t pc, Cycle at, std::uint64_t done);
    template <unsigned N>
    void rec_note_read(std::uint32_t o) {
        const auto index = static_cast<std::uint32_t>(icount - rec_icount);
        for (unsigned i = 0; i < N; ++i) {
            if (rec_stamp[o + i] != rec_id) rec_reads.push_back({o + i, sram[o + i]});
            rec_log.push_back({index, static_cast<std::uint16_t>(o + i), sram[o + i], false});
        }
    }
    template <unsigned N>
    void rec_note_write(std::uint32_t o, std::uint32_t v) {
        const auto index = static_cast<std::uint32_t>(icount - rec_icount);
        for (unsigned i = 0; i < N; ++i) {
            rec_log.push_back({index, static_cast<std::uint16_t>(o + i),
                               static_cast<std::uint8_t>(v >> (8 * i)), true});
            if (rec_stamp[o + i] == rec_id) continue;
            rec_stamp[o + i] = rec_id;
            rec_written.push_back(o + i);
        }
    }

    // A proved pass of a loop: from the same state and the same inputs it takes the same path
    // and leaves `writes`. A pass that touched memory only keeps what puts the core at any of
    // its instruction boundaries (their cycles and addresses, the registers at its checkpoints,
    // every byte written in order) and what says whether a change of memory matters to the
    // rest of it (every access, by byte).
    struct Proof {
        std::uint64_t serial = 0;  // each proof made has its own
        HeadState head;
        // A pass that ends in another state than it began (the first after a reading changed,
        // which begins where a pass over the old reading left the registers) proves that one
        // pass only: `once`, and `end` is where it leaves the core, back at the head.
        bool once = false;
        HeadState end{};
        std::uint64_t flash_generation;
        std::vector<ByteRead> inputs;
        std::vector<ByteRead> writes;  // final value of every byte the pass stores to
        Cycle per;
        std::uint64_t insns;
        bool memory_only;
        bool waits;
        WakeState wake;
        std::vector<std::uint32_t> start;     // cycle of instruction k from the pass's start
        std::vector<std::uint32_t> pc;        // address of instruction k
        std::vector<Checkpoint> checkpoints;  // by index, the first at 0
        std::vector<Access> wlog;             // every byte written, by instruction
        std::vector<Access> by_byte;          // every access, by offset, then instruction
        std::vector<std::uint16_t> touched;   // offsets accessed, ascending
        struct Range {
            std::uint16_t begin, end;
        };
        std::vector<Range> ranges;  // covering `touched`
        // For each input: the value the pass's last write leaves in it and that write's
        // instruction (none: index kNoWrite), to judge the next pass after a part of one.
        static constexpr std::uint32_t kNoWrite = ~std::uint32_t{0};
        std::vector<Access> input_last_write;
        // SP at each instruction, when an observer watched the recording (else empty).
        std::vector<std::uint32_t> sp;
        bool watched() const { return sp.size() == insns; }
    };
    // The proofs of one loop head: a few, for the few states and inputs a loop comes round
    // in (a reading that alternates between two values, say), so that coming back to one
    // of them finds its proof instead of recording the pass again. Slots with serial 0 are
    // free; a new proof takes a free or stale slot, else the next in turn.
    struct ProofSet {
        static constexpr std::size_t kSlots = 16;
        std::array<Proof, kSlots> slots;
        std::size_t next = 0;
        Proof* find(std::uint64_t serial);
        Proof& slot_for_new(std::uint64_t flash_generation);
        bool any() const;
        bool any_memory_only() const;
    };
    std::unordered_map<std::uint32_t, ProofSet> proofs;  // by loop head (nodes: they stay put)
    // Serials handed out so far, to proofs (a Resume names its proof by head and serial) and
    // to watched passes; the core's own, as cores run on several threads at once (sweeps).
    std::uint64_t next_serial = 1;
    bool skip_by_proof(Cycle until);  // true: the head had a matching proof (maybe skipped)
    void skip_passes(Cycle per, std::uint64_t insns, Cycle until, const Proof* apply);
    // Whether a proof may be skipped through: with an observer, only one it watched.
    bool showable(const Proof& p) const { return !observer || p.watched(); }
    static LoopPass pass_of(const Proof& p) { return {p.serial, p.per, p.pc, p.start, p.sp}; }

    // Skipping through a memory-only pass: passes of `proof` run back to back from pass 0,
    // which began at cycle s0 with k0 instructions done; the first `from` instructions of
    // pass 0 had run (for real) before the skipping began.
    struct Cursor {
        const Proof* proof = nullptr;
        std::uint32_t head = 0;
        Cycle s0 = 0;
        std::uint64_t k0 = 0;
        std::uint32_t from = 0;
        HeadState from_regs{};  // the registers at instruction `from` of pass 0
    };
    bool run_cursor(Cursor cur, Cycle until);
    void materialize(const Cursor& cur, std::uint64_t pass, std::uint32_t index);
    bool demanded() const;  // after events: does anything need the core where it is?
    // Where the core was put in a pass by materialize(): if it comes back there (from an
    // exception) with the same registers, and whatever changed in memory meanwhile is not
    // read by the rest of the pass before being written, the skipping goes on.
    struct Resume {
        bool armed = false;
        Cursor cursor;
        std::uint64_t serial = 0;  // of the proof the cursor steps through
        std::uint32_t pc = 0;
        std::vector<std::uint8_t> bytes;  // the proof's ranges of bytes as they were
    };
    Resume resume;
    bool try_resume(Cycle until);
    static std::vector<Access>::const_iterator first_access(const Proof& p, std::uint32_t offset,
                                                            std::uint32_t index);
    void arm_resume(const Cursor& cur, std::uint32_t index);

    // ---- IrqSink ----
    void set_irq_level(unsigned line, bool asserted) override;

    // ---- Helpers shared between the files ----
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

    void break_loop() { limit = rec_limit = 0; }
    void mark_exc_dirty() {
        exc_dirty = true;
        break_loop();
    }
    // The run's limit, or the recording's while one runs.
    Cycle& active_limit() { return rec ? rec_limit : limit; }
    void sync_time() { sched.advance_to(cyc); }

    // exceptions.cpp
    int exception_priority(unsigned exc) const;
    int execution_priority() const;
    int execution_priority_ignoring_primask() const;
    unsigned highest_pending(int& prio) const;
    bool any_pending() const {
        return nmi_pending || svc_pending || pendsv_pending || systick_pending ||
               (irq_pending & irq_enabled) != 0;
    }
    void exception_changed();
    bool is_pending(unsigned exc) const;
    void set_pending(unsigned exc, bool on);
    bool take_pending_exception();  // at a boundary; true when an exception was entered
    void enter_exception(unsigned exc, std::uint32_t return_addr);
    void exception_return(std::uint32_t exc_return, std::uint32_t insn_addr);
    void raise_fault(std::uint32_t return_addr, std::string cause);
    void raise_fault(std::uint32_t return_addr, FaultInfo f);
    void handle_raised_fault();
    void do_lockup(FaultInfo f, bool entering_hardfault = false);
    FaultInfo fault_here(std::string cause) const;  // at r[15], in the active exception
    void svc_call(std::uint32_t next_pc);

    // scs.cpp
    bool scs_read(std::uint32_t addr, unsigned size, std::uint32_t& value);
    bool scs_write(std::uint32_t addr, unsigned size, std::uint32_t value);
    bool scs_read_is_stable(std::uint32_t addr) const;
    void reset_scs();
    // The registers' handlers (scs.cpp's table): a value, and a write of the writable `bits`
    // to the writable `lanes` (`n`: which of a group of registers).
    std::uint32_t systick_csr(unsigned n);
    void write_systick_csr(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    std::uint32_t systick_rvr(unsigned n);
    void write_systick_rvr(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    std::uint32_t systick_cvr_reg(unsigned n);
    void write_systick_cvr(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    std::uint32_t nvic_enabled(unsigned n);
    void nvic_enable(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    void nvic_disable(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    std::uint32_t nvic_pending(unsigned n);
    void nvic_pend(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    void nvic_unpend(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    std::uint32_t nvic_priorities(unsigned n);
    void write_nvic_priorities(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    std::uint32_t icsr(unsigned n);
    void write_icsr(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    void write_aircr(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    std::uint32_t system_priorities(unsigned n);
    void write_system_priorities(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    std::uint32_t shcsr(unsigned n);
    void write_shcsr(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    std::uint32_t systick_cvr() const;
    void systick_schedule();
    void systick_fire();

    // ---- Predecoded flash for the block executor (block.cpp) ----
    using Entry = blocks::Entry;  // one per flash halfword (forms.hpp)
    static constexpr std::size_t kIcacheGuard = 2;  // past flash's end: leave
    // The block executor's label tables, without and with execution counting (published by
    // the first core), and the one the icache is decoded with.
    // (Every core publishes them as it is made, cores on several threads at once: the same
    // values each time.)
    static inline std::atomic<const void* const*> block_labels[2] = {nullptr, nullptr};
    bool publishing_labels = false;  // execute_blocks() only publishes its table
    static const void* const* labels_of(bool counted) {
        return block_labels[counted].load(std::memory_order_relaxed);
    }
    const void* const* icache_labels = nullptr;
    const void* const* current_labels() const { return labels_of(counting != nullptr); }
    std::vector<Entry> icache;          // one per flash halfword, then the guards
    std::vector<std::uint8_t> icycles;  // cycles of each decoded instruction (not branching)
    std::uint64_t icache_gen = ~std::uint64_t{0};  // the flash generation it was decoded from
    std::uint32_t icache_lo = 0, icache_hi = 0;    // halfwords decoded since the last reset
    // Runs of instructions compiled to host code (jit.hpp): at a run's first instruction, its
    // function and the form that instruction has without it (for where the executor may not
    // take the fast way: a bus hook watches, a recording logs).
    struct CompiledRun {
        jit::Fn fn = nullptr;
        const void* form = nullptr;
        const void* chained = nullptr;  // where another run's branch goes on into it
    };
    // One per icache entry once one is compiled, zeroed pages from the system (untouched where
    // nothing is compiled).
    struct FreeRuns {
        void operator()(CompiledRun* p) const { std::free(p); }
    };
    std::unique_ptr<CompiledRun[], FreeRuns> runs;
    CompiledRun* compiled_runs() {
        if (!runs) {
            auto* p = static_cast<CompiledRun*>(std::calloc(icache.size(), sizeof(CompiledRun)));
            if (!p) throw std::bad_alloc();
            runs.reset(p);
        }
        return runs.get();
    }
    std::unique_ptr<jit::Compiler> compiler;
    bool compile_runs = jit::available();
    bool runs_full = false;  // the compiler's region is: decode and compile again from nothing
    const void* stop_saved = nullptr;  // the instruction a planted stop replaced, and where
    std::uint32_t stop_at = 0;
    // The entries that flowed into it, as they were (decoded again up to the stop meanwhile),
    // and the icache's resets then: they come back with the instruction unless it was reset.
    struct SavedEntry {
        std::uint32_t index;
        Entry entry;
        CompiledRun run;
    };
    std::vector<SavedEntry> stop_flowed_in;
    std::uint64_t icache_resets = 0, stop_resets = 0;
    // kCount: noting where straight stretches begin and end for the execution counts.
    template <bool kCount>
    void execute_blocks();
    void run_blocks() { counting ? execute_blocks<true>() : execute_blocks<false>(); }
    void decode_block(std::uint32_t addr, const void* const* labels);
    std::optional<jit::Step> run_step(std::uint32_t addr, const void* const* labels) const;
    std::optional<jit::Step> branch_step(std::uint32_t b);
    void compile_entry_run(std::uint32_t addr, const void* const* labels);
    unsigned collect_run(std::uint32_t addr, unsigned most, std::vector<jit::Step>& steps,
                         const void* const* labels) const;
    unsigned install_run(std::uint32_t addr, std::vector<jit::Step>& steps, unsigned length,
                         const void* const* labels);
    void reset_icache(const void* const* labels);
    // The form of a label of the block executor's (either table), if it is one.
    static std::optional<blocks::Form> form_of(const void* label);
    // A branch back to a retired head counts no passes until the head returns: named calls of
    // skip-ahead's, which writes no entry itself (index: the branch's).
    void uncount_branch(std::uint32_t index);
    void recount_branches();
    // Runs that end in a branch back to a head (its index, the run's first): compiled again
    // when the head retires or returns (recompile_runs_to), counting its passes or not.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> loop_runs;
    void recompile_runs_to(std::uint32_t head);
    // Shared by both executors' POP and LDM: the loaded words into the registers of `list`.
    void pop_into(unsigned list, const std::uint32_t* vals, unsigned words) {
        unsigned k = 0;
        for (unsigned i = 0; i < 8; ++i)
            if (list & (1u << i)) r[i] = vals[k++];
        r[13] += 4 * words;
    }
    void load_into(unsigned list, const std::uint32_t* vals, unsigned base, std::uint32_t end) {
        unsigned k = 0;
        for (unsigned i = 0; i < 8; ++i)
            if (list & (1u << i)) r[i] = vals[k++];
        if (!(list & (1u << base))) r[base] = end;
    }

    // execute.cpp
    // kRec: a recording logs; kCount: the execution counts are kept.
    template <bool kRec, bool kCount>
    void execute_one();
    void run_to_limit();
    void run_watched();  // run_to_limit() for an observer: single instructions, each shown
    void exec_single();
    void exec_recorded();
    // WFI (wfe false) or WFE without the event: returns at once when the core would wake at
    // once, else sleeps.
    void wait_for(bool wfe);
    // The special registers of MRS and MSR, by SYSm (thumb::wide_op has checked it).
    std::uint32_t read_special(unsigned sysm) const;
    void write_special(unsigned sysm, std::uint32_t value);
    template <bool kRec>
    bool store_multiple(std::uint32_t addr, unsigned list);
    bool load_multiple(std::uint32_t addr, unsigned list, std::uint32_t* vals);
    template <unsigned N>
    bool load(std::uint32_t addr, std::uint32_t& t);
    template <unsigned N, bool kRec>
    bool store(std::uint32_t addr, std::uint32_t t);
    template <unsigned N>
    bool rd(std::uint32_t addr, std::uint32_t& value);
    template <unsigned N, bool kRec>
    bool wr(std::uint32_t addr, std::uint32_t value);
    enum : int { kRecOff, kRecOn, kRecIfActive };  // whether a fast path logs for a recording
    template <int kRec>
    bool recording() const {
        return kRec == kRecOn || (kRec == kRecIfActive && rec);
    }
    template <unsigned N>
    bool plain_load(std::uint32_t addr, std::uint32_t& value) const;
    template <unsigned N>
    bool plain_store(std::uint32_t addr, std::uint32_t value);
    template <unsigned N, int kRec = kRecOff>
    bool rd_fast(std::uint32_t addr, std::uint32_t& value);
    template <unsigned N, int kRec>
    bool wr_fast(std::uint32_t addr, std::uint32_t value);
    template <int kRec>
    bool store_multiple_fast(std::uint32_t addr, unsigned list, unsigned n);
    template <int kRec>
    bool load_multiple_fast(std::uint32_t addr, unsigned n, std::uint32_t* vals);
    bool fetch(std::uint32_t addr, std::uint32_t& hw);
    void fault_access(std::uint32_t addr, unsigned size, bool write);
    void fault_fetch(std::uint32_t addr);
    void undefined(std::uint32_t hw1, std::uint32_t hw2 = 0);
    void boundary();
    bool take_stop(StopReason& why);
    void fault_thumb_state();
    StopReason run(Cycle until);
    StopReason step();
    void reset();
    bool read_slow(std::uint32_t addr, unsigned size, std::uint32_t& value);
    bool write_slow(std::uint32_t addr, unsigned size, std::uint32_t value);
    std::uint32_t sleep_until(Cycle until);
    bool wake_condition() const;

    // skip.cpp
    // A taken backward branch to `target` (the block executor's at entry `branch`, or the
    // instruction executor's: kNoBranch) whose passes left ran out.
    static constexpr std::uint32_t kNoBranch = ~std::uint32_t{0};
    void note_backward_branch(std::uint32_t target, std::uint32_t branch = kNoBranch);
    bool worth_recording(Cycle until) const;
    void not_worth_now();
    void record_pass(Cycle until);
    void start_recording();
    void finish_recording(Cycle until);
    // `penalise`: the pass cannot be proved (rec_fail, too long, back at its head with other
    // registers, or its inputs changed twice in a row); the slot backs off. An interruption (an
    // event that needs the core, an exception, a stop, a WFI or WFE that returned at once in a
    // pass through events) says nothing about the loop, but from the second in a row it backs
    // the slot off too.
    void abort_recording(bool penalise);
    bool skip_allowed() const;
    void plant_stop(std::uint32_t addr, bool on);  // block.cpp: a stop at a flash address
};

}  // namespace orvex
