// The disassembler: one instruction as text in the assembler's unified syntax, as
// arm-none-eabi-objdump prints it, with branch targets as absolute addresses and the address a
// literal load or an ADR reaches after "; ->".
//
// It decodes through the executors' table (decode.hpp): a switch on the operation with one
// case for each and no default, and for Op::Wide one on the 32-bit form, so an operation
// added to the table without its text here does not compile (-Wswitch, an error in this file
// in every build). An encoding the executor faults on as undefined reads as UDF or with
// "; undefined" (BX with its low bits set, PUSH or POP of nothing, an unallocated 32-bit
// pair), except the few UNPREDICTABLE forms objdump prints as instructions (ADD PC, PC; CMP
// and BLX with PC; STM and LDM of nothing), which read as it prints them.
#include <cstdio>

#include "decode.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/core/cpu.hpp"

#pragma GCC diagnostic error "-Wswitch"

namespace orvex {

namespace {

using thumb::Op;
using thumb::WideOp;

const char* const kReg[16] = {"r0", "r1", "r2",  "r3",  "r4", "r5", "r6", "r7",
                              "r8", "r9", "r10", "r11", "ip", "sp", "lr", "pc"};

std::string fmt(const char* f, auto... args) {
    char b[96];
    std::snprintf(b, sizeof b, f, args...);
    return b;
}

std::string reglist(unsigned list) {
    std::string s = "{";
    for (unsigned i = 0; i < 16; ++i) {
        if (!(list & (1u << i))) continue;
        if (s.size() > 1) s += ", ";
        s += kReg[i];
    }
    return s + "}";
}

std::string undefined16(std::uint32_t hw) { return ".short " + hex(hw, 4) + " ; undefined"; }

std::string undefined32(std::uint32_t hw, std::uint32_t hw2) {
    return ".inst.w " + hex(hw << 16 | hw2) + " ; undefined";
}

// The 32-bit forms (Op::Wide).
std::string wide(std::uint32_t a, std::uint32_t hw, std::uint32_t hw2) {
    const unsigned sysm = hw2 & 0xFF;
    auto barrier = [&](const char* op) {
        return (hw2 & 15) == 15 ? fmt("%s sy", op) : fmt("%s #%u", op, hw2 & 15);
    };
    switch (thumb::wide_op(hw, hw2)) {
    case WideOp::Bl: return "bl " + hex(thumb::bl_target(a, hw, hw2));
    case WideOp::Msr:
        return fmt("msr %s%s, %s", thumb::kSysregNames[sysm], sysm <= 3 ? "_nzcvq" : "",
                   kReg[hw & 15]);
    case WideOp::Mrs: return fmt("mrs %s, %s", kReg[(hw2 >> 8) & 15], thumb::kSysregNames[sysm]);
    case WideOp::Dsb: return barrier("dsb");
    case WideOp::Dmb: return barrier("dmb");
    case WideOp::Isb: return barrier("isb");
    case WideOp::Udf: return fmt("udf.w #%u", ((hw & 15) << 12) | (hw2 & 0xFFF));
    case WideOp::Undefined: return undefined32(hw, hw2);
    }
    __builtin_unreachable();  // every form returns above
}

std::string text(std::uint32_t a, std::uint32_t hw, std::uint32_t hw2) {
    const char* const d = kReg[hw & 7];          // Rd, Rdn, Rt in bits 0-2
    const char* const n = kReg[(hw >> 3) & 7];   // Rn, Rm in bits 3-5
    const char* const m = kReg[(hw >> 6) & 7];   // Rm in bits 6-8
    const char* const r8 = kReg[(hw >> 8) & 7];  // Rd, Rn, Rt in bits 8-10
    const unsigned imm3 = (hw >> 6) & 7, imm5 = (hw >> 6) & 31, imm8 = hw & 0xFF;
    const char* const hd = kReg[((hw >> 4) & 8) | (hw & 7)];  // high-register forms
    const char* const hm = kReg[(hw >> 3) & 15];
    const std::uint32_t pc_relative = ((a + 4) & ~3u) + imm8 * 4;  // LDR (literal), ADR

    auto two = [&](const char* op) { return fmt("%s %s, %s", op, d, n); };
    auto three = [&](const char* op) { return fmt("%s %s, %s, %s", op, d, n, m); };
    auto with_imm = [&](const char* op, unsigned imm) {
        return fmt("%s %s, %s, #%u", op, d, n, imm);
    };
    auto imm8_form = [&](const char* op) { return fmt("%s %s, #%u", op, r8, imm8); };
    auto high = [&](const char* op) { return fmt("%s %s, %s", op, hd, hm); };
    auto reg_offset = [&](const char* op) { return fmt("%s %s, [%s, %s]", op, d, n, m); };
    auto imm_offset = [&](const char* op, unsigned scale) {
        return fmt("%s %s, [%s, #%u]", op, d, n, imm5 * scale);
    };
    auto sp_offset = [&](const char* op) { return fmt("%s %s, [sp, #%u]", op, r8, imm8 * 4); };
    auto list_of = [&](const char* op, unsigned list) {
        return list ? std::string(op) + " " + reglist(list) : undefined16(hw);
    };
    auto bcond = [&](unsigned cond) {
        return std::string("b") + thumb::name_of(cond) + " " + hex(a + 4 + thumb::sext(imm8, 8) * 2);
    };

    switch (thumb::op_of(hw)) {
    // Shifts, add and subtract, immediates
    case Op::MovsReg: return two("movs");
    case Op::LslImm: return with_imm("lsls", imm5);
    case Op::LsrImm: return with_imm("lsrs", imm5 ? imm5 : 32);
    case Op::AsrImm: return with_imm("asrs", imm5 ? imm5 : 32);
    case Op::AddReg: return three("adds");
    case Op::SubReg: return three("subs");
    case Op::AddImm3: return with_imm("adds", imm3);
    case Op::SubImm3: return with_imm("subs", imm3);
    case Op::MovImm: return imm8_form("movs");
    case Op::CmpImm: return imm8_form("cmp");
    case Op::AddImm8: return imm8_form("adds");
    case Op::SubImm8: return imm8_form("subs");
    // Data processing
    case Op::And: return two("ands");
    case Op::Eor: return two("eors");
    case Op::LslReg: return two("lsls");
    case Op::LsrReg: return two("lsrs");
    case Op::AsrReg: return two("asrs");
    case Op::Adc: return two("adcs");
    case Op::Sbc: return two("sbcs");
    case Op::Ror: return two("rors");
    case Op::Tst: return two("tst");
    case Op::Rsb: return two("negs");
    case Op::CmpReg: return two("cmp");
    case Op::Cmn: return two("cmn");
    case Op::Orr: return two("orrs");
    case Op::Mul: return two("muls");
    case Op::Bic: return two("bics");
    case Op::Mvn: return two("mvns");
    // High registers and branch-exchange
    case Op::AddHi: return high("add");
    case Op::CmpHi: return high("cmp");
    case Op::MovHi: return hw == 0x46C0 ? "nop ; (mov r8, r8)" : high("mov");
    case Op::Bx:
    case Op::Blx:
        if (hw & 7) return undefined16(hw);
        return fmt("%s %s", (hw & 0x80) ? "blx" : "bx", hm);
    // Loads and stores
    case Op::LdrLit:
        return fmt("ldr %s, [pc, #%u] ; -> %s", r8, imm8 * 4, hex(pc_relative).c_str());
    case Op::StrReg: return reg_offset("str");
    case Op::StrhReg: return reg_offset("strh");
    case Op::StrbReg: return reg_offset("strb");
    case Op::LdrsbReg: return reg_offset("ldrsb");
    case Op::LdrReg: return reg_offset("ldr");
    case Op::LdrhReg: return reg_offset("ldrh");
    case Op::LdrbReg: return reg_offset("ldrb");
    case Op::LdrshReg: return reg_offset("ldrsh");
    case Op::StrImm: return imm_offset("str", 4);
    case Op::LdrImm: return imm_offset("ldr", 4);
    case Op::StrbImm: return imm_offset("strb", 1);
    case Op::LdrbImm: return imm_offset("ldrb", 1);
    case Op::StrhImm: return imm_offset("strh", 2);
    case Op::LdrhImm: return imm_offset("ldrh", 2);
    case Op::StrSp: return sp_offset("str");
    case Op::LdrSp: return sp_offset("ldr");
    // Address generation and SP arithmetic
    case Op::Adr: return fmt("add %s, pc, #%u ; -> %s", r8, imm8 * 4, hex(pc_relative).c_str());
    case Op::AddSpImm: return fmt("add %s, sp, #%u", r8, imm8 * 4);
    case Op::AddSp: return fmt("add sp, #%u", (hw & 0x7F) * 4);
    case Op::SubSp: return fmt("sub sp, #%u", (hw & 0x7F) * 4);
    // Extend and byte reverse
    case Op::Sxth: return two("sxth");
    case Op::Sxtb: return two("sxtb");
    case Op::Uxth: return two("uxth");
    case Op::Uxtb: return two("uxtb");
    case Op::Rev: return two("rev");
    case Op::Rev16: return two("rev16");
    case Op::Revsh: return two("revsh");
    // Multiple registers
    case Op::Push: return list_of("push", imm8 | ((hw & 0x100) << 6));
    case Op::Pop:
    case Op::PopPc: return list_of("pop", imm8 | ((hw & 0x100) << 7));
    case Op::Stm: return fmt("stmia %s!, %s", r8, reglist(imm8).c_str());
    case Op::Ldm:
        return fmt("ldmia %s%s, %s", r8, (imm8 & (1u << ((hw >> 8) & 7))) ? "" : "!",
                   reglist(imm8).c_str());
    // System
    case Op::Cps:
        if (hw == 0xB662) return "cpsie i";
        if (hw == 0xB672) return "cpsid i";
        return undefined16(hw);
    case Op::Bkpt: return "bkpt " + hex(imm8, 4);
    case Op::Hint: {
        if (hw & 0xF) return undefined16(hw);
        static const char* const kHints[5] = {"nop", "yield", "wfe", "wfi", "sev"};
        const unsigned op = (hw >> 4) & 15;
        return op < 5 ? kHints[op] : fmt("nop ; hint #%u", op);
    }
    // Branches
#define ORVEX_BCOND_TEXT(name, cond) \
    case Op::name: return bcond(cond);
        ORVEX_BCONDS(ORVEX_BCOND_TEXT)
#undef ORVEX_BCOND_TEXT
    case Op::Udf: return fmt("udf #%u", imm8);
    case Op::Svc: return fmt("svc %u", imm8);
    case Op::B: return "b " + hex(a + 4 + thumb::sext(hw & 0x7FF, 11) * 2);
    // 32-bit and undefined
    case Op::Wide: return wide(a, hw, hw2);
    case Op::Undefined32: return undefined32(hw, hw2);
    case Op::Undefined16: return undefined16(hw);
    }
    __builtin_unreachable();  // every operation returns above
}

}  // namespace

unsigned instruction_size(std::uint16_t hw1) {
    const Op op = thumb::op_of(hw1);
    return op == Op::Wide || op == Op::Undefined32 ? 4 : 2;
}

std::string disassemble(std::uint32_t addr, std::uint16_t hw1, std::uint16_t hw2) {
    return text(addr, hw1, hw2);
}

}  // namespace orvex
