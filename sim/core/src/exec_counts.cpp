// Exact execution counts: the notes of the executors summed up (exec_counts.hpp).
#include "exec_counts.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "decode.hpp"

namespace orvex {

// The arrays come from calloc, so they must go back through free; the default delete[] would not
// match.
void ExecCounter::Free::operator()(std::uint64_t* p) const { std::free(p); }

// Zeroed pages from the system: untouched where nothing runs.
ExecCounter::Array ExecCounter::zeroed(std::size_t n) {
    auto* p = static_cast<std::uint64_t*>(std::calloc(n, sizeof(std::uint64_t)));
    if (!p) throw std::bad_alloc();
    return Array(p);
}

ExecCounter::ExecCounter(const Bus& bus)
    : bus_(bus),
      begun_(zeroed(kFlashSlots)),
      jumped_(zeroed(kFlashSlots)),
      left_(zeroed(kFlashSlots)),
      retired_(zeroed(kCodeSlots)),
      taken_(zeroed(kCodeSlots)) {}

// Zeroes the arrays in place, so pointers handed out by begun(), jumped() and left() stay valid.
// Skipped passes not yet settled are dropped with the rest.
void ExecCounter::clear() {
    for (std::uint64_t* a : {begun_.get(), jumped_.get(), left_.get()})
        std::memset(a, 0, kFlashSlots * sizeof *a);
    for (std::uint64_t* a : {retired_.get(), taken_.get()})
        std::memset(a, 0, kCodeSlots * sizeof *a);
    passes_.clear();
}

std::uint32_t ExecCounter::halfword(std::uint32_t addr) const {
    // Both bytes must lie in flash for the direct read; anything else goes through peek, and a
    // failed one gives 0, which is no B<cond>.
    if (addr < kFlashSize - 1) {
        const std::uint8_t* p = bus_.flash() + addr;
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8;
    }
    std::uint8_t b[2] = {};
    return bus_.peek(addr, b) ? std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 : 0;
}

bool ExecCounter::conditional(std::uint32_t pc, std::uint32_t& target) const {
    const std::uint32_t hw = halfword(pc);
    // Conditions 14 and 15 are UDF and SVC, not branches. For 0xD1FE at 0x100, imm8 is -2, so the
    // target is 0x100 + 4 - 4 = 0x100. `target` is set only on true.
    if ((hw & 0xF000) != 0xD000 || ((hw >> 8) & 0xF) >= 14) return false;
    target = pc + 4 + thumb::sext(hw & 0xFF, 8) * 2;
    return true;
}

ExecCounter::Pass& ExecCounter::pass_for(const LoopPass& pass) {
    if (const auto it = passes_.find(pass.id); it != passes_.end()) return it->second;
    // settle() empties the map, so a reference returned earlier must not be kept across calls.
    if (passes_.size() >= 64) settle();  // proofs come and go: keep a few
    Pass p;
    const std::size_t n = pass.pc.size();
    p.slots.resize(n);
    p.takes.resize(n);
    p.parts.assign(n + 1, 0);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t pc = pass.pc[k];
        std::uint32_t target;
        // The last instruction is followed by the first, as the pass is a loop.
        const std::uint32_t next = pass.pc[k + 1 < n ? k + 1 : 0];
        p.slots[k] = slot(pc);
        p.takes[k] = conditional(pc, target) && next != pc + 2;
    }
    return passes_.emplace(pass.id, std::move(p)).first->second;
}

void ExecCounter::settle() {
    for (auto& [id, p] : passes_) {
        std::int64_t part = 0;
        for (std::size_t k = 0; k < p.slots.size(); ++k) {
            part += p.parts[k];
            // `part` is the running sum of differences, so c is how often instruction k was passed
            // over.
            const std::uint64_t c = p.whole + static_cast<std::uint64_t>(part);
            if (c == 0 || p.slots[k] == kNoSlot) continue;
            retired_[p.slots[k]] += c;
            if (p.takes[k]) taken_[p.slots[k]] += c;
        }
    }
    passes_.clear();
}

// With 4 instructions, from 2, to 1 and passes 3, the counts come to 3, 2, 3, 3: the tail, two
// whole passes, then the first instruction. `to` itself is excluded.
void ExecCounter::skipped(const SkippedRun& run) {
    Pass& p = pass_for(run.pass);
    const auto n = static_cast<std::uint32_t>(p.slots.size());
    ++p.parts[run.from];  // from `from` on, in the first pass
    if (run.passes == 0) {
        --p.parts[run.to];
        return;
    }
    --p.parts[n];
    p.whole += run.passes - 1;
    ++p.parts[0];  // the last pass, up to `to`
    --p.parts[run.to];
}

std::vector<InstructionCount> ExecCounter::counts() {
    // Must come first: the loop below reads only the arrays.
    settle();
    std::vector<InstructionCount> out;
    // Flash: the stretches summed up (see exec_counts.hpp), plus the instruction executor's.
    std::uint64_t covering = 0;  // stretches begun at or before k, not ended before it
    for (std::uint32_t k = 0; k < kCodeSlots; ++k) {
        std::uint64_t retired = retired_[k], jumps = 0;
        if (k < kFlashSize / 2) {
            covering += begun_[k];
            covering -= left_[k];
            retired += covering;
            jumps = jumped_[k];
            // Subtracted after `retired` is summed, since the jump itself ran: begun at 10 and
            // jumped at 12 counts 10, 11 and 12, not 13.
            covering -= jumps;
        }
        if (retired == 0) continue;
        const std::uint32_t addr = address(k);
        InstructionCount c{addr, retired, false, 0};
        std::uint32_t target;
        if (conditional(addr, target)) {
            c.conditional = true;
            c.taken = target == addr + 2 ? 0 : taken_[k] + jumps;
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace orvex
