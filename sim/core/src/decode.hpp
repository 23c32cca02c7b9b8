// The Thumb decode shared by the core's two executors and its disassembler, and the
// arithmetic the executors build on.
//
// The top ten bits of a first halfword name its operation in one table look-up (they hold
// the opcode bits of every 16-bit form: the ALU op4, the load/store op3, the branch
// condition, the miscellaneous op4 and the extend/reverse op2). The instruction executor
// (execute.cpp) dispatches on it for every instruction it runs; the block executor
// (block.cpp) dispatches on it once, when it predecodes a flash instruction; the
// disassembler (disasm.cpp) has a case for every operation.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "conditions.hpp"

namespace orvex::thumb {

constexpr std::uint32_t sext(std::uint32_t v, unsigned bits) {
    const std::uint32_t m = 1u << (bits - 1);
    return (v ^ m) - m;
}

// Registers in a list of at most 16 (x86-64's baseline has no popcount instruction).
inline unsigned count_regs(unsigned list) {
    static constexpr auto kBits = [] {
        std::array<std::uint8_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(std::popcount(i));
        return t;
    }();
    return kBits[list & 0xFF] + kBits[(list >> 8) & 0xFF];
}

// ---- The architecture's AddWithCarry and shifts with carry out ----

// x + y + carry; the carry and overflow out go to c and v.
inline std::uint32_t add_with_carry(std::uint32_t x, std::uint32_t y, bool carry, bool& c,
                                    bool& v) {
    const std::uint64_t u = std::uint64_t{x} + y + carry;
    const auto res = static_cast<std::uint32_t>(u);
    c = u >> 32;
    v = ((x ^ res) & (y ^ res)) >> 31;
    return res;
}

// The same for the common cases, from the host's own flags: x + y, and x - y (x + ~y + 1).
inline std::uint32_t add_cv(std::uint32_t x, std::uint32_t y, bool& c, bool& v) {
    std::uint32_t res;
    std::int32_t sres;
    c = __builtin_add_overflow(x, y, &res);
    v = __builtin_add_overflow(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), &sres);
    return res;
}
inline std::uint32_t sub_cv(std::uint32_t x, std::uint32_t y, bool& c, bool& v) {
    std::uint32_t res;
    std::int32_t sres;
    c = !__builtin_sub_overflow(x, y, &res);  // C is NOT borrow
    v = __builtin_sub_overflow(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), &sres);
    return res;
}

// Shifts by a register: the amount is its bottom byte; 0 leaves value and carry alone. The
// immediate forms pass 1-32 (LSR and ASR encode 32 as 0).
inline std::uint32_t lsl_c(std::uint32_t x, unsigned s, bool& c) {
    if (s == 0) return x;
    if (s < 32) {
        c = (x >> (32 - s)) & 1;
        return x << s;
    }
    c = s == 32 ? (x & 1) : false;
    return 0;
}
inline std::uint32_t lsr_c(std::uint32_t x, unsigned s, bool& c) {
    if (s == 0) return x;
    if (s < 32) {
        c = (x >> (s - 1)) & 1;
        return x >> s;
    }
    c = s == 32 ? (x >> 31) : false;
    return 0;
}
inline std::uint32_t asr_c(std::uint32_t x, unsigned s, bool& c) {
    if (s == 0) return x;
    if (s < 32) {
        c = (x >> (s - 1)) & 1;
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> s);
    }
    c = x >> 31;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> 31);
}
inline std::uint32_t ror_c(std::uint32_t x, unsigned s, bool& c) {
    if (s == 0) return x;
    const std::uint32_t res = std::rotr(x, static_cast<int>(s & 31));
    c = res >> 31;
    return res;
}

// ---- Decoding ----

// The operations, in the order of the instruction executor's label table.
// clang-format off
#define ORVEX_OPS(X)                                                                          \
    X(MovsReg) X(LslImm) X(LsrImm) X(AsrImm) X(AddReg) X(SubReg) X(AddImm3) X(SubImm3)       \
    X(MovImm) X(CmpImm) X(AddImm8) X(SubImm8)                                                 \
    X(And) X(Eor) X(LslReg) X(LsrReg) X(AsrReg) X(Adc) X(Sbc) X(Ror)                          \
    X(Tst) X(Rsb) X(CmpReg) X(Cmn) X(Orr) X(Mul) X(Bic) X(Mvn)                                \
    X(AddHi) X(CmpHi) X(MovHi) X(Bx) X(Blx) X(LdrLit)                                         \
    X(StrReg) X(StrhReg) X(StrbReg) X(LdrsbReg) X(LdrReg) X(LdrhReg) X(LdrbReg) X(LdrshReg)   \
    X(StrImm) X(LdrImm) X(StrbImm) X(LdrbImm) X(StrhImm) X(LdrhImm) X(StrSp) X(LdrSp)         \
    X(Adr) X(AddSpImm) X(AddSp) X(SubSp) X(Sxth) X(Sxtb) X(Uxth) X(Uxtb)                      \
    X(Push) X(Cps) X(Rev) X(Rev16) X(Revsh) X(Pop) X(PopPc) X(Bkpt) X(Hint) X(Stm) X(Ldm)     \
    X(Beq) X(Bne) X(Bcs) X(Bcc) X(Bmi) X(Bpl) X(Bvs) X(Bvc)                                   \
    X(Bhi) X(Bls) X(Bge) X(Blt) X(Bgt) X(Ble) X(Udf) X(Svc) X(B)                              \
    X(Wide) X(Undefined16) X(Undefined32)
// clang-format on

enum class Op : std::uint8_t {
#define ORVEX_OP_ENUM(name) name,
    ORVEX_OPS(ORVEX_OP_ENUM)
#undef ORVEX_OP_ENUM
};
// B<cond>'s operations in the conditions' order (conditions.hpp).
#define ORVEX_BCOND_IN_ORDER(name, cond) \
    static_assert(static_cast<unsigned>(Op::name) == static_cast<unsigned>(Op::Beq) + (cond));
ORVEX_BCONDS(ORVEX_BCOND_IN_ORDER)
#undef ORVEX_BCOND_IN_ORDER

// The operation of a first halfword whose top ten bits are `top`.
constexpr Op decode(unsigned top) {
    const unsigned hw = top << 6;
    switch (hw >> 11) {
    case 0x03: {  // 000110x: ADDS/SUBS register; 000111x: ADDS/SUBS #imm3
        constexpr Op kForms[4] = {Op::AddReg, Op::SubReg, Op::AddImm3, Op::SubImm3};
        return kForms[(hw >> 9) & 3];
    }
    case 0x08:
        if (!(hw & 0x0400)) {  // 010000 op4: data processing
            constexpr Op kAlu[16] = {Op::And, Op::Eor, Op::LslReg, Op::LsrReg, Op::AsrReg, Op::Adc,
                                     Op::Sbc, Op::Ror, Op::Tst,    Op::Rsb,    Op::CmpReg, Op::Cmn,
                                     Op::Orr, Op::Mul, Op::Bic,    Op::Mvn};
            return kAlu[(hw >> 6) & 15];
        } else {  // 010001 op2: high registers, branch-exchange (L: BLX)
            constexpr Op kHi[4] = {Op::AddHi, Op::CmpHi, Op::MovHi, Op::Bx};
            const Op op = kHi[(hw >> 8) & 3];
            return op == Op::Bx && (hw & 0x80) ? Op::Blx : op;
        }
    case 0x0A:
    case 0x0B: {  // 0101 op3: loads and stores with a register offset
        constexpr Op kForms[8] = {Op::StrReg, Op::StrhReg, Op::StrbReg, Op::LdrsbReg,
                                  Op::LdrReg, Op::LdrhReg, Op::LdrbReg, Op::LdrshReg};
        return kForms[(hw >> 9) & 7];
    }
    case 0x16:
    case 0x17: {  // 1011 op4: miscellaneous
        constexpr Op kExtend[4] = {Op::Sxth, Op::Sxtb, Op::Uxth, Op::Uxtb};
        constexpr Op kReverse[4] = {Op::Rev, Op::Rev16, Op::Undefined16, Op::Revsh};
        constexpr Op kMisc[16] = {
            Op::AddSp,       Op::Undefined16, Op::Undefined16, Op::Undefined16,
            Op::Push,        Op::Push,        Op::Cps,         Op::Undefined16,
            Op::Undefined16, Op::Undefined16, Op::Undefined16, Op::Undefined16,
            Op::Pop,         Op::PopPc,       Op::Bkpt,        Op::Hint};
        switch ((hw >> 8) & 15) {
        case 0x0: return (hw & 0x80) ? Op::SubSp : Op::AddSp;
        case 0x2: return kExtend[(hw >> 6) & 3];
        case 0xA: return kReverse[(hw >> 6) & 3];
        default: return kMisc[(hw >> 8) & 15];
        }
    }
    case 0x1A:
    case 0x1B: {  // 1101 cond: B<cond>, UDF, SVC
        constexpr Op kCond[16] = {Op::Beq, Op::Bne, Op::Bcs, Op::Bcc, Op::Bmi, Op::Bpl,
                                  Op::Bvs, Op::Bvc, Op::Bhi, Op::Bls, Op::Bge, Op::Blt,
                                  Op::Bgt, Op::Ble, Op::Udf, Op::Svc};
        return kCond[(hw >> 8) & 15];
    }
    case 0x00:  // 00000 imm5: LSLS Rd, Rm, #imm5; imm5 0 is MOVS Rd, Rm
        return ((hw >> 6) & 31) ? Op::LslImm : Op::MovsReg;
    default: {  // forms told apart by their top five bits alone
        constexpr Op kTop5[32] = {
            Op::LslImm,  Op::LsrImm,
            Op::AsrImm,  Op::AddReg,  // 000xx (00011: above)
            Op::MovImm,  Op::CmpImm,
            Op::AddImm8, Op::SubImm8,  // 001xx
            Op::And,     Op::LdrLit,
            Op::StrReg,  Op::StrReg,  // 01000, 01001 (rest: above)
            Op::StrImm,  Op::LdrImm,
            Op::StrbImm, Op::LdrbImm,  // 011xx
            Op::StrhImm, Op::LdrhImm,
            Op::StrSp,   Op::LdrSp,  // 100xx
            Op::Adr,     Op::AddSpImm,
            Op::AddSp,   Op::AddSp,  // 10100, 10101 (rest: above)
            Op::Stm,     Op::Ldm,
            Op::Beq,     Op::Beq,  // 11000, 11001 (rest: above)
            Op::B,       Op::Undefined32,
            Op::Wide,    Op::Undefined32,  // 111xx (11101, 11111: none)
        };
        return kTop5[hw >> 11];
    }
    }
}

inline constexpr auto kDecode = [] {
    std::array<Op, 1024> t{};
    for (unsigned i = 0; i < t.size(); ++i) t[i] = decode(i);
    return t;
}();

inline Op op_of(std::uint32_t hw) { return kDecode[(hw >> 6) & 0x3FF]; }

// The condition of a B<cond> encoding, or -1 for any other.
constexpr int cond_of(Op op) {
    const int k = static_cast<int>(op) - static_cast<int>(Op::Beq);
    return k >= 0 && k < 14 ? k : -1;
}

// A BL's target from its two halfwords (11110 S imm10, 11 J1 1 J2 imm11) at `pc`.
constexpr std::uint32_t bl_target(std::uint32_t pc, std::uint32_t hw, std::uint32_t hw2) {
    const std::uint32_t s = (hw >> 10) & 1;
    const std::uint32_t i1 = ~((hw2 >> 13) ^ s) & 1, i2 = ~((hw2 >> 11) ^ s) & 1;
    const std::uint32_t imm =
        (s << 24) | (i1 << 23) | (i2 << 22) | ((hw & 0x3FF) << 12) | ((hw2 & 0x7FF) << 1);
    return pc + 4 + sext(imm, 25);
}
constexpr bool is_bl(std::uint32_t hw2) { return (hw2 & 0xD000) == 0xD000; }

// The special registers MSR and MRS name, by SYSm, as the assembler spells them (MSR writes
// only the flags of the APSR forms, 0-3: the assembler adds "_nzcvq"); null: none.
inline constexpr const char* kSysregNames[] = {
    "APSR",  "IAPSR", "EAPSR",   "xPSR",  nullptr, "IPSR",  "EPSR",
    "IEPSR", "MSP",   "PSP",     nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, "PRIMASK", nullptr, nullptr, nullptr, "CONTROL"};
constexpr bool is_sysreg(unsigned sysm) {
    return sysm < std::size(kSysregNames) && kSysregNames[sysm] != nullptr;
}

// The 32-bit forms of ARMv6-M, from the two halfwords of an Op::Wide (11110 ...). UDF.W is
// the permanently undefined one; Undefined is every other pair, a register 13 or 15 where
// MSR and MRS may not have one, or a special register that does not exist.
enum class WideOp : std::uint8_t { Bl, Msr, Mrs, Dsb, Dmb, Isb, Udf, Undefined };

inline WideOp wide_op(std::uint32_t hw, std::uint32_t hw2) {
    if (is_bl(hw2)) return WideOp::Bl;  // 11110 S imm10, 11 J1 1 J2 imm11
    const unsigned sysm = hw2 & 0xFF;
    if ((hw & 0xFFF0) == 0xF380 && (hw2 & 0xFF00) == 0x8800) {  // MSR spec_reg, Rn
        const unsigned n = hw & 15;
        return n != 13 && n != 15 && is_sysreg(sysm) ? WideOp::Msr : WideOp::Undefined;
    }
    if (hw == 0xF3EF && (hw2 & 0xF000) == 0x8000) {  // MRS Rd, spec_reg
        const unsigned d = (hw2 >> 8) & 15;
        return d != 13 && d != 15 && is_sysreg(sysm) ? WideOp::Mrs : WideOp::Undefined;
    }
    if (hw == 0xF3BF && (hw2 & 0xFF00) == 0x8F00) {  // DSB, DMB, ISB #option
        constexpr WideOp kBarriers[16] = {
            WideOp::Undefined, WideOp::Undefined, WideOp::Undefined, WideOp::Undefined,
            WideOp::Dsb,       WideOp::Dmb,       WideOp::Isb,       WideOp::Undefined,
            WideOp::Undefined, WideOp::Undefined, WideOp::Undefined, WideOp::Undefined,
            WideOp::Undefined, WideOp::Undefined, WideOp::Undefined, WideOp::Undefined};
        return kBarriers[(hw2 >> 4) & 15];
    }
    if ((hw & 0xFFF0) == 0xF7F0 && (hw2 & 0xF000) == 0xA000) return WideOp::Udf;  // UDF.W #imm16
    return WideOp::Undefined;
}

}  // namespace orvex::thumb
