// Exact execution counts (Cpu::set_exec_counting): what each executor notes, and how the
// counts come out of it.
//
// The instruction executor notes every instruction it retires, and every conditional branch it
// takes, at the instruction's address. The block executor and the compiled runs note nothing
// per instruction: they run straight stretches of flash, one instruction after the next, and
// note only where a stretch begins and where it ends. A stretch begins where the block
// executor is entered and at the target of every jump it or a run takes; it ends at a jump
// taken (a branch, a conditional branch taken, a predicate that skips what follows it, a jump
// to an address from a register or the stack), noted at the jump's first halfword, or before
// an instruction that does not run in it (left to the instruction executor, or faulting),
// noted there. A stretch covers every halfword from its beginning to its end, so the
// instruction at halfword k ran
//
//     count(k) = Σ begun[j ≤ k] − Σ jumped[j < k] − Σ left[j ≤ k]
//
// times in them (a stretch that is left where it begins adds nothing). A conditional branch's
// jumps are the times it was taken. Noting costs two increments per jump and one per stretch
// left, nothing per instruction or per branch not taken. It depends on nothing decoded: code
// decoded again, compiled again or planted with a stop counts the same.
//
// Skipped passes count every instruction of the pass, as recorded (SkippedRun: the
// instructions the core would have run); a conditional branch in them was taken where the
// next instruction is not the one after it. A branch to the very next instruction goes on
// there either way: it counts as never taken, in every executor. A stretch costs nothing per
// instruction either: each pass skipped from keeps how many times each of its instructions
// was passed over (whole passes as one number, parts of a pass as the two ends of the part),
// and that is added to the counts by address when they are read, or when the pass is put
// aside for others.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "orvex/common/device.hpp"
#include "orvex/core/cpu.hpp"

namespace orvex {

class ExecCounter {
public:
    // Flash halfwords, and one past the end (a stretch left there).
    static constexpr std::uint32_t kFlashSlots = kFlashSize / 2 + 1;
    // Every halfword code can run from: flash, then SRAM.
    static constexpr std::uint32_t kCodeSlots = kFlashSize / 2 + kSramSize / 2;
    static constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};

    explicit ExecCounter(const Bus& bus);
    ExecCounter(const ExecCounter&) = delete;
    ExecCounter& operator=(const ExecCounter&) = delete;

    // The fast executors' notes, by flash halfword index (the block executor and compiled runs
    // increment them in place).
    std::uint64_t* begun() { return begun_.get(); }
    std::uint64_t* jumped() { return jumped_.get(); }
    std::uint64_t* left() { return left_.get(); }

    // The instruction executor: the instruction at `pc` retired; it was a conditional branch
    // that was taken (to another address than the next instruction's).
    void retired(std::uint32_t pc) {
        if (const std::uint32_t s = slot(pc); s != kNoSlot) ++retired_[s];
    }
    void taken(std::uint32_t pc) {
        if (const std::uint32_t s = slot(pc); s != kNoSlot) ++taken_[s];
    }

    // Instructions skip-ahead passed over, as the observer is shown them.
    void skipped(const SkippedRun& run);

    // Every instruction that retired, by address.
    std::vector<InstructionCount> counts();
    void clear();

    // The slot of a code address, or kNoSlot.
    static std::uint32_t slot(std::uint32_t addr) {
        if (addr < kFlashSize) return addr >> 1;
        const std::uint32_t o = addr - kSramBase;
        return o < kSramSize ? kFlashSize / 2 + (o >> 1) : kNoSlot;
    }
    static std::uint32_t address(std::uint32_t slot) {
        return slot < kFlashSize / 2 ? slot << 1 : kSramBase + ((slot - kFlashSize / 2) << 1);
    }

private:
    struct Free {
        void operator()(std::uint64_t* p) const;
    };
    using Array = std::unique_ptr<std::uint64_t[], Free>;
    static Array zeroed(std::size_t n);
    // The halfword at a code address (0 outside code).
    std::uint32_t halfword(std::uint32_t addr) const;
    // Whether the instruction at `pc` is a B<cond>, and where it goes taken.
    bool conditional(std::uint32_t pc, std::uint32_t& target) const;
    // A pass skipped from: its instructions (their slots, and whether each is a B<cond>
    // taken there), and how many times each was passed over so far: `whole` times every
    // one, and from k on the sum of parts[0..k] more.
    struct Pass {
        std::vector<std::uint32_t> slots;
        std::vector<bool> takes;
        std::uint64_t whole = 0;
        std::vector<std::int64_t> parts;  // one more than the instructions
    };
    Pass& pass_for(const LoopPass& pass);
    // Each pass's counts added by address, and the passes put aside.
    void settle();

    const Bus& bus_;
    Array begun_, jumped_, left_;  // the fast executors', kFlashSlots each
    Array retired_, taken_;        // the instruction executor's and skipped passes', kCodeSlots
    std::unordered_map<std::uint64_t, Pass> passes_;  // by pass id (a few)
};

}  // namespace orvex
