// The instructions of ARMv6-M, each stated once: what it does to the registers, the flags and
// memory, what it costs, and where it faults. Find an instruction by its name (LSLS: LslImm).
//
// A statement is a function template on its executor, X. It says what the instruction does in
// X's words, which follow the architecture manual's pseudocode: R[n] (r, set_r), APSR (carry,
// set_nz, set_nzc, set_nzcv), AddWithCarry (add, sub, adc, sbc), Shift_C (lsl_c, lsr_c, asr_c,
// ror_c), MemU and MemA (load, store, load_multiple, store_multiple), BranchWritePC (branch,
// branch_if, jump), BXWritePC (interwork), and the cycles of the Cortex-M0+ cycle table
// (cycles; a branch taken says its own, in place of those). Each executor instantiates the same statements:
//   - the instruction executor (execute.cpp), with the registers and flags where the core
//     keeps them;
//   - the block executor (block.cpp), once for each of its forms: with the flags, without them
//     where no one sees them before they are set again, predicated where a short branch may
//     skip it, joined with the compare before a branch, one going on to the next;
//   - the compiler (jit.cpp), whose X emits host code for each word;
//   - the decoder, whose X (Facts, below) only notes what the statement does: the flags it
//     reads and writes, whether it touches memory or branches, and its cycles.
// A statement returns false when the instruction faulted or is undefined there: nothing of it
// is committed (its X has raised the fault).
//
// The operands are decoded once, into the structs below (typed: a low register, a register,
// an immediate of so many bits); each encoding (Op, decode.hpp) has one decoder into its
// instruction's operands (the table at the end), shared by every executor.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <type_traits>

#include "conditions.hpp"
#include "decode.hpp"

// Every statement is inlined where an executor runs it: it is a few of the executor's words.
#define ORVEX_INLINE [[gnu::always_inline]] inline

namespace orvex::thumb {

// ---- Operand types ----

// r0-r7, from a 3-bit field.
struct LowReg {
    std::uint8_t n;
    constexpr operator unsigned() const { return n; }
};
// r0-r15, from a 4-bit field (r13 SP, r14 LR, r15 PC).
struct Reg {
    std::uint8_t n;
    constexpr operator unsigned() const { return n; }
};
inline constexpr Reg kSp{13}, kLr{14}, kPc{15};
// An immediate of kBits bits, zero-extended (a scaled offset keeps its scale in its bits).
template <unsigned kBits>
struct [[gnu::packed]] Imm {  // (packed, as RegList: an entry holds its operands unaligned)
    using Value = std::conditional_t<kBits <= 8, std::uint8_t,
                                     std::conditional_t<kBits <= 16, std::uint16_t, std::uint32_t>>;
    Value value;
    constexpr operator std::uint32_t() const { return value; }
};
// Registers by bit: bit i is r i (r0-r7; PUSH's bit 14 LR, POP's bit 15 PC).
struct [[gnu::packed]] RegList {  // (packed: LDM's, STM's operands fit an entry)
    std::uint16_t bits;
    std::uint8_t n;  // how many (counted when decoded)
    static constexpr RegList of(unsigned bits) {
        return {static_cast<std::uint16_t>(bits), static_cast<std::uint8_t>(std::popcount(bits))};
    }
    constexpr unsigned count() const { return n; }
    constexpr bool has(unsigned i) const { return (bits >> i) & 1; }
};
// A branch's target, as an address (decoded with the branch: PC-relative offsets resolved).
struct Target {
    std::uint32_t addr;
    constexpr operator std::uint32_t() const { return addr; }
};

// ---- Operands of each form ----

struct NoOps {};
struct RdRm {  // MOVS Rd, Rm; the extends and reverses
    LowReg d, m;
};
struct ShiftImm {  // LSLS (1-31), LSRS, ASRS (1-32: 0 encodes 32) Rd, Rm, #shift
    LowReg d, m;
    Imm<6> shift;
};
struct RdRnRm {  // ADDS, SUBS Rd, Rn, Rm
    LowReg d, n, m;
};
struct RdRnImm {  // ADDS, SUBS Rd, Rn, #imm (imm3, or imm8 with Rd = Rn)
    LowReg d, n;
    Imm<8> imm;
};
struct RdImm {  // MOVS Rd, #imm8
    LowReg d;
    Imm<8> imm;
};
struct RnImm {  // CMP Rn, #imm8
    LowReg n;
    Imm<8> imm;
};
struct RdnRm {  // the data processing operations: Rdn (Rd, Rn) op Rm
    LowReg dn, m;
};
struct HighRdnRm {  // ADD, CMP, MOV with high registers
    Reg dn, m;
};
struct BranchReg {  // BX, BLX Rm
    Reg m;
};
struct LoadStoreReg {  // LDR*, STR* Rt, [Rn, Rm]
    LowReg t, n, m;
};
struct LoadStoreImm {  // LDR*, STR* Rt, [Rn, #imm] (the offset in bytes; Rn may be SP)
    LowReg t;
    Reg n;
    Imm<10> offset;
};
struct PcRelative {  // LDR Rt, [PC, #imm]; ADR Rd, label: the address, Align(PC, 4) + imm
    LowReg d;
    std::uint32_t addr;
};
struct RdSpImm {  // ADD Rd, SP, #imm8*4
    LowReg d;
    Imm<10> imm;
};
struct [[gnu::packed]] SpAdjust {  // ADD SP, SP, #imm; SUB SP, SP, #imm (as a negative amount)
    std::int16_t amount;
};
struct List {  // PUSH, POP
    RegList list;
};
struct BaseList {  // STM, LDM Rn!, {list}
    LowReg n;
    RegList list;
};
struct CondBranch {  // B<cond> label
    std::uint8_t cond;
    Target target;
};
struct Branch {  // B label, BL label
    Target target;
};
struct Special {  // MSR spec_reg, Rn; MRS Rd, spec_reg
    Reg r;
    std::uint8_t sysm;
};
struct Immediate8 {  // BKPT, SVC, UDF #imm8
    Imm<8> imm;
};
struct Hint {  // NOP, YIELD, WFE, WFI, SEV and the other hints
    std::uint8_t op;
};
struct Primask {  // CPSIE i (false), CPSID i (true)
    bool disable;
};

// ---- Words on host values ----

// A word's result with its carry and overflow (an add, a subtract), or with its carry (a
// shift), for any kind of word: an executor's own (a host value, or the compiler's).
template <class W, class B>
struct SumOf {
    W result;
    B carry, overflow;
};
template <class W, class B>
struct ShiftedOf {
    W result;
    B carry;
};

// The words that work on host values alone, which the two executors that interpret (the
// instruction executor, the block executor) build their contexts on: what they differ in
// (registers, flags, memory, branches) is their own.
struct HostWords {
    using Word = std::uint32_t;
    using Bit = bool;
    using Sum = SumOf<Word, Bit>;
    using Shifted = ShiftedOf<Word, Bit>;

    ORVEX_INLINE static Word imm(std::uint32_t v) { return v; }
    // Arithmetic
    ORVEX_INLINE static Sum add(Word x, Word y) {
        Sum s;
        s.result = add_cv(x, y, s.carry, s.overflow);
        return s;
    }
    ORVEX_INLINE static Sum sub(Word x, Word y) {
        Sum s;
        s.result = sub_cv(x, y, s.carry, s.overflow);
        return s;
    }
    ORVEX_INLINE static Sum adc(Word x, Word y, Bit carry_in) {
        Sum s;
        s.result = add_with_carry(x, y, carry_in, s.carry, s.overflow);
        return s;
    }
    ORVEX_INLINE static Sum sbc(Word x, Word y, Bit carry_in) { return adc(x, ~y, carry_in); }
    ORVEX_INLINE static Word add_word(Word x, Word y) { return x + y; }
    ORVEX_INLINE static Word and_(Word x, Word y) { return x & y; }
    ORVEX_INLINE static Word orr(Word x, Word y) { return x | y; }
    ORVEX_INLINE static Word eor(Word x, Word y) { return x ^ y; }
    ORVEX_INLINE static Word bic(Word x, Word y) { return x & ~y; }
    ORVEX_INLINE static Word mvn(Word x) { return ~x; }
    ORVEX_INLINE static Word mul(Word x, Word y) { return x * y; }
    // Shifts by an immediate: the amount is 1-31 (LSL) or 1-32 (LSR, ASR), never 0, so the
    // carry out is always the shift's own (an LSL by 0 is MOVS, which keeps C).
    ORVEX_INLINE static Shifted lsl_c(Word x, unsigned s) { return shift(thumb::lsl_c, x, s, false); }
    ORVEX_INLINE static Shifted lsr_c(Word x, unsigned s) { return shift(thumb::lsr_c, x, s, false); }
    ORVEX_INLINE static Shifted asr_c(Word x, unsigned s) { return shift(thumb::asr_c, x, s, false); }
    // By a register's low byte (0 keeps the carry in)
    ORVEX_INLINE static Shifted lsl_c_by(Word x, Word s, Bit cin) { return shift(thumb::lsl_c, x, s & 0xFF, cin); }
    ORVEX_INLINE static Shifted lsr_c_by(Word x, Word s, Bit cin) { return shift(thumb::lsr_c, x, s & 0xFF, cin); }
    ORVEX_INLINE static Shifted asr_c_by(Word x, Word s, Bit cin) { return shift(thumb::asr_c, x, s & 0xFF, cin); }
    ORVEX_INLINE static Shifted ror_c_by(Word x, Word s, Bit cin) { return shift(thumb::ror_c, x, s & 0xFF, cin); }
    // Extend and reverse
    ORVEX_INLINE static Word sxth(Word m) { return sext(m & 0xFFFF, 16); }
    ORVEX_INLINE static Word sxtb(Word m) { return sext(m & 0xFF, 8); }
    ORVEX_INLINE static Word uxth(Word m) { return m & 0xFFFF; }
    ORVEX_INLINE static Word uxtb(Word m) { return m & 0xFF; }
    ORVEX_INLINE static Word rev(Word m) { return __builtin_bswap32(m); }
    ORVEX_INLINE static Word rev16(Word m) { return ((m & 0x00FF00FFu) << 8) | ((m >> 8) & 0x00FF00FFu); }
    ORVEX_INLINE static Word revsh(Word m) { return sext(((m & 0xFF) << 8) | ((m >> 8) & 0xFF), 16); }

private:
    ORVEX_INLINE static Shifted shift(Word (*f)(Word, unsigned, bool&), Word x, unsigned s, Bit cin) {
        Shifted out{0, cin};
        out.result = f(x, s, out.carry);
        return out;
    }
};

// ---- The statements ----

namespace stmt {

// MOVS Rd, Rm (T2: LSLS Rd, Rm, #0)
template <class X>
ORVEX_INLINE bool MovsReg(X& x, const RdRm& o) {
    const auto result = x.r(o.m);
    x.set_r(o.d, result);
    x.set_nz(result);
    x.cycles(1);
    return true;
}
// LSLS Rd, Rm, #shift (1-31)
template <class X>
ORVEX_INLINE bool LslImm(X& x, const ShiftImm& o) {
    const auto [result, carry] = x.lsl_c(x.r(o.m), o.shift);
    x.set_r(o.d, result);
    x.set_nzc(result, carry);
    x.cycles(1);
    return true;
}
// LSRS Rd, Rm, #shift (1-32)
template <class X>
ORVEX_INLINE bool LsrImm(X& x, const ShiftImm& o) {
    const auto [result, carry] = x.lsr_c(x.r(o.m), o.shift);
    x.set_r(o.d, result);
    x.set_nzc(result, carry);
    x.cycles(1);
    return true;
}
// ASRS Rd, Rm, #shift (1-32)
template <class X>
ORVEX_INLINE bool AsrImm(X& x, const ShiftImm& o) {
    const auto [result, carry] = x.asr_c(x.r(o.m), o.shift);
    x.set_r(o.d, result);
    x.set_nzc(result, carry);
    x.cycles(1);
    return true;
}
// ADDS Rd, Rn, Rm
template <class X>
ORVEX_INLINE bool AddReg(X& x, const RdRnRm& o) {
    const auto [result, carry, overflow] = x.add(x.r(o.n), x.r(o.m));
    x.set_r(o.d, result);
    x.set_nzcv(result, carry, overflow);
    x.cycles(1);
    return true;
}
// SUBS Rd, Rn, Rm
template <class X>
ORVEX_INLINE bool SubReg(X& x, const RdRnRm& o) {
    const auto [result, carry, overflow] = x.sub(x.r(o.n), x.r(o.m));
    x.set_r(o.d, result);
    x.set_nzcv(result, carry, overflow);
    x.cycles(1);
    return true;
}
// ADDS Rd, Rn, #imm3; ADDS Rdn, #imm8
template <class X>
ORVEX_INLINE bool AddImm(X& x, const RdRnImm& o) {
    const auto [result, carry, overflow] = x.add(x.r(o.n), x.imm(o.imm));
    x.set_r(o.d, result);
    x.set_nzcv(result, carry, overflow);
    x.cycles(1);
    return true;
}
// SUBS Rd, Rn, #imm3; SUBS Rdn, #imm8
template <class X>
ORVEX_INLINE bool SubImm(X& x, const RdRnImm& o) {
    const auto [result, carry, overflow] = x.sub(x.r(o.n), x.imm(o.imm));
    x.set_r(o.d, result);
    x.set_nzcv(result, carry, overflow);
    x.cycles(1);
    return true;
}
// MOVS Rd, #imm8
template <class X>
ORVEX_INLINE bool MovImm(X& x, const RdImm& o) {
    const auto result = x.imm(o.imm);
    x.set_r(o.d, result);
    x.set_nz(result);
    x.cycles(1);
    return true;
}
// CMP Rn, #imm8
template <class X>
ORVEX_INLINE bool CmpImm(X& x, const RnImm& o) {
    const auto [result, carry, overflow] = x.sub(x.r(o.n), x.imm(o.imm));
    x.set_nzcv(result, carry, overflow);
    x.cycles(1);
    return true;
}
// ANDS Rdn, Rm
template <class X>
ORVEX_INLINE bool And(X& x, const RdnRm& o) {
    const auto result = x.and_(x.r(o.dn), x.r(o.m));
    x.set_r(o.dn, result);
    x.set_nz(result);
    x.cycles(1);
    return true;
}
// EORS Rdn, Rm
template <class X>
ORVEX_INLINE bool Eor(X& x, const RdnRm& o) {
    const auto result = x.eor(x.r(o.dn), x.r(o.m));
    x.set_r(o.dn, result);
    x.set_nz(result);
    x.cycles(1);
    return true;
}
// LSLS Rdn, Rm (by Rm's low byte; 0 keeps the carry)
template <class X>
ORVEX_INLINE bool LslReg(X& x, const RdnRm& o) {
    const auto [result, carry] = x.lsl_c_by(x.r(o.dn), x.r(o.m), x.carry());
    x.set_r(o.dn, result);
    x.set_nzc(result, carry);
    x.cycles(1);
    return true;
}
// LSRS Rdn, Rm
template <class X>
ORVEX_INLINE bool LsrReg(X& x, const RdnRm& o) {
    const auto [result, carry] = x.lsr_c_by(x.r(o.dn), x.r(o.m), x.carry());
    x.set_r(o.dn, result);
    x.set_nzc(result, carry);
    x.cycles(1);
    return true;
}
// ASRS Rdn, Rm
template <class X>
ORVEX_INLINE bool AsrReg(X& x, const RdnRm& o) {
    const auto [result, carry] = x.asr_c_by(x.r(o.dn), x.r(o.m), x.carry());
    x.set_r(o.dn, result);
    x.set_nzc(result, carry);
    x.cycles(1);
    return true;
}
// ADCS Rdn, Rm
template <class X>
ORVEX_INLINE bool Adc(X& x, const RdnRm& o) {
    const auto [result, carry, overflow] = x.adc(x.r(o.dn), x.r(o.m), x.carry());
    x.set_r(o.dn, result);
    x.set_nzcv(result, carry, overflow);
    x.cycles(1);
    return true;
}
// SBCS Rdn, Rm
template <class X>
ORVEX_INLINE bool Sbc(X& x, const RdnRm& o) {
    const auto [result, carry, overflow] = x.sbc(x.r(o.dn), x.r(o.m), x.carry());
    x.set_r(o.dn, result);
    x.set_nzcv(result, carry, overflow);
    x.cycles(1);
    return true;
}
// RORS Rdn, Rm
template <class X>
ORVEX_INLINE bool Ror(X& x, const RdnRm& o) {
    const auto [result, carry] = x.ror_c_by(x.r(o.dn), x.r(o.m), x.carry());
    x.set_r(o.dn, result);
    x.set_nzc(result, carry);
    x.cycles(1);
    return true;
}
// TST Rn, Rm
template <class X>
ORVEX_INLINE bool Tst(X& x, const RdnRm& o) {
    x.set_nz(x.and_(x.r(o.dn), x.r(o.m)));
    x.cycles(1);
    return true;
}
// RSBS Rd, Rm, #0 (NEGS)
template <class X>
ORVEX_INLINE bool Rsb(X& x, const RdnRm& o) {
    const auto [result, carry, overflow] = x.sub(x.imm(0), x.r(o.m));
    x.set_r(o.dn, result);
    x.set_nzcv(result, carry, overflow);
    x.cycles(1);
    return true;
}
// CMP Rn, Rm (low registers, T1, or high ones, T2; never PC)
template <class X>
ORVEX_INLINE bool CmpReg(X& x, const HighRdnRm& o) {
    const auto [result, carry, overflow] = x.sub(x.r(o.dn), x.r(o.m));
    x.set_nzcv(result, carry, overflow);
    x.cycles(1);
    return true;
}
// CMN Rn, Rm
template <class X>
ORVEX_INLINE bool Cmn(X& x, const RdnRm& o) {
    const auto [result, carry, overflow] = x.add(x.r(o.dn), x.r(o.m));
    x.set_nzcv(result, carry, overflow);
    x.cycles(1);
    return true;
}
// ORRS Rdn, Rm
template <class X>
ORVEX_INLINE bool Orr(X& x, const RdnRm& o) {
    const auto result = x.orr(x.r(o.dn), x.r(o.m));
    x.set_r(o.dn, result);
    x.set_nz(result);
    x.cycles(1);
    return true;
}
// MULS Rdm, Rn (C and V kept; one cycle on this core)
template <class X>
ORVEX_INLINE bool Mul(X& x, const RdnRm& o) {
    const auto result = x.mul(x.r(o.dn), x.r(o.m));
    x.set_r(o.dn, result);
    x.set_nz(result);
    x.cycles(1);
    return true;
}
// BICS Rdn, Rm
template <class X>
ORVEX_INLINE bool Bic(X& x, const RdnRm& o) {
    const auto result = x.bic(x.r(o.dn), x.r(o.m));
    x.set_r(o.dn, result);
    x.set_nz(result);
    x.cycles(1);
    return true;
}
// MVNS Rd, Rm
template <class X>
ORVEX_INLINE bool Mvn(X& x, const RdnRm& o) {
    const auto result = x.mvn(x.r(o.m));
    x.set_r(o.dn, result);
    x.set_nz(result);
    x.cycles(1);
    return true;
}
// ADD Rdn, Rm (high registers, no flags; PC reads as its address + 4; ADD PC, Rm jumps)
template <class X>
ORVEX_INLINE bool AddHi(X& x, const HighRdnRm& o) {
    const auto result = x.add_word(x.operand(o.dn), x.operand(o.m));
    if (o.dn == kPc) return x.jump(result, 2), true;
    x.set_r(o.dn, result);
    x.cycles(1);
    return true;
}
// MOV Rd, Rm (PC reads as its address + 4; MOV PC, Rm jumps)
template <class X>
ORVEX_INLINE bool MovHi(X& x, const HighRdnRm& o) {
    const auto value = x.operand(o.m);
    if (o.dn == kPc) return x.jump(value, 2), true;
    x.set_r(o.dn, value);
    x.cycles(1);
    return true;
}
// BX Rm: to Handler mode's EXC_RETURN, a return from the exception
template <class X>
ORVEX_INLINE bool Bx(X& x, const BranchReg& o) {
    x.interwork(x.operand(o.m), true, 2);
    return true;
}
// BLX Rm
template <class X>
ORVEX_INLINE bool Blx(X& x, const BranchReg& o) {
    const auto target = x.r(o.m);
    x.set_r(kLr, x.imm((x.pc() + 2) | 1));
    x.interwork(target, false, 2);
    return true;
}
// LDR Rt, [PC, #imm8*4]
template <class X>
ORVEX_INLINE bool LdrLit(X& x, const PcRelative& o) {
    typename X::Word value;
    if (!x.template load<4, false>(x.imm(o.addr), value)) return false;
    x.set_r(o.d, value);
    x.cycles(2);
    return true;
}
// ADR Rd, label (ADD Rd, PC, #imm8*4)
template <class X>
ORVEX_INLINE bool Adr(X& x, const PcRelative& o) {
    x.set_r(o.d, x.imm(o.addr));
    x.cycles(1);
    return true;
}
// LDR*, STR* Rt, [Rn, Rm]: N bytes, sign-extended or not
template <class X, unsigned N, bool kSigned>
ORVEX_INLINE bool LoadReg(X& x, const LoadStoreReg& o) {
    typename X::Word value;
    if (!x.template load<N, kSigned>(x.add_word(x.r(o.n), x.r(o.m)), value)) return false;
    x.set_r(o.t, value);
    x.cycles(2);
    return true;
}
template <class X, unsigned N>
ORVEX_INLINE bool StoreReg(X& x, const LoadStoreReg& o) {
    if (!x.template store<N>(x.add_word(x.r(o.n), x.r(o.m)), x.r(o.t))) return false;
    x.cycles(2);
    return true;
}
template <class X> ORVEX_INLINE bool StrReg(X& x, const LoadStoreReg& o) { return StoreReg<X, 4>(x, o); }
template <class X> ORVEX_INLINE bool StrhReg(X& x, const LoadStoreReg& o) { return StoreReg<X, 2>(x, o); }
template <class X> ORVEX_INLINE bool StrbReg(X& x, const LoadStoreReg& o) { return StoreReg<X, 1>(x, o); }
template <class X> ORVEX_INLINE bool LdrsbReg(X& x, const LoadStoreReg& o) { return LoadReg<X, 1, true>(x, o); }
template <class X> ORVEX_INLINE bool LdrReg(X& x, const LoadStoreReg& o) { return LoadReg<X, 4, false>(x, o); }
template <class X> ORVEX_INLINE bool LdrhReg(X& x, const LoadStoreReg& o) { return LoadReg<X, 2, false>(x, o); }
template <class X> ORVEX_INLINE bool LdrbReg(X& x, const LoadStoreReg& o) { return LoadReg<X, 1, false>(x, o); }
template <class X> ORVEX_INLINE bool LdrshReg(X& x, const LoadStoreReg& o) { return LoadReg<X, 2, true>(x, o); }
// LDR*, STR* Rt, [Rn, #imm] (Rn may be SP: LDR, STR Rt, [SP, #imm8*4])
template <class X, unsigned N>
ORVEX_INLINE bool LoadImm(X& x, const LoadStoreImm& o) {
    typename X::Word value;
    if (!x.template load<N, false>(x.add_word(x.r(o.n), x.imm(o.offset)), value)) return false;
    x.set_r(o.t, value);
    x.cycles(2);
    return true;
}
template <class X, unsigned N>
ORVEX_INLINE bool StoreImm(X& x, const LoadStoreImm& o) {
    if (!x.template store<N>(x.add_word(x.r(o.n), x.imm(o.offset)), x.r(o.t))) return false;
    x.cycles(2);
    return true;
}
template <class X> ORVEX_INLINE bool StrImm(X& x, const LoadStoreImm& o) { return StoreImm<X, 4>(x, o); }
template <class X> ORVEX_INLINE bool LdrImm(X& x, const LoadStoreImm& o) { return LoadImm<X, 4>(x, o); }
template <class X> ORVEX_INLINE bool StrbImm(X& x, const LoadStoreImm& o) { return StoreImm<X, 1>(x, o); }
template <class X> ORVEX_INLINE bool LdrbImm(X& x, const LoadStoreImm& o) { return LoadImm<X, 1>(x, o); }
template <class X> ORVEX_INLINE bool StrhImm(X& x, const LoadStoreImm& o) { return StoreImm<X, 2>(x, o); }
template <class X> ORVEX_INLINE bool LdrhImm(X& x, const LoadStoreImm& o) { return LoadImm<X, 2>(x, o); }
// ADD Rd, SP, #imm8*4
template <class X>
ORVEX_INLINE bool AddSpImm(X& x, const RdSpImm& o) {
    x.set_r(o.d, x.add_word(x.r(kSp), x.imm(o.imm)));
    x.cycles(1);
    return true;
}
// ADD SP, SP, #imm7*4; SUB SP, SP, #imm7*4
template <class X>
ORVEX_INLINE bool AddSp(X& x, const SpAdjust& o) {
    x.set_r(kSp, x.add_word(x.r(kSp), x.imm(static_cast<std::uint32_t>(o.amount))));
    x.cycles(1);
    return true;
}
// SXTH, SXTB, UXTH, UXTB, REV, REV16, REVSH Rd, Rm
template <class X>
ORVEX_INLINE bool Sxth(X& x, const RdRm& o) {
    x.set_r(o.d, x.sxth(x.r(o.m)));
    x.cycles(1);
    return true;
}
template <class X>
ORVEX_INLINE bool Sxtb(X& x, const RdRm& o) {
    x.set_r(o.d, x.sxtb(x.r(o.m)));
    x.cycles(1);
    return true;
}
template <class X>
ORVEX_INLINE bool Uxth(X& x, const RdRm& o) {
    x.set_r(o.d, x.uxth(x.r(o.m)));
    x.cycles(1);
    return true;
}
template <class X>
ORVEX_INLINE bool Uxtb(X& x, const RdRm& o) {
    x.set_r(o.d, x.uxtb(x.r(o.m)));
    x.cycles(1);
    return true;
}
template <class X>
ORVEX_INLINE bool Rev(X& x, const RdRm& o) {
    x.set_r(o.d, x.rev(x.r(o.m)));
    x.cycles(1);
    return true;
}
template <class X>
ORVEX_INLINE bool Rev16(X& x, const RdRm& o) {
    x.set_r(o.d, x.rev16(x.r(o.m)));
    x.cycles(1);
    return true;
}
template <class X>
ORVEX_INLINE bool Revsh(X& x, const RdRm& o) {
    x.set_r(o.d, x.revsh(x.r(o.m)));
    x.cycles(1);
    return true;
}
// PUSH {list} (LR in bit 14): ascending from SP - 4 * count
template <class X>
ORVEX_INLINE bool Push(X& x, const List& o) {
    const unsigned n = o.list.count();
    const auto base = x.add_word(x.r(kSp), x.imm(0u - 4 * n));
    if (!x.store_multiple(base, o.list)) return false;
    x.set_r(kSp, base);
    x.cycles(1 + n);
    return true;
}
// POP {list} (PC in bit 15: to the address popped, as BX does)
template <class X>
ORVEX_INLINE bool Pop(X& x, const List& o) {
    const unsigned n = o.list.count();
    typename X::Word values[9];
    if (!x.load_multiple(x.r(kSp), o.list, values)) return false;
    for (unsigned i = 0, k = 0; i < 8; ++i)
        if (o.list.has(i)) x.set_r(LowReg{static_cast<std::uint8_t>(i)}, values[k++]);
    x.set_r(kSp, x.add_word(x.r(kSp), x.imm(4 * n)));
    if (!o.list.has(15)) return x.cycles(1 + n), true;
    x.interwork(values[n - 1], true, 2 + n);
    return true;
}
// STM Rn!, {list}
template <class X>
ORVEX_INLINE bool Stm(X& x, const BaseList& o) {
    const unsigned n = o.list.count();
    if (!x.store_multiple(x.r(o.n), o.list)) return false;
    x.set_r(o.n, x.add_word(x.r(o.n), x.imm(4 * n)));
    x.cycles(1 + n);
    return true;
}
// LDM Rn{!}, {list} (no write-back when Rn is in the list)
template <class X>
ORVEX_INLINE bool Ldm(X& x, const BaseList& o) {
    const unsigned n = o.list.count();
    typename X::Word values[8];
    const auto end = x.add_word(x.r(o.n), x.imm(4 * n));
    if (!x.load_multiple(x.r(o.n), o.list, values)) return false;
    for (unsigned i = 0, k = 0; i < 8; ++i)
        if (o.list.has(i)) x.set_r(LowReg{static_cast<std::uint8_t>(i)}, values[k++]);
    if (!o.list.has(o.n)) x.set_r(o.n, end);
    x.cycles(1 + n);
    return true;
}
// CPSIE i, CPSID i
template <class X>
ORVEX_INLINE bool Cps(X& x, const Primask& o) {
    x.set_primask(o.disable);
    x.cycles(1);
    return true;
}
// BKPT #imm8: a halt under a debugger, a fault without one
template <class X>
ORVEX_INLINE bool Bkpt(X& x, const Immediate8& o) {
    return x.breakpoint(o.imm);
}
// NOP, YIELD (and the unallocated hints), WFE, WFI, SEV
template <class X>
ORVEX_INLINE bool Hint(X& x, const thumb::Hint& o) {
    switch (o.op) {
    case 2: x.wait_for_event(); return x.cycles(2), true;
    case 3: x.wait_for_interrupt(); return x.cycles(2), true;
    case 4: x.send_event(); return x.cycles(1), true;
    default: return x.cycles(1), true;
    }
}
// B<cond> label: two cycles taken, one not
template <class X>
ORVEX_INLINE bool Bcond(X& x, const CondBranch& o) {
    x.cycles(1);
    x.branch_if(o.cond, o.target, 2);
    return true;
}
// UDF #imm8
template <class X>
ORVEX_INLINE bool Udf(X& x, const Immediate8&) {
    return x.undefined();
}
// SVC #imm8: SVCall pended, or a fault where it cannot be taken now
template <class X>
ORVEX_INLINE bool Svc(X& x, const Immediate8&) {
    x.cycles(1);
    x.supervisor_call();
    return true;
}
// B label
template <class X>
ORVEX_INLINE bool B(X& x, const Branch& o) {
    x.branch(o.target, 2);
    return true;
}
// BL label (a call: a branch that closes no loop)
template <class X>
ORVEX_INLINE bool Bl(X& x, const Branch& o) {
    x.set_r(kLr, x.imm((x.pc() + 4) | 1));
    x.call(o.target, 3);
    return true;
}
// MSR spec_reg, Rn
template <class X>
ORVEX_INLINE bool Msr(X& x, const Special& o) {
    x.write_special(o.sysm, x.r(o.r));
    x.cycles(3);
    return true;
}
// MRS Rd, spec_reg
template <class X>
ORVEX_INLINE bool Mrs(X& x, const Special& o) {
    x.set_r(o.r, x.read_special(o.sysm));
    x.cycles(3);
    return true;
}
// DSB, DMB, ISB: nothing to wait for on this core
template <class X>
ORVEX_INLINE bool Barrier(X& x, const NoOps&) {
    x.cycles(3);
    return true;
}

}  // namespace stmt

// ---- Decoding: each encoding (Op) into its instruction's operands ----
//
// The operands of the halfword(s) at `pc`, or nothing where the encoding is undefined or
// UNPREDICTABLE there (the executors fault on it as an undefined instruction).

namespace operands {

using U = std::uint32_t;
ORVEX_INLINE constexpr LowReg low(U v) { return LowReg{static_cast<std::uint8_t>(v & 7)}; }
ORVEX_INLINE constexpr Reg reg(U v) { return Reg{static_cast<std::uint8_t>(v & 15)}; }
template <unsigned kBits>
ORVEX_INLINE constexpr Imm<kBits> imm(U v) {
    return Imm<kBits>{static_cast<typename Imm<kBits>::Value>(v)};
}
// 000 op imm5 Rm Rd; 0001 1 op Rm/imm3 Rn Rd; 001 op Rd imm8; 010000 op Rm Rdn
ORVEX_INLINE constexpr RdRm rd_rm(U hw) { return {low(hw), low(hw >> 3)}; }
ORVEX_INLINE constexpr ShiftImm shift_imm(U hw) {  // LSR, ASR: 0 encodes 32
    const U s = (hw >> 6) & 31;
    return {low(hw), low(hw >> 3), imm<6>(s ? s : 32)};
}
ORVEX_INLINE constexpr RdRnRm rd_rn_rm(U hw) { return {low(hw), low(hw >> 3), low(hw >> 6)}; }
ORVEX_INLINE constexpr RdRnImm rd_rn_imm3(U hw) { return {low(hw), low(hw >> 3), imm<8>((hw >> 6) & 7)}; }
ORVEX_INLINE constexpr RdRnImm rdn_imm8(U hw) { return {low(hw >> 8), low(hw >> 8), imm<8>(hw & 0xFF)}; }
ORVEX_INLINE constexpr RdImm rd_imm8(U hw) { return {low(hw >> 8), imm<8>(hw & 0xFF)}; }
ORVEX_INLINE constexpr RnImm rn_imm8(U hw) { return {low(hw >> 8), imm<8>(hw & 0xFF)}; }
ORVEX_INLINE constexpr RdnRm rdn_rm(U hw) { return {low(hw), low(hw >> 3)}; }
ORVEX_INLINE constexpr HighRdnRm low_rn_rm(U hw) { return {reg(hw & 7), reg((hw >> 3) & 7)}; }
// 010001 op DN Rm Rdn
ORVEX_INLINE constexpr HighRdnRm high(U hw) { return {reg(((hw >> 4) & 8) | (hw & 7)), reg(hw >> 3)}; }
ORVEX_INLINE constexpr LoadStoreReg ls_reg(U hw) { return {low(hw), low(hw >> 3), low(hw >> 6)}; }
ORVEX_INLINE constexpr LoadStoreImm ls_imm(U hw, unsigned scale) {
    return {low(hw), reg((hw >> 3) & 7), imm<10>(((hw >> 6) & 31) * scale)};
}
ORVEX_INLINE constexpr LoadStoreImm sp_imm8(U hw) { return {low(hw >> 8), kSp, imm<10>((hw & 0xFF) * 4)}; }
ORVEX_INLINE constexpr PcRelative pc_relative(U pc, U hw) {
    return {low(hw >> 8), ((pc + 4) & ~3u) + (hw & 0xFF) * 4};
}
ORVEX_INLINE constexpr RdSpImm sp_plus(U hw) { return {low(hw >> 8), imm<10>((hw & 0xFF) * 4)}; }
ORVEX_INLINE constexpr ShiftImm lsl_imm(U hw) { return {low(hw), low(hw >> 3), imm<6>((hw >> 6) & 31)}; }
ORVEX_INLINE constexpr SpAdjust sp_add(U hw) { return {static_cast<std::int16_t>((hw & 0x7F) * 4)}; }
ORVEX_INLINE constexpr SpAdjust sp_sub(U hw) { return {static_cast<std::int16_t>(-static_cast<int>((hw & 0x7F) * 4))}; }
ORVEX_INLINE constexpr List push_list(U hw) { return {RegList::of((hw & 0xFF) | ((hw & 0x100) << 6))}; }
ORVEX_INLINE constexpr List pop_list(U hw) { return {RegList::of((hw & 0xFF) | ((hw & 0x100) << 7))}; }
ORVEX_INLINE constexpr BaseList base_list(U hw) { return {low(hw >> 8), RegList::of(hw & 0xFF)}; }
ORVEX_INLINE constexpr Primask primask(U hw) { return {static_cast<bool>(hw & 0x10)}; }
ORVEX_INLINE constexpr Immediate8 immediate8(U hw) { return {imm<8>(hw & 0xFF)}; }
ORVEX_INLINE constexpr thumb::Hint hint(U hw) { return {static_cast<std::uint8_t>((hw >> 4) & 15)}; }
ORVEX_INLINE constexpr BranchReg branch_reg(U hw) { return {reg(hw >> 3)}; }
ORVEX_INLINE constexpr CondBranch cond_branch(U pc, U hw) {
    return {static_cast<std::uint8_t>((hw >> 8) & 15), {pc + 4 + sext(hw & 0xFF, 8) * 2}};
}
ORVEX_INLINE constexpr Branch b(U pc, U hw) { return {{pc + 4 + sext(hw & 0x7FF, 11) * 2}}; }
ORVEX_INLINE constexpr Branch bl(U pc, U hw, U hw2) { return {{bl_target(pc, hw, hw2)}}; }
ORVEX_INLINE constexpr Special msr(U hw, U hw2) { return {reg(hw), static_cast<std::uint8_t>(hw2 & 0xFF)}; }
ORVEX_INLINE constexpr Special mrs(U hw2) { return {reg(hw2 >> 8), static_cast<std::uint8_t>(hw2 & 0xFF)}; }

}  // namespace operands

// The 16-bit encodings (Op, decode.hpp): X(encoding, statement, its operands (from the
// instruction's address pc and its halfword hw), whether it is defined with them (o)). Those
// that are not defined anywhere (Undefined16, Undefined32) and the 32-bit forms (Op::Wide:
// thumb::wide_op) are the executors' own.
// clang-format off
#define ORVEX_ENCODINGS(X)                                                                  \
    X(MovsReg, MovsReg, thumb::operands::rd_rm(hw), true)                                          \
    X(LslImm, LslImm, thumb::operands::lsl_imm(hw), true)                                          \
    X(LsrImm, LsrImm, thumb::operands::shift_imm(hw), true)                                        \
    X(AsrImm, AsrImm, thumb::operands::shift_imm(hw), true)                                        \
    X(AddReg, AddReg, thumb::operands::rd_rn_rm(hw), true)                                         \
    X(SubReg, SubReg, thumb::operands::rd_rn_rm(hw), true)                                         \
    X(AddImm3, AddImm, thumb::operands::rd_rn_imm3(hw), true)                                      \
    X(SubImm3, SubImm, thumb::operands::rd_rn_imm3(hw), true)                                      \
    X(MovImm, MovImm, thumb::operands::rd_imm8(hw), true)                                          \
    X(CmpImm, CmpImm, thumb::operands::rn_imm8(hw), true)                                          \
    X(AddImm8, AddImm, thumb::operands::rdn_imm8(hw), true)                                        \
    X(SubImm8, SubImm, thumb::operands::rdn_imm8(hw), true)                                        \
    X(And, And, thumb::operands::rdn_rm(hw), true)                                                 \
    X(Eor, Eor, thumb::operands::rdn_rm(hw), true)                                                 \
    X(LslReg, LslReg, thumb::operands::rdn_rm(hw), true)                                           \
    X(LsrReg, LsrReg, thumb::operands::rdn_rm(hw), true)                                           \
    X(AsrReg, AsrReg, thumb::operands::rdn_rm(hw), true)                                           \
    X(Adc, Adc, thumb::operands::rdn_rm(hw), true)                                                 \
    X(Sbc, Sbc, thumb::operands::rdn_rm(hw), true)                                                 \
    X(Ror, Ror, thumb::operands::rdn_rm(hw), true)                                                 \
    X(Tst, Tst, thumb::operands::rdn_rm(hw), true)                                                 \
    X(Rsb, Rsb, thumb::operands::rdn_rm(hw), true)                                                 \
    X(CmpReg, CmpReg, thumb::operands::low_rn_rm(hw), true)                                        \
    X(Cmn, Cmn, thumb::operands::rdn_rm(hw), true)                                                 \
    X(Orr, Orr, thumb::operands::rdn_rm(hw), true)                                                 \
    X(Mul, Mul, thumb::operands::rdn_rm(hw), true)                                                 \
    X(Bic, Bic, thumb::operands::rdn_rm(hw), true)                                                 \
    X(Mvn, Mvn, thumb::operands::rdn_rm(hw), true)                                                 \
    X(AddHi, AddHi, thumb::operands::high(hw), o.dn != thumb::kPc || o.m != thumb::kPc)                        \
    X(CmpHi, CmpReg, thumb::operands::high(hw), o.dn != thumb::kPc && o.m != thumb::kPc)                        \
    X(MovHi, MovHi, thumb::operands::high(hw), true)                                               \
    X(Bx, Bx, thumb::operands::branch_reg(hw), (hw & 7) == 0)                                      \
    X(Blx, Blx, thumb::operands::branch_reg(hw), (hw & 7) == 0 && o.m != thumb::kPc)                    \
    X(LdrLit, LdrLit, thumb::operands::pc_relative(pc, hw), true)                                  \
    X(StrReg, StrReg, thumb::operands::ls_reg(hw), true)                                           \
    X(StrhReg, StrhReg, thumb::operands::ls_reg(hw), true)                                         \
    X(StrbReg, StrbReg, thumb::operands::ls_reg(hw), true)                                         \
    X(LdrsbReg, LdrsbReg, thumb::operands::ls_reg(hw), true)                                       \
    X(LdrReg, LdrReg, thumb::operands::ls_reg(hw), true)                                           \
    X(LdrhReg, LdrhReg, thumb::operands::ls_reg(hw), true)                                         \
    X(LdrbReg, LdrbReg, thumb::operands::ls_reg(hw), true)                                         \
    X(LdrshReg, LdrshReg, thumb::operands::ls_reg(hw), true)                                       \
    X(StrImm, StrImm, thumb::operands::ls_imm(hw, 4), true)                                        \
    X(LdrImm, LdrImm, thumb::operands::ls_imm(hw, 4), true)                                        \
    X(StrbImm, StrbImm, thumb::operands::ls_imm(hw, 1), true)                                      \
    X(LdrbImm, LdrbImm, thumb::operands::ls_imm(hw, 1), true)                                      \
    X(StrhImm, StrhImm, thumb::operands::ls_imm(hw, 2), true)                                      \
    X(LdrhImm, LdrhImm, thumb::operands::ls_imm(hw, 2), true)                                      \
    X(StrSp, StrImm, thumb::operands::sp_imm8(hw), true)                                           \
    X(LdrSp, LdrImm, thumb::operands::sp_imm8(hw), true)                                           \
    X(Adr, Adr, thumb::operands::pc_relative(pc, hw), true)                                        \
    X(AddSpImm, AddSpImm, thumb::operands::sp_plus(hw), true)                                      \
    X(AddSp, AddSp, thumb::operands::sp_add(hw), true)                                             \
    X(SubSp, AddSp, thumb::operands::sp_sub(hw), true)                                             \
    X(Sxth, Sxth, thumb::operands::rd_rm(hw), true)                                                \
    X(Sxtb, Sxtb, thumb::operands::rd_rm(hw), true)                                                \
    X(Uxth, Uxth, thumb::operands::rd_rm(hw), true)                                                \
    X(Uxtb, Uxtb, thumb::operands::rd_rm(hw), true)                                                \
    X(Push, Push, thumb::operands::push_list(hw), o.list.bits != 0)                                \
    X(Cps, Cps, thumb::operands::primask(hw), hw == 0xB662 || hw == 0xB672)                        \
    X(Rev, Rev, thumb::operands::rd_rm(hw), true)                                                  \
    X(Rev16, Rev16, thumb::operands::rd_rm(hw), true)                                              \
    X(Revsh, Revsh, thumb::operands::rd_rm(hw), true)                                              \
    X(Pop, Pop, thumb::operands::pop_list(hw), o.list.bits != 0)                                   \
    X(PopPc, Pop, thumb::operands::pop_list(hw), true)                                             \
    X(Bkpt, Bkpt, thumb::operands::immediate8(hw), true)                                           \
    X(Hint, Hint, thumb::operands::hint(hw), (hw & 0xF) == 0)                                      \
    X(Stm, Stm, thumb::operands::base_list(hw), o.list.bits != 0)                                  \
    X(Ldm, Ldm, thumb::operands::base_list(hw), o.list.bits != 0)                                  \
    X(Beq, Bcond, thumb::operands::cond_branch(pc, hw), true)                                      \
    X(Bne, Bcond, thumb::operands::cond_branch(pc, hw), true)                                      \
    X(Bcs, Bcond, thumb::operands::cond_branch(pc, hw), true)                                      \
    X(Bcc, Bcond, thumb::operands::cond_branch(pc, hw), true)                                      \
    X(Bmi, Bcond, thumb::operands::cond_branch(pc, hw), true)                                      \
    X(Bpl, Bcond, thumb::operands::cond_branch(pc, hw), true)                                      \
    X(Bvs, Bcond, thumb::operands::cond_branch(pc, hw), true)                                      \
    X(Bvc, Bcond, thumb::operands::cond_branch(pc, hw), true)                                      \
    X(Bhi, Bcond, thumb::operands::cond_branch(pc, hw), true)                                      \
    X(Bls, Bcond, thumb::operands::cond_branch(pc, hw), true)                                      \
    X(Bge, Bcond, thumb::operands::cond_branch(pc, hw), true)                                      \
    X(Blt, Bcond, thumb::operands::cond_branch(pc, hw), true)                                      \
    X(Bgt, Bcond, thumb::operands::cond_branch(pc, hw), true)                                      \
    X(Ble, Bcond, thumb::operands::cond_branch(pc, hw), true)                                      \
    X(Udf, Udf, thumb::operands::immediate8(hw), true)                                             \
    X(Svc, Svc, thumb::operands::immediate8(hw), true)                                             \
    X(B, B, thumb::operands::b(pc, hw), true)
// clang-format on

}  // namespace orvex::thumb
