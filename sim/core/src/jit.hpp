// The block executor's compiler: a run of the block executor's decoded entries into host code
// that runs the whole run in one call.
//
// A compiled run begins where the block executor would run its first instruction with nothing
// to check (the block fits before the limit, no bus hook watches, no recording logs). Each step
// runs its instruction's statement (insns.hpp), as the block executor's form of it says (with
// its flags or without: forms.hpp), with host code for each of the statement's words: the
// registers where the core keeps them, the flags as the block executor keeps them (N and Z as
// one value, C, V). A B<cond> a short way forward inside it branches in host code and takes back
// what the instructions it skips would have cost, exactly as the predicate it replaces. Loads
// and stores take their fast way (SRAM, and flash for loads) and return at the instruction
// otherwise, as do PUSH and POP; so nothing can fault or reach a device inside a run. Besides
// memory, the registers and the executor's times and counts, a run touches skip-ahead's count
// of a loop's passes and, while they are kept, the execution counts' notes.
//
// A run that reaches the branch ending its block (B, BL, B<cond>, a CMP with its B<cond>, BX,
// BLX, MOV PC, POP {..., PC}) takes it as the block executor does and enters the next block
// when it fits before the limit: it goes on into that block's run in host code when the block
// has one, and returns there otherwise. It returns the halfword index of the instruction the
// block executor goes on from: the first it does not run, or the branch itself where entering
// needs what only the executor does (the limit reached, skip-ahead looking at a loop, an
// exception return, code outside flash).
//
// Host code is made on x86-64 only; elsewhere compile() makes none and the block executor
// runs every instruction itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "forms.hpp"

namespace orvex::jit {

// What a compiled run takes and leaves besides the registers.
struct Frame {
    std::int64_t nz;           // N and Z: the sign is N, the low word zero is Z
    std::uint64_t last_start;  // the block executor's cycle and count at the start of the
    std::uint64_t last_done;   // block's last instruction (less what predicates taken skip)
    std::uint8_t c, v;
    std::uint64_t scratch;  // the run's own
};
using Fn = std::uint32_t (*)(std::uint32_t* regs, Frame* frame);

// Where a run finds what decides whether it enters the next block: the block executor's limit,
// each entry's distances and each run's code.
struct Env {
    const std::uint32_t* regs = nullptr;  // what the run is called with
    const std::uint64_t* limit = nullptr;
    const std::uint32_t* ipsr = nullptr;  // an exception is active (a return may be one's)
    std::uint8_t* sram = nullptr;
    const std::uint8_t* flash = nullptr;
    // Every flash halfword's entry (blocks::Entry) and every halfword's run (its code to go on
    // in, at `chained_at` in entries of `run_size` bytes).
    const blocks::Entry* entries = nullptr;
    const std::uint8_t* runs = nullptr;
    std::uint32_t run_size = 0, chained_at = 0;
    // While execution counts are kept (exec_counts.hpp): by flash halfword, the straight
    // stretches begun there and the jumps taken from there; null otherwise.
    std::uint64_t* begun = nullptr;
    std::uint64_t* jumped = nullptr;
};

// A block a run's branch may enter.
struct Target {
    std::uint32_t index = 0;              // its first instruction's halfword index
    std::uint32_t cycles = 0;             // the branch's cycles that way
    const blocks::Entry* entry = nullptr;  // its entry, with its distances
    const void* const* code = nullptr;    // its run's code to go on in, or null there
    // A backward branch, when skip-ahead counts loops: the passes left to the head before the
    // branch asks skip-ahead (the block executor takes the last one), within 2 GiB of Env::regs.
    std::uint32_t* passes_left = nullptr;
};

// One step of a run: an entry of the block executor's, as it is decoded (its form and its
// operands), or two where a compare runs with the B<cond> after it.
struct Step {
    blocks::Form form = blocks::Form::Nop;
    blocks::Operands operands{};
    bool flags = false;        // sets the flags it may set (its form is not the one without)
    std::uint8_t insns = 1;    // instructions it stands for (0: the branch that ends the run)
    // A predicate (a B<cond> run as one, a compare with its predicate): its condition, the
    // instruction it skips to (counted from the run's first, at most the run's length: the
    // start of a step or the end), and what taken takes back.
    std::uint8_t cond = 0;
    std::uint16_t join = 0;
    std::uint32_t cycles_back = 0, insns_back = 0;
    // The instruction that ends the block: a branch (B, BL, B<cond>, CMP with B<cond>: `form`,
    // `cond`), where it goes taken and not taken; or a jump to an address from a register or
    // the stack (BX, BLX, MOV PC, POP {..., PC}).
    enum class End : std::uint8_t { None, Branch, Jump };
    End end = End::None;
    Target taken, not_taken;
    bool is_predicate() const;
};

// Whether this host can run compiled runs.
bool available();

// Host code for runs, in one region of executable memory per core, made again from nothing on
// reset() (when flash changes, say).
class Compiler {
public:
    static constexpr std::size_t kRegionBytes = 2u << 20;  // more than any image needs
    explicit Compiler(std::size_t region_bytes = kRegionBytes);
    ~Compiler();
    Compiler(const Compiler&) = delete;
    Compiler& operator=(const Compiler&) = delete;
    // The run from halfword index `start` as one function, and where another run's branch
    // goes on into it; nulls when it does not fit (the region is full: the block executor
    // runs it then).
    struct Code {
        Fn fn = nullptr;
        const void* chained = nullptr;
    };
    Code compile(std::uint32_t start, std::span<const Step> steps, const Env& env);
    void reset();
    bool full() const;  // no room for another run until reset()
    // Runs compiled so far, and runs it could not compile but for lack of room (a fault).
    struct Counts {
        std::uint64_t compiled = 0, refused = 0;
    };
    Counts counts() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::jit
