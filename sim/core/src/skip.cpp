// Skip-ahead over loops that provably change nothing until the next scheduled event.
//
// A taken backward branch counts its target in a direct-mapped table. When one target has been
// hit `threshold` times in a row of that slot, the run loop records the next iteration from
// that loop head: it runs normally, but logs every SRAM byte it stores to, and notes whether
// any device was written, any device read was not stable (Device::read_is_stable), or anything
// broke the run (exception, fault, stop, sleep). Back at the head with the same registers,
// flags and stack pointers and with SRAM as the pass found it (a byte may change several times
// in between: the calls of one pass reuse the same stack slots), running the loop again can
// only repeat the same iteration, so whole iterations are skipped up to (not past) the next
// event or the run limit: events fire at the same boundary and the same cycle as without the
// jump.
//
// A loop that was skipped once is hot: when the core comes back to it after the event, the
// very next iteration is recorded, so only the interrupted pass and one verifying pass run
// between two events. A verifying pass whose only fault was storing new values (over an
// exception frame left below the stack pointer, or results that an interrupt changed) is
// retried once at the next pass: if the loop is really idle, that pass stores exactly what the
// first one left. Any other failure backs the slot off exponentially; an interruption by an
// event or an exception says nothing about the loop and costs it nothing.
#include "core_impl.hpp"

namespace orvex {

namespace {
constexpr std::uint32_t kFirstThreshold = 4;
constexpr std::uint32_t kHotThreshold = 1;
constexpr std::uint32_t kMaxThreshold = 1u << 12;
}  // namespace

void Cpu::Impl::note_backward_branch(std::uint32_t target) {
    LoopSlot& s = loops[(target >> 1) % kLoopSlots];
    if (s.target != target) {
        // A hot loop keeps its slot against one collision; a second in a row takes it.
        if (s.threshold == kHotThreshold && s.count == 0) {
            s.count = 1;
            return;
        }
        s = LoopSlot{target, 0, kFirstThreshold, 0};
    }
    if (++s.count >= s.threshold) {
        s.count = 0;
        skip_candidate = target;
        skip_armed = true;
        break_loop();
    }
}

bool Cpu::Impl::skip_allowed() const {
    return skip_enabled && !bus.has_hooks() && breakpoints.empty() && !exec_hook && tbit &&
           !sleeping;
}

void Cpu::Impl::start_recording() {
    rec = true;
    rec_fail = false;
    rec_log.clear();
    rec_head = r[15];
    rec_cyc = cyc;
    rec_icount = icount;
    std::memcpy(rec_regs, r, sizeof r);
    rec_sp_other = sp_other;
    rec_apsr = xpsr();
}

bool Cpu::Impl::sram_back_to_start() {
    // Undo the pass's stores, newest first, which leaves SRAM as the pass found it; then
    // compare with what the pass left. If they differ, put the pass's result back.
    rec_end.resize(rec_log.size());
    for (std::size_t i = 0; i < rec_log.size(); ++i) rec_end[i] = sram[rec_log[i].offset];
    for (std::size_t i = rec_log.size(); i-- > 0;) sram[rec_log[i].offset] = rec_log[i].before;
    bool same = true;
    for (std::size_t i = 0; i < rec_log.size() && same; ++i)
        same = rec_end[i] == sram[rec_log[i].offset];
    if (!same)
        for (std::size_t i = 0; i < rec_log.size(); ++i) sram[rec_log[i].offset] = rec_end[i];
    return same;
}

void Cpu::Impl::abort_recording(bool penalise) {
    rec = false;
    LoopSlot& s = loops[(rec_head >> 1) % kLoopSlots];
    if (s.target != rec_head) return;
    if (!penalise) {
        s.threshold = std::min(s.threshold, kFirstThreshold);
        return;
    }
    s.threshold = std::min(std::max(s.threshold, kFirstThreshold) * 2, kMaxThreshold);
    s.strikes = 0;
}

void Cpu::Impl::finish_recording(Cycle until) {
    rec = false;
    const bool same_regs = std::memcmp(rec_regs, r, sizeof r) == 0 &&
                           rec_sp_other == sp_other && rec_apsr == xpsr();
    if (!same_regs || rec_fail) {
        abort_recording(true);
        return;
    }
    LoopSlot& s = loops[(rec_head >> 1) % kLoopSlots];
    const bool own_slot = s.target == rec_head;
    if (!sram_back_to_start()) {
        if (own_slot && s.strikes++ == 0) {
            s.threshold = kHotThreshold;  // verify again on the very next pass
            s.count = 0;
        } else {
            abort_recording(true);
        }
        return;
    }
    if (own_slot) {
        s.threshold = kHotThreshold;
        s.count = 0;
        s.strikes = 0;
    }
    const Cycle per = cyc - rec_cyc;
    const std::uint64_t insns = icount - rec_icount;
    const Cycle horizon = std::min(sched.next(), until);
    if (per == 0 || horizon <= cyc || horizon == kNever) return;
    const std::uint64_t n = (horizon - cyc) / per;
    if (n == 0) return;
    cyc += n * per;
    icount += n * insns;
    skipped += n * per;
}

}  // namespace orvex
