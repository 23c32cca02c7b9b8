// The block executor: flash code, predecoded, a basic block at a time.
//
// Flash does not change while the core runs (only the loader and the debugger write it, and
// each such write bumps the bus's flash generation), so every flash instruction is decoded
// once, the first time it runs, into an Insn: the label of its handler, its registers, and
// its immediate resolved (branch targets and PC-relative addresses as absolute values, a
// literal pool word as its value). A block runs from where control arrives to the next
// instruction that changes the flow. Each Insn carries the cycles and the instructions from
// its start to the start of the last instruction of its block, so where a block is entered
// one sum gives the cycle its last instruction starts at: when that is before the run's
// limit (the next event) the whole block runs with no check and no count of its own (the
// exact time and count at any instruction are that sum less its own distance), and events
// still fire at the very instruction boundary they would fire at one instruction at a time.
//
// Nothing can look at the flags inside a block, only where it ends or may be left (a memory
// access, which can fault or reach a device or a watchpoint). So an instruction whose flags
// are all set again before such a point runs without working them out (its Nf form), and a CMP
// run with its B<cond> decides the branch from its operands and keeps them: C and V are worked
// out from them only when read or when the members get the flags.
//
// A B<cond> a few instructions forward over operations on registers need not end its block: it
// runs as a predicate on what it skips (decode_block), which keeps the old values when it is
// taken, with no branch of the host's to mispredict (restoring division, normalising and
// rounding in soft float skip one or two operations on the data's bits).
//
// On x86-64 hosts runs of these operations are compiled to host code as well (jit.hpp): where
// a run begins, its Run operation calls it in place of the instruction's own, when the block
// executor could take its fast way there (no bus hook, no recording, the instruction not
// skipped), and the executor goes on wherever the run returns. A run begins where a block
// does, where a branch enters decoded code, and after what a run cannot hold.
//
// Whatever the block executor does not do itself it leaves, at an instruction boundary, to
// the instruction executor (execute.cpp): a block that does not fit before the limit (it goes
// on one instruction at a time), the system instructions (WFI, WFE, SEV, MSR, MRS, barriers,
// SVC, BKPT), PC as an operand of the high-register forms, undefined encodings, literal loads
// while bus hooks watch, and code outside flash. Device accesses and faults go through the
// same slow paths as there, so both executors do exactly the same thing.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core_impl.hpp"
#include "decode.hpp"
#include "memory_inl.hpp"

namespace orvex {

using thumb::Op;

namespace {

// The block executor's operations, in the order of its label table. Names shared with the
// instruction executor mean the same operation; the others are forms the predecoder folds.
#define ORVEX_ALU_NAME(name, body) X(name)
#define ORVEX_UNARY_NAME(name, expr) X(name)
#define ORVEX_COND_NAME(name, cond) X(name)
#define ORVEX_CMPIMM_NAME(name, cond) X(CmpImm##name)
#define ORVEX_CMPREG_NAME(name, cond) X(CmpReg##name)
#define ORVEX_ALU_NF_NAME(name, body) X(name##Nf)
// Each condition's number, by its B<cond>'s name (conditions.hpp).
#define ORVEX_COND_NUMBER(name, cond) [[maybe_unused]] constexpr unsigned kCondOf##name = cond;
ORVEX_BCONDS(ORVEX_COND_NUMBER)
#undef ORVEX_COND_NUMBER
// The operations that set flags, each also without them (name##Nf).
// clang-format off
#define ORVEX_FLAG_SETTER_OPS(X)                                                            \
    X(MovsReg) X(LslImm) X(LsrImm) X(Lsr32) X(AsrImm) X(Asr32)                              \
    X(AddReg) X(SubReg) X(AddImm) X(SubImm) X(MovImm) X(CmpImm) X(CmpHi)
// clang-format on
#define ORVEX_NF_NAME(name) X(name##Nf)
// The operations that may run predicated (in a stretch a forward branch skips), each also as
// P##name: flag setters only without their flags, and register operations without them.
// clang-format off
#define ORVEX_PREDICABLE_OPS(X)                                                             \
    X(MovsRegNf) X(LslImmNf) X(LsrImmNf) X(Lsr32Nf) X(AsrImmNf) X(Asr32Nf) X(AddRegNf)       \
    X(SubRegNf) X(AddImmNf) X(SubImmNf) X(MovImmNf) X(CmpImmNf) X(CmpHiNf)                   \
    X(AndNf) X(EorNf) X(LslRegNf) X(LsrRegNf) X(AsrRegNf) X(AdcNf) X(SbcNf) X(RorNf)         \
    X(TstNf) X(RsbNf) X(CmpRegNf) X(CmnNf) X(OrrNf) X(MulNf) X(BicNf) X(MvnNf)               \
    X(AddHi) X(MovHi) X(LdrConst) X(MovConst) X(AddConst)                                    \
    X(Sxth) X(Sxtb) X(Uxth) X(Uxtb) X(Rev) X(Rev16) X(Revsh)
// clang-format on
#define ORVEX_P_NAME(name) X(P##name)
#define ORVEX_PCOND_NAME(name, cond) X(P##name)
#define ORVEX_PCMPIMM_NAME(name, cond) X(PCmpImm##name)
#define ORVEX_PCMPREG_NAME(name, cond) X(PCmpReg##name)
// The operations that most often run right before one of a few others (ORVEX_CHAIN_THEN),
// each also as first##To##then, which goes on to that one with a direct jump: an indirect jump,
// the costliest part of most instructions to the host, fewer per pair. Each has its form
// without flags as one statement, ORVEX_STMT_##name, for the pairs and the links below.
// clang-format off
#define ORVEX_CHAIN_FIRST(X)                                                                \
    X(LslImmNf) X(LsrImmNf) X(MovsRegNf) X(AddImmNf) X(SubImmNf) X(MovImmNf) X(OrrNf)      \
    X(MovHi) X(PSubRegNf) X(POrrNf)
#define ORVEX_STMT_LslImmNf r[RD] = r[RN] << ip->imm
#define ORVEX_STMT_LsrImmNf r[RD] = r[RN] >> ip->imm
#define ORVEX_STMT_MovsRegNf r[RD] = r[RN]
#define ORVEX_STMT_AddImmNf r[RD] = r[RN] + ip->imm
#define ORVEX_STMT_SubImmNf r[RD] = r[RN] - ip->imm
#define ORVEX_STMT_MovImmNf r[RD] = ip->imm
#define ORVEX_STMT_OrrNf r[RD] |= r[RN]
#define ORVEX_STMT_MovHi r[RD] = RD == 13 ? r[RN] & ~3u : r[RN]
#define ORVEX_STMT_PSubRegNf ORVEX_PUT_P(RD, r[RN] - r[RM])
#define ORVEX_STMT_POrrNf ORVEX_PUT_P(RD, r[RD] | r[RN])
#define ORVEX_CHAIN_THEN(Y, first)                                                          \
    Y(first, LslImmNf) Y(first, LsrImmNf) Y(first, MovsRegNf) Y(first, SubImmNf)             \
    Y(first, OrrNf) Y(first, MovHi) Y(first, MovImmNf) Y(first, POrrNf) Y(first, CmpImmBne)  \
    Y(first, CmpImmBeq) Y(first, PCmpImmBlt)
// clang-format on
#define ORVEX_CHAIN_NAME(first, then) X(first##To##then)
#define ORVEX_CHAIN_NAMES(first) ORVEX_CHAIN_THEN(ORVEX_CHAIN_NAME, first)
// Longer chains, planned from where soft float spends its time: the step of restoring division
// (shift the remainder and the quotient, compare and subtract where it fits, count down), whose
// every operation goes on to the next with a direct jump, up to its branch back. Each link is
// named; `then` is the next link (or a pair). An operation on registers (one of
// ORVEX_CHAIN_FIRST): (name, first, then); a compare with its predicate: (name, CmpImm or
// CmpReg, condition, operand, then).
// clang-format off
#define ORVEX_CHAIN_LINKS(Z)                                                                \
    Z(DivOrr, POrrNf, SubImmNfToCmpImmBne) Z(DivSub, PSubRegNf, DivOrr)                      \
    Z(DivShift2, LslImmNf, DivCmpImm) Z(DivShift1, LslImmNf, DivShift2)
#define ORVEX_PCHAIN_LINKS(W)                                                               \
    W(DivCmpReg, CmpReg, Bhi, r[RN], DivSub)                                                 \
    W(DivCmpImm, CmpImm, Blt, ip->imm, DivCmpReg)
// clang-format on
#define ORVEX_LINK_NAME(name, first, then) X(name)
#define ORVEX_PLINK_NAME(name, prefix, cond, operand, then) X(name)
// clang-format off
#define ORVEX_BLOCK_OPS(X)                                                                  \
    X(Lazy) X(Defer) X(Stop) X(Run)                                                         \
    X(MovsReg) X(LslImm) X(LsrImm) X(Lsr32) X(AsrImm) X(Asr32)                              \
    X(AddReg) X(SubReg) X(AddImm) X(SubImm) X(MovImm) X(CmpImm)                             \
    ORVEX_ALU_TABLE(ORVEX_ALU_NAME)                                                         \
    X(AddHi) X(CmpHi) X(MovHi) X(AddPc) X(MovPc) X(Bx) X(Blx)                               \
    X(LdrConst) X(MovConst) X(AddConst) X(AddSp)                                            \
    X(StrReg) X(StrhReg) X(StrbReg) X(LdrsbReg) X(LdrReg) X(LdrhReg) X(LdrbReg) X(LdrshReg)   \
    X(StrImm) X(LdrImm) X(StrbImm) X(LdrbImm) X(StrhImm) X(LdrhImm)                         \
    ORVEX_UNARY_TABLE(ORVEX_UNARY_NAME)                                                     \
    X(Push) X(Pop) X(PopPc) X(Stm) X(Ldm) X(Cps) X(Nop)                                     \
    ORVEX_BCONDS(ORVEX_COND_NAME) X(B) X(Bl)                                            \
    ORVEX_BCONDS(ORVEX_CMPIMM_NAME) ORVEX_BCONDS(ORVEX_CMPREG_NAME)       \
    ORVEX_FLAG_SETTER_OPS(ORVEX_NF_NAME) ORVEX_ALU_TABLE(ORVEX_ALU_NF_NAME)                 \
    ORVEX_PREDICABLE_OPS(ORVEX_P_NAME) ORVEX_BCONDS(ORVEX_PCOND_NAME)                   \
    ORVEX_BCONDS(ORVEX_PCMPIMM_NAME) ORVEX_BCONDS(ORVEX_PCMPREG_NAME)       \
    ORVEX_CHAIN_FIRST(ORVEX_CHAIN_NAMES)                                                    \
    ORVEX_CHAIN_LINKS(ORVEX_LINK_NAME) ORVEX_PCHAIN_LINKS(ORVEX_PLINK_NAME)
// clang-format on

// clang-format off
enum class BOp : std::uint16_t {
#define X(name) name,
    ORVEX_BLOCK_OPS(X)
#undef X
    Count
};
// clang-format on

// The same operation without its flags, or Count when it sets none.
constexpr BOp without_flags(BOp op) {
    switch (op) {
#define X(name)     \
    case BOp::name: \
        return BOp::name##Nf;
#define ORVEX_ALU_CASE(name, body) X(name)
        ORVEX_FLAG_SETTER_OPS(X)
        ORVEX_ALU_TABLE(ORVEX_ALU_CASE)
#undef ORVEX_ALU_CASE
#undef X
    default: return BOp::Count;
    }
}

// The form of an operation that runs predicated, the operation itself where that does
// nothing (a hint), or Count where it cannot.
constexpr BOp predicated(BOp op) {
    switch (op) {
#define X(name) \
    case BOp::name: return BOp::P##name;
        ORVEX_PREDICABLE_OPS(X)
#undef X
    case BOp::Nop: return op;
    default: return BOp::Count;
    }
}

// The operation that runs `first` and goes on straight to `then`.
struct Chain {
    BOp first, then, both;
};
constexpr Chain kChains[] = {
#define ORVEX_CHAIN_ENTRY(first, then) {BOp::first, BOp::then, BOp::first##To##then},
#define ORVEX_CHAIN_ROW(first) ORVEX_CHAIN_THEN(ORVEX_CHAIN_ENTRY, first)
    ORVEX_CHAIN_FIRST(ORVEX_CHAIN_ROW)
#undef ORVEX_CHAIN_ROW
#undef ORVEX_CHAIN_ENTRY
#define ORVEX_LINK_ENTRY(name, first, then) {BOp::first, BOp::then, BOp::name},
// clang-format off
#define ORVEX_PLINK_ENTRY(name, prefix, cond, operand, then) \
    {BOp::P##prefix##cond, BOp::then, BOp::name},
    ORVEX_CHAIN_LINKS(ORVEX_LINK_ENTRY) ORVEX_PCHAIN_LINKS(ORVEX_PLINK_ENTRY)
// clang-format on
#undef ORVEX_PLINK_ENTRY
#undef ORVEX_LINK_ENTRY
};

// What an operation of a block does with the flags, for the decoder to see which flags no one
// looks at: N and Z (kept together), C and V.
enum : unsigned { kNZ = 1, kC = 2, kV = 4, kAllFlags = kNZ | kC | kV };
struct FlagUse {
    unsigned sets = 0;   // may set (the form without them leaves them out)
    unsigned kills = 0;  // always sets, whatever it was before
    unsigned reads = 0;
    bool leaves = false;  // may leave the block before it (a memory access, the instruction
                          // executor's): everything is seen there
};

constexpr FlagUse flag_use(BOp op) {
    switch (op) {
    case BOp::MovsReg:
    case BOp::MovImm:
    case BOp::And:
    case BOp::Eor:
    case BOp::Tst:
    case BOp::Orr:
    case BOp::Mul:
    case BOp::Bic:
    case BOp::Mvn: return {kNZ, kNZ, 0, false};
    case BOp::LslImm:
    case BOp::LsrImm:
    case BOp::Lsr32:
    case BOp::AsrImm:
    case BOp::Asr32: return {kNZ | kC, kNZ | kC, 0, false};
    case BOp::LslReg:
    case BOp::LsrReg:
    case BOp::AsrReg:
    case BOp::Ror:  // C kept by 0
        return {kNZ | kC, kNZ, 0, false};
    case BOp::AddReg:
    case BOp::SubReg:
    case BOp::AddImm:
    case BOp::SubImm:
    case BOp::CmpImm:
    case BOp::CmpHi:
    case BOp::Rsb:
    case BOp::CmpReg:
    case BOp::Cmn: return {kAllFlags, kAllFlags, 0, false};
    case BOp::Adc:
    case BOp::Sbc: return {kAllFlags, kAllFlags, kC, false};
    case BOp::AddHi:
    case BOp::MovHi:
    case BOp::MovConst:
    case BOp::AddConst:
    case BOp::AddSp:
    case BOp::Sxth:
    case BOp::Sxtb:
    case BOp::Uxth:
    case BOp::Uxtb:
    case BOp::Rev:
    case BOp::Rev16:
    case BOp::Revsh:
    case BOp::Nop: return {};
    default:  // memory accesses, what the instruction executor does, what ends a block
        return {0, 0, kAllFlags, true};
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Predecoding

namespace {

// Flash's halfwords index the entries, and a decoded branch keeps its target's index.
static_assert(kFlashSize / 2 <= 0x10000);

struct Decoded {
    BOp op;
    std::uint32_t imm = 0;  // fits Insn::imm (16 bits)
    unsigned d = 0, n = 0, m = 0;
    unsigned cycles = 0;  // when it does not branch
    unsigned size = 2;
    bool ends = false;  // ends its block: the executor checks the limit after it
};

Decoded defer() { return {BOp::Defer, 0, 0, 0, 0, 0, 2, true}; }

// The block form of the instruction at `a` (first halfword hw, second hw2 when `has_hw2`).
Decoded decode_insn(std::uint32_t a, std::uint32_t hw, std::uint32_t hw2, bool has_hw2) {
    const unsigned lo3 = hw & 7, mid3 = (hw >> 3) & 7, hi3 = (hw >> 6) & 7, r8 = (hw >> 8) & 7;
    const unsigned imm5 = (hw >> 6) & 31, imm8 = hw & 0xFF;
    auto make = [](BOp op, unsigned cycles, unsigned d = 0, unsigned n = 0, std::uint32_t imm = 0,
                   unsigned m = 0) { return Decoded{op, imm, d, n, m, cycles, 2, false}; };
    // A branch with its target decoded: one outside flash is the instruction executor's.
    auto branch = [&](BOp op, std::uint32_t target) {
        if (target >= kFlashSize) return defer();
        Decoded r = make(op, 1, target <= a, 0, target >> 1);
        r.ends = true;
        return r;
    };
    switch (thumb::op_of(hw)) {
    case Op::MovsReg: return make(BOp::MovsReg, 1, lo3, mid3);
    case Op::LslImm: return make(BOp::LslImm, 1, lo3, mid3, imm5);
    case Op::LsrImm: return make(imm5 ? BOp::LsrImm : BOp::Lsr32, 1, lo3, mid3, imm5);
    case Op::AsrImm: return make(imm5 ? BOp::AsrImm : BOp::Asr32, 1, lo3, mid3, imm5);
    case Op::AddReg: return make(BOp::AddReg, 1, lo3, mid3, 0, hi3);
    case Op::SubReg: return make(BOp::SubReg, 1, lo3, mid3, 0, hi3);
    case Op::AddImm3: return make(BOp::AddImm, 1, lo3, mid3, hi3);
    case Op::SubImm3: return make(BOp::SubImm, 1, lo3, mid3, hi3);
    case Op::MovImm: return make(BOp::MovImm, 1, r8, 0, imm8);
    case Op::CmpImm: return make(BOp::CmpImm, 1, r8, 0, imm8);
    case Op::AddImm8: return make(BOp::AddImm, 1, r8, r8, imm8);
    case Op::SubImm8: return make(BOp::SubImm, 1, r8, r8, imm8);
#define ORVEX_ALU_DECODE(name, body) \
    case Op::name: return make(BOp::name, 1, lo3, mid3);
        ORVEX_ALU_TABLE(ORVEX_ALU_DECODE)
#undef ORVEX_ALU_DECODE
    case Op::AddHi: {  // PC as an operand (other than ADD PC, Rm): the instruction executor
        const unsigned dn = ((hw >> 4) & 8) | lo3, m = (hw >> 3) & 15;
        if (m == 15) return defer();
        if (dn != 15) return make(BOp::AddHi, 1, dn, m);
        Decoded r = make(BOp::AddPc, 2, 0, m);  // ADD PC, Rm: a jump
        r.ends = true;
        return r;
    }
    case Op::CmpHi: {
        const unsigned n = ((hw >> 4) & 8) | lo3, m = (hw >> 3) & 15;
        return n == 15 || m == 15 ? defer() : make(BOp::CmpHi, 1, n, m);
    }
    case Op::MovHi: {
        const unsigned d = ((hw >> 4) & 8) | lo3, m = (hw >> 3) & 15;
        if (m == 15) return defer();
        if (d != 15) return make(BOp::MovHi, 1, d, m);
        Decoded r = make(BOp::MovPc, 2, 0, m);  // MOV PC, Rm: a jump (a table's, say)
        r.ends = true;
        return r;
    }
    case Op::Bx:
    case Op::Blx: {
        const unsigned m = (hw >> 3) & 15;
        if ((hw & 7) || m == 15) return defer();
        Decoded r = make((hw & 0x80) ? BOp::Blx : BOp::Bx, 2, 0, m);
        r.ends = true;
        return r;
    }
    case Op::LdrLit: {  // the literal's word in flash, which does not change under a decoded block
        const std::uint32_t lit = ((a + 4) & ~3u) + imm8 * 4;
        if (lit > kFlashSize - 4) return defer();
        return make(BOp::LdrConst, 2, r8, 0, lit >> 2);
    }
    case Op::StrReg: return make(BOp::StrReg, 2, lo3, mid3, 0, hi3);
    case Op::StrhReg: return make(BOp::StrhReg, 2, lo3, mid3, 0, hi3);
    case Op::StrbReg: return make(BOp::StrbReg, 2, lo3, mid3, 0, hi3);
    case Op::LdrsbReg: return make(BOp::LdrsbReg, 2, lo3, mid3, 0, hi3);
    case Op::LdrReg: return make(BOp::LdrReg, 2, lo3, mid3, 0, hi3);
    case Op::LdrhReg: return make(BOp::LdrhReg, 2, lo3, mid3, 0, hi3);
    case Op::LdrbReg: return make(BOp::LdrbReg, 2, lo3, mid3, 0, hi3);
    case Op::LdrshReg: return make(BOp::LdrshReg, 2, lo3, mid3, 0, hi3);
    case Op::StrImm: return make(BOp::StrImm, 2, lo3, mid3, imm5 * 4);
    case Op::LdrImm: return make(BOp::LdrImm, 2, lo3, mid3, imm5 * 4);
    case Op::StrbImm: return make(BOp::StrbImm, 2, lo3, mid3, imm5);
    case Op::LdrbImm: return make(BOp::LdrbImm, 2, lo3, mid3, imm5);
    case Op::StrhImm: return make(BOp::StrhImm, 2, lo3, mid3, imm5 * 2);
    case Op::LdrhImm: return make(BOp::LdrhImm, 2, lo3, mid3, imm5 * 2);
    case Op::StrSp: return make(BOp::StrImm, 2, r8, 13, imm8 * 4);
    case Op::LdrSp: return make(BOp::LdrImm, 2, r8, 13, imm8 * 4);
    case Op::Adr: return make(BOp::MovConst, 1, r8, 0, (((a + 4) & ~3u) + imm8 * 4) >> 2);
    case Op::AddSpImm: return make(BOp::AddConst, 1, r8, 13, imm8 * 4);
    case Op::AddSp: return make(BOp::AddSp, 1, 0, 0, (hw & 0x7F) * 4);
    case Op::SubSp: return make(BOp::AddSp, 1, 0, 0, (0u - (hw & 0x7F) * 4) & 0xFFFF);
#define ORVEX_UNARY_DECODE(name, expr) \
    case Op::name: return make(BOp::name, 1, lo3, mid3);
        ORVEX_UNARY_TABLE(ORVEX_UNARY_DECODE)
#undef ORVEX_UNARY_DECODE
    case Op::Push: {
        const unsigned list = imm8 | ((hw & 0x100) << 6), n = thumb::count_regs(list);
        return list ? make(BOp::Push, 1 + n, n, 0, list) : defer();
    }
    case Op::Pop: {
        const unsigned n = thumb::count_regs(imm8);
        return imm8 ? make(BOp::Pop, 1 + n, n, 0, imm8) : defer();
    }
    case Op::PopPc: {
        const unsigned n = thumb::count_regs(imm8);
        Decoded r = make(BOp::PopPc, 3 + n, n, 0, imm8);
        r.ends = true;
        return r;
    }
    case Op::Stm: {
        const unsigned n = thumb::count_regs(imm8);
        return imm8 ? make(BOp::Stm, 1 + n, n, r8, imm8) : defer();
    }
    case Op::Ldm: {
        const unsigned n = thumb::count_regs(imm8);
        return imm8 ? make(BOp::Ldm, 1 + n, n, r8, imm8) : defer();
    }
    case Op::Cps: {
        if (hw != 0xB662 && hw != 0xB672) return defer();
        Decoded r = make(BOp::Cps, 1, 0, 0, (hw >> 4) & 1);
        r.ends = true;  // the exception state changed: it is looked at before going on
        return r;
    }
    case Op::Hint: {  // WFE, WFI, SEV and the undefined forms: the instruction executor
        const unsigned op_a = (hw >> 4) & 0xF;
        return (hw & 0xF) || (op_a >= 2 && op_a <= 4) ? defer() : make(BOp::Nop, 1);
    }
#define ORVEX_COND_DECODE(name, cond) \
    case Op::name: return branch(BOp::name, a + 4 + thumb::sext(imm8, 8) * 2);
        ORVEX_BCONDS(ORVEX_COND_DECODE)
#undef ORVEX_COND_DECODE
    case Op::B: return branch(BOp::B, a + 4 + thumb::sext(hw & 0x7FF, 11) * 2);
    case Op::Wide: {
        if (!has_hw2 || thumb::wide_op(hw, hw2) != thumb::WideOp::Bl) return defer();
        Decoded r = branch(BOp::Bl, thumb::bl_target(a, hw, hw2));
        r.cycles = 3;
        r.size = 4;
        return r;
    }
    default: return defer();  // BKPT, UDF, SVC, undefined
    }
}

}  // namespace

namespace {
// A forward B<cond> over at most this many instructions may run as a predicate on them.
constexpr unsigned kMaxSkipped = 4;
// The flags a condition reads (conditions.hpp), as the liveness keeps them.
constexpr unsigned cond_reads(unsigned cond) {
    const unsigned f = thumb::reads(cond);
    return (f & (thumb::kFlagN | thumb::kFlagZ) ? unsigned{kNZ} : 0u) |
           (f & thumb::kFlagC ? unsigned{kC} : 0u) | (f & thumb::kFlagV ? unsigned{kV} : 0u);
}
constexpr bool is_bcond(BOp op) { return op >= BOp::Beq && op <= BOp::Ble; }
constexpr unsigned offset(BOp op, BOp first) {
    return static_cast<unsigned>(op) - static_cast<unsigned>(first);
}
}  // namespace

namespace {
// Each operation's flag-setting, unpredicated form (itself where it has no other); a pair's
// or a link's: its first operation's.
constexpr auto kBaseOp = [] {
    constexpr unsigned kCount = static_cast<unsigned>(BOp::Count);
    std::array<BOp, kCount> to{};
    for (unsigned k = 0; k < kCount; ++k) to[k] = static_cast<BOp>(k);
    for (unsigned k = 0; k < kCount; ++k) {
        const BOp p = predicated(static_cast<BOp>(k)), nf = without_flags(static_cast<BOp>(k));
        if (p != BOp::Count) to[static_cast<unsigned>(p)] = static_cast<BOp>(k);
        if (nf != BOp::Count) to[static_cast<unsigned>(nf)] = static_cast<BOp>(k);
    }
    for (const Chain& ch : kChains) to[static_cast<unsigned>(ch.both)] = ch.first;  // its first
    for (int pass = 0; pass < 2; ++pass)
        for (unsigned k = 0; k < kCount; ++k) to[k] = to[static_cast<unsigned>(to[k])];
    return to;
}();
// The operation whose label `op` is (the first of those that share one), if any, in either
// table of the block executor's.
std::optional<BOp> op_of(const void* op, const void* const* plain, const void* const* counted) {
    static const auto* const kOps = [plain, counted] {
        auto* m = new std::unordered_map<const void*, BOp>;
        for (const void* const* table : {plain, counted})
            for (unsigned i = 0; i < static_cast<unsigned>(BOp::Count); ++i)
                m->emplace(table[i], static_cast<BOp>(i));
        return m;
    }();
    const auto it = kOps->find(op);
    if (it == kOps->end()) return std::nullopt;
    return it->second;
}
// Runs shorter than this stay with the block executor (entering one costs about what two
// instructions do there).
constexpr unsigned kMinRun = 3;

// The run's steps up to the first predicate whose stretch goes beyond their end (the run had
// `length` instructions), as many times as that cuts: the length left.
unsigned cut_at_stretches(std::vector<jit::Step>& steps, unsigned length) {
    for (bool cut = true; cut;) {
        cut = false;
        unsigned at = 0;
        for (std::size_t k = 0; k < steps.size(); at += steps[k++].insns)
            if (steps[k].kind >= jit::Kind::Pred && steps[k].join > length) {
                steps.resize(k);
                length = at;
                cut = true;
                break;
            }
    }
    return length;
}
}  // namespace

// The operation in the icache at `a` as a step of a compiled run, or nothing when it cannot
// be one.
std::optional<jit::Step> Cpu::Impl::run_step(std::uint32_t a, const void* const* labels) const {
    const Insn& e = icache[a >> 1];
    const void* const as_decoded =
        e.op == labels[static_cast<unsigned>(BOp::Run)] ? runs[a >> 1].op : e.op;
    const std::optional<BOp> decoded = op_of(as_decoded, labels_of(false), labels_of(true));
    if (!decoded) return std::nullopt;
    BOp op = *decoded;
    using jit::Kind;
    jit::Step st;
    st.kind = Kind::Nop;
    st.d = e.d;
    st.n = e.n;
    st.m = e.m;
    st.imm = e.imm;
    st.flags = without_flags(op) != BOp::Count;
    op = kBaseOp[static_cast<unsigned>(op)];  // predicated forms too: a run branches over
                                              // what they skip
    const auto cond_of = [&](const Insn& b, BOp first) {
        st.cond = static_cast<std::uint8_t>(offset(op, first));
        st.cost = b.n;
        st.count = b.m;
    };
    switch (op) {
    case BOp::MovsReg: st.kind = Kind::MovReg; break;
    case BOp::CmpHi:
        st.kind = Kind::CmpReg;
        break;
        // The operations a run does as the block executor does, under the same name.
        // clang-format off
#define ORVEX_RUN_SAME(name) \
    case BOp::name: st.kind = Kind::name; break;
    ORVEX_RUN_SAME(LslImm)
    ORVEX_RUN_SAME(LsrImm)
    ORVEX_RUN_SAME(Lsr32)
    ORVEX_RUN_SAME(AsrImm)
    ORVEX_RUN_SAME(Asr32)
    ORVEX_RUN_SAME(AddReg)
    ORVEX_RUN_SAME(SubReg)
    ORVEX_RUN_SAME(AddImm)
    ORVEX_RUN_SAME(SubImm)
    ORVEX_RUN_SAME(MovImm)
    ORVEX_RUN_SAME(CmpImm)
    ORVEX_RUN_SAME(CmpReg)
    ORVEX_RUN_SAME(Cmn)
    ORVEX_RUN_SAME(Tst)
    ORVEX_RUN_SAME(And)
    ORVEX_RUN_SAME(Eor)
    ORVEX_RUN_SAME(Orr)
    ORVEX_RUN_SAME(Bic)
    ORVEX_RUN_SAME(Mvn)
    ORVEX_RUN_SAME(Mul)
    ORVEX_RUN_SAME(Rsb)
    ORVEX_RUN_SAME(Adc)
    ORVEX_RUN_SAME(Sbc)
    ORVEX_RUN_SAME(AddHi)
    ORVEX_RUN_SAME(MovHi)
    ORVEX_RUN_SAME(AddConst)
    ORVEX_RUN_SAME(Sxth)
    ORVEX_RUN_SAME(Sxtb)
    ORVEX_RUN_SAME(Uxth)
    ORVEX_RUN_SAME(Uxtb)
    ORVEX_RUN_SAME(Rev)
    ORVEX_RUN_SAME(Rev16)
    ORVEX_RUN_SAME(Revsh)
    ORVEX_RUN_SAME(Nop)
#undef ORVEX_RUN_SAME
        // clang-format on
    case BOp::LslReg:  // without flags only (C from a shift by a register is left out)
    case BOp::LsrReg:
    case BOp::AsrReg:
        if (st.flags) return std::nullopt;
        st.kind = op == BOp::LslReg   ? Kind::LslReg
                  : op == BOp::LsrReg ? Kind::LsrReg
                                      : Kind::AsrReg;
        break;
    case BOp::LdrConst:
        st.kind = Kind::Const;
        st.imm = mem::load<4>(flash + 4u * e.imm);
        break;
    case BOp::MovConst:
        st.kind = Kind::Const;
        st.imm = 4u * e.imm;
        break;
    case BOp::AddSp:
        st.kind = Kind::AddSp;
        st.imm = static_cast<std::uint32_t>(static_cast<std::int16_t>(e.imm));
        break;
        // Memory: size, signedness, and whether the offset is a register's
#define ORVEX_RUN_ACCESS(op, as, bytes, is_signed) \
    case BOp::op:                                  \
        st.kind = Kind::as;                        \
        st.size = bytes;                           \
        st.sign = is_signed;                       \
        break;
        ORVEX_RUN_ACCESS(LdrImm, LoadImm, 4, false)
        ORVEX_RUN_ACCESS(LdrbImm, LoadImm, 1, false)
        ORVEX_RUN_ACCESS(LdrhImm, LoadImm, 2, false)
        ORVEX_RUN_ACCESS(LdrReg, LoadReg, 4, false)
        ORVEX_RUN_ACCESS(LdrbReg, LoadReg, 1, false)
        ORVEX_RUN_ACCESS(LdrhReg, LoadReg, 2, false)
        ORVEX_RUN_ACCESS(LdrsbReg, LoadReg, 1, true)
        ORVEX_RUN_ACCESS(LdrshReg, LoadReg, 2, true)
        ORVEX_RUN_ACCESS(StrImm, StoreImm, 4, false)
        ORVEX_RUN_ACCESS(StrbImm, StoreImm, 1, false)
        ORVEX_RUN_ACCESS(StrhImm, StoreImm, 2, false)
        ORVEX_RUN_ACCESS(StrReg, StoreReg, 4, false)
        ORVEX_RUN_ACCESS(StrbReg, StoreReg, 1, false)
        ORVEX_RUN_ACCESS(StrhReg, StoreReg, 2, false)
#undef ORVEX_RUN_ACCESS
    case BOp::Push:
    case BOp::Pop:
        st.kind = op == BOp::Push ? Kind::Push : Kind::Pop;
        st.m = e.d;  // the count
        break;
    default:
        if (op >= BOp::PBeq && op <= BOp::PBle) {  // a predicate on the flags
            st.kind = Kind::Pred;
            cond_of(e, BOp::PBeq);
            st.join = static_cast<std::uint16_t>(e.m + 1);  // from itself, past what it skips
            break;
        }
        if ((op >= BOp::PCmpImmBeq && op <= BOp::PCmpImmBle) ||
            (op >= BOp::PCmpRegBeq && op <= BOp::PCmpRegBle)) {  // CMP, then its predicate
            const bool imm = op <= BOp::PCmpImmBle;
            const Insn& b = icache[(a >> 1) + 1];
            st.kind = imm ? Kind::PredCmpImm : Kind::PredCmpReg;
            cond_of(b, imm ? BOp::PCmpImmBeq : BOp::PCmpRegBeq);
            st.join = static_cast<std::uint16_t>(b.m + 2);
            st.insns = 2;
            break;
        }
        return std::nullopt;
    }
    return st;
}

// The branch at `b` that ends its block (B, BL, B<cond>, a CMP with its B<cond>) as a run's
// last step, or nothing when it is another instruction.
std::optional<jit::Step> Cpu::Impl::branch_step(std::uint32_t b) {
    if (b + 2 >= kFlashSize) return std::nullopt;
    const Insn& e = icache[b >> 1];
    const std::optional<BOp> op = op_of(e.op, labels_of(false), labels_of(true));
    if (!op) return std::nullopt;
    jit::Step st;
    st.kind = jit::Kind::Branch;
    st.insns = 0;                 // the run returns at the branch when it does not take it itself
    std::uint32_t at = b >> 1;    // the B<cond>'s index
    bool backward_counts = true;  // a backward branch counts its target for skip-ahead
    unsigned cycles = 2;
    if ((*op >= BOp::CmpImmBeq && *op <= BOp::CmpImmBle) ||
        (*op >= BOp::CmpRegBeq && *op <= BOp::CmpRegBle)) {
        const bool imm = *op <= BOp::CmpImmBle;
        st.cond = static_cast<std::uint8_t>(offset(*op, imm ? BOp::CmpImmBeq : BOp::CmpRegBeq));
        st.compare = imm ? 1 : 2;
        st.d = e.d;
        st.n = e.n;
        st.imm = e.imm;
        ++at;
    } else if (is_bcond(*op)) {
        st.cond = static_cast<std::uint8_t>(offset(*op, BOp::Beq));
    } else if (*op == BOp::B) {
        st.cond = 14;
    } else if (*op == BOp::Bl) {
        st.cond = 14;
        st.link = (b + 4) | 1;
        backward_counts = false;
        cycles = 3;
    } else if (*op == BOp::Bx || *op == BOp::Blx || *op == BOp::MovPc || *op == BOp::PopPc) {
        st.kind = *op == BOp::PopPc   ? jit::Kind::PopPc
                  : *op == BOp::MovPc ? jit::Kind::MovPc
                                      : jit::Kind::Bx;
        st.n = e.n;
        st.m = e.d;  // POP's count
        st.imm = e.imm;
        if (*op == BOp::Blx) st.link = (b + 2) | 1;
        return st;
    } else {
        return std::nullopt;
    }
    CompiledRun* const all = compiled_runs();
    const Insn& branch = icache[at];
    const auto target = [&](std::uint32_t index, unsigned ncycles, bool backward) {
        jit::Target t;
        t.index = index;
        t.cycles = ncycles;
        t.entry = reinterpret_cast<const std::uint8_t*>(&icache[index]);
        t.code = &all[index].chained;
        if (backward && skip_enabled && !retired(index << 1)) t.passes_left = &passes_left[index];
        return t;
    };
    st.taken = target(branch.imm, cycles, backward_counts && branch.d);
    if (st.compare || st.cond < 14) st.not_taken = target(at + 1, 1, false);
    return st;
}

// A run compiled from `addr`, where a branch enters decoded code (the middle of a block, of
// a run, say): as far as operations on registers go there, less what would end inside a
// predicate's stretch. Entered there, nothing before it was skipped.
void Cpu::Impl::compile_entry_run(std::uint32_t addr, const void* const* labels) {
    if (addr >= kFlashSize) return;
    const Insn& e = icache[addr >> 1];
    if (e.saturated() || e.op == labels[static_cast<unsigned>(BOp::Run)]) return;
    std::vector<jit::Step> steps;
    install_run(addr, steps, collect_run(addr, kFlashSize / 2, steps, labels), labels);
}

// Into `steps`, the operations from `addr` on that a run can hold, up to `most` instructions:
// how many instructions they are.
unsigned Cpu::Impl::collect_run(std::uint32_t addr, unsigned most, std::vector<jit::Step>& steps,
                                const void* const* labels) const {
    unsigned length = 0;
    for (std::uint32_t a = addr; a < kFlashSize && length < most;) {
        std::optional<jit::Step> st = run_step(a, labels);
        if (!st) break;
        st->join = static_cast<std::uint16_t>(st->join + length);  // from the run's first
        steps.push_back(*st);
        length += st->insns;
        a += 2 * st->insns;
    }
    return length;
}

// The run from `addr` of `steps` (`length` instructions), less what would end inside a
// predicate's stretch, with the branch that ends its block when it gets there, compiled and
// entered at `addr` from now on when it is long enough. Returns its length, 0 when it is not.
unsigned Cpu::Impl::install_run(std::uint32_t addr, std::vector<jit::Step>& steps, unsigned length,
                                const void* const* labels) {
    const unsigned walked = length;
    length = cut_at_stretches(steps, length);
    unsigned size = length;  // as instructions for the block executor
    if (length == walked) {
        if (std::optional<jit::Step> branch = branch_step(addr + 2 * length)) {
            size += branch->compare ? 2 : 1;
            steps.push_back(*branch);
            // A branch back to a head: this run is compiled again when the head retires or
            // returns (once each: as many as such pairs in flash, however long the board runs).
            const std::pair<std::uint32_t, std::uint32_t> c{branch->taken.index, addr >> 1};
            if (branch->kind == jit::Kind::Branch && c.first < (addr >> 1) + size &&
                std::find(loop_runs.begin(), loop_runs.end(), c) == loop_runs.end())
                loop_runs.push_back(c);
        }
    }
    if (size < kMinRun || length == 0) return 0;
    jit::Env env;
    env.regs = r;
    env.limit = &limit;
    env.ipsr = &ipsr;
    env.sram = sram;
    env.flash = flash;
    env.entries = reinterpret_cast<const std::uint8_t*>(icache.data());
    env.entry_size = sizeof(Insn);
    env.pre_at = offsetof(Insn, pre);
    env.rest_at = offsetof(Insn, rest);
    env.runs = reinterpret_cast<const std::uint8_t*>(compiled_runs());
    env.run_size = sizeof(CompiledRun);
    env.chained_at = offsetof(CompiledRun, chained);
    if (counting) {
        env.begun = counting->begun();
        env.jumped = counting->jumped();
    }
    if (!compiler) compiler = std::make_unique<jit::Compiler>();
    const jit::Compiler::Code code = compiler->compile(addr >> 1, steps, env);
    if (!code.fn) {
        runs_full = compiler->full();
        return 0;
    }
    Insn& e = icache[addr >> 1];
    compiled_runs()[addr >> 1] = {code.fn, e.op, code.chained};
    e.op = labels[static_cast<unsigned>(BOp::Run)];
    return length;
}

// The runs that branch back to `head`, compiled again (counting its passes while it is not
// retired).
void Cpu::Impl::recompile_runs_to(std::uint32_t head) {
    if (!runs) return;
    std::vector<std::uint32_t> starts;
    for (const auto& [to, from] : loop_runs)
        if (to == head >> 1) starts.push_back(from);
    const void* const compiled = icache_labels[static_cast<unsigned>(BOp::Run)];
    for (const std::uint32_t at : starts) {
        Insn& e = icache[at];
        if (e.op != compiled) continue;  // given way, or compiled again since
        e.op = runs[at].op;
        runs[at] = {};
        compile_entry_run(at << 1, icache_labels);
    }
}

// Decodes the block from `addr`: every instruction up to the first that ends a block, or up
// to one decoded before (whose distances to its block's end the walked ones build on).
//
// A B<cond> a short way forward (kMaxSkipped instructions at most) need not end the block: it
// may run as a predicate on the instructions it skips, when each of them can run predicated
// (an operation on registers whose flags no one sees, or such a B<cond> itself). Taken, it
// marks them skipped (they keep the old values) and takes back what they would have cost: the
// distances of every instruction are those of the path that skips nothing, the longest, so
// the block's end comes that much earlier and every later instruction's time and count stay
// exact. Nothing can leave the block inside a skipped stretch, and an entry into the middle
// of one runs everything from there (the predicates are all "run" where a block is entered).
// The flags after such a branch are those someone may see on either path.
void Cpu::Impl::decode_block(std::uint32_t addr, const void* const* labels) {
    struct Walked {
        std::uint32_t addr;
        unsigned cycles;
        BOp op;
        bool skips = false;       // a B<cond> a short way forward
        unsigned join = 0;        // where the instructions it skips end, when it predicates them
        unsigned live_in = 0;     // the flags someone may see before it
        unsigned live_out = 0;    // and after it (a predicate: on either path)
        bool predicable = false;  // may run predicated
        bool in_form = false;     // runs in its predicated form already
        bool fused = false;       // a CMP run with the predicate after it
    };
    Walked walked[256];
    unsigned n = 0;
    bool ended = false;  // the last walked instruction ends the block
    // Otherwise: the distances and address of the one after it.
    std::uint32_t tail_pre = 0, tail_rest = 0, tail_addr = 0;
    const auto label = [&](BOp op) { return labels[static_cast<unsigned>(op)]; };
    const void* const lazy = label(BOp::Lazy);
    for (std::uint32_t a = addr;;) {
        Insn& e = icache[a >> 1];
        if ((a != addr && e.op != lazy) || n == std::size(walked)) {
            // Decoded before (or the guard past flash's end), or a long run without a
            // branch, whose rest is decoded on its own.
            if (e.op == lazy) decode_block(a, labels);
            tail_pre = e.pre;
            tail_rest = e.rest;
            tail_addr = a;
            break;
        }
        const std::uint32_t hw = mem::load<2>(flash + a);
        const bool has_hw2 = a + 4 <= kFlashSize;
        const std::uint32_t hw2 = has_hw2 ? mem::load<2>(flash + a + 2) : 0;
        const Decoded dd = decode_insn(a, hw, hw2, has_hw2);
        e.op = label(dd.op);
        e.imm = static_cast<std::uint16_t>(dd.imm);
        e.d = static_cast<std::uint8_t>(dd.d);
        e.n = static_cast<std::uint8_t>(dd.n);
        e.m = static_cast<std::uint8_t>(dd.m);
        icycles[a >> 1] = static_cast<std::uint8_t>(dd.cycles);
        icache_lo = std::min(icache_lo, a >> 1);
        icache_hi = std::max(icache_hi, (a >> 1) + 1);
        const std::uint32_t target = dd.imm << 1;
        const bool skips = is_bcond(dd.op) && target > a + 2 && target <= a + 2 + 2 * kMaxSkipped;
        walked[n++] = {a, dd.cycles, dd.op, skips};
        if (dd.ends && !skips) {
            ended = true;
            break;
        }
        a += dd.size;
    }
    // From the end back: the cycles and instructions to the start of the block's last one.
    // Too far from the end for the fields, both saturate and the entry is left to the
    // instruction executor (which goes on one instruction at a time until the distances fit;
    // a block is entered at such an entry only, never flows into one).
    // And the flags someone may see after each instruction: all of them where the block ends
    // or flows into one decoded before, and where it may be left; an operation whose flags
    // are all set again before then runs without them. A B<cond> that cannot predicate what
    // it skips ends the block.
    const auto live_at = [&](unsigned j) { return j < n ? walked[j].live_in : kAllFlags; };
    std::uint32_t pre = tail_pre, rest = tail_rest;
    for (unsigned i = n; i-- > 0;) {
        Walked& w = walked[i];
        Insn& e = icache[w.addr >> 1];
        bool ends = ended && i == n - 1;
        const bool fits = pre + w.cycles <= Insn::kMaxPre && rest + 1 <= Insn::kMaxRest &&
                          !(pre == Insn::kMaxPre && rest == Insn::kMaxRest);
        if (w.skips) {
            const std::uint32_t target = static_cast<std::uint32_t>(e.imm) << 1;
            unsigned join = i + 1;
            while (join < n && walked[join].addr < target) ++join;
            bool ok =
                fits && (join < n ? walked[join].addr == target : !ended && tail_addr == target);
            for (unsigned k = i + 1; k < join && ok; ++k) ok = walked[k].predicable;
            // (Not up to a CMP whose B<cond> it would skip apart from it.)
            ok = ok && !walked[join - 1].fused;
            if (ok)
                w.join = join;
            else
                ends = true;
        }
        if (ends) {
            pre = rest = 0;
        } else if (!fits) {
            pre = Insn::kMaxPre;
            rest = Insn::kMaxRest;
        } else {
            pre += w.cycles;
            rest += 1;
        }
        e.pre = static_cast<std::uint16_t>(pre);
        e.rest = static_cast<std::uint8_t>(rest);
        if (e.saturated()) {
            e.op = label(BOp::Defer);
            w.live_in = kAllFlags;
            continue;
        }
        const unsigned out = live_at(i + 1);
        if (w.join) {  // the predicate: the skipped cycles less one (what taken adds) and count
            const unsigned cond = offset(w.op, BOp::Beq);
            unsigned cost = 0;
            for (unsigned k = i + 1; k < w.join; ++k) cost += walked[k].cycles;
            w.op = static_cast<BOp>(static_cast<unsigned>(BOp::PBeq) + cond);
            e.op = label(w.op);
            e.n = static_cast<std::uint8_t>(cost - 1);
            e.m = static_cast<std::uint8_t>(w.join - i - 1);
            w.live_out = out | live_at(w.join);
            w.live_in = w.live_out | cond_reads(cond);
            w.predicable = w.in_form = true;
            continue;
        }
        // A CMP just before a B<cond> runs as one operation with it: with the branch that ends
        // the block, or with a predicate when neither path sees the flags (the compare sets
        // none then, and is itself predicated).
        if ((w.op == BOp::CmpImm || w.op == BOp::CmpReg || w.op == BOp::CmpHi) && i + 1 < n &&
            walked[i + 1].addr == w.addr + 2) {
            const Walked& b = walked[i + 1];
            const BOp imm_or_reg = w.op == BOp::CmpImm ? BOp::CmpImmBeq : BOp::CmpRegBeq;
            if (is_bcond(b.op)) {
                e.op = labels[static_cast<unsigned>(imm_or_reg) + offset(b.op, BOp::Beq)];
                w.live_in = 0;
                continue;
            }
            if (b.join && b.live_out == 0) {
                const BOp first = w.op == BOp::CmpImm ? BOp::PCmpImmBeq : BOp::PCmpRegBeq;
                e.op = labels[static_cast<unsigned>(first) + offset(b.op, BOp::PBeq)];
                w.predicable = w.in_form = w.fused = true;
                w.live_in = 0;
                continue;
            }
        }
        const FlagUse use = flag_use(w.op);
        if (!(use.sets & out) && without_flags(w.op) != BOp::Count) {
            w.op = without_flags(w.op);
            e.op = label(w.op);
        }
        w.predicable = !(use.sets & out) && predicated(w.op) != BOp::Count;
        w.live_in = use.leaves ? kAllFlags : (out & ~use.kills) | use.reads;
    }
    // What a predicate skips, in the forms that run predicated.
    for (unsigned i = 0; i < n; ++i)
        for (unsigned k = i + 1; k < walked[i].join; ++k)
            if (!walked[k].in_form) {
                walked[k].in_form = true;
                icache[walked[k].addr >> 1].op = label(predicated(walked[k].op));
            }
    // Runs of operations on registers compiled to host code (jit.hpp), each entered at its
    // first instruction, where the Run operation stands in for that instruction's own. A run
    // holds the whole of every stretch a predicate in it skips: it begins in none (where a
    // predicate before it, left to the executor, skips) and ends in none (it ends before such a
    // predicate instead).
    if (compile_runs) {
        std::vector<jit::Step> steps;
        unsigned outside = 0;  // up to here a predicate left to the executor may skip
        for (unsigned i = 0; i < n;) {
            steps.clear();
            const unsigned length =
                i >= outside ? collect_run(walked[i].addr, n - i, steps, labels) : 0;
            if (const unsigned ran = install_run(walked[i].addr, steps, length, labels)) {
                i += ran;
                continue;
            }
            // Left to the executor: what a predicate here skips cannot begin a run.
            const unsigned b = walked[i].fused ? i + 1 : i;
            outside = std::max(outside, walked[b].join);
            i = b + 1;
        }
    }
    // Operations that go on to the next with a direct jump (the next as it is: where the
    // block may be entered there, it still runs on its own), from the end back, so that a link
    // finds the next one in its final form. A compare run with its predicate goes on after it.
    for (unsigned i = n; i-- > 0;) {
        const unsigned next = walked[i].fused ? i + 2 : i + 1;
        if (next >= n) continue;
        Insn& e = icache[walked[i].addr >> 1];
        const void* const then = icache[walked[next].addr >> 1].op;
        for (const Chain& ch : kChains)
            if (e.op == label(ch.first) && then == label(ch.then)) {
                e.op = label(ch.both);
                break;
            }
    }
    // Where the block's branch enters code decoded before (a loop's head, say), a run from
    // there too.
    if (compile_runs && ended) {
        const Walked& last = walked[n - 1];
        const BOp b = last.op;
        if (b == BOp::B || b == BOp::Bl || is_bcond(b)) {
            const std::uint32_t target = static_cast<std::uint32_t>(icache[last.addr >> 1].imm)
                                         << 1;
            if (icache[target >> 1].op != lazy) compile_entry_run(target, labels);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The executor. Where a block begins, `tend` and `cend` become the cycle and the instruction
// count at the start of its last instruction; at any instruction of the block the exact time
// and count are those less the instruction's distances to the end. The flags, the count and
// the entries' base live in locals too; the members get everything back before anything else
// can look at them, and the locals are set again after any call that may change the members.
// N and Z are kept as one value: its sign is N, its low word zero is Z (MSR can set both).

namespace {
inline std::int64_t nz_value(bool n, bool z) {
    return n ? (z ? std::int64_t{INT64_MIN} : -1) : (z ? 0 : 1);
}
// All ones when `b`, else 0, opaque to the compiler: what selects with it stays a select (a
// branch on a predicate would be mispredicted as often as the guest's branch it replaces).
template <class T>
inline T mask_of(bool b) {
    T m = T{0} - static_cast<T>(b);
    __asm__("" : "+r"(m));
    return m;
}
// `old`, or `val` where the mask is all ones.
inline std::uint32_t select_masked(std::uint32_t old, std::uint32_t val, std::uint32_t mask) {
    return old ^ ((val ^ old) & mask);
}
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"

template <bool kCount>
[[gnu::noinline]] void Cpu::Impl::execute_blocks() {
    static const void* const kLabels[] = {
#define X(name) &&op_##name,
        ORVEX_BLOCK_OPS(X)
#undef X
    };
    static_assert(std::size(kLabels) == static_cast<std::size_t>(BOp::Count));
    if (publishing_labels) {
        block_labels[kCount].store(kLabels, std::memory_order_relaxed);
        return;  // (reset_icache, current_labels)
    }
    // Decoded again from nothing when flash changed, when counting began or ended (the other
    // labels), and when compiled runs filled their region (blocks decoded again, a
    // recording's stop planted and taken away, compile runs anew): not while a stop is planted.
    if (icache_gen != bus.flash_generation() || icache_labels != kLabels ||
        (runs_full && !stop_saved))
        reset_icache(kLabels);
    // The execution counts' notes (exec_counts.hpp), by flash halfword.
    [[maybe_unused]] std::uint64_t* const begun = kCount ? counting->begun() : nullptr;
    [[maybe_unused]] std::uint64_t* const jumped = kCount ? counting->jumped() : nullptr;
    [[maybe_unused]] std::uint64_t* const left = kCount ? counting->left() : nullptr;

    Insn* const base = icache.data();
    Insn* ip = base + (r[15] >> 1);
    Cycle tend = cyc;
    std::uint64_t cend = icount;
    std::int64_t nzv = nz_value(fn, fz);
    bool c = fc, v = fv;
    // SRAM and flash straight, while no bus hook watches and no recording logs (a hook added
    // by a hook comes through a call off the fast path, which looks again).
    bool plain = !bus.has_hooks() && !rec;
    [[maybe_unused]] bool c_unseen = false, v_unseen = false;  // flags no one sees
    // C and V of a CMP run with its B<cond> are those of fx - fy, until someone looks.
    std::uint32_t fx = 0, fy = 0;
    bool lazy_cv = false;
    // Instructions before this one were skipped by a predicate (base where a block begins).
    const Insn* skip_to = base;
    const auto resolve_cv = [&]() __attribute__((always_inline)) {
        if (lazy_cv) [[unlikely]] {
            c = fx >= fy;
            v = ((fx ^ fy) & (fx ^ (fx - fy))) >> 31;
            lazy_cv = false;
        }
    };

#define PC() (static_cast<std::uint32_t>(ip - base) << 1)
#define RD ip->d
#define RN ip->n
#define RM ip->m
#define SET_NZ(x) (nzv = static_cast<std::int32_t>(x))
#define FLAG_N (nzv < 0)
#define FLAG_Z (static_cast<std::uint32_t>(nzv) == 0)
#define FLAG_C (resolve_cv(), c)
#define FLAG_V (resolve_cv(), v)
    // Whether condition `cond` holds on the flags as kept here (C and V worked out only where
    // it reads them).
#define ORVEX_HOLDS(cond)                                                     \
    thumb::holds<cond>(FLAG_N, FLAG_Z, (thumb::reads(cond) & thumb::kFlagC) && FLAG_C, \
                       (thumb::reads(cond) & thumb::kFlagV) && FLAG_V)
        // The members from the locals, at the start of the instruction at ip (HERE) or after the
        // block's last instruction took `ncycles` (AFTER).
#define ORVEX_FLAGS_OUT() (fn = FLAG_N, fz = FLAG_Z, fc = FLAG_C, fv = FLAG_V)
#define ORVEX_SYNC_HERE() (cyc = tend - ip->pre, icount = cend - ip->rest, ORVEX_FLAGS_OUT())
#define ORVEX_SYNC_AFTER(ncycles) (cyc = tend + (ncycles), icount = cend + 1, ORVEX_FLAGS_OUT())
        // A straight stretch ends before the instruction at ip / after the jump at ip, which
        // goes on at entry `to` in flash (counted only).
#define ORVEX_COUNT_LEFT(at) \
    do {                     \
        if constexpr (kCount) ++left[(at) - base]; \
    } while (0)
#define ORVEX_COUNT_JUMP(to)              \
    do {                                  \
        if constexpr (kCount) {           \
            ++jumped[ip - base];          \
            ++begun[to];                  \
        }                                 \
    } while (0)
#define ORVEX_LEAVE_HERE()      \
    do {                        \
        ORVEX_COUNT_LEFT(ip);   \
        ORVEX_SYNC_HERE();      \
        r[15] = PC();           \
        return;                 \
    } while (0)
#define ORVEX_DISPATCH() goto * ip->op
        // A block begins at ip at cycle `at` with `done` instructions done: all of it runs if its
        // last instruction starts before the limit. A recording (limit 0, its own in rec_limit)
        // notes where each block began.
#define ORVEX_ENTER(at, done)                                                 \
    do {                                                                      \
        const Cycle start_ = (at);                                            \
        const std::uint64_t done_ = (done);                                   \
        tend = start_ + ip->pre;                                              \
        cend = done_ + ip->rest;                                              \
        skip_to = base;                                                       \
        if (tend >= limit) [[unlikely]] {                                     \
            if (!rec || tend >= rec_limit) ORVEX_LEAVE_HERE();                \
            rec_segment(PC(), start_, done_, FLAG_N, FLAG_Z, FLAG_C, FLAG_V); \
        }                                                                     \
        ORVEX_DISPATCH();                                                     \
    } while (0)
        // The next instruction of the block: nothing to count.
#define ORVEX_NEXT()      \
    do {                  \
        ++ip;             \
        ORVEX_DISPATCH(); \
    } while (0)
        // After a call off the fast path: the limit may have moved.
#define ORVEX_NEXT_CHECKED()                                           \
    do {                                                               \
        ++ip;                                                          \
        if (tend >= limit && (!rec || tend >= rec_limit)) [[unlikely]] \
            ORVEX_LEAVE_HERE();                                        \
        ORVEX_DISPATCH();                                              \
    } while (0)
        // The block's last instruction took `ncycles` and goes on at `target`.
#define ORVEX_JUMP(target, ncycles)                        \
    do {                                                   \
        const std::uint32_t to_ = (target);                \
        if (to_ >= kFlashSize) [[unlikely]] {              \
            if constexpr (kCount) ++jumped[ip - base];     \
            ORVEX_SYNC_AFTER(ncycles);                     \
            r[15] = to_;                                   \
            return;                                        \
        }                                                  \
        ORVEX_COUNT_JUMP(to_ >> 1);                        \
        ip = base + (to_ >> 1);                            \
        ORVEX_ENTER(tend + (ncycles), cend + 1);           \
    } while (0)
        // The same to a target decoded with the branch (its entry's index), inside flash.
#define ORVEX_JUMP_DECODED(index, ncycles)       \
    do {                                         \
        const std::uint32_t index_ = (index);    \
        ORVEX_COUNT_JUMP(index_);                \
        ip = base + index_;                      \
        ORVEX_ENTER(tend + (ncycles), cend + 1); \
    } while (0)
#define ORVEX_FALL_THROUGH(ncycles)              \
    do {                                         \
        ++ip;                                    \
        ORVEX_ENTER(tend + (ncycles), cend + 1); \
    } while (0)
        // A call off the fast path (a device, a fault) by the instruction at ip: it sees and may
        // change the members; the instruction is still at its start.
#define ORVEX_CALL(expr)                  \
    ({                                    \
        ORVEX_SYNC_HERE();                \
        r[15] = PC();                     \
        const bool ok_ = (expr);          \
        tend = cyc + ip->pre;             \
        cend = icount + ip->rest;         \
        plain = !bus.has_hooks() && !rec; \
        ok_;                              \
    })
        // A data access: the fast path inline, anything else through the members. On a fault
        // the instruction ends uncommitted (the fault is raised, r[15] is at it).
        // (The instruction at ip faulted: the stretch ends before it.)
#define ORVEX_FAULTED()       \
    do {                      \
        ORVEX_COUNT_LEFT(ip); \
        return;               \
    } while (0)
#define ORVEX_ACCESS(fast, slow, commit)          \
    do {                                          \
        if (fast) {                               \
            commit;                               \
            ORVEX_NEXT();                         \
        }                                         \
        if (!ORVEX_CALL(slow)) ORVEX_FAULTED();   \
        commit;                                   \
        ORVEX_NEXT_CHECKED();                     \
    } while (0)
        // A taken backward branch (d set) counts its target for skip-ahead.
#define ORVEX_BACKWARD(to)                                                        \
    do {                                                                          \
        if (ip->d && count_loops && count_down(to)) note_backward_branch(to, ip); \
    } while (0)
        // A branch to an address from a register or memory, as in the instruction executor.
#define ORVEX_INTERWORK(target, ncycles, can_return)           \
    do {                                                       \
        const std::uint32_t at_ = (target);                    \
        if ((can_return) && ipsr != 0 && (at_ >> 28) == 0xF) { \
            const std::uint32_t pc_ = PC();                    \
            if constexpr (kCount) ++jumped[ip - base];         \
            ORVEX_SYNC_AFTER(ncycles);                         \
            exception_return(at_, pc_);                        \
            block_returned = true;                             \
            return;                                            \
        }                                                      \
        if (!(at_ & 1)) {                                      \
            tbit = false;                                      \
            break_loop();                                      \
        }                                                      \
        ORVEX_JUMP(at_ & ~1u, ncycles);                        \
    } while (0)
        // The instruction at ip runs (it was not skipped by a predicate), as a mask of all ones.
#define ORVEX_RUNS mask_of<std::uint32_t>(ip >= skip_to)
        // Rd gets `val` where the instruction runs, keeps its value where it is skipped.
#define ORVEX_PUT_P(reg, val) (r[reg] = select_masked(r[reg], (val), ORVEX_RUNS))
        // A B<cond> at `b` as a predicate on the instructions it skips (`take`: it is taken, which
        // it never is when skipped itself): taken, they are skipped, and the block's end is
        // nearer by what they would have cost (in n, less the cycle a taken branch adds) and by
        // their count (in m). A recording notes where each stretch of instructions run in a row
        // begins: the join too, when taken.
#define ORVEX_PREDICATE_THEN(b, take, go_on)                                      \
    do {                                                                          \
        Insn* const b_ = (b);                                                     \
        const bool take_ = (take);                                                \
        const std::uint64_t mask_ = mask_of<std::uint64_t>(take_);                \
        const auto from_ = reinterpret_cast<std::uintptr_t>(skip_to);             \
        const auto to_ = reinterpret_cast<std::uintptr_t>(base + b_->imm);        \
        tend -= mask_ & b_->n;                                                    \
        cend -= mask_ & b_->m;                                                    \
        if constexpr (kCount) {                                                   \
            jumped[b_ - base] += take_;                                           \
            begun[b_->imm] += take_;                                              \
        }                                                                         \
        skip_to = reinterpret_cast<const Insn*>(from_ ^ ((to_ ^ from_) & mask_)); \
        if (!plain && take_ && rec) [[unlikely]]                                  \
            rec_join(b_->imm << 1, tend - skip_to->pre, cend - skip_to->rest);    \
        ip = b_ + 1;                                                              \
        go_on;                                                                    \
    } while (0)
#define ORVEX_PREDICATE(b, take) ORVEX_PREDICATE_THEN(b, take, ORVEX_DISPATCH())

    if constexpr (kCount) ++begun[ip - base];
    ORVEX_ENTER(cyc, icount);

op_Lazy:  // not decoded yet: the block from here, then its entry check with its distances
    decode_block(PC(), kLabels);
    ORVEX_ENTER(tend, cend);
op_Run : {  // a compiled run (jit.hpp) from here, or this instruction as decoded
    const CompiledRun& run = runs[ip - base];
    // (Skipped here by a predicate before it, when a branch made this a run's start: as
    // decoded, predicated.)
    if (!plain || ip < skip_to) [[unlikely]]
        goto* run.op;
    resolve_cv();
    jit::Frame f{nzv, tend, cend, c, v, 0};
    Insn* const at = base + run.fn(r, &f);
    nzv = f.nzv;
    c = f.c;
    v = f.v;
    tend = f.tend;
    cend = f.cend;
    // Back where it began (an access off the fast way first, a device's say): the instruction
    // as decoded, from now on (a loop polling a device would call the run for nothing on
    // every pass).
    if (at == ip) [[unlikely]] {
        const void* const op = run.op;
        ip->op = op;
        runs[ip - base] = {};
        goto* op;
    }
    ip = at;
    skip_to = base;  // (nothing after the run's start was skipped, in its block or a later one)
    ORVEX_DISPATCH();
}
op_Defer:  // for the instruction executor
op_Stop:   // a stop planted by the recorder
    ORVEX_LEAVE_HERE();

    // ---- The operations that set flags: Rd (or Rdn, Rn) in d, Rm (Rn) in n ----
    // Each comes three times: as is; (name##Nf) with the flags it sets left out, for where a
    // later instruction of the block sets them again before anything can look at them (the
    // decoder's choice); and so predicated (P##name##Nf), for where a predicate may skip it:
    // ORVEX_PUT keeps the old value then. Shifts by an immediate have one operation per kind
    // of amount: x is Rm, s the amount.
#define ORVEX_PUT(reg, val) (r[reg] = (val))
#define ORVEX_SHIFT_IMM(name, carry, result) \
    op_##name : {                            \
        const std::uint32_t x = r[RN];       \
        const unsigned s = ip->imm;          \
        (void)s;                             \
        carry;                               \
        const std::uint32_t res = (result);  \
        ORVEX_PUT(RD, res);                  \
        SET_NZ(res);                         \
        ORVEX_NEXT();                        \
    }
#define ORVEX_ARITH(name, expr)           \
    op_##name : {                         \
        const std::uint32_t res = (expr); \
        ORVEX_PUT(RD, res);               \
        SET_NZ(res);                      \
        ORVEX_NEXT();                     \
    }
#define ORVEX_ALU(name, body)          \
    op_##name : {                      \
        std::uint32_t d = r[RD];       \
        const std::uint32_t m = r[RN]; \
        body;                          \
        ORVEX_PUT(RD, d);              \
        ORVEX_NEXT();                  \
    }
#define ORVEX_ALU_NF(name, body) ORVEX_ALU(name##Nf, c_unseen = lazy_cv ? fx >= fy : c; body)
#define ORVEX_PALU_NF(name, body) ORVEX_ALU(P##name##Nf, c_unseen = lazy_cv ? fx >= fy : c; body)
#define ORVEX_FLAG_SETTERS(P, S, ALU)                                                              \
    ORVEX_SHIFT_IMM(P##MovsReg##S, , x) /* MOVS Rd, Rm (LSLS #0) */                                \
    ORVEX_SHIFT_IMM(P##LslImm##S, FLAG_C = (x >> (32 - s)) & 1, x << s) /* LSLS Rd, Rm, #1-31 */   \
    ORVEX_SHIFT_IMM(P##LsrImm##S, FLAG_C = (x >> (s - 1)) & 1, x >> s)  /* LSRS Rd, Rm, #1-31 */   \
    ORVEX_SHIFT_IMM(P##Lsr32##S, FLAG_C = x >> 31, 0u)                  /* LSRS Rd, Rm, #32 */     \
    ORVEX_SHIFT_IMM(P##AsrImm##S, FLAG_C = (x >> (s - 1)) & 1,          /* ASRS Rd, Rm, #1-31 */   \
                    static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> s))                 \
    ORVEX_SHIFT_IMM(P##Asr32##S, FLAG_C = x >> 31, /* ASRS Rd, Rm, #32 */                          \
                    static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> 31))                \
    ORVEX_ARITH(P##AddReg##S, thumb::add_cv(r[RN], r[RM], FLAG_C, FLAG_V))   /* ADDS Rd, Rn, Rm */ \
    ORVEX_ARITH(P##SubReg##S, thumb::sub_cv(r[RN], r[RM], FLAG_C, FLAG_V))   /* SUBS Rd, Rn, Rm */ \
    ORVEX_ARITH(P##AddImm##S, thumb::add_cv(r[RN], ip->imm, FLAG_C, FLAG_V)) /* ADDS Rd, Rn, #i */ \
    ORVEX_ARITH(P##SubImm##S, thumb::sub_cv(r[RN], ip->imm, FLAG_C, FLAG_V)) /* SUBS Rd, Rn, #i */ \
    ORVEX_ARITH(P##MovImm##S, ip->imm)                                       /* MOVS Rd, #imm8 */  \
    op_##P##CmpImm##S :                                                      /* CMP Rn, #imm8 */   \
                        SET_NZ(thumb::sub_cv(r[RD], ip->imm, FLAG_C, FLAG_V));                     \
    ORVEX_NEXT();                                                                                  \
    op_##P##CmpHi##S : /* CMP Rn, Rm (high registers, never PC) */                                 \
                       SET_NZ(thumb::sub_cv(r[RD], r[RN], FLAG_C, FLAG_V));                        \
    ORVEX_NEXT();                                                                                  \
    ORVEX_ALU_TABLE(ALU) /* Rdn in d, Rm in n */
    ORVEX_FLAG_SETTERS(, , ORVEX_ALU)
    // Without the flags: what the operations set goes to sinks no one reads (and the compiler
    // drops); the carry ADCS and SBCS read is the real one, put in the sink first.
#undef SET_NZ
#undef FLAG_C
#undef FLAG_V
#define SET_NZ(x) ((void)(x))
#define FLAG_C c_unseen
#define FLAG_V v_unseen
    ORVEX_FLAG_SETTERS(, Nf, ORVEX_ALU_NF)
#undef ORVEX_PUT
#define ORVEX_PUT(reg, val) ORVEX_PUT_P(reg, val)
    ORVEX_FLAG_SETTERS(P, Nf, ORVEX_PALU_NF)
#undef FLAG_V
#undef FLAG_C
#undef SET_NZ
#define SET_NZ(x) (nzv = static_cast<std::int32_t>(x))
#define FLAG_C (resolve_cv(), c)
#define FLAG_V (resolve_cv(), v)
#undef ORVEX_FLAG_SETTERS
#undef ORVEX_PALU_NF
#undef ORVEX_ALU_NF
#undef ORVEX_ALU
#undef ORVEX_ARITH
#undef ORVEX_SHIFT_IMM

    // ---- Operations on registers that set no flags, as is and predicated (P##name) ----
#define ORVEX_REGISTER_OPS(P)                                                           \
    op_##P##AddHi : { /* ADD Rdn, Rm (high registers, never PC) */                      \
        const std::uint32_t res = r[RD] + r[RN];                                        \
        ORVEX_PUT(RD, RD == 13 ? res & ~3u : res);                                      \
        ORVEX_NEXT();                                                                   \
    }                                                                                   \
    op_##P##MovHi : { /* MOV Rd, Rm (high registers, never PC) */                       \
        const std::uint32_t val = r[RN];                                                \
        ORVEX_PUT(RD, RD == 13 ? val & ~3u : val);                                      \
        ORVEX_NEXT();                                                                   \
    }                                                                                   \
    /* LDR Rt, [PC, #imm8*4], the word's index in imm (bus hooks must see it read) */   \
    op_##P##LdrConst : if (!plain && bus.has_hooks() && ORVEX_RUNS) ORVEX_LEAVE_HERE(); \
    ORVEX_PUT(RD, mem::load<4>(flash + 4u * ip->imm));                                  \
    ORVEX_NEXT();                                                                       \
    op_##P##MovConst : /* ADR Rd, label (the address in words) */                       \
                       ORVEX_PUT(RD, 4u * ip->imm);                                     \
    ORVEX_NEXT();                                                                       \
    op_##P##AddConst : /* ADD Rd, SP, #imm8*4 */                                        \
                       ORVEX_PUT(RD, r[RN] + ip->imm);                                  \
    ORVEX_NEXT();
    // Extend and reverse: Rd in d, Rm in n.
#define ORVEX_UNARY(name, expr)        \
    op_##name : {                      \
        const std::uint32_t m = r[RN]; \
        ORVEX_PUT(RD, (expr));         \
        ORVEX_NEXT();                  \
    }
#define ORVEX_PUNARY(name, expr) ORVEX_UNARY(P##name, expr)
    ORVEX_REGISTER_OPS(P)
    ORVEX_UNARY_TABLE(ORVEX_PUNARY)
#undef ORVEX_PUT
#define ORVEX_PUT(reg, val) (r[reg] = (val))
    ORVEX_REGISTER_OPS()
    ORVEX_UNARY_TABLE(ORVEX_UNARY)
#undef ORVEX_PUNARY
#undef ORVEX_UNARY
#undef ORVEX_REGISTER_OPS
#undef ORVEX_PUT

    // ---- Jumps by a register (never PC as the operand) ----
op_AddPc:  // ADD PC, Rm: PC reads as the instruction's address + 4 (in imm)
    ORVEX_JUMP((PC() + 4 + r[RN]) & ~1u, 2);
op_MovPc:  // MOV PC, Rm
    ORVEX_JUMP(r[RN] & ~1u, 2);
op_Bx:  // BX Rm
    ORVEX_INTERWORK(r[RN], 2, true);
op_Blx : {  // BLX Rm
    const std::uint32_t target = r[RN];
    r[14] = (PC() + 2) | 1;
    ORVEX_INTERWORK(target, 2, false);
}

    // ---- SP arithmetic ----
op_AddSp:  // ADD SP, SP, #imm7*4; SUB SP, SP, #imm7*4 (imm negated)
    r[13] += static_cast<std::uint32_t>(static_cast<std::int16_t>(ip->imm));
    ORVEX_NEXT();

    // ---- Loads and stores: Rt in d, Rn in n, Rm in m or the offset in imm ----
#define ORVEX_LOAD_OP(name, N, address, extend)                                            \
    op_##name : {                                                                          \
        const std::uint32_t a = (address);                                                 \
        std::uint32_t t;                                                                   \
        ORVEX_ACCESS((plain && plain_load<N>(a, t)),                                       \
                     (rd_fast<N, kRecIfActive>(a, t) || load<N>(a, t)), r[RD] = (extend)); \
    }
#define ORVEX_STORE_OP(name, N, address)                                                   \
    op_##name : {                                                                          \
        const std::uint32_t a = (address);                                                 \
        ORVEX_ACCESS((plain && plain_store<N>(a, r[RD])),                                  \
                     (wr_fast<N, kRecIfActive>(a, r[RD]) || store<N, false>(a, r[RD])), ); \
    }
    ORVEX_STORE_OP(StrReg, 4, r[RN] + r[RM])                       // STR Rt, [Rn, Rm]
    ORVEX_STORE_OP(StrhReg, 2, r[RN] + r[RM])                      // STRH Rt, [Rn, Rm]
    ORVEX_STORE_OP(StrbReg, 1, r[RN] + r[RM])                      // STRB Rt, [Rn, Rm]
    ORVEX_LOAD_OP(LdrsbReg, 1, r[RN] + r[RM], thumb::sext(t, 8))   // LDRSB Rt, [Rn, Rm]
    ORVEX_LOAD_OP(LdrReg, 4, r[RN] + r[RM], t)                     // LDR Rt, [Rn, Rm]
    ORVEX_LOAD_OP(LdrhReg, 2, r[RN] + r[RM], t)                    // LDRH Rt, [Rn, Rm]
    ORVEX_LOAD_OP(LdrbReg, 1, r[RN] + r[RM], t)                    // LDRB Rt, [Rn, Rm]
    ORVEX_LOAD_OP(LdrshReg, 2, r[RN] + r[RM], thumb::sext(t, 16))  // LDRSH Rt, [Rn, Rm]
    ORVEX_STORE_OP(StrImm, 4, r[RN] + ip->imm)                     // STR Rt, [Rn, #imm]
    ORVEX_LOAD_OP(LdrImm, 4, r[RN] + ip->imm, t)                   // LDR Rt, [Rn, #imm]
    ORVEX_STORE_OP(StrbImm, 1, r[RN] + ip->imm)                    // STRB Rt, [Rn, #imm]
    ORVEX_LOAD_OP(LdrbImm, 1, r[RN] + ip->imm, t)                  // LDRB Rt, [Rn, #imm]
    ORVEX_STORE_OP(StrhImm, 2, r[RN] + ip->imm)                    // STRH Rt, [Rn, #imm]
    ORVEX_LOAD_OP(LdrhImm, 2, r[RN] + ip->imm, t)                  // LDRH Rt, [Rn, #imm]
#undef ORVEX_STORE_OP
#undef ORVEX_LOAD_OP

    // ---- Multiple registers: the count in d, the list in imm, the base register in n ----
op_Push : {  // PUSH {list, LR if M}
    const unsigned n = RD;
    const std::uint32_t a = r[13] - 4 * n;
    ORVEX_ACCESS(
        (plain && store_multiple_fast<kRecOff>(a, ip->imm, n)),
        (store_multiple_fast<kRecIfActive>(a, ip->imm, n) || store_multiple<false>(a, ip->imm)),
        r[13] = a);
}
op_Pop : {  // POP {list}
    const unsigned n = RD, list = ip->imm;
    std::uint32_t vals[8];
    ORVEX_ACCESS(
        (plain && load_multiple_fast<kRecOff>(r[13], n, vals)),
        (load_multiple_fast<kRecIfActive>(r[13], n, vals) || load_multiple(r[13], list, vals)),
        pop_into(list, vals, n));
}
op_PopPc : {  // POP {list, PC}
    const unsigned n = RD, list = ip->imm;
    std::uint32_t vals[9];
    if (!(plain && load_multiple_fast<kRecOff>(r[13], n + 1, vals)) &&
        !ORVEX_CALL(load_multiple_fast<kRecIfActive>(r[13], n + 1, vals) ||
                    load_multiple(r[13], list | 0x100u, vals)))
        ORVEX_FAULTED();
    pop_into(list, vals, n + 1);
    ORVEX_INTERWORK(vals[n], 3 + n, true);
}
op_Stm : {  // STM Rn!, {list}
    const unsigned n = RD, base_reg = RN;
    ORVEX_ACCESS((plain && store_multiple_fast<kRecOff>(r[base_reg], ip->imm, n)),
                 (store_multiple_fast<kRecIfActive>(r[base_reg], ip->imm, n) ||
                  store_multiple<false>(r[base_reg], ip->imm)),
                 r[base_reg] += 4 * n);
}
op_Ldm : {  // LDM Rn{!}, {list} (no write-back when Rn is in the list)
    const unsigned n = RD, base_reg = RN, list = ip->imm;
    std::uint32_t vals[8];
    const std::uint32_t end = r[base_reg] + 4 * n;
    ORVEX_ACCESS((plain && load_multiple_fast<kRecOff>(r[base_reg], n, vals)),
                 (load_multiple_fast<kRecIfActive>(r[base_reg], n, vals) ||
                  load_multiple(r[base_reg], list, vals)),
                 load_into(list, vals, base_reg, end));
}

    // ---- System ----
op_Cps:  // CPSIE i / CPSID i: the exception state is looked at before the next instruction
    primask_ = ip->imm != 0;
    mark_exc_dirty();
    ORVEX_COUNT_LEFT(ip + 1);
    ORVEX_SYNC_AFTER(1);
    r[15] = PC() + 2;
    return;
op_Nop:  // NOP, YIELD and the unallocated hints
    ORVEX_NEXT();

    // ---- Branches: the target in imm, d set when it goes backwards ----
#define ORVEX_BCOND(name, cond)                 \
    op_##name : if (ORVEX_HOLDS(cond)) { \
        const std::uint32_t t_ = ip->imm; \
        ORVEX_BACKWARD(t_ << 1);          \
        ORVEX_JUMP_DECODED(t_, 2);        \
    }                                     \
    ORVEX_FALL_THROUGH(1);
    ORVEX_BCONDS(ORVEX_BCOND)
#undef ORVEX_BCOND
    // CMP Rn, #imm8 / CMP Rn, Rm, then the B<cond> (the next entry, with its target)
#define ORVEX_CMP_BCOND(name, cond, prefix, operand)  \
    op_##prefix##name : {                             \
        const std::uint32_t x = r[RD], y = (operand); \
        SET_NZ(x - y);                                \
        fx = x;                                       \
        fy = y;                                       \
        lazy_cv = true;                               \
        ++ip;                                         \
        if (thumb::holds_after_compare<cond>(x, y)) { \
            const std::uint32_t t_ = ip->imm;         \
            ORVEX_BACKWARD(t_ << 1);                  \
            ORVEX_JUMP_DECODED(t_, 2);                \
        }                                             \
        ORVEX_FALL_THROUGH(1);                        \
    }
#define ORVEX_CMPIMM_BCOND(name, cond) ORVEX_CMP_BCOND(name, cond, CmpImm, ip->imm)
#define ORVEX_CMPREG_BCOND(name, cond) ORVEX_CMP_BCOND(name, cond, CmpReg, r[RN])
    ORVEX_BCONDS(ORVEX_CMPIMM_BCOND)
    ORVEX_BCONDS(ORVEX_CMPREG_BCOND)
#undef ORVEX_CMPREG_BCOND
#undef ORVEX_CMPIMM_BCOND
#undef ORVEX_CMP_BCOND
    // B<cond> as a predicate on what it skips, and so with the CMP before it (which sets no
    // flags then: neither path sees them). Each is predicated itself.
#define ORVEX_PBCOND(name, cond) \
    op_P##name : ORVEX_PREDICATE(ip, ORVEX_RUNS& static_cast<bool>(ORVEX_HOLDS(cond)));
#define ORVEX_PCMP_BCOND(name, cond, prefix, operand)                                        \
    op_P##prefix##name : {                                                                   \
        const std::uint32_t x = r[RD], y = (operand);                                        \
        ORVEX_PREDICATE(ip + 1,                                                              \
                        ORVEX_RUNS& static_cast<bool>(                                       \
                            thumb::holds_after_compare<cond>(x, y)));                \
    }
#define ORVEX_PCMPIMM_BCOND(name, cond) ORVEX_PCMP_BCOND(name, cond, CmpImm, ip->imm)
#define ORVEX_PCMPREG_BCOND(name, cond) ORVEX_PCMP_BCOND(name, cond, CmpReg, r[RN])
    ORVEX_BCONDS(ORVEX_PBCOND)
    ORVEX_BCONDS(ORVEX_PCMPIMM_BCOND)
    ORVEX_BCONDS(ORVEX_PCMPREG_BCOND)
#undef ORVEX_PCMPREG_BCOND
#undef ORVEX_PCMPIMM_BCOND
#undef ORVEX_PCMP_BCOND
#undef ORVEX_PBCOND

    // ---- Pairs: the first, then straight on to the second ----
#define ORVEX_LINK_OP(name, first, then) \
    op_##name : {                        \
        ORVEX_STMT_##first;              \
        ++ip;                            \
        goto op_##then;                  \
    }
#define ORVEX_CHAIN_OP(first, then) ORVEX_LINK_OP(first##To##then, first, then)
#define ORVEX_CHAIN_OPS(first) ORVEX_CHAIN_THEN(ORVEX_CHAIN_OP, first)
    ORVEX_CHAIN_FIRST(ORVEX_CHAIN_OPS)
#undef ORVEX_CHAIN_OPS
#undef ORVEX_CHAIN_OP
#define ORVEX_PLINK_OP(name, prefix, cond, operand, then)                                    \
    op_##name : {                                                                           \
        const std::uint32_t x = r[RD], y = (operand);                                       \
        ORVEX_PREDICATE_THEN(                                                               \
            ip + 1,                                                                         \
            ORVEX_RUNS& static_cast<bool>(thumb::holds_after_compare<kCondOf##cond>(x, y)), \
            goto op_##then);                                                                \
    }
    ORVEX_CHAIN_LINKS(ORVEX_LINK_OP)
    ORVEX_PCHAIN_LINKS(ORVEX_PLINK_OP)
#undef ORVEX_PLINK_OP
#undef ORVEX_LINK_OP
op_B : {  // B label
    const std::uint32_t t_ = ip->imm;
    ORVEX_BACKWARD(t_ << 1);
    ORVEX_JUMP_DECODED(t_, 2);
}
op_Bl:  // BL label
    r[14] = (PC() + 4) | 1;
    ORVEX_JUMP_DECODED(ip->imm, 3);

#undef ORVEX_PREDICATE
#undef ORVEX_PREDICATE_THEN
#undef ORVEX_PUT_P
#undef ORVEX_RUNS
#undef ORVEX_INTERWORK
#undef ORVEX_BACKWARD
#undef ORVEX_ACCESS
#undef ORVEX_FAULTED
#undef ORVEX_COUNT_JUMP
#undef ORVEX_COUNT_LEFT
#undef ORVEX_CALL
#undef ORVEX_FALL_THROUGH
#undef ORVEX_JUMP_DECODED
#undef ORVEX_JUMP
#undef ORVEX_NEXT_CHECKED
#undef ORVEX_NEXT
#undef ORVEX_ENTER
#undef ORVEX_DISPATCH
#undef ORVEX_LEAVE_HERE
#undef ORVEX_SYNC_AFTER
#undef ORVEX_SYNC_HERE
#undef ORVEX_FLAGS_OUT
#undef ORVEX_HOLDS
#undef FLAG_V
#undef FLAG_C
#undef FLAG_Z
#undef FLAG_N
#undef SET_NZ
#undef RM
#undef RN
#undef RD
#undef PC
}

#pragma GCC diagnostic pop

template void Cpu::Impl::execute_blocks<false>();
template void Cpu::Impl::execute_blocks<true>();

// A stop at `addr` (the head of a loop being recorded), or the instruction back.
void Cpu::Impl::plant_stop(std::uint32_t addr, bool on) {
    if (addr >= kFlashSize) return;
    if (on) {
        if (icache_gen != bus.flash_generation() || icache_labels != current_labels())
            reset_icache(current_labels());
        Insn& e = icache[addr >> 1];
        if (e.op == icache_labels[static_cast<unsigned>(BOp::Lazy)])
            decode_block(addr, icache_labels);
        stop_saved = e.op;
        stop_at = addr;
        stop_resets = icache_resets;
        stop_flowed_in.clear();
        e.op = icache_labels[static_cast<unsigned>(BOp::Stop)];
        // The block may be left there now: what flows into it is decoded again, up to the
        // stop as to one decoded before (its flags all seen there, no predicate skipping it).
        for (std::uint32_t a = addr; a >= 2;) {
            a -= 2;
            Insn& before = icache[a >> 1];
            if (before.rest == 0 || before.saturated()) break;  // ends its block (or not decoded)
            stop_flowed_in.push_back({a >> 1, before, runs ? runs[a >> 1] : CompiledRun{}});
            before = Insn{icache_labels[static_cast<unsigned>(BOp::Lazy)]};
            if (runs) runs[a >> 1] = {};  // no branch goes on into a run from here
        }
    } else if (stop_saved && stop_at == addr) {
        // Back as before, with the runs that went on through it (their code is still there
        // while nothing was reset).
        if (icache_gen == bus.flash_generation() && icache_resets == stop_resets) {
            icache[addr >> 1].op = stop_saved;
            for (const SavedEntry& s : stop_flowed_in) {
                icache[s.index] = s.insn;
                if (runs) runs[s.index] = s.run;
            }
        }
        stop_saved = nullptr;
    }
}

// Every decoded entry back to "not decoded"; the guards past flash's end stay.
void Cpu::Impl::reset_icache(const void* const* labels) {
    icache_labels = labels;
    if (icache.empty()) {
        icache.resize(kFlashSize / 2 + kIcacheGuard);
        icycles.assign(kFlashSize / 2, 0);
        icache_lo = 0;
        icache_hi = kFlashSize / 2;
    }
    const void* const lazy = icache_labels[static_cast<unsigned>(BOp::Lazy)];
    for (std::uint32_t i = icache_lo; i < icache_hi; ++i) icache[i] = Insn{lazy};
    if (runs && icache_lo < icache_hi)
        std::fill(runs.get() + icache_lo, runs.get() + icache_hi, CompiledRun{});
    for (std::size_t i = kFlashSize / 2; i < icache.size(); ++i)
        icache[i] = Insn{icache_labels[static_cast<unsigned>(BOp::Defer)]};
    icache_lo = kFlashSize / 2;
    icache_hi = 0;
    icache_gen = bus.flash_generation();
    ++icache_resets;
    loop_runs.clear();
    if (compiler) compiler->reset();  // no run is compiled any more
    runs_full = false;
}

}  // namespace orvex
