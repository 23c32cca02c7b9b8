// The instruction interpreter and the run loop.
//
// Decoding is a switch on the top five bits of the first halfword (each case names the
// encodings it holds), then on the few bits that tell the forms apart. Flash and SRAM are
// reached through raw pointers; everything else (devices, the system control space, faults)
// goes through read_slow()/write_slow(). While bus hooks are installed every data access goes
// through the bus so the hooks see it.
#include <bit>
#include <cinttypes>
#include <cstdio>

#include "core_impl.hpp"
#include "memory_inl.hpp"

namespace orvex {

namespace {

inline std::uint32_t sext(std::uint32_t v, unsigned bits) {
    const std::uint32_t m = 1u << (bits - 1);
    return (v ^ m) - m;
}

// Registers in a list of at most 16 (x86-64's baseline has no popcount instruction).
inline unsigned count_regs(unsigned list) {
    static constexpr auto kBits = [] {
        std::array<std::uint8_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>((i & 1) + (i >> 1 & 1) + (i >> 2 & 1) + (i >> 3 & 1) + (i >> 4 & 1) + (i >> 5 & 1) + (i >> 6 & 1) + (i >> 7 & 1));
        return t;
    }();
    return kBits[list & 0xFF] + kBits[(list >> 8) & 0xFF];
}

// Instructions run between two looks at the halt flag when no event is near.
constexpr Cycle kChunk = 1u << 20;
// Longest loop iteration that skip-ahead records.
constexpr std::uint64_t kMaxLoopInstructions = 20000;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Memory

// Devices and the system control space, through the bus (so hooks see them too).
bool Cpu::Impl::read_slow(std::uint32_t a, unsigned size, std::uint32_t& v) {
    sched.advance_to(cyc);
    const bool ok = bus.read(a, size, v, r[15]);
    if (rec) {
        const Device* dev = bus.device_at(a);
        if (!ok || !dev || !dev->read_is_stable(a & (kPageSize - 1), size)) rec_fail = true;
        // The model may have scheduled something sooner; the recording stops there.
        limit = std::min(limit, sched.next());
    } else if (a >= kPeriphBase && a < kPeriphEnd) {
        break_loop();  // the model may have scheduled an event or changed a line
    }
    return ok;
}

bool Cpu::Impl::write_slow(std::uint32_t a, unsigned size, std::uint32_t v) {
    if (rec) rec_fail = true;
    sched.advance_to(cyc);
    const bool ok = bus.write(a, size, v, r[15]);
    if (a >= kPeriphBase && a < kPeriphEnd) break_loop();
    return ok;
}

inline bool Cpu::Impl::fetch(std::uint32_t a, std::uint32_t& hw) {
    if (a < kFlashSize) {
        hw = mem::load<2>(flash + a);
        return true;
    }
    const std::uint32_t o = a - kSramBase;
    if (o < kSramSize) {
        hw = mem::load<2>(sram + o);
        return true;
    }
    return false;
}

void Cpu::Impl::fault_access(std::uint32_t a, unsigned size, bool write) {
    std::string what = (a & (size - 1)) ? "unaligned " : "bus fault ";
    what += write ? "writing " : "reading ";
    what += hex32(a) + " (" + std::to_string(size) + (size == 1 ? " byte)" : " bytes)");
    raise_fault(r[15], std::move(what));
}

void Cpu::Impl::fault_fetch(std::uint32_t a) {
    if (a == kReturnAddress) {
        returned = true;
        break_loop();
        return;
    }
    raise_fault(r[15], "bus fault fetching an instruction at " + hex32(a));
}

void Cpu::Impl::undefined(std::uint32_t hw1, std::uint32_t hw2) {
    char b[64];
    if (instruction_size(static_cast<std::uint16_t>(hw1)) == 4)
        std::snprintf(b, sizeof b, "undefined instruction 0x%04x 0x%04x", hw1, hw2);
    else
        std::snprintf(b, sizeof b, "undefined instruction 0x%04x", hw1);
    raise_fault(r[15], b);
}

// ---------------------------------------------------------------------------------------------
// Flag helpers (the architecture's AddWithCarry and shifts with carry)

namespace {

struct Flags {
    bool& n;
    bool& z;
    bool& c;
    bool& v;
    void nz(std::uint32_t res) {
        n = res >> 31;
        z = res == 0;
    }
    std::uint32_t add(std::uint32_t x, std::uint32_t y, bool carry) {
        const std::uint64_t u = std::uint64_t{x} + y + carry;
        const auto res = static_cast<std::uint32_t>(u);
        nz(res);
        c = u >> 32;
        v = ((x ^ res) & (y ^ res)) >> 31;
        return res;
    }
    // Shifts by a register: amount is the bottom byte; 0 leaves value and carry alone.
    std::uint32_t lsl(std::uint32_t x, unsigned s) {
        if (s == 0) return x;
        if (s < 32) { c = (x >> (32 - s)) & 1; return x << s; }
        c = s == 32 ? (x & 1) : false;
        return 0;
    }
    std::uint32_t lsr(std::uint32_t x, unsigned s) {
        if (s == 0) return x;
        if (s < 32) { c = (x >> (s - 1)) & 1; return x >> s; }
        c = s == 32 ? (x >> 31) : false;
        return 0;
    }
    std::uint32_t asr(std::uint32_t x, unsigned s) {
        if (s == 0) return x;
        if (s < 32) {
            c = (x >> (s - 1)) & 1;
            return static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> s);
        }
        c = x >> 31;
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> 31);
    }
    std::uint32_t ror(std::uint32_t x, unsigned s) {
        if (s == 0) return x;
        const std::uint32_t res = std::rotr(x, static_cast<int>(s & 31));
        c = res >> 31;
        return res;
    }
};

}  // namespace

// A load (into t) or a store (of t) of `size` bytes; a fault is raised and false returned.
template <bool kRec>
inline bool Cpu::Impl::transfer(unsigned size, bool load, std::uint32_t a, std::uint32_t& t) {
    bool ok;
    std::uint32_t v = 0;
    switch (size) {
    case 4: ok = load ? rd<4>(a, v) : wr<4, kRec>(a, t); break;
    case 2: ok = load ? rd<2>(a, v) : wr<2, kRec>(a, t); break;
    default: ok = load ? rd<1>(a, v) : wr<1, kRec>(a, t); break;
    }
    if (!ok) {
        fault_access(a, size, !load);
        return false;
    }
    if (load) t = v;
    return true;
}

// The registers of `list` (bit i: r[i]) to or from ascending words at `a`, one bus cycle
// apart. A fault is raised and false returned; loads land in `vals`, nothing is committed.
template <bool kRec>
inline bool Cpu::Impl::store_multiple(std::uint32_t a, unsigned list) {
    const Cycle start = cyc;
    bool ok = true;
    for (unsigned i = 0; i < 16 && ok; ++i) {
        if (!(list & (1u << i))) continue;
        ok = wr<4, kRec>(a, r[i]);
        if (!ok) fault_access(a, 4, true);
        a += 4;
        ++cyc;
    }
    cyc = start;
    return ok;
}

inline bool Cpu::Impl::load_multiple(std::uint32_t a, unsigned list, std::uint32_t* vals) {
    const Cycle start = cyc;
    bool ok = true;
    for (unsigned i = 0; i < 16 && ok; ++i) {
        if (!(list & (1u << i))) continue;
        ok = rd<4>(a, *vals++);
        if (!ok) fault_access(a, 4, false);
        a += 4;
        ++cyc;
    }
    cyc = start;
    return ok;
}

// ---------------------------------------------------------------------------------------------
// One instruction at r[15]. On a fault nothing is committed and r[15] stays at the instruction.

template <bool kRec>
[[gnu::always_inline]] inline void Cpu::Impl::exec_one() {
    const std::uint32_t pc = r[15];
    std::uint32_t hw;
    if (!fetch(pc, hw)) [[unlikely]] {
        fault_fetch(pc);
        return;
    }
    Flags f{fn, fz, fc, fv};
    std::uint32_t npc = pc + 2;
    unsigned cycles = 1;
    // Value of a register as an operand: PC reads as the instruction's address + 4.
    auto rv = [&](unsigned i) { return i == 15 ? pc + 4 : r[i]; };

    switch (hw >> 11) {
    case 0x00: {  // 00000 imm5 Rm Rd: LSLS Rd, Rm, #imm5 (imm5 = 0: MOVS Rd, Rm)
        const unsigned s = (hw >> 6) & 31;
        const std::uint32_t res = f.lsl(r[(hw >> 3) & 7], s);
        r[hw & 7] = res;
        f.nz(res);
        break;
    }
    case 0x01: {  // 00001 imm5 Rm Rd: LSRS Rd, Rm, #imm5 (0 means 32)
        const unsigned s = (hw >> 6) & 31;
        const std::uint32_t res = f.lsr(r[(hw >> 3) & 7], s ? s : 32);
        r[hw & 7] = res;
        f.nz(res);
        break;
    }
    case 0x02: {  // 00010 imm5 Rm Rd: ASRS Rd, Rm, #imm5 (0 means 32)
        const unsigned s = (hw >> 6) & 31;
        const std::uint32_t res = f.asr(r[(hw >> 3) & 7], s ? s : 32);
        r[hw & 7] = res;
        f.nz(res);
        break;
    }
    case 0x03: {  // 000110x Rm Rn Rd: ADDS/SUBS Rd, Rn, Rm; 000111x imm3 Rn Rd: ADDS/SUBS #imm3
        const unsigned op = (hw >> 9) & 3;
        const std::uint32_t x = r[(hw >> 3) & 7];
        const std::uint32_t y = (op & 2) ? ((hw >> 6) & 7) : r[(hw >> 6) & 7];
        r[hw & 7] = (op & 1) ? f.add(x, ~y, true) : f.add(x, y, false);
        break;
    }
    case 0x04: {  // 00100 Rd imm8: MOVS Rd, #imm8
        const std::uint32_t res = hw & 0xFF;
        r[(hw >> 8) & 7] = res;
        f.nz(res);
        break;
    }
    case 0x05:  // 00101 Rn imm8: CMP Rn, #imm8
        f.add(r[(hw >> 8) & 7], ~(hw & 0xFF), true);
        break;
    case 0x06: {  // 00110 Rdn imm8: ADDS Rdn, #imm8
        std::uint32_t& d = r[(hw >> 8) & 7];
        d = f.add(d, hw & 0xFF, false);
        break;
    }
    case 0x07: {  // 00111 Rdn imm8: SUBS Rdn, #imm8
        std::uint32_t& d = r[(hw >> 8) & 7];
        d = f.add(d, ~(hw & 0xFF), true);
        break;
    }
    case 0x08:
        if (!(hw & 0x0400)) {  // 010000 op4 Rm Rdn: data processing
            std::uint32_t& d = r[hw & 7];
            const std::uint32_t m = r[(hw >> 3) & 7];
            switch ((hw >> 6) & 15) {
            case 0x0: d &= m; f.nz(d); break;                            // ANDS
            case 0x1: d ^= m; f.nz(d); break;                            // EORS
            case 0x2: d = f.lsl(d, m & 0xFF); f.nz(d); break;            // LSLS reg
            case 0x3: d = f.lsr(d, m & 0xFF); f.nz(d); break;            // LSRS reg
            case 0x4: d = f.asr(d, m & 0xFF); f.nz(d); break;            // ASRS reg
            case 0x5: d = f.add(d, m, fc); break;                        // ADCS
            case 0x6: d = f.add(d, ~m, fc); break;                       // SBCS
            case 0x7: d = f.ror(d, m & 0xFF); f.nz(d); break;            // RORS
            case 0x8: f.nz(d & m); break;                                // TST
            case 0x9: d = f.add(~m, 0, true); break;                     // RSBS Rd, Rm, #0
            case 0xA: f.add(d, ~m, true); break;                         // CMP
            case 0xB: f.add(d, m, false); break;                         // CMN
            case 0xC: d |= m; f.nz(d); break;                            // ORRS
            case 0xD: d *= m; f.nz(d); break;                            // MULS (C, V kept)
            case 0xE: d &= ~m; f.nz(d); break;                           // BICS
            default: d = ~m; f.nz(d); break;                             // MVNS
            }
            break;
        }
        switch ((hw >> 8) & 3) {
        case 0: {  // 01000100 DN Rm Rdn: ADD Rdn, Rm (high registers, no flags)
            const unsigned dn = ((hw >> 4) & 8) | (hw & 7), m = (hw >> 3) & 15;
            if (dn == 15 && m == 15) return undefined(hw);
            const std::uint32_t res = rv(dn) + rv(m);
            if (dn == 15) {
                npc = res & ~1u;
                cycles = 2;
            } else {
                r[dn] = dn == 13 ? res & ~3u : res;
            }
            break;
        }
        case 1: {  // 01000101 N Rm Rn: CMP Rn, Rm (high registers)
            const unsigned n = ((hw >> 4) & 8) | (hw & 7), m = (hw >> 3) & 15;
            if (n == 15 || m == 15) return undefined(hw);
            f.add(r[n], ~r[m], true);
            break;
        }
        case 2: {  // 01000110 D Rm Rd: MOV Rd, Rm
            const unsigned d = ((hw >> 4) & 8) | (hw & 7);
            const std::uint32_t val = rv((hw >> 3) & 15);
            if (d == 15) {
                npc = val & ~1u;
                cycles = 2;
            } else {
                r[d] = d == 13 ? val & ~3u : val;
            }
            break;
        }
        default: {  // 010001110 Rm 000: BX Rm; 010001111 Rm 000: BLX Rm
            const unsigned m = (hw >> 3) & 15;
            if (hw & 7) return undefined(hw);
            const std::uint32_t target = rv(m);
            if (hw & 0x80) {
                if (m == 15) return undefined(hw);
                r[14] = (pc + 2) | 1;
            } else if (ipsr != 0 && (target >> 28) == 0xF) {
                cyc += 2;
                ++icount;
                exception_return(target, pc);
                return;
            }
            cycles = 2;
            npc = target & ~1u;
            if (!(target & 1)) {
                tbit = false;
                break_loop();
            }
            break;
        }
        }
        break;
    case 0x09: {  // 01001 Rt imm8: LDR Rt, [PC, #imm8*4]
        if (!transfer<kRec>(4, true, ((pc + 4) & ~3u) + (hw & 0xFF) * 4, r[(hw >> 8) & 7])) return;
        cycles = 2;
        break;
    }
    case 0x0A:
    case 0x0B: {  // 0101 op3 Rm Rn Rt: loads and stores with a register offset
        // op3: STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH
        static constexpr std::uint8_t kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        const unsigned op = (hw >> 9) & 7;
        const std::uint32_t a = r[(hw >> 3) & 7] + r[(hw >> 6) & 7];
        std::uint32_t& t = r[hw & 7];
        if (!transfer<kRec>(kSize[op], op >= 3, a, t)) return;
        if (op == 3) t = sext(t, 8);
        if (op == 7) t = sext(t, 16);
        cycles = 2;
        break;
    }
    case 0x0C:    // 01100 imm5 Rn Rt: STR Rt, [Rn, #imm5*4]
    case 0x0D:    // 01101 imm5 Rn Rt: LDR Rt, [Rn, #imm5*4]
    case 0x0E:    // 01110 imm5 Rn Rt: STRB Rt, [Rn, #imm5]
    case 0x0F:    // 01111 imm5 Rn Rt: LDRB Rt, [Rn, #imm5]
    case 0x10:    // 10000 imm5 Rn Rt: STRH Rt, [Rn, #imm5*2]
    case 0x11: {  // 10001 imm5 Rn Rt: LDRH Rt, [Rn, #imm5*2]
        const unsigned op = hw >> 11;
        const unsigned size = op >= 0x10 ? 2 : op >= 0x0E ? 1 : 4;
        const std::uint32_t a = r[(hw >> 3) & 7] + ((hw >> 6) & 31) * size;
        if (!transfer<kRec>(size, op & 1, a, r[hw & 7])) return;
        cycles = 2;
        break;
    }
    case 0x12:    // 10010 Rt imm8: STR Rt, [SP, #imm8*4]
    case 0x13: {  // 10011 Rt imm8: LDR Rt, [SP, #imm8*4]
        if (!transfer<kRec>(4, hw & 0x800, r[13] + (hw & 0xFF) * 4, r[(hw >> 8) & 7])) return;
        cycles = 2;
        break;
    }
    case 0x14:  // 10100 Rd imm8: ADR Rd, label (ADD Rd, PC, #imm8*4)
        r[(hw >> 8) & 7] = ((pc + 4) & ~3u) + (hw & 0xFF) * 4;
        break;
    case 0x15:  // 10101 Rd imm8: ADD Rd, SP, #imm8*4
        r[(hw >> 8) & 7] = r[13] + (hw & 0xFF) * 4;
        break;
    case 0x16:
    case 0x17:  // 1011 xxxx: miscellaneous
        switch ((hw >> 8) & 15) {
        case 0x0:  // 10110000 S imm7: ADD/SUB SP, SP, #imm7*4
            if (hw & 0x80)
                r[13] -= (hw & 0x7F) * 4;
            else
                r[13] += (hw & 0x7F) * 4;
            break;
        case 0x2: {  // 10110010 op2 Rm Rd: SXTH, SXTB, UXTH, UXTB
            const std::uint32_t m = r[(hw >> 3) & 7];
            std::uint32_t& d = r[hw & 7];
            switch ((hw >> 6) & 3) {
            case 0: d = sext(m & 0xFFFF, 16); break;
            case 1: d = sext(m & 0xFF, 8); break;
            case 2: d = m & 0xFFFF; break;
            default: d = m & 0xFF; break;
            }
            break;
        }
        case 0x4:
        case 0x5: {  // 1011010 M list8: PUSH {list, LR if M}
            const unsigned list = (hw & 0xFF) | ((hw & 0x100) << 6);
            if (!list) return undefined(hw);
            const unsigned n = count_regs(list);
            const std::uint32_t base = r[13] - 4 * n;
            if (!store_multiple<kRec>(base, list)) return;
            r[13] = base;
            cycles = 1 + n;
            break;
        }
        case 0x6:  // 10110110011 im 0010: CPSIE i / CPSID i
            if (hw == 0xB662 || hw == 0xB672) {
                primask_ = hw & 0x10;
                mark_exc_dirty();
                break;
            }
            return undefined(hw);
        case 0xA: {  // 10111010 op2 Rm Rd: REV, REV16, REVSH
            const std::uint32_t m = r[(hw >> 3) & 7];
            std::uint32_t& d = r[hw & 7];
            switch ((hw >> 6) & 3) {
            case 0: d = __builtin_bswap32(m); break;
            case 1: d = ((m & 0x00FF00FFu) << 8) | ((m >> 8) & 0x00FF00FFu); break;
            case 3: d = sext(((m & 0xFF) << 8) | ((m >> 8) & 0xFF), 16); break;
            default: return undefined(hw);
            }
            break;
        }
        case 0xC:
        case 0xD: {  // 1011110 P list8: POP {list, PC if P}
            const unsigned list = hw & 0xFF;
            const bool with_pc = hw & 0x100;
            if (!list && !with_pc) return undefined(hw);
            std::uint32_t vals[9];
            if (!load_multiple(r[13], list | (with_pc ? 0x100u : 0), vals)) return;
            unsigned k = 0;
            for (unsigned i = 0; i < 8; ++i)
                if (list & (1u << i)) r[i] = vals[k++];
            r[13] += 4 * (k + with_pc);
            const unsigned n = count_regs(list);
            if (!with_pc) {
                cycles = 1 + n;
                break;
            }
            const std::uint32_t target = vals[k];
            if (ipsr != 0 && (target >> 28) == 0xF) {
                cyc += 3 + n;
                ++icount;
                exception_return(target, pc);
                return;
            }
            cycles = 3 + n;
            npc = target & ~1u;
            if (!(target & 1)) {
                tbit = false;
                break_loop();
            }
            break;
        }
        case 0xE:  // 10111110 imm8: BKPT #imm8
            if (debugger) {
                bkpt_hit = true;
                break_loop();
                return;
            }
            raise_fault(pc, "BKPT #" + std::to_string(hw & 0xFF) + " without a debugger");
            return;
        case 0xF:  // 10111111 opA 0000: hints (opB != 0 would be IT, which ARMv6-M lacks)
            if (hw & 0xF) return undefined(hw);
            switch ((hw >> 4) & 0xF) {
            case 2:  // WFE
                cycles = 2;
                if (event_reg) {
                    event_reg = false;
                } else {
                    sleeping = true;
                    sleep_is_wfe = true;
                    break_loop();
                }
                break;
            case 3:  // WFI
                cycles = 2;
                sleeping = true;
                sleep_is_wfe = false;
                break_loop();
                break;
            case 4: event_reg = true; break;  // SEV
            default: break;                   // NOP, YIELD and unallocated hints
            }
            break;
        default:
            return undefined(hw);
        }
        break;
    case 0x18: {  // 11000 Rn list8: STM Rn!, {list}
        const unsigned nreg = (hw >> 8) & 7, list = hw & 0xFF;
        if (!list) return undefined(hw);
        if (!store_multiple<kRec>(r[nreg], list)) return;
        r[nreg] += 4 * count_regs(list);
        cycles = 1 + count_regs(list);
        break;
    }
    case 0x19: {  // 11001 Rn list8: LDM Rn{!}, {list} (no write-back when Rn is in the list)
        const unsigned nreg = (hw >> 8) & 7, list = hw & 0xFF;
        if (!list) return undefined(hw);
        std::uint32_t vals[8];
        if (!load_multiple(r[nreg], list, vals)) return;
        unsigned k = 0;
        const std::uint32_t end = r[nreg] + 4 * count_regs(list);
        for (unsigned i = 0; i < 8; ++i)
            if (list & (1u << i)) r[i] = vals[k++];
        if (!(list & (1u << nreg))) r[nreg] = end;
        cycles = 1 + k;
        break;
    }
    case 0x1A:
    case 0x1B: {  // 1101 cond imm8: B<cond>; cond 1110: UDF #imm8; cond 1111: SVC #imm8
        const unsigned cond = (hw >> 8) & 15;
        bool take;
        switch (cond) {
        case 0x0: take = fz; break;                   // EQ
        case 0x1: take = !fz; break;                  // NE
        case 0x2: take = fc; break;                   // CS
        case 0x3: take = !fc; break;                  // CC
        case 0x4: take = fn; break;                   // MI
        case 0x5: take = !fn; break;                  // PL
        case 0x6: take = fv; break;                   // VS
        case 0x7: take = !fv; break;                  // VC
        case 0x8: take = fc && !fz; break;            // HI
        case 0x9: take = !fc || fz; break;            // LS
        case 0xA: take = fn == fv; break;             // GE
        case 0xB: take = fn != fv; break;             // LT
        case 0xC: take = !fz && fn == fv; break;      // GT
        case 0xD: take = fz || fn != fv; break;       // LE
        case 0xE: return undefined(hw);               // UDF
        default:                                      // SVC
            r[15] = npc;
            cyc += 1;
            ++icount;
            svc_call(npc);
            return;
        }
        if (take) {
            const std::uint32_t target = pc + 4 + sext(hw & 0xFF, 8) * 2;
            npc = target;
            cycles = 2;
            if constexpr (!kRec) {
                if (target <= pc && skip_enabled) note_backward_branch(target);
            }
        }
        break;
    }
    case 0x1C: {  // 11100 imm11: B label
        const std::uint32_t target = pc + 4 + sext(hw & 0x7FF, 11) * 2;
        npc = target;
        cycles = 2;
        if constexpr (!kRec) {
            if (target <= pc && skip_enabled) note_backward_branch(target);
        }
        break;
    }
    case 0x1E: {  // 11110 ...: the 32-bit instructions of ARMv6-M
        std::uint32_t hw2;
        if (!fetch(pc + 2, hw2)) return fault_fetch(pc + 2);
        npc = pc + 4;
        if ((hw2 & 0xD000) == 0xD000) {  // BL: 11110 S imm10, 11 J1 1 J2 imm11
            const std::uint32_t s = (hw >> 10) & 1;
            const std::uint32_t i1 = ~((hw2 >> 13) ^ s) & 1, i2 = ~((hw2 >> 11) ^ s) & 1;
            const std::uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw & 0x3FF) << 12) |
                                      ((hw2 & 0x7FF) << 1);
            r[14] = (pc + 4) | 1;
            npc = pc + 4 + sext(imm, 25);
            cycles = 3;
        } else if ((hw & 0xFFF0) == 0xF380 && (hw2 & 0xFF00) == 0x8800) {  // MSR spec_reg, Rn
            const unsigned n = hw & 15, sysm = hw2 & 0xFF;
            if (n == 13 || n == 15) return undefined(hw, hw2);
            const std::uint32_t val = r[n];
            const bool was_psp = psp_selected();
            switch (sysm) {
            case 0: case 1: case 2: case 3:  // APSR and the combined forms: flags only
                set_apsr(val);
                break;
            case 5: case 6: case 7: break;   // IPSR, EPSR, IEPSR: not writable
            case 8:                          // MSP
                if (was_psp) sp_other = val & ~3u; else r[13] = val & ~3u;
                break;
            case 9:                          // PSP
                if (was_psp) r[13] = val & ~3u; else sp_other = val & ~3u;
                break;
            case 16:                         // PRIMASK
                primask_ = val & 1;
                mark_exc_dirty();
                break;
            case 20:                         // CONTROL: SPSEL, writable in Thread mode only
                if (ipsr == 0) {
                    control_ = val & 2;
                    rebank_sp(was_psp);
                }
                break;
            default: return undefined(hw, hw2);
            }
            cycles = 3;
        } else if (hw == 0xF3EF && (hw2 & 0xF000) == 0x8000) {  // MRS Rd, spec_reg
            const unsigned d = (hw2 >> 8) & 15, sysm = hw2 & 0xFF;
            if (d == 13 || d == 15) return undefined(hw, hw2);
            std::uint32_t val;
            switch (sysm) {
            case 0: case 1: case 2: case 3: case 5: case 6: case 7:
                val = ((sysm & 4) ? 0 : apsr()) | ((sysm & 1) ? ipsr : 0);  // EPSR reads as 0
                break;
            case 8: val = msp(); break;
            case 9: val = psp(); break;
            case 16: val = primask_; break;
            case 20: val = control_; break;
            default: return undefined(hw, hw2);
            }
            r[d] = val;
            cycles = 3;
        } else if (hw == 0xF3BF && (hw2 & 0xFF00) == 0x8F00 && ((hw2 >> 4) & 15) >= 4 &&
                   ((hw2 >> 4) & 15) <= 6) {  // DSB, DMB, ISB
            cycles = 3;
        } else {  // UDF.W and everything else
            return undefined(hw, hw2);
        }
        break;
    }
    default: {  // 11101, 11111: 32-bit encodings that ARMv6-M does not have
        std::uint32_t hw2;
        if (!fetch(pc + 2, hw2)) return fault_fetch(pc + 2);
        return undefined(hw, hw2);
    }
    }
    r[15] = npc;
    cyc += cycles;
    ++icount;
}

// The hot loop, and one instruction for the slow paths: the only two copies of the executor.
[[gnu::noinline]] void Cpu::Impl::run_to_limit() {
    while (cyc < limit) exec_one<false>();
}

[[gnu::noinline]] void Cpu::Impl::exec_single() { exec_one<false>(); }

// ---------------------------------------------------------------------------------------------
// Sleep

bool Cpu::Impl::wake_condition() const {
    if (sleep_is_wfe && event_reg) return true;
    int prio;
    const unsigned exc = highest_pending(prio);
    return exc != 0 && prio < execution_priority_ignoring_primask();
}

// Time jumps to the next event (or `until`); returns nothing useful, the loop re-checks.
std::uint32_t Cpu::Impl::sleep_until(Cycle until) {
    const Cycle t = std::min(sched.next(), until);
    if (t > cyc) cyc = t;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Run loop

// Work at every instruction boundary: time, due events, a raised fault, waking up.
void Cpu::Impl::boundary() {
    sync_time();
    if (sched.next() <= cyc) sched.fire_due();
    if (fault_raised) handle_raised_fault();
    if (sleeping && wake_condition()) {
        sleeping = false;
        if (sleep_is_wfe) event_reg = false;
    }
}

// A stop raised by the last instruction, a hook or a device; consumed once reported.
bool Cpu::Impl::take_stop(StopReason& why) {
    auto consume = [&](bool& flag, StopReason reason) {
        if (!flag) return false;
        flag = false;
        why = reason;
        return true;
    };
    if (locked) {
        why = StopReason::Lockup;
        return true;
    }
    return consume(reset_requested, StopReason::ResetRequested) ||
           consume(bkpt_hit, StopReason::Bkpt) || consume(returned, StopReason::Returned) ||
           consume(stop_after, StopReason::Watchpoint);
}

void Cpu::Impl::fault_thumb_state() {
    raise_fault(r[15], "instruction at " + hex32(r[15]) +
                           " executed with EPSR.T = 0 (a branch to an even address)");
}

StopReason Cpu::Impl::run(Cycle until) {
    bool first = true;  // a breakpoint at the PC we start from does not stop us again
    if (sched.now() > cyc) cyc = sched.now();
    StopReason why;
    for (;;) {
        boundary();
        if (take_stop(why)) return why;
        if (halt_request.exchange(false, std::memory_order_relaxed)) return StopReason::HaltRequested;
        if (exc_dirty && take_pending_exception()) {
            first = false;
            continue;
        }
        if (cyc >= until) return StopReason::UntilReached;
        if (sleeping) {
            if (sched.next() == kNever && until == kNever) return StopReason::SleepForever;
            sleep_until(until);
            continue;
        }
        if (!tbit) {
            fault_thumb_state();
            continue;
        }

        if (!breakpoints.empty() || exec_hook) {
            // Slow path: one instruction with every check.
            if (!first && breakpoints.count(r[15])) return StopReason::Breakpoint;
            first = false;
            if (exec_hook) exec_hook(r[15], cyc);
            limit = kNever;
            exec_single();
            continue;
        }
        first = false;

        if (skip_armed) {
            skip_armed = false;
            if (r[15] == skip_candidate && skip_allowed()) {
                limit = std::min({until, sched.next(), cyc + kChunk});
                start_recording();
                while (rec) {
                    exec_one<true>();
                    if (rec_fail) {
                        abort_recording(true);
                    } else if (limit == 0 || fault_raised || cyc >= limit) {
                        abort_recording(false);
                    } else if (r[15] == rec_head) {
                        finish_recording(until);
                    } else if (icount - rec_icount > kMaxLoopInstructions) {
                        abort_recording(true);
                    }
                }
                continue;
            }
        }

        // Fast path: nothing to check but the cycle count until the next event.
        limit = std::min({until, sched.next(), cyc + kChunk});
        run_to_limit();
    }
}

StopReason Cpu::Impl::step() {
    if (sched.now() > cyc) cyc = sched.now();
    StopReason why;
    boundary();
    if (locked) return StopReason::Lockup;
    if (exc_dirty && take_pending_exception()) {
        sync_time();
        return locked ? StopReason::Lockup : StopReason::StepDone;
    }
    if (sleeping) {
        if (sched.next() == kNever) return StopReason::SleepForever;
        sleep_until(kNever);
        sync_time();
        return StopReason::StepDone;
    }
    if (!tbit) {
        fault_thumb_state();
    } else {
        limit = kNever;
        exec_single();
    }
    if (fault_raised) handle_raised_fault();
    sync_time();
    if (take_stop(why)) return why;
    return StopReason::StepDone;
}

}  // namespace orvex
