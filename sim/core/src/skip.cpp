// Skip-ahead over loops that provably change nothing until the next scheduled event.
//
// A taken backward branch counts its target in a small table. When one target has been hit
// `threshold` times in a row of that slot, the run loop records the next iteration from that
// loop head: it runs normally, but notes whether any memory write changed memory, any device
// was written, any device read was not stable (Device::read_is_stable), or anything broke the
// run (exception, fault, stop, sleep). Back at the head with the same registers, flags and
// stack pointers, running the loop again can only repeat the same iteration, so whole
// iterations are skipped up to (not past) the next event or the run limit: events fire at the
// same boundary and the same cycle as without the jump. On failure the slot backs off.
#include "core_impl.hpp"

namespace orvex {

namespace {
constexpr std::uint32_t kFirstThreshold = 4;
constexpr std::uint32_t kMaxThreshold = 1u << 12;
}  // namespace

void Cpu::Impl::note_backward_branch(std::uint32_t target) {
    LoopSlot& s = loops[(target >> 1) % kLoopSlots];
    if (s.target != target) {
        s.target = target;
        s.count = 0;
        s.threshold = kFirstThreshold;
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
    rec_head = r[15];
    rec_cyc = cyc;
    rec_icount = icount;
    std::memcpy(rec_regs, r, sizeof r);
    rec_sp_other = sp_other;
    rec_apsr = xpsr();
}

void Cpu::Impl::abort_recording() {
    rec = false;
    LoopSlot& s = loops[(rec_head >> 1) % kLoopSlots];
    if (s.target == rec_head) s.threshold = std::min(s.threshold * 2, kMaxThreshold);
}

void Cpu::Impl::finish_recording(Cycle until) {
    rec = false;
    const bool same = !rec_fail && std::memcmp(rec_regs, r, sizeof r) == 0 &&
                      rec_sp_other == sp_other && rec_apsr == xpsr();
    if (!same) {
        abort_recording();
        return;
    }
    LoopSlot& s = loops[(rec_head >> 1) % kLoopSlots];
    if (s.target == rec_head) s.threshold = kFirstThreshold;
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
