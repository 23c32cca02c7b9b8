// Skip-ahead: the loops whose passes provably repeat, proved and skipped (skip_ahead.cpp says how).
// It owns its state: the loop heads' slots and counts, the recording of a pass, the proofs,
// the stepping through a proved pass and where it stands when an interrupt comes. The
// executors count a loop's passes inline (count_down) and tell it what a recorded pass does
// (the note_ calls); the run loop asks it at each stop of the fast path whether to skip or to
// record (at_stop). It changes the rest of the core only through the core's own calls (the
// registers and memory put where a proved pass leaves them) and the block cache's (a stop on
// the head being recorded; branches that count no passes while a head is retired).
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "arch_state.hpp"
#include "orvex/bus/bus.hpp"
#include "orvex/core/cpu.hpp"

namespace orvex {

class SkipAhead {
public:
    SkipAhead(Cpu::Impl& core, const ArchState& arch, Bus& bus);

    // ---- The executors' ----
    // A loop's passes are counted (skip-ahead is on and nothing is being recorded).
    bool counts_loops() const { return count_loops; }
    // A taken backward branch to `target`: true when the passes left to it ran out, and
    // note_backward_branch() is to be called (the block executor's at entry `branch`, the
    // instruction executor's with kNoBranch).
    bool count_down(std::uint32_t target) { return --passes_left[target >> 1] == 0; }
    static constexpr std::uint32_t kNoBranch = ~std::uint32_t{0};
    void note_backward_branch(std::uint32_t target, std::uint32_t branch = kNoBranch);
    // A pass is being recorded: what it does is noted.
    bool recording() const { return rec; }
    template <unsigned N>
    void note_read(std::uint32_t sram_offset);
    template <unsigned N>
    void note_write(std::uint32_t sram_offset, std::uint32_t v);
    void note_device_read(bool stable) {
        rec_device = true;
        if (!stable) rec_fail = true;
    }
    void note_unprovable() { rec_fail = true; }  // a device written, code outside flash
    void note_wait() { rec_waits = true; }       // WFI or WFE returned at once, WFE or SEV
    // A block began at `pc` at cycle `at` with `done` instructions done (the flags then), or
    // a predicate's skipped stretch ended there (the stretch that ran begins again).
    void note_block(std::uint32_t pc, Cycle at, std::uint64_t done, bool n, bool z, bool c,
                    bool v);
    void note_join(std::uint32_t pc, Cycle at, std::uint64_t done);
    // The instruction at the PC, about to run in the recording (an observer watches).
    void show_recorded();

    // ---- The block cache's ----
    // Where a taken backward branch to the head at entry `index` counts its passes (null: it
    // counts none, skip-ahead being off or the head retired).
    std::uint32_t* pass_counter(std::uint32_t index) {
        return skip_enabled && !retired(index << 1) ? &passes_left[index] : nullptr;
    }

    // ---- The run loop's ----
    // At a stop of the fast path with the core ready to run (no breakpoint, hook or
    // exception in the way): skips or records from here when a loop's head asked, or goes on
    // with a pass an exception interrupted. True: it ran the core (the loop looks again).
    bool at_stop(Cycle until);
    // Whether it holds the core where it is (a recording, a pass to resume): the exception
    // logic then takes nothing early.
    bool holds_core() const { return rec || resume.armed; }

    // ---- The public interface's ----
    bool enabled() const { return skip_enabled; }
    void set_enabled(bool on) {
        skip_enabled = on;
        count_loops = on && !rec;
    }
    void set_retirement(Cycle cycles) { retirement = cycles; }
    // Everything learnt about the code forgotten (a reset: retired heads stay retired, which
    // belongs to the code, as do the runs compiled without their count), or with the retired
    // heads too (a loaded state).
    void forget();
    void forget_all();

private:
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
    bool retired(std::uint32_t head) const {
        return retired_heads[head >> 1] && retired_gen == bus_.flash_generation();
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
    Segment rec_join(std::uint32_t pc, Cycle at, std::uint64_t done);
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
    // A stretch skip-ahead passes over, to the observer and the execution counts.
    void show_skipped(const SkippedRun& run);
    bool recorded_path(std::uint64_t insns, std::vector<std::uint32_t>& pc,
                       std::vector<std::uint32_t>& start);
    // The path of a pass skipped without a proof of its own (rec_seen_* while an observer
    // watches), for the counts.
    std::vector<std::uint32_t> rec_path_pc, rec_path_start;
    std::vector<std::uint32_t> byte_count;  // scratch, one per SRAM byte (proof building)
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
    bool showable(const Proof& p) const;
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

private:
    Cpu::Impl& core_;
    const ArchState& arch_;
    Bus& bus_;
    std::uint8_t* const sram_;
};

template <unsigned N>
void SkipAhead::note_read(std::uint32_t o) {
    const auto index = static_cast<std::uint32_t>(arch_.icount - rec_icount);
    for (unsigned i = 0; i < N; ++i) {
        if (rec_stamp[o + i] != rec_id) rec_reads.push_back({o + i, sram_[o + i]});
        rec_log.push_back({index, static_cast<std::uint16_t>(o + i), sram_[o + i], false});
    }
}
template <unsigned N>
void SkipAhead::note_write(std::uint32_t o, std::uint32_t v) {
    const auto index = static_cast<std::uint32_t>(arch_.icount - rec_icount);
    for (unsigned i = 0; i < N; ++i) {
        rec_log.push_back({index, static_cast<std::uint16_t>(o + i),
                           static_cast<std::uint8_t>(v >> (8 * i)), true});
        if (rec_stamp[o + i] == rec_id) continue;
        rec_stamp[o + i] = rec_id;
        rec_written.push_back(o + i);
    }
}

}  // namespace orvex
