// The block executor's compiler: a run of operations on registers, as the block executor has
// decoded them, into host code that runs the whole run in one call.
//
// A compiled run begins where the block executor would run its first operation with nothing
// to check (the block fits before the limit, no bus hook watches, no recording logs). It reads
// and writes the registers where the core keeps them and takes and leaves the flags as the
// block executor keeps them (N and Z as one value, C, V); a B<cond> a short way forward inside
// it branches in host code and takes back what the operations it skips would have cost,
// exactly as the predicate it replaces. It touches no memory but the registers, the
// executor's times and counts and skip-ahead's count of a loop's passes, so nothing can fault
// or reach a device inside it.
//
// A run that reaches the branch ending its block (B, BL, B<cond>, a CMP with its B<cond>)
// takes it as the block executor does and enters the next block when it fits before the
// limit: it goes on into that block's run in host code when the block has one, and returns
// there otherwise. It returns the halfword index of the instruction the block executor goes on
// from: the first it does not run, or the branch itself where entering needs what only the
// executor does (the limit reached, skip-ahead looking at a loop).
//
// Host code is made on x86-64 only; elsewhere compile() makes none and the block executor
// runs every operation itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace orvex::jit {

// What a compiled run takes and leaves besides the registers.
struct Frame {
    std::int64_t nzv;    // N and Z: the sign is N, the low word zero is Z
    std::uint64_t tend;  // the block executor's cycle and count at the start of the block's
    std::uint64_t cend;  // last instruction (less what predicates taken skip)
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
    // Every flash halfword's entry: its distances (16-bit pre, 8-bit rest at these offsets
    // in entries of `entry_size` bytes), and every halfword's run (its code to go on in).
    const std::uint8_t* entries = nullptr;
    std::uint32_t entry_size = 0, pre_at = 0, rest_at = 0;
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
    const std::uint8_t* entry = nullptr;  // its entry, with its distances (Env::pre_at, rest_at)
    const void* const* code = nullptr;    // its run's code to go on in, or null there
    // A backward branch, when skip-ahead counts loops: the passes left to the head before the
    // branch asks skip-ahead (the block executor takes the last one), within 2 GiB of Env::regs.
    std::uint32_t* passes_left = nullptr;
};

// The operations it compiles. Registers in d, n, m as the block executor's decoder puts them:
// the two-operand forms (And ... Mvn, AddHi) have Rdn in d and Rm in n.
enum class Kind : std::uint8_t {
    MovReg,    // d = n (MOVS Rd, Rm)
    LslImm,    // d = n << imm (1-31)
    LsrImm,    // d = n >> imm (1-31)
    Lsr32,     // d = 0, C from bit 31 of n
    AsrImm,    // d = n >> imm, signed (1-31)
    Asr32,     // d = n >> 31, signed
    AddReg,    // d = n + m
    SubReg,    // d = n - m
    AddImm,    // d = n + imm
    SubImm,    // d = n - imm
    MovImm,    // d = imm (flags: N and Z)
    Const,     // d = imm, no flags (a literal's word, an ADR)
    AddConst,  // d = n + imm, no flags (ADD Rd, SP, #imm)
    AddSp,     // SP += imm (signed 32 bits)
    CmpImm,    // flags of d - imm
    CmpReg,    // flags of d - n
    Cmn,       // flags of d + n
    Tst,       // N, Z of d & n
    // d = d op n (Mvn: ~n)
    And,
    Eor,
    Orr,
    Bic,
    Mvn,
    Mul,
    Rsb,  // d = 0 - n
    // d = d + n + C, d + ~n + C
    Adc,
    Sbc,
    // d = d shifted by the low byte of n (without flags only)
    LslReg,
    LsrReg,
    AsrReg,
    AddHi,  // d = d + n, SP (d 13) kept word aligned
    MovHi,  // d = n, SP (d 13) kept word aligned
    // d = f(n)
    Sxth,
    Sxtb,
    Uxth,
    Uxtb,
    Rev,
    Rev16,
    Revsh,
    Nop,
    Pred,        // B<cond> (cond) from the flags, a predicate on what it skips
    PredCmpImm,  // CMP d, #imm then B<cond>: on d - imm, the flags left alone
    PredCmpReg,  // CMP d, n then B<cond>: on d - n, the flags left alone
    // Memory: flash and SRAM straight (loads), SRAM straight (stores); any other address, or
    // one not aligned, returns at the instruction for the block executor to run. Rt in d, Rn
    // in n, Rm in m (reg) or the offset in imm; `size` bytes, `sign` extended.
    LoadImm,
    LoadReg,
    StoreImm,
    StoreReg,
    Push,  // the list in imm (bit 14: LR), its count in m
    Pop,   // the list in imm (r0-r7), its count in m
    // The branch that ends the block (cond 14: always; compare: 0 none, on the flags, 1 with
    // CMP d, #imm, 2 with CMP d, n; link: BL's return address into LR, else 0).
    Branch,
    // A jump that ends the block to an address from a register or the stack: BX Rn (n),
    // BLX Rn (link), MOV PC, Rn (no interworking), POP {list, PC} (imm, count m): into flash
    // as the block executor goes, else (an exception return, Thumb state left, outside
    // flash) back at it.
    Bx,
    MovPc,
    PopPc,
};

struct Step {
    Kind kind = Kind::Nop;
    bool flags = false;  // sets the flags it may set (else only its result)
    std::uint8_t d = 0, n = 0, m = 0;
    std::uint32_t imm = 0;
    // A predicate: its condition (0-13 in the encoding's order), the instruction it skips to
    // (counted from the run's first, at most the run's length: the start of a step or the
    // end), and what taken takes back.
    std::uint8_t cond = 0;
    std::uint16_t join = 0;
    std::uint32_t cost = 0, count = 0;
    // A step that stands for two instructions (a CMP run with its B<cond>) counts both.
    std::uint8_t insns = 1;
    std::uint8_t size = 4;  // a memory access's bytes
    bool sign = false;
    // The branch: its compare, its return address, where it goes taken and not taken.
    std::uint8_t compare = 0;
    std::uint32_t link = 0;
    Target taken, not_taken;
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
