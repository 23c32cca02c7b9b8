// The block executor's forms of the instructions, and its decoded entries (block.cpp).
//
// Every form runs an instruction's statement (insns.hpp); none says again what an
// instruction does. A form is the statement with what the decoder knew when it chose it:
//   - facts about its operands, which the executor's compiler may assume (LSRS by 32 is its own
//     form, so that the shift by 1-31 has no test of the amount);
//   - whether it sets its flags: each form that sets flags has a form without them (name##Nf),
//     for where every flag it sets is set again before anyone can look;
//   - whether a branch before it may skip it: each register form has a predicated form
//     (P##name), whose writes keep the old values where it is skipped;
//   - what runs with it: a compare and the B<cond> after it run as one form (their condition
//     then a relation of the compare's operands, conditions.hpp), and a few pairs and longer
//     chains of forms go on to the next with a direct jump (block.cpp's tables).
// The compiler (jit.cpp) runs the same statements on the same entries, with host code for
// words (run_statement()).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "insns.hpp"

namespace orvex::blocks {

using namespace thumb;  // the operand types

// ---- Operands that exist only decoded ----

// A branch inside flash, decoded with its target: the target's entry (halfword index), and
// whether a taken backward branch counts the passes of the loop it closes for skip-ahead
// (cleared while skip-ahead leaves the loop alone: BlockCache's named calls).
struct [[gnu::packed]] DecodedBranch {
    std::uint16_t target;
    std::uint8_t counts;
};
// A B<cond> as a predicate on the instructions after it: where they end (its target's entry),
// and what taking it takes back from the block's end: their cycles less the one a taken
// branch adds, and their count.
struct [[gnu::packed]] Predicate {
    std::uint16_t join;
    std::uint8_t cycles_back, insns_back;
};
// LDR Rt, [PC, #imm]: the literal's word in flash (its index in words); ADR Rd, label: the
// address (in words).
struct [[gnu::packed]] Literal {
    LowReg d;
    std::uint16_t word;
    operator PcRelative() const { return {d, 4u * word}; }  // as the statement takes it
};

// ---- The forms ----

// Register forms, which run with their flags, without them and predicated: R(form, statement,
// operands, facts the decoder made sure of (o: the operands)).
// clang-format off
#define ORVEX_REGISTER_FORMS(R)                                                           \
    R(MovsReg, MovsReg, RdRm, true)                                                       \
    R(LslImm, LslImm, ShiftImm, o.shift >= 1 && o.shift <= 31)                            \
    R(LsrImm, LsrImm, ShiftImm, o.shift >= 1 && o.shift <= 31)                            \
    R(Lsr32, LsrImm, ShiftImm, o.shift == 32)                                             \
    R(AsrImm, AsrImm, ShiftImm, o.shift >= 1 && o.shift <= 31)                            \
    R(Asr32, AsrImm, ShiftImm, o.shift == 32)                                             \
    R(AddReg, AddReg, RdRnRm, true)                                                       \
    R(SubReg, SubReg, RdRnRm, true)                                                       \
    R(AddImm, AddImm, RdRnImm, true)                                                      \
    R(SubImm, SubImm, RdRnImm, true)                                                      \
    R(MovImm, MovImm, RdImm, true)                                                        \
    R(CmpImm, CmpImm, RnImm, true)                                                        \
    R(And, And, RdnRm, true)                                                              \
    R(Eor, Eor, RdnRm, true)                                                              \
    R(LslReg, LslReg, RdnRm, true)                                                        \
    R(LsrReg, LsrReg, RdnRm, true)                                                        \
    R(AsrReg, AsrReg, RdnRm, true)                                                        \
    R(Adc, Adc, RdnRm, true)                                                              \
    R(Sbc, Sbc, RdnRm, true)                                                              \
    R(Ror, Ror, RdnRm, true)                                                              \
    R(Tst, Tst, RdnRm, true)                                                              \
    R(Rsb, Rsb, RdnRm, true)                                                              \
    R(CmpReg, CmpReg, HighRdnRm, o.dn != kPc && o.m != kPc)                               \
    R(Cmn, Cmn, RdnRm, true)                                                              \
    R(Orr, Orr, RdnRm, true)                                                              \
    R(Mul, Mul, RdnRm, true)                                                              \
    R(Bic, Bic, RdnRm, true)                                                              \
    R(Mvn, Mvn, RdnRm, true)                                                              \
    R(AddHi, AddHi, HighRdnRm, o.dn != kPc && o.m != kPc)                                 \
    R(MovHi, MovHi, HighRdnRm, o.dn != kPc && o.m != kPc)                                 \
    R(LdrConst, LdrLit, blocks::Literal, true)                                            \
    R(MovConst, Adr, blocks::Literal, true)                                               \
    R(AddConst, AddSpImm, RdSpImm, true)                                                  \
    R(AddSp, AddSp, SpAdjust, true)                                                       \
    R(Sxth, Sxth, RdRm, true)                                                             \
    R(Sxtb, Sxtb, RdRm, true)                                                             \
    R(Uxth, Uxth, RdRm, true)                                                             \
    R(Uxtb, Uxtb, RdRm, true)                                                             \
    R(Rev, Rev, RdRm, true)                                                               \
    R(Rev16, Rev16, RdRm, true)                                                           \
    R(Revsh, Revsh, RdRm, true)                                                           \
    R(Nop, Hint, Hint, o.op < 2 || o.op > 4)
// Forms that access memory (they may leave the block: a device, a fault): M(form, statement,
// operands).
#define ORVEX_MEMORY_FORMS(M)                                                             \
    M(StrReg, StrReg, LoadStoreReg) M(StrhReg, StrhReg, LoadStoreReg)                     \
    M(StrbReg, StrbReg, LoadStoreReg) M(LdrsbReg, LdrsbReg, LoadStoreReg)                 \
    M(LdrReg, LdrReg, LoadStoreReg) M(LdrhReg, LdrhReg, LoadStoreReg)                     \
    M(LdrbReg, LdrbReg, LoadStoreReg) M(LdrshReg, LdrshReg, LoadStoreReg)                 \
    M(StrImm, StrImm, LoadStoreImm) M(LdrImm, LdrImm, LoadStoreImm)                       \
    M(StrbImm, StrbImm, LoadStoreImm) M(LdrbImm, LdrbImm, LoadStoreImm)                   \
    M(StrhImm, StrhImm, LoadStoreImm) M(LdrhImm, LdrhImm, LoadStoreImm)                   \
    M(Push, Push, List) M(Pop, Pop, List) M(Stm, Stm, BaseList) M(Ldm, Ldm, BaseList)
// Forms that end their block with a jump to an address from a register or memory, or a change
// of the exception state: E(form, statement, operands, facts).
#define ORVEX_ENDING_FORMS(E)                                                             \
    E(AddPc, AddHi, HighRdnRm, o.dn == kPc && o.m != kPc)                                 \
    E(MovPc, MovHi, HighRdnRm, o.dn == kPc && o.m != kPc)                                 \
    E(Bx, Bx, BranchReg, o.m != kPc)                                                      \
    E(Blx, Blx, BranchReg, o.m != kPc)                                                    \
    E(PopPc, Pop, List, o.list.has(15))                                                   \
    E(Cps, Cps, Primask, true)
// clang-format on

// The pairs: a register form (in its form without flags, or predicated), then one of a few
// others with a direct jump. And the links of the longer chains, planned from where soft float
// spends its time: the step of restoring division (shift the remainder and the quotient,
// compare and subtract where it fits, count down). Each link is named; `then` is the next
// link (or a pair). A register form: L(name, first, then); a compare with its predicate:
// PL(name, CmpImm or CmpReg, condition, then). Adding a pair or a link is one entry here.
// clang-format off
#define ORVEX_CHAIN_FIRST(X)                                                                \
    X(LslImmNf) X(LsrImmNf) X(MovsRegNf) X(AddImmNf) X(SubImmNf) X(MovImmNf) X(OrrNf)      \
    X(MovHi) X(PSubReg) X(POrr)
#define ORVEX_CHAIN_THEN(Y, first)                                                          \
    Y(first, LslImmNf) Y(first, LsrImmNf) Y(first, MovsRegNf) Y(first, SubImmNf)             \
    Y(first, OrrNf) Y(first, MovHi) Y(first, MovImmNf) Y(first, POrr) Y(first, CmpImmBne)  \
    Y(first, CmpImmBeq) Y(first, PCmpImmBlt)
#define ORVEX_CHAIN_LINKS(L)                                                                \
    L(DivOrr, POrr, SubImmNfToCmpImmBne) L(DivSub, PSubReg, DivOrr)                      \
    L(DivShift2, LslImmNf, DivCmpImm) L(DivShift1, LslImmNf, DivShift2)
#define ORVEX_PCHAIN_LINKS(PL)                                                              \
    PL(DivCmpReg, CmpReg, Bhi, DivSub) PL(DivCmpImm, CmpImm, Blt, DivCmpReg)
// clang-format on

// Every form, in the order of the block executor's label table.
// clang-format off
#define ORVEX_FORM_NAME_R(form, statement, Ops, facts) X(form)
#define ORVEX_FORM_NAME_NF(form, statement, Ops, facts) X(form##Nf)
#define ORVEX_FORM_NAME_P(form, statement, Ops, facts) X(P##form)
#define ORVEX_FORM_NAME_M(form, statement, Ops) X(form)
#define ORVEX_FORM_NAME_COND(name, cond) X(name)
#define ORVEX_FORM_NAME_PCOND(name, cond) X(P##name)
#define ORVEX_FORM_NAME_CMPIMM(name, cond) X(CmpImm##name)
#define ORVEX_FORM_NAME_CMPREG(name, cond) X(CmpReg##name)
#define ORVEX_FORM_NAME_PCMPIMM(name, cond) X(PCmpImm##name)
#define ORVEX_FORM_NAME_PCMPREG(name, cond) X(PCmpReg##name)
#define ORVEX_FORM_NAME_PAIR(first, then) X(first##To##then)
#define ORVEX_FORM_NAME_PAIRS(first) ORVEX_CHAIN_THEN(ORVEX_FORM_NAME_PAIR, first)
#define ORVEX_FORM_NAME_LINK(name, first, then) X(name)
#define ORVEX_FORM_NAME_PLINK(name, prefix, cond, then) X(name)
#define ORVEX_FORMS(X)                                                                    \
    X(Lazy) X(Defer) X(Stop) X(Run)                                                       \
    ORVEX_REGISTER_FORMS(ORVEX_FORM_NAME_R) ORVEX_REGISTER_FORMS(ORVEX_FORM_NAME_NF)      \
    ORVEX_REGISTER_FORMS(ORVEX_FORM_NAME_P) ORVEX_MEMORY_FORMS(ORVEX_FORM_NAME_M)         \
    ORVEX_ENDING_FORMS(ORVEX_FORM_NAME_R)                                                 \
    ORVEX_BCONDS(ORVEX_FORM_NAME_COND) X(B) X(Bl)                                         \
    ORVEX_BCONDS(ORVEX_FORM_NAME_PCOND)                                                   \
    ORVEX_BCONDS(ORVEX_FORM_NAME_CMPIMM) ORVEX_BCONDS(ORVEX_FORM_NAME_CMPREG)              \
    ORVEX_BCONDS(ORVEX_FORM_NAME_PCMPIMM) ORVEX_BCONDS(ORVEX_FORM_NAME_PCMPREG)            \
    ORVEX_CHAIN_FIRST(ORVEX_FORM_NAME_PAIRS)                                              \
    ORVEX_CHAIN_LINKS(ORVEX_FORM_NAME_LINK) ORVEX_PCHAIN_LINKS(ORVEX_FORM_NAME_PLINK)
// clang-format on

enum class Form : std::uint16_t {
#define X(name) name,
    ORVEX_FORMS(X)
#undef X
    Count
};
inline constexpr unsigned kForms = static_cast<unsigned>(Form::Count);
constexpr unsigned index_of(Form f) { return static_cast<unsigned>(f); }
constexpr Form form_at(unsigned i) { return static_cast<Form>(i); }
constexpr unsigned offset(Form f, Form first) { return index_of(f) - index_of(first); }
constexpr bool is_bcond(Form f) { return f >= Form::Beq && f <= Form::Ble; }

// ---- Decoded entries ----

// A flash halfword as the block executor keeps it: its form's label (in the executor's table),
// the cycles and instructions from its start to the start of its block's last instruction,
// and its form's operands.
struct Entry {
    const void* form = nullptr;
    std::uint16_t cycles_to_last = 0;
    std::uint8_t insns_to_last = 0;
    std::array<std::uint8_t, 5> operands{};
    static constexpr std::uint32_t kMaxCycles = 0xFFFF, kMaxInsns = 0xFF;
    // Too far from the end for the fields: such an entry is the instruction executor's.
    bool saturated() const { return cycles_to_last == kMaxCycles && insns_to_last == kMaxInsns; }

    // The operands live in the bytes as an object of their type (packed, so any offset will do;
    // read in place, each field a load of its own, not copied out).
    template <class O>
    const O& ops() const {
        static_assert(sizeof(O) <= sizeof operands && alignof(O) == 1 &&
                      std::is_trivially_copyable_v<O>);
        return *std::launder(reinterpret_cast<const O*>(operands.data()));
    }
    template <class O>
    void set_ops(const O& o) {
        static_assert(sizeof(O) <= sizeof operands && alignof(O) == 1 &&
                      std::is_trivially_copyable_v<O>);
        operands = {};
        ::new (static_cast<void*>(operands.data())) O(o);
    }
};
static_assert(sizeof(Entry) == 16);

// The operands as a compiled run's step carries them: the entry's.
using Operands = std::array<std::uint8_t, 5>;
template <class O>
O unpack(const Operands& bytes) {
    O o;
    std::memcpy(&o, bytes.data(), sizeof o);
    return o;
}

// The statement of a register form (with flags, without, predicated), a memory form or a form
// that ends its block, run on executor x: the compiler's way to a form's statement.
template <class X>
bool run_statement(Form f, X& x, const Operands& ops) {
    switch (f) {
#define ORVEX_RUN_R(form, statement, Ops, facts) \
    case Form::form:                             \
    case Form::form##Nf:                         \
    case Form::P##form: return thumb::stmt::statement(x, unpack<Ops>(ops));
#define ORVEX_RUN_M(form, statement, Ops) \
    case Form::form: return thumb::stmt::statement(x, unpack<Ops>(ops));
#define ORVEX_RUN_E(form, statement, Ops, facts) ORVEX_RUN_M(form, statement, Ops)
        ORVEX_REGISTER_FORMS(ORVEX_RUN_R)
        ORVEX_MEMORY_FORMS(ORVEX_RUN_M)
        ORVEX_ENDING_FORMS(ORVEX_RUN_E)
#undef ORVEX_RUN_E
#undef ORVEX_RUN_M
#undef ORVEX_RUN_R
    default: return false;
    }
}

}  // namespace orvex::blocks
