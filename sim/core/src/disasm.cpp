// The disassembler beside the interpreter: the same decode, as text in the assembler's
// unified syntax (what arm-none-eabi-objdump prints, with targets as absolute addresses).
#include <bit>
#include <cstdio>

#include "core_impl.hpp"

namespace orvex {

namespace {

const char* const kReg[16] = {"r0", "r1", "r2", "r3", "r4", "r5",  "r6", "r7",
                              "r8", "r9", "r10", "r11", "ip", "sp", "lr", "pc"};
const char* const kCond[16] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                               "hi", "ls", "ge", "lt", "gt", "le", "",   ""};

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

std::uint32_t sext(std::uint32_t v, unsigned bits) {
    const std::uint32_t m = 1u << (bits - 1);
    return (v ^ m) - m;
}

const char* sysreg(unsigned sysm, bool write) {
    switch (sysm) {
    case 0: return write ? "APSR_nzcvq" : "APSR";
    case 1: return write ? "IAPSR_nzcvq" : "IAPSR";
    case 2: return write ? "EAPSR_nzcvq" : "EAPSR";
    case 3: return write ? "xPSR_nzcvq" : "xPSR";
    case 5: return "IPSR";
    case 6: return "EPSR";
    case 7: return "IEPSR";
    case 8: return "MSP";
    case 9: return "PSP";
    case 16: return "PRIMASK";
    case 20: return "CONTROL";
    default: return nullptr;
    }
}

std::string undef16(std::uint32_t hw) { return fmt(".short 0x%04x ; undefined", hw); }

std::string dis16(std::uint32_t a, std::uint32_t hw) {
    const unsigned lo3 = hw & 7, mid3 = (hw >> 3) & 7, hi3 = (hw >> 6) & 7, r8 = (hw >> 8) & 7;
    const unsigned imm5 = (hw >> 6) & 31, imm8 = hw & 0xFF;
    switch (hw >> 11) {
    case 0x00:
        if (imm5 == 0) return fmt("movs %s, %s", kReg[lo3], kReg[mid3]);
        return fmt("lsls %s, %s, #%u", kReg[lo3], kReg[mid3], imm5);
    case 0x01: return fmt("lsrs %s, %s, #%u", kReg[lo3], kReg[mid3], imm5 ? imm5 : 32);
    case 0x02: return fmt("asrs %s, %s, #%u", kReg[lo3], kReg[mid3], imm5 ? imm5 : 32);
    case 0x03: {
        const char* op = (hw & 0x200) ? "subs" : "adds";
        if (hw & 0x400) return fmt("%s %s, %s, #%u", op, kReg[lo3], kReg[mid3], hi3);
        return fmt("%s %s, %s, %s", op, kReg[lo3], kReg[mid3], kReg[hi3]);
    }
    case 0x04: return fmt("movs %s, #%u", kReg[r8], imm8);
    case 0x05: return fmt("cmp %s, #%u", kReg[r8], imm8);
    case 0x06: return fmt("adds %s, #%u", kReg[r8], imm8);
    case 0x07: return fmt("subs %s, #%u", kReg[r8], imm8);
    case 0x08:
        if (!(hw & 0x400)) {
            static const char* const ops[16] = {"ands", "eors", "lsls", "lsrs", "asrs", "adcs",
                                                "sbcs", "rors", "tst",  "negs", "cmp",  "cmn",
                                                "orrs", "muls", "bics", "mvns"};
            return fmt("%s %s, %s", ops[(hw >> 6) & 15], kReg[lo3], kReg[mid3]);
        } else {
            const unsigned d = ((hw >> 4) & 8) | lo3, m = (hw >> 3) & 15;
            switch ((hw >> 8) & 3) {
            case 0: return fmt("add %s, %s", kReg[d], kReg[m]);
            case 1: return fmt("cmp %s, %s", kReg[d], kReg[m]);
            case 2:
                if (hw == 0x46C0) return "nop ; (mov r8, r8)";
                return fmt("mov %s, %s", kReg[d], kReg[m]);
            default:
                if (hw & 7) return undef16(hw);
                return fmt("%s %s", (hw & 0x80) ? "blx" : "bx", kReg[m]);
            }
        }
    case 0x09: {
        const std::uint32_t t = ((a + 4) & ~3u) + imm8 * 4;
        return fmt("ldr %s, [pc, #%u] ; -> 0x%08x", kReg[r8], imm8 * 4, t);
    }
    case 0x0A:
    case 0x0B: {
        static const char* const ops[8] = {"str", "strh", "strb", "ldrsb",
                                           "ldr", "ldrh", "ldrb", "ldrsh"};
        return fmt("%s %s, [%s, %s]", ops[(hw >> 9) & 7], kReg[lo3], kReg[mid3], kReg[hi3]);
    }
    case 0x0C: return fmt("str %s, [%s, #%u]", kReg[lo3], kReg[mid3], imm5 * 4);
    case 0x0D: return fmt("ldr %s, [%s, #%u]", kReg[lo3], kReg[mid3], imm5 * 4);
    case 0x0E: return fmt("strb %s, [%s, #%u]", kReg[lo3], kReg[mid3], imm5);
    case 0x0F: return fmt("ldrb %s, [%s, #%u]", kReg[lo3], kReg[mid3], imm5);
    case 0x10: return fmt("strh %s, [%s, #%u]", kReg[lo3], kReg[mid3], imm5 * 2);
    case 0x11: return fmt("ldrh %s, [%s, #%u]", kReg[lo3], kReg[mid3], imm5 * 2);
    case 0x12: return fmt("str %s, [sp, #%u]", kReg[r8], imm8 * 4);
    case 0x13: return fmt("ldr %s, [sp, #%u]", kReg[r8], imm8 * 4);
    case 0x14:
        return fmt("add %s, pc, #%u ; -> 0x%08x", kReg[r8], imm8 * 4, ((a + 4) & ~3u) + imm8 * 4);
    case 0x15: return fmt("add %s, sp, #%u", kReg[r8], imm8 * 4);
    case 0x16:
    case 0x17:
        switch ((hw >> 8) & 15) {
        case 0x0: return fmt("%s sp, #%u", (hw & 0x80) ? "sub" : "add", (hw & 0x7F) * 4);
        case 0x2: {
            static const char* const ops[4] = {"sxth", "sxtb", "uxth", "uxtb"};
            return fmt("%s %s, %s", ops[(hw >> 6) & 3], kReg[lo3], kReg[mid3]);
        }
        case 0x4:
        case 0x5: {
            const unsigned list = (hw & 0xFF) | ((hw & 0x100) << 6);
            if (!list) return undef16(hw);
            return "push " + reglist(list);
        }
        case 0x6:
            if (hw == 0xB662) return "cpsie i";
            if (hw == 0xB672) return "cpsid i";
            return undef16(hw);
        case 0xA: {
            static const char* const ops[4] = {"rev", "rev16", nullptr, "revsh"};
            const char* op = ops[(hw >> 6) & 3];
            if (!op) return undef16(hw);
            return fmt("%s %s, %s", op, kReg[lo3], kReg[mid3]);
        }
        case 0xC:
        case 0xD: {
            const unsigned list = (hw & 0xFF) | ((hw & 0x100) << 7);
            if (!list) return undef16(hw);
            return "pop " + reglist(list);
        }
        case 0xE: return fmt("bkpt 0x%04x", imm8);
        case 0xF: {
            if (hw & 0xF) return undef16(hw);
            static const char* const hints[5] = {"nop", "yield", "wfe", "wfi", "sev"};
            const unsigned op = (hw >> 4) & 15;
            return op < 5 ? hints[op] : fmt("nop ; hint #%u", op);
        }
        default: return undef16(hw);
        }
    case 0x18:
        return fmt("stmia %s!, %s", kReg[r8], reglist(imm8).c_str());
    case 0x19:
        return fmt("ldmia %s%s, %s", kReg[r8], (imm8 & (1u << r8)) ? "" : "!",
                   reglist(imm8).c_str());
    case 0x1A:
    case 0x1B: {
        const unsigned cond = (hw >> 8) & 15;
        if (cond == 0xE) return fmt("udf #%u", imm8);
        if (cond == 0xF) return fmt("svc %u", imm8);
        return fmt("b%s 0x%08x", kCond[cond], a + 4 + sext(imm8, 8) * 2);
    }
    case 0x1C: return fmt("b 0x%08x", a + 4 + sext(hw & 0x7FF, 11) * 2);
    default: return undef16(hw);
    }
}

std::string dis32(std::uint32_t a, std::uint32_t hw, std::uint32_t hw2) {
    if ((hw >> 11) == 0x1E) {
        if ((hw2 & 0xD000) == 0xD000) {
            const std::uint32_t s = (hw >> 10) & 1;
            const std::uint32_t i1 = ~((hw2 >> 13) ^ s) & 1, i2 = ~((hw2 >> 11) ^ s) & 1;
            const std::uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw & 0x3FF) << 12) |
                                      ((hw2 & 0x7FF) << 1);
            return fmt("bl 0x%08x", a + 4 + sext(imm, 25));
        }
        if ((hw & 0xFFF0) == 0xF380 && (hw2 & 0xFF00) == 0x8800) {
            const char* name = sysreg(hw2 & 0xFF, true);
            if (name && (hw & 15) != 13 && (hw & 15) != 15)
                return fmt("msr %s, %s", name, kReg[hw & 15]);
        }
        if (hw == 0xF3EF && (hw2 & 0xF000) == 0x8000) {
            const char* name = sysreg(hw2 & 0xFF, false);
            const unsigned d = (hw2 >> 8) & 15;
            if (name && d != 13 && d != 15) return fmt("mrs %s, %s", kReg[d], name);
        }
        if (hw == 0xF3BF && (hw2 & 0xFF00) == 0x8F00) {
            static const char* const ops[3] = {"dsb", "dmb", "isb"};
            const unsigned op = (hw2 >> 4) & 15;
            if (op >= 4 && op <= 6) {
                if ((hw2 & 15) == 15) return fmt("%s sy", ops[op - 4]);
                return fmt("%s #%u", ops[op - 4], hw2 & 15);
            }
        }
        if ((hw & 0xFFF0) == 0xF7F0 && (hw2 & 0xF000) == 0xA000)
            return fmt("udf.w #%u", ((hw & 15) << 12) | (hw2 & 0xFFF));
    }
    return fmt(".inst.w 0x%04x%04x ; undefined", hw, hw2);
}

}  // namespace

unsigned instruction_size(std::uint16_t hw1) { return (hw1 >> 11) >= 0x1D ? 4 : 2; }

std::string disassemble(std::uint32_t addr, std::uint16_t hw1, std::uint16_t hw2) {
    if (instruction_size(hw1) == 4) return dis32(addr, hw1, hw2);
    return dis16(addr, hw1);
}

}  // namespace orvex
