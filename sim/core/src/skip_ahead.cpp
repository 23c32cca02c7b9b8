// Skip-ahead over loops that provably change nothing until the next scheduled event.
//
// A taken backward branch counts down the passes left to its target; each head's state lives
// in a direct-mapped table of slots. When a head has been reached `threshold` times (its
// slot's), the run loop records the next iteration from that loop head: it runs normally (a block
// at a time, a stop planted on the head), but logs the pass's inputs from SRAM (every byte it reads
// before storing to it, with the value read), every access with its instruction, every block with
// the registers at its start, and notes whether any device was written, any device read was not
// stable (Device::read_is_stable), any instruction came from outside flash, or anything broke the
// run (exception, fault, stop, sleep). The pass is a function of the registers and its inputs. Back
// at the head with the same registers, flags and stack pointers and with every input byte still
// holding the value the pass read, the next pass reads the same inputs, takes the same path and
// stores the same values, so it ends where this one ended; so does every pass after it. Bytes the
// pass only overwrites may differ from what it found (an exception frame left below the stack
// pointer, say): the next pass overwrites them with the same values again.
//
// A pass that read a device is only good until the next event (an event may change what the
// device answers): whole passes are skipped up to, not past, it.
//
// A head keeps a few proofs, each for the registers and the inputs it was made from: a loop
// whose inputs come round again (a reading that alternates between two values) finds the
// proof of the one it meets instead of recording its pass again. The first pass after such a
// change begins with the registers a pass over the old inputs left, so it ends elsewhere than
// it began; at a head proved before, it is kept as a proof of that one pass (`once`): skipping
// it puts the core at its end, the head, where the proof of the next pass is looked for.
//
// A pass that touched memory only is kept as a proof, and more can be said of it. Its
// instruction boundaries are known (the cycle of each instruction from the pass's start), so
// the passes of the loop can be stepped through virtually: an event falls in some pass at some
// offset, and fires at the first instruction boundary at or after it, exactly where it would
// fire without skipping. An event that leaves the core alone (no exception that can be taken,
// no stop) changes nothing the pass depends on (a device cannot touch memory), and the skipping
// goes on. When something needs the core (an interrupt that can be taken, the end of the run),
// the core is put at that boundary: the registers from the nearest block start the recording
// saw, memory from the pass's writes in order, and the few instructions between replayed.
//
// That is also how a proof spans an interrupt: when the handler returns to that boundary with
// the same registers, and no byte the rest of the pass reads before writing it was changed
// meanwhile (every byte the pass touches is compared; a changed byte's first access from there
// on must be a write), the rest of the pass goes exactly as recorded and the skipping resumes
// from there. The handler itself runs for real, so its device accesses, its stack frame and its
// stores are exact; at the next head the inputs are checked again.
//
// A loop is skipped only from the head it was proved at: a backward branch inside a proved
// pass (an inner loop of a routine the loop calls) counts for nothing. A recording is started
// only where it can pay: a loop whose pass is known to take longer than half the time to the
// next event is not recorded (unless it touches memory only, and goes on through events that
// leave the core alone). A verifying pass whose only fault was a changed input (results that
// an interrupt changed, read back on the next pass) is retried at the next pass, once until the
// loop is proved again. Any other failure backs the slot off exponentially; an interruption by
// an event or an exception says nothing about the loop, but from the second in a row it backs
// the slot off too (a loop interrupted more often than its pass lasts would cost a recording
// every time). A loop that fails once more when backed off all the way retires for a while
// (2^26 cycles): its passes are not counted meanwhile (the compiled runs that counted them are
// compiled again without, and the block executor's branches to it lose their count), then it
// is looked at again as before. A pass over memory alone that does not come round backs off
// the other heads on its path with it: each would record the same computation. A head whose
// proof was just used is hot again: its next arrival looks for a proof first.
//
// An observer (ExecObserver, a profiler) sees every instruction without turning skipping
// off. While it watches, a recorded pass runs an instruction at a time, each shown to it
// before it runs, and the pass's whole path is kept (address, cycle and SP of each
// instruction). What skipping then passes over is shown as a stretch of passes of that path:
// from where the skipping began to the boundary where it stops, and up to each event that
// fires inside it before the event fires. The stretch holds exactly the instructions that
// would have run, at their cycles and with their SPs, since every pass from the same state
// runs as the recorded one did. A proof recorded while nothing watched has no SPs: with an
// observer it is not used, and the loop is recorded again. The instructions materialize()
// replays lie inside a stretch already shown, and are not shown again.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "skip_ahead.hpp"

#include "core_impl.hpp"

namespace orvex {

namespace {
constexpr std::uint32_t kFirstThreshold = 4;
constexpr std::uint32_t kHotThreshold = 1;
constexpr std::uint32_t kMaxThreshold = 1u << 16;
constexpr std::uint32_t kNotWorthThreshold = 64;
// Longest loop iteration that skip-ahead records, in instructions and in cycles.
constexpr std::uint64_t kMaxLoopInstructions = 20000;
constexpr Cycle kMaxLoopCycles = 2 * kMaxLoopInstructions;
// Checkpoints of a proof: the registers at a block start at least this many instructions on.
constexpr std::uint32_t kCheckpointSpacing = 8;
// Bytes a pass touches are compared in ranges that take in gaps up to this long.
constexpr unsigned kRangeGap = 16;
}  // namespace

SkipAhead::SkipAhead(Cpu::Impl& core, const ArchState& arch, Bus& bus)
    : core_(core), arch_(arch), bus_(bus), sram_(bus.sram()) {}

void SkipAhead::forget() {
    set_recording(false);
    skip_armed = false;
    loops.fill(LoopSlot{});
    passes_left.fill(1);
    proofs.clear();
    on_proved_path.clear();
    resume.armed = false;
}

void SkipAhead::forget_all() {
    forget();
    retired_heads.reset();
    retired_list.clear();
}

bool SkipAhead::at_stop(Cycle until) {
    if (!retired_list.empty() && arch_.cyc >= retired_until) unretire_all();
    if (resume.armed && try_resume(until)) return true;
    if (!skip_armed) return false;
    skip_armed = false;
    if (arch_.r[15] != skip_candidate || !skip_allowed()) return false;
    if (skip_by_proof(until)) return true;
    if (worth_recording(until)) {
        record_pass(until);
        return true;
    }
    not_worth_now();
    return false;
}

bool SkipAhead::showable(const Proof& p) const { return !core_.observer || p.watched(); }

// ---------------------------------------------------------------------------------------------
// Loop heads

// A taken backward branch to `target` whose passes left ran out (a head seen for the first
// time has one left).
void SkipAhead::note_backward_branch(std::uint32_t target, std::uint32_t branch) {
    if (target >= kFlashSize) return;  // code outside flash is never proved
    if (retired(target)) {
        passes_left[target >> 1] = kMaxThreshold;
        if (branch != kNoBranch) core_.cache.uncount_branch(branch);  // until the head returns
        return;
    }
    LoopSlot& s = loops[(target >> 1) % kLoopSlots];
    // Inside another loop's proved pass: that loop is the one to skip. The branch asks here
    // again only every kMaxThreshold passes.
    if (!on_proved_path.empty() && on_proved_gen == core_.bus.flash_generation() &&
        on_proved_path[target >> 1]) {
        if (s.target == target || s.target == LoopSlot{}.target)
            s = LoopSlot{target, 0, kMaxThreshold};
        passes_left[target >> 1] = kMaxThreshold;
        return;
    }
    if (s.target != target) {
        // A hot loop keeps its slot against one collision; a second in a row takes it.
        if (s.threshold == kHotThreshold && !s.contested) {
            s.contested = 1;
            passes_left[target >> 1] = 1;
            return;
        }
        s = LoopSlot{target, 0, kFirstThreshold};
        passes_left[target >> 1] = kFirstThreshold - 1;  // this arrival is the first of them
        return;
    }
    s.contested = 0;
    passes_left[target >> 1] = s.threshold;
    skip_candidate = target;
    skip_armed = true;
    core_.break_loop();
}

bool SkipAhead::skip_allowed() const {
    return skip_enabled && !core_.bus.has_hooks() && core_.breakpoints.empty() && !core_.exec_hook && core_.tbit &&
           !core_.sleeping;
}

SkipAhead::HeadState SkipAhead::head_state() const {
    HeadState h{};
    std::memcpy(h.regs, core_.r, sizeof core_.r);
    h.sp_other = core_.sp_other;
    h.xpsr = core_.xpsr();
    h.primask = core_.primask_;
    h.event_reg = core_.event_reg;
    h.control = core_.control_;
    return h;
}

// The event register only matters to a pass with WFE or SEV in it (exception entry and
// return set it; nothing else reads it).
bool SkipAhead::same_head(const HeadState& a, const HeadState& b, bool with_event) {
    if (with_event) return a == b;
    HeadState c = b;
    c.event_reg = a.event_reg;
    return a == c;
}

void SkipAhead::set_head_state(const HeadState& h) {
    std::memcpy(core_.r, h.regs, sizeof core_.r);
    core_.sp_other = h.sp_other;
    core_.set_apsr(h.xpsr);
    core_.primask_ = h.primask;
    core_.control_ = h.control;
}

SkipAhead::WakeState SkipAhead::wake_state() const {
    return {core_.irq_pending,     core_.irq_enabled, core_.irq_prio, core_.active,      core_.nmi_pending, core_.pendsv_pending,
            core_.systick_pending, core_.svc_pending, core_.prio_svc, core_.prio_pendsv, core_.prio_systick};
}

bool SkipAhead::still_holds(const std::vector<ByteRead>& bytes) const {
    for (const ByteRead& b : bytes)
        if (core_.sram[b.offset] != b.value) return false;
    return true;
}

// After events fired inside skipped passes: anything that needs the core where it is.
bool SkipAhead::demanded() const {
    if (core_.halt_request.load(std::memory_order_relaxed) || core_.locked || core_.reset_requested || core_.bkpt_hit ||
        core_.returned || core_.stop_after || core_.fault_raised || !skip_allowed())
        return true;
    if (!core_.exc_dirty) return false;
    int prio;
    const unsigned exc = core_.highest_pending(prio);
    return exc != 0 && prio < core_.execution_priority();
}

// ---------------------------------------------------------------------------------------------
// Recording

bool SkipAhead::worth_recording(Cycle until) const {
    const LoopSlot& s = loops[(core_.r[15] >> 1) % kLoopSlots];
    if (s.target != core_.r[15] || s.length == 0) return true;
    const auto it = proofs.find(core_.r[15]);
    if (it != proofs.end() && it->second.any_memory_only()) return true;  // goes on through events
    const Cycle horizon = std::min(until, core_.sched.next());
    return horizon > core_.cyc && horizon - core_.cyc >= 2 * s.length;
}

// A candidate not worth recording now (its pass would not fit before the next event): it
// waits twice as many passes for its next look, up to kNotWorthThreshold, so that a short
// inner loop between frequent events does not leave the fast path every few passes.
void SkipAhead::not_worth_now() {
    LoopSlot& s = loops[(core_.r[15] >> 1) % kLoopSlots];
    if (s.target == core_.r[15] && s.threshold < kNotWorthThreshold)
        set_threshold(s, std::min(std::max(s.threshold, kFirstThreshold) * 2, kNotWorthThreshold));
}

void SkipAhead::start_recording() {
    set_recording(true);
    rec_fail = false;
    rec_device = false;
    rec_waits = false;
    rec_events = false;
    rec_reads.clear();
    rec_written.clear();
    rec_log.clear();
    rec_segments.clear();
    rec_checkpoints.clear();
    if (rec_stamp.empty()) rec_stamp.assign(kSramSize, 0);
    if (++rec_id == 0) {  // the stamps wrapped: start them afresh
        std::fill(rec_stamp.begin(), rec_stamp.end(), 0);
        rec_id = 1;
    }
    rec_seen_pc.clear();
    rec_seen_start.clear();
    rec_seen_sp.clear();
    rec_head = core_.r[15];
    rec_cyc = core_.cyc;
    rec_icount = core_.icount;
    rec_start = head_state();
    rec_wake = wake_state();
}

void SkipAhead::note_block(std::uint32_t pc, Cycle at, std::uint64_t done, bool n, bool z, bool c,
                           bool v) {
    const Segment s = rec_join(pc, at, done);
    if (!rec_checkpoints.empty() && s.index - rec_checkpoints.back().index < kCheckpointSpacing)
        return;
    Checkpoint cp{s.index, head_state()};
    cp.regs.regs[15] = pc;  // the block executor keeps the PC and the flags to itself
    cp.regs.xpsr = (cp.regs.xpsr & 0x0FFFFFFFu) | (n ? 0x80000000u : 0) | (z ? 0x40000000u : 0) |
                   (c ? 0x20000000u : 0) | (v ? 0x10000000u : 0);
    rec_checkpoints.push_back(cp);
}

// A stretch of instructions run in a row begins at `pc`: where a block is entered
// (note_block), or where a predicate taken in the block executor joins (block.cpp: what it
// skipped did not run; no checkpoint there, the block keeps only the flags someone sees).
void SkipAhead::note_join(std::uint32_t pc, Cycle at, std::uint64_t done) { rec_join(pc, at, done); }

SkipAhead::Segment SkipAhead::rec_join(std::uint32_t pc, Cycle at, std::uint64_t done) {
    const Segment s{pc, static_cast<std::uint32_t>(done - rec_icount), at};
    if (!rec_segments.empty() && rec_segments.back().index == s.index)
        rec_segments.back() = s;  // entered again after decoding
    else
        rec_segments.push_back(s);
    return s;
}

void SkipAhead::record_pass(Cycle until) {
    start_recording();
    core_.limit = 0;  // every block entry goes the way that notes it (see rec_limit)
    core_.rec_limit = std::min({until, core_.sched.next(), core_.cyc + kMaxLoopCycles});
    // The head runs as a single instruction, then a stop on it ends the pass when it comes
    // round again.
    note_block(core_.r[15], core_.cyc, core_.icount, core_.fn, core_.fz, core_.fc, core_.fv);
    if (core_.observer) show_recorded();
    core_.exec_recorded();
    core_.cache.plant_stop(rec_head, true);
    while (rec) {
        if (core_.r[15] >= kFlashSize) rec_fail = true;  // code outside flash could be a store's
        if (rec_fail) {
            abort_recording(true);
        } else if (core_.fault_raised || core_.locked || core_.reset_requested || core_.bkpt_hit || core_.returned ||
                   core_.stop_after || core_.sleeping || !core_.tbit || core_.exc_dirty) {
            abort_recording(false);
        } else if (core_.r[15] == rec_head) {
            finish_recording(until);
        } else if (core_.icount - rec_icount > kMaxLoopInstructions || core_.cyc - rec_cyc > kMaxLoopCycles) {
            abort_recording(true);
        } else if (core_.cyc >= core_.rec_limit) {
            // An event is due. Before the pass has read a device it goes on through an event
            // that leaves the core alone: what it did so far could not depend on the event.
            if (rec_device || core_.cyc >= until || core_.sched.next() > core_.cyc) {
                abort_recording(false);
                continue;
            }
            core_.sync_time();
            core_.sched.fire_due();
            if (demanded()) {
                abort_recording(false);
                continue;
            }
            core_.exc_dirty = false;  // nothing can be taken: what the boundary would conclude
            rec_events = true;
            core_.rec_limit = std::min({until, core_.sched.next(), rec_cyc + kMaxLoopCycles + 1});
        } else if (core_.observer) {
            // Watched: an instruction at a time, each shown before it runs.
            note_block(core_.r[15], core_.cyc, core_.icount, core_.fn, core_.fz, core_.fc, core_.fv);
            show_recorded();
            core_.exec_recorded();
        } else {
            if (core_.r[15] < kFlashSize) core_.run_blocks();
            if (core_.cyc < core_.rec_limit && core_.r[15] != rec_head && !rec_fail) {
                note_block(core_.r[15], core_.cyc, core_.icount, core_.fn, core_.fz, core_.fc, core_.fv);
                core_.exec_recorded();
            }
        }
    }
    core_.cache.plant_stop(rec_head, false);
    // Retired just now (a retired head is never recorded): after the stop, since what it gave
    // back may count the head's passes too.
    if (retired(rec_head)) core_.cache.recompile_runs_to(rec_head);
}

// A pass that did not come round, touching nothing but memory (no device, no exception, no
// wait): nothing outside it changed what it read, so no loop inside it came round either (one
// that had would have gone round for ever). Their heads on its path are the same computation:
// they back off with it, unrecorded, unless they were proved (elsewhere, on other readings).
void SkipAhead::back_off_crossed(std::uint32_t threshold) {
    for (const Segment& seg : rec_segments) {
        const std::uint32_t t = seg.pc;
        if (t == rec_head || t >= kFlashSize) continue;
        LoopSlot& o = loops[(t >> 1) % kLoopSlots];
        if (o.target != t || o.threshold == kHotThreshold || o.threshold >= threshold) continue;
        if (const auto p = proofs.find(t); p != proofs.end() && p->second.any()) continue;
        set_threshold(o, threshold);
    }
}

void SkipAhead::retire(std::uint32_t head) {
    if (retired_gen != core_.bus.flash_generation()) {
        retired_heads.reset();
        retired_gen = core_.bus.flash_generation();
    }
    if (retired_list.empty()) retired_until = core_.cyc + retirement;
    retired_heads.set(head >> 1);
    retired_list.push_back(head);
}

// The retired heads return, backed off all the way: their passes are counted again.
void SkipAhead::unretire_all() {
    core_.cache.recount_branches();
    const bool current = retired_gen == core_.bus.flash_generation();
    retired_heads.reset();
    for (const std::uint32_t head : retired_list) {
        passes_left[head >> 1] = kMaxThreshold;
        if (current) core_.cache.recompile_runs_to(head);
    }
    retired_list.clear();
}

// The path of the pass just recorded, `insns` instructions, from its segments: each
// instruction's address and its cycle from the pass's start. False where the boundaries
// could not be told (cannot happen).
bool SkipAhead::recorded_path(std::uint64_t insns, std::vector<std::uint32_t>& pc,
                              std::vector<std::uint32_t>& start) {
    start.resize(insns);
    pc.resize(insns);
    // The stop at the head may have noted the next pass's first block: not this pass's.
    while (!rec_segments.empty() && rec_segments.back().index >= insns) rec_segments.pop_back();
    bool consistent = !rec_segments.empty() && rec_segments.front().index == 0;
    for (std::size_t i = 0; i < rec_segments.size() && consistent; ++i) {
        const Segment& seg = rec_segments[i];
        const std::uint64_t end = i + 1 < rec_segments.size() ? rec_segments[i + 1].index : insns;
        Cycle t = seg.at - rec_cyc;
        std::uint32_t a = seg.pc;
        // Within a segment the instructions follow one another, all but the last of them
        // halfword instructions of decoded flash (the last ends its block).
        for (std::uint64_t k = seg.index; k < end; ++k) {
            start[k] = static_cast<std::uint32_t>(t);
            pc[k] = a;
            if (k + 1 < end) {
                if (const unsigned n = core_.cache.cycles_of(a))
                    t += n;
                else
                    consistent = false;
                a += 2;
            }
        }
    }
    return consistent;
}

void SkipAhead::show_skipped(const SkippedRun& run) {
    if (core_.observer) core_.observer->on_skipped(run);
    if (core_.counting) core_.counting->skipped(run);
}

void SkipAhead::show_recorded() {
    core_.observer->on_instruction(core_.r[15], core_.cyc, core_.r[13]);
    rec_seen_pc.push_back(core_.r[15]);
    rec_seen_start.push_back(static_cast<std::uint32_t>(core_.cyc - rec_cyc));
    rec_seen_sp.push_back(core_.r[13]);
}

void SkipAhead::abort_recording(bool penalise) {
    set_recording(false);
    LoopSlot& s = loops[(rec_head >> 1) % kLoopSlots];
    if (s.target != rec_head) return;
    if (!penalise) {
        // Says nothing about the loop, but a pass that keeps being interrupted costs every
        // time: after two in a row the slot backs off as for a failure.
        s.length = std::max(s.length, core_.cyc - rec_cyc);  // a pass takes at least this long
        if (++s.interrupted < 2) {
            set_threshold(s, std::min(s.threshold, kFirstThreshold));
            return;
        }
    }
    // A failure of the loop's own (a device written, a pass that does not come round) when
    // backed off all the way already: the loop retires for a while.
    if (penalise && s.threshold == kMaxThreshold) retire(rec_head);
    set_threshold(s, std::min(std::max(s.threshold, kFirstThreshold) * 2, kMaxThreshold));
}

void SkipAhead::finish_recording(Cycle until) {
    set_recording(false);
    LoopSlot& s = loops[(rec_head >> 1) % kLoopSlots];
    const bool own_slot = s.target == rec_head;
    const bool came_round = same_head(head_state(), rec_start, rec_waits);
    // A pass of a loop proved before that ends elsewhere than it began, over memory only, is
    // kept as a proof of that one pass: the loop's readings come round, and so does this
    // change of reading.
    const auto set = proofs.find(rec_head);
    const bool once = !came_round && !rec_fail && !rec_device && !rec_waits && own_slot &&
                      core_.cyc > rec_cyc && set != proofs.end() && set->second.any();
    if (rec_fail || (!came_round && !once)) {
        // Back with other registers: the pass may have begun where a pass over other inputs
        // left them (a reading that changed), and the next one begins where this one ends.
        // Once in a row that earns a try at the very next pass, not a back-off. A loop proved
        // before is hot again (its readings come round); any other keeps its back-off (a
        // computation whose registers never come round backs off as far as before).
        if (!rec_fail && own_slot && s.strikes++ == 0) {
            const auto it = proofs.find(rec_head);
            if (it != proofs.end() && it->second.any())
                set_threshold(s, kHotThreshold);
            else
                passes_left[rec_head >> 1] = 1;
            return;
        }
        // Over memory alone (no device, no exception, no wait) the pass is a computation.
        const bool computation = !rec_fail && own_slot && !rec_device && !rec_waits && !rec_events;
        abort_recording(true);
        if (computation) back_off_crossed(s.threshold);
        return;
    }
    if (rec_waits && rec_events) {
        // A WFI or WFE may have returned at once on what an event in the pass made pending:
        // the pass depends on more than the state it began in.
        abort_recording(false);
        return;
    }
    if (!once && !still_holds(rec_reads)) {
        if (own_slot && s.strikes++ == 0) {
            set_threshold(s, kHotThreshold);  // verify again on the very next pass
        } else {
            abort_recording(true);
        }
        return;
    }
    const Cycle per = core_.cyc - rec_cyc;
    const std::uint64_t insns = core_.icount - rec_icount;
    if (core_.observer && rec_seen_pc.size() != insns) {
        // The observer did not see the whole pass (it came with the recording under way):
        // what it would be shown could not be told.
        abort_recording(false);
        return;
    }
    rec_seen_id = next_serial++;
    if (own_slot) {
        set_threshold(s, kHotThreshold);
        s.strikes = 0;
        s.interrupted = 0;
        s.length = per;
    }
    if (rec_device || per == 0) {  // never `once`
        // Counted, the pass's instructions are those of its path (shown, the observer's).
        if (core_.observer || !core_.counting || recorded_path(insns, rec_path_pc, rec_path_start))
            skip_passes(per, insns, until, nullptr);
        return;
    }

    // A proof: the boundaries, the registers at block starts, the accesses. It is built in
    // a slot of the head's set, whose memory it reuses.
    const std::uint32_t head = rec_head;
    Proof& p = proofs[head].slot_for_new(core_.bus.flash_generation());
    p.serial = next_serial++;
    p.head = rec_start;
    p.once = once;
    p.end = head_state();
    p.flash_generation = core_.bus.flash_generation();
    p.inputs.assign(rec_reads.begin(), rec_reads.end());
    p.writes.clear();
    for (const std::uint32_t o : rec_written) p.writes.push_back({o, core_.sram[o]});
    p.per = per;
    p.insns = insns;
    p.memory_only = true;
    p.waits = rec_waits;
    p.wake = rec_wake;
    if (core_.observer)
        p.sp.assign(rec_seen_sp.begin(), rec_seen_sp.end());
    else
        p.sp.clear();
    rec_path.swap(p.pc);  // the head's last path, to see whether this one is new
    bool consistent = recorded_path(insns, p.pc, p.start);
    while (!rec_checkpoints.empty() && rec_checkpoints.back().index >= insns)
        rec_checkpoints.pop_back();
    if (rec_checkpoints.empty() || rec_checkpoints.front().index != 0) consistent = false;
    for (std::uint64_t k = 1; k < insns && consistent; ++k)
        if (p.start[k] <= p.start[k - 1]) consistent = false;
    if (!consistent || p.start.back() >= per) {
        // The boundaries could not be told (cannot happen; judged safely all the same):
        // whole passes only, as for a pass that read a device (none for a single pass, and
        // none where the instructions must be counted).
        p.serial = 0;
        if (!once && (core_.observer || !core_.counting)) skip_passes(per, insns, until, nullptr);
        return;
    }
    p.checkpoints.assign(rec_checkpoints.begin(), rec_checkpoints.end());
    p.wlog.clear();
    for (const Access& acc : rec_log)
        if (acc.write) p.wlog.push_back(acc);
    // The accesses by byte, in instruction order for each (a counting sort: linear), and the
    // bytes touched as ranges (short gaps included: a byte no access names is no concern).
    if (byte_count.empty()) byte_count.assign(kSramSize, 0);
    p.touched.clear();
    for (const Access& acc : rec_log)
        if (byte_count[acc.offset]++ == 0) p.touched.push_back(acc.offset);
    std::sort(p.touched.begin(), p.touched.end());
    std::uint32_t pos = 0;
    p.ranges.clear();
    for (const std::uint16_t o : p.touched) {
        const std::uint32_t n_o = byte_count[o];
        byte_count[o] = pos;  // from a count to where this byte's accesses begin
        pos += n_o;
        if (!p.ranges.empty() && o - p.ranges.back().end <= static_cast<int>(kRangeGap))
            p.ranges.back().end = static_cast<std::uint16_t>(o + 1);
        else
            p.ranges.push_back({o, static_cast<std::uint16_t>(o + 1)});
    }
    p.by_byte.resize(rec_log.size());
    for (const Access& acc : rec_log) p.by_byte[byte_count[acc.offset]++] = acc;
    for (const std::uint16_t o : p.touched) byte_count[o] = 0;
    p.input_last_write.clear();
    for (const ByteRead& in : p.inputs) {
        Access last{Proof::kNoWrite, static_cast<std::uint16_t>(in.offset), 0, true};
        for (auto a = first_access(p, in.offset, 0); a != p.by_byte.end() && a->offset == in.offset;
             ++a)
            if (a->write) last = *a;
        p.input_last_write.push_back(last);
    }

    // One proof per loop: heads on this path are this loop's, not loops of their own (a pass
    // along the path the head's last proof took, with other data, adds no marks).
    const bool same_path = rec_path == p.pc && on_proved_gen == core_.bus.flash_generation();
    if (on_proved_path.size() != kFlashSize / 2 || on_proved_gen != core_.bus.flash_generation()) {
        on_proved_path.assign(kFlashSize / 2, 0);
        on_proved_gen = core_.bus.flash_generation();
    }
    for (std::uint64_t k = 1; k < insns && !same_path; ++k) {
        const std::uint32_t a = p.pc[k];
        if (a == head || a >= kFlashSize || on_proved_path[a >> 1]) continue;
        on_proved_path[a >> 1] = true;
        proofs.erase(a);  // never `head`: references to it stay good
    }
    resume.armed = false;
    if (once) {  // at its end already: the next pass may have a proof
        note_backward_branch(head);
        return;
    }
    run_cursor(Cursor{&p, head, core_.cyc, core_.icount, 0, p.head}, until);
}

// ---------------------------------------------------------------------------------------------
// A head's proofs

SkipAhead::Proof* SkipAhead::ProofSet::find(std::uint64_t serial) {
    for (Proof& p : slots)
        if (p.serial != 0 && p.serial == serial) return &p;
    return nullptr;
}

SkipAhead::Proof& SkipAhead::ProofSet::slot_for_new(std::uint64_t flash_generation) {
    for (Proof& p : slots)
        if (p.serial == 0 || p.flash_generation != flash_generation) return p;
    Proof& p = slots[next];
    next = (next + 1) % kSlots;
    return p;
}

bool SkipAhead::ProofSet::any() const {
    for (const Proof& p : slots)
        if (p.serial != 0) return true;
    return false;
}

bool SkipAhead::ProofSet::any_memory_only() const {
    for (const Proof& p : slots)
        if (p.serial != 0 && p.memory_only) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Skipping

void SkipAhead::skip_passes(Cycle per, std::uint64_t insns, Cycle until, const Proof* apply) {
    const Cycle horizon = std::min(core_.sched.next(), until);
    if (per == 0 || horizon <= core_.cyc || horizon == kNever) return;
    const std::uint64_t n = (horizon - core_.cyc) / per;
    if (n == 0) return;
    if (apply)  // the skipped passes store what the proved one stored
        for (const ByteRead& w : apply->writes) core_.sram[w.offset] = w.value;
    if (core_.observer || core_.counting) {
        // The pass is the proof's, or the one just recorded (without a proof of its own; its
        // path as the observer saw it, or as recorded for the counts).
        const LoopPass seen =
            apply ? pass_of(*apply)
            : core_.observer ? LoopPass{rec_seen_id, per, rec_seen_pc, rec_seen_start, rec_seen_sp}
                       : LoopPass{rec_seen_id, per, rec_path_pc, rec_path_start, {}};
        show_skipped({seen, core_.cyc, 0, n, 0});
    }
    core_.cyc += n * per;
    core_.icount += n * insns;
    core_.skipped += n * per;
}

bool SkipAhead::skip_by_proof(Cycle until) {
    const auto it = proofs.find(core_.r[15]);
    if (it == proofs.end()) return false;
    const HeadState here = head_state();
    const Proof* match = nullptr;
    for (const Proof& q : it->second.slots)
        if (q.serial != 0 && q.flash_generation == core_.bus.flash_generation() && showable(q) &&
            same_head(here, q.head, q.waits) && still_holds(q.inputs) &&
            (!q.waits || wake_state() == q.wake)) {
            match = &q;
            break;
        }
    if (!match) return false;
    // A proof that fits: the head is hot again, so that its next arrival looks for one at once
    // (the back-off of the recordings an interrupt broke would keep it from them for long).
    if (LoopSlot& s = loops[(core_.r[15] >> 1) % kLoopSlots]; s.target == core_.r[15])
        set_threshold(s, kHotThreshold);
    const Proof& p = *match;
    if (!p.memory_only) {
        skip_passes(p.per, p.insns, until, &p);
        return true;
    }
    run_cursor(Cursor{&p, it->first, core_.cyc, core_.icount, 0, p.head}, until);
    return true;
}

// Steps through the passes of a memory-only proof from where the cursor says the core is
// (instruction `from` of pass 0, at cycle cyc), firing the events where they fall, until one
// needs the core or the run's limit comes; the core is then put at that boundary.
bool SkipAhead::run_cursor(Cursor cur, Cycle until) {
    const Proof& p = *cur.proof;
    const std::uint64_t n = p.insns;
    std::uint64_t pass = 0;
    std::uint32_t index = cur.from;
    bool head_checked = cur.from == 0;
    auto time_of = [&](std::uint64_t j, std::uint32_t k) {
        return cur.s0 + j * p.per + p.start[k];
    };
    // What the core passes over, from where it is to instruction k of pass j, for the observer
    // and the counts.
    const bool shown = core_.observer || core_.counting;
    const LoopPass seen = shown ? pass_of(p) : LoopPass{};
    auto show = [&](std::uint64_t j, std::uint32_t k) {
        if (shown && (j > pass || k > index))
            show_skipped({seen, time_of(pass, 0), index, j - pass, k});
    };
    for (;;) {
        const Cycle stop = std::min(core_.sched.next(), until);
        if (stop == kNever) break;  // nothing will ever come: the core runs on by itself
        // The first boundary at or after `stop`, never before the one the core is at.
        const Cycle rel = stop > cur.s0 ? stop - cur.s0 : 0;
        std::uint64_t jt = rel / p.per;
        const auto off = static_cast<std::uint32_t>(rel % p.per);
        auto bt = static_cast<std::uint32_t>(std::lower_bound(p.start.begin(), p.start.end(), off) -
                                             p.start.begin());
        if (bt == n) {
            ++jt;
            bt = 0;
        }
        if (jt < pass || (jt == pass && bt < index)) {
            jt = pass;
            bt = index;
        }
        if (p.once && jt > 0) {  // the one pass ends first: the core at the head after it
            show(1, 0);
            core_.skipped += time_of(1, 0) - time_of(pass, index);
            materialize(cur, 1, 0);
            note_backward_branch(cur.head);
            return true;
        }
        if (jt > 0 && !head_checked) {
            // Pass 0 began before the skipping: its inputs for the next pass are what it
            // leaves at the head (its writes from `from` on over memory as it is).
            for (std::size_t i = 0; i < p.inputs.size(); ++i) {
                const ByteRead& in = p.inputs[i];
                const Access& last = p.input_last_write[i];
                const std::uint8_t v = last.index != Proof::kNoWrite && last.index >= cur.from
                                           ? last.value
                                           : core_.sram[in.offset];
                if (v != in.value) {  // the next pass would differ: stop at its head
                    show(1, 0);
                    core_.skipped += time_of(1, 0) - time_of(pass, index);
                    materialize(cur, 1, 0);
                    note_backward_branch(cur.head);  // an arrival there: a proof may fit it
                    return true;
                }
            }
            head_checked = true;
        }
        show(jt, bt);
        core_.skipped += time_of(jt, bt) - time_of(pass, index);
        pass = jt;
        index = bt;
        core_.cyc = time_of(pass, index);
        core_.icount = cur.k0 + pass * n + index;
        core_.sync_time();
        if (core_.sched.next() <= core_.cyc) core_.sched.fire_due();
        if (core_.cyc >= until || demanded() || (p.waits && !(wake_state() == p.wake))) break;
    }
    materialize(cur, pass, index);
    return true;
}

// Puts the core at instruction `index` of pass `pass`: memory from the pass's writes, the
// registers from the last checkpoint at or before it, the instructions between replayed.
void SkipAhead::materialize(const Cursor& cur, std::uint64_t pass, std::uint32_t index) {
    const Proof& p = *cur.proof;
    const Cycle target = cur.s0 + pass * p.per + p.start[index];
    const std::uint64_t target_count = cur.k0 + pass * p.insns + index;
    // Where the replay starts: a checkpoint of the recording, or where pass 0's skipping began.
    const auto cp =
        std::upper_bound(p.checkpoints.begin(), p.checkpoints.end(), index,
                         [](std::uint32_t k, const Checkpoint& c) { return k < c.index; }) -
        1;
    std::uint32_t at = cp->index;
    const bool from_resume = pass == 0 && at < cur.from;
    if (from_resume) at = cur.from;
    // Memory there: pass 0 from where the skipping began, or a whole pass's (idempotent)
    // writes, then the pass's writes up to the replay's start (the replay does the rest).
    std::uint32_t first = cur.from;
    if (pass > 0) {
        for (const ByteRead& w : p.writes) core_.sram[w.offset] = w.value;
        first = 0;
    }
    const auto by_index = [](const Access& acc, std::uint32_t k) { return acc.index < k; };
    const auto end = std::lower_bound(p.wlog.begin(), p.wlog.end(), at, by_index);
    for (auto acc = std::lower_bound(p.wlog.begin(), end, first, by_index); acc != end; ++acc)
        core_.sram[acc->offset] = acc->value;
    const HeadState& regs = from_resume ? cur.from_regs : pass > 0 && p.once ? p.end : cp->regs;
    set_head_state(regs);
    if (p.waits) core_.event_reg = regs.event_reg;  // a pass with WFE or SEV in it changes it
    core_.cyc = cur.s0 + pass * p.per + p.start[at];
    core_.icount = cur.k0 + pass * p.insns + at;
    const bool was = skip_enabled;
    skip_enabled = false;  // the replay counts no loops, and no instructions (shown skipped)
    ExecCounter* const was_counting = core_.counting;
    core_.counting = nullptr;
    while (core_.icount < target_count && !core_.fault_raised) core_.exec_single();
    skip_enabled = was;
    core_.counting = was_counting;
    if (core_.cyc != target || core_.icount != target_count || core_.r[15] != p.pc[index])
        throw std::logic_error("skip-ahead: the replay of a proved pass left its boundaries");
    core_.skipped -= target - (cur.s0 + pass * p.per + p.start[at]);  // the replayed ran for real
    if (pass > 0 && p.once) {                                   // nothing of it is left to resume
        resume.armed = false;
        return;
    }
    arm_resume(Cursor{cur.proof, cur.head, cur.s0 + pass * p.per, cur.k0 + pass * p.insns, index,
                      head_state()},
               index);
}

// The first access to byte `offset` at or after instruction `index`.
std::vector<SkipAhead::Access>::const_iterator SkipAhead::first_access(const Proof& p,
                                                                       std::uint32_t offset,
                                                                       std::uint32_t index) {
    return std::lower_bound(p.by_byte.begin(), p.by_byte.end(), std::pair{offset, index},
                            [](const Access& x, std::pair<std::uint32_t, std::uint32_t> k) {
                                return x.offset < k.first ||
                                       (x.offset == k.first && x.index < k.second);
                            });
}

void SkipAhead::arm_resume(const Cursor& cur, std::uint32_t index) {
    const Proof& p = *cur.proof;
    resume.armed = true;
    resume.cursor = cur;
    resume.pc = p.pc[index];
    resume.serial = p.serial;
    resume.bytes.clear();
    for (const Proof::Range& rg : p.ranges)
        resume.bytes.insert(resume.bytes.end(), core_.sram + rg.begin, core_.sram + rg.end);
}

bool SkipAhead::try_resume(Cycle until) {
    if (!resume.armed || core_.r[15] != resume.pc) return false;
    resume.armed = false;
    const auto it = proofs.find(resume.cursor.head);
    const Proof* found = it == proofs.end() ? nullptr : it->second.find(resume.serial);
    if (!found) return false;
    const Proof& p = *found;
    Cursor cur = resume.cursor;
    cur.proof = &p;
    if (p.flash_generation != core_.bus.flash_generation() || !skip_allowed() || !showable(p) ||
        !same_head(head_state(), cur.from_regs, p.waits) || (p.waits && !(wake_state() == p.wake)))
        return false;
    // A byte changed meanwhile must not be read by the rest of the pass before it writes it.
    const std::uint8_t* was = resume.bytes.data();
    for (const Proof::Range& rg : p.ranges) {
        const unsigned len = rg.end - rg.begin;
        if (std::memcmp(core_.sram + rg.begin, was, len) != 0) {
            for (unsigned i = 0; i < len; ++i) {
                const std::uint32_t o = rg.begin + i;
                if (core_.sram[o] == was[i]) continue;
                const auto acc = first_access(p, o, cur.from);
                if (acc != p.by_byte.end() && acc->offset == o && !acc->write) return false;
            }
        }
        was += len;
    }
    if (cur.from == 0 && !still_holds(p.inputs)) return false;
    cur.s0 = core_.cyc - p.start[cur.from];
    cur.k0 = core_.icount - cur.from;
    return run_cursor(cur, until);
}

}  // namespace orvex
