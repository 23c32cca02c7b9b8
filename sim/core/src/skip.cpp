// Skip-ahead over loops that provably change nothing until the next scheduled event.
//
// A taken backward branch counts its target in a direct-mapped table. When one target has been
// hit `threshold` times in a row of that slot, the run loop records the next iteration from
// that loop head: it runs normally, but logs the pass's inputs from SRAM (every byte it reads
// before storing to it, with the value read), and notes whether any device was written, any
// device read was not stable (Device::read_is_stable), any instruction came from outside flash,
// or anything broke the run (exception, fault, stop, sleep). The pass is a function of the
// registers and its inputs. Back at the head with the same registers, flags and stack pointers
// and with every input byte still holding the value the pass read, the next pass reads the same
// inputs, takes the same path and stores the same values, so it ends where this one ended; so
// does every pass after it. Whole iterations are then skipped up to (not past) the next event
// or the run limit: events fire at the same boundary and the same cycle as without the jump.
// Bytes the pass only overwrites may differ from what it found (an exception frame left below
// the stack pointer, say): the next pass overwrites them with the same values again.
//
// A proved pass that touched memory only (no device, no system register) is kept as a proof:
// the registers at the head, its inputs and the final value of every byte it stored to. When
// the core comes back to the head after an event with the same registers and the inputs
// unchanged, the proof stands without running a verifying pass: its stores are applied and the
// whole passes up to the next event are skipped at once. (A pass that read a device must run
// again, since an event may have changed what the device answers.)
//
// A loop that was skipped once is hot: when the core comes back to it after the event, the
// very next iteration is recorded, so only the interrupted pass and one verifying pass run
// between two events. A verifying pass whose only fault was a changed input (results that an
// interrupt changed, read back on the next pass) is retried once at the next pass. Any other
// failure backs the slot off exponentially; an interruption by an event or an exception says
// nothing about the loop and costs it nothing.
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
    rec_reads.clear();
    rec_written.clear();
    rec_device = false;
    if (rec_stamp.empty()) rec_stamp.assign(kSramSize, 0);
    if (++rec_id == 0) {  // the stamps wrapped: start them afresh
        std::fill(rec_stamp.begin(), rec_stamp.end(), 0);
        rec_id = 1;
    }
    rec_head = r[15];
    rec_cyc = cyc;
    rec_icount = icount;
    rec_start = head_state();
}

Cpu::Impl::HeadState Cpu::Impl::head_state() const {
    HeadState h{};
    std::memcpy(h.regs, r, sizeof r);
    h.sp_other = sp_other;
    h.xpsr = xpsr();
    h.primask = primask_;
    h.control = control_;
    return h;
}

bool Cpu::Impl::still_holds(const std::vector<ByteRead>& bytes) const {
    for (const ByteRead& b : bytes)
        if (sram[b.offset] != b.value) return false;
    return true;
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
    if (rec_fail || !(head_state() == rec_start)) {
        abort_recording(true);
        return;
    }
    LoopSlot& s = loops[(rec_head >> 1) % kLoopSlots];
    const bool own_slot = s.target == rec_head;
    if (!still_holds(rec_reads)) {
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
    if (!rec_device && per != 0) {
        Proof& p = proofs[rec_head];
        p.head = rec_start;
        p.flash_generation = bus.flash_generation();
        p.inputs = rec_reads;
        p.writes.clear();
        for (const std::uint32_t o : rec_written) p.writes.push_back({o, sram[o]});
        p.per = per;
        p.insns = insns;
    }
    skip_passes(per, insns, until, nullptr);
}

void Cpu::Impl::skip_passes(Cycle per, std::uint64_t insns, Cycle until, const Proof* apply) {
    const Cycle horizon = std::min(sched.next(), until);
    if (per == 0 || horizon <= cyc || horizon == kNever) return;
    const std::uint64_t n = (horizon - cyc) / per;
    if (n == 0) return;
    if (apply)  // the skipped passes store what the proved one stored
        for (const ByteRead& w : apply->writes) sram[w.offset] = w.value;
    cyc += n * per;
    icount += n * insns;
    skipped += n * per;
}

bool Cpu::Impl::skip_by_proof(Cycle until) {
    const auto it = proofs.find(r[15]);
    if (it == proofs.end()) return false;
    const Proof& p = it->second;
    if (p.flash_generation != bus.flash_generation() || !(head_state() == p.head) ||
        !still_holds(p.inputs))
        return false;
    skip_passes(p.per, p.insns, until, &p);
    return true;
}

}  // namespace orvex
