// The instruction executor, the slow memory paths, sleep and the run loop.
//
// The instruction executor runs one instruction of any kind, decoded from memory (decode.hpp).
// It serves single steps, breakpoints and hooks, code in SRAM, the instructions a recording
// pass runs one at a time (skip.cpp), and whatever the block executor (block.cpp), which runs
// predecoded flash, leaves to it. Flash and SRAM are reached through raw pointers (the fast
// paths of memory_inl.hpp); everything else (devices, the system control space, faults) goes
// through read_slow()/write_slow(). While bus hooks are installed every data access goes
// through the bus so the hooks see it.
#include <array>
#include <bit>
#include <cinttypes>
#include <iterator>

#include "core_impl.hpp"
#include "decode.hpp"
#include "memory_inl.hpp"

namespace orvex {

using thumb::count_regs;
using thumb::Op;
using thumb::sext;

namespace {
// Cycles run between two looks at the halt flag when no event is near.
constexpr Cycle kChunk = 1u << 20;
}  // namespace

// ---------------------------------------------------------------------------------------------
// Memory

// Devices and the system control space, through the bus (so hooks see them too).
bool Cpu::Impl::read_slow(std::uint32_t a, unsigned size, std::uint32_t& v) {
    sched.advance_to(cyc);
    const bool ok = bus.read_device(a, size, v, r[15]);
    if (rec) {
        rec_device = true;
        const Device* dev = bus.device_at(a);
        if (!ok || !dev || !dev->read_is_stable(a & (kPageSize - 1), size)) rec_fail = true;
    }
    // The model may have scheduled something sooner (a changed line marks the exception
    // state dirty, which ends the run at this instruction's end).
    active_limit() = std::min(active_limit(), sched.next());
    return ok;
}

bool Cpu::Impl::write_slow(std::uint32_t a, unsigned size, std::uint32_t v) {
    if (rec) rec_fail = true;
    sched.advance_to(cyc);
    const bool ok = bus.write_device(a, size, v, r[15]);
    active_limit() = std::min(active_limit(), sched.next());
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

void Cpu::Impl::undefined(std::uint32_t hw1, std::uint32_t hw2) {
    std::string what = "undefined instruction " + hex(hw1, 4);
    if (instruction_size(static_cast<std::uint16_t>(hw1)) == 4)
        what.append(" ").append(hex(hw2, 4));
    raise_fault(r[15], std::move(what));
}

// ---------------------------------------------------------------------------------------------
// The instruction executor: one instruction from r[15]. On a fault nothing of the faulting
// instruction is committed and r[15] stays at it. r[15] holds the instruction's address
// throughout (the fault paths and the bus hooks read it).

// Computed goto (a GCC extension clang has too): one label per operation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"

template <bool kRec>
[[gnu::noinline]] void Cpu::Impl::execute_one() {
    static const void* const kLabels[] = {
#define ORVEX_OP_LABEL(name) &&op_##name,
        ORVEX_OPS(ORVEX_OP_LABEL)
#undef ORVEX_OP_LABEL
    };
    static_assert(std::size(kLabels) == static_cast<std::size_t>(Op::Undefined32) + 1);
    constexpr int kRecMode = kRec ? kRecOn : kRecOff;

    const std::uint32_t pc = r[15];
    std::uint32_t hw;
    if (!fetch(pc, hw)) [[unlikely]] {
        fault_fetch(pc);
        return;
    }
    // Value of a register as an operand: PC reads as the instruction's address + 4.
    auto rv = [&](unsigned i) { return i == 15 ? pc + 4 : r[i]; };
    auto set_nz = [this](std::uint32_t res) {
        fn = res >> 31;
        fz = res == 0;
    };
    // A taken backward branch counts for skip-ahead (the recording pass does not count).
    auto backward = [&](std::uint32_t target) {
        if constexpr (!kRec) {
            if (target <= pc && skip_enabled && target < kFlashSize && count_down(target))
                note_backward_branch(target);
        }
    };
#define SET_NZ(x) set_nz(x)
#define FLAG_C fc
#define FLAG_V fv

    // The instruction retired (for the execution counts).
#define ORVEX_RETIRED() \
    do {                \
        ++icount;       \
        if (counting) counting->retired(pc); \
    } while (0)
    // Ends the instruction: the next PC and the cycles.
#define ORVEX_JUMP(target, ncycles) \
    do {                            \
        r[15] = (target);           \
        cyc += (ncycles);           \
        ORVEX_RETIRED();            \
        return;                     \
    } while (0)
#define ORVEX_NEXT(ncycles) ORVEX_JUMP(pc + 2, ncycles)
    // Data accesses: on a fault the fault is raised and the instruction ends uncommitted.
#define ORVEX_LOAD(N, a, t) (rd_fast<N, kRecMode>(a, t) || load<N>(a, t))
#define ORVEX_STORE(N, a, t) (wr_fast<N, kRecMode>(a, t) || store<N, kRec>(a, t))
#define ORVEX_STORE_MULTIPLE(a, list, n) \
    (store_multiple_fast<kRecMode>(a, list, n) || store_multiple<kRec>(a, list))
#define ORVEX_LOAD_MULTIPLE(a, list, n, vals) \
    (load_multiple_fast<kRecMode>(a, n, vals) || load_multiple(a, list, vals))
    // Ends a branch to an address from a register or memory: in Handler mode an EXC_RETURN
    // value returns from the exception (where `can_return`); bit 0 clear leaves EPSR.T = 0,
    // which faults at the target.
#define ORVEX_INTERWORK(target, ncycles, can_return)          \
    do {                                                      \
        const std::uint32_t to = (target);                    \
        if ((can_return) && ipsr != 0 && (to >> 28) == 0xF) { \
            cyc += (ncycles);                                 \
            ORVEX_RETIRED();                                  \
            exception_return(to, pc);                         \
            return;                                           \
        }                                                     \
        if (!(to & 1)) {                                      \
            tbit = false;                                     \
            break_loop();                                     \
        }                                                     \
        ORVEX_JUMP(to & ~1u, ncycles);                        \
    } while (0)

    // clang-format off
    goto *kLabels[static_cast<unsigned>(thumb::op_of(hw))];
    // clang-format on

    // ---- Shifts, add and subtract, immediates ----
    // 000 op2 imm5 Rm Rd: shift by an immediate (LSR and ASR: 0 means 32)
#define ORVEX_SHIFT_IMM(name, shift, zero)                                            \
    op_##name : {                                                                     \
        const unsigned s = (hw >> 6) & 31;                                            \
        const std::uint32_t res = thumb::shift(r[(hw >> 3) & 7], s ? s : (zero), fc); \
        r[hw & 7] = res;                                                              \
        set_nz(res);                                                                  \
        ORVEX_NEXT(1);                                                                \
    }
    ORVEX_SHIFT_IMM(LslImm, lsl_c, 0)   // 00000: LSLS Rd, Rm, #imm5 (imm5 = 0: MOVS Rd, Rm)
    ORVEX_SHIFT_IMM(LsrImm, lsr_c, 32)  // 00001: LSRS Rd, Rm, #imm5
    ORVEX_SHIFT_IMM(AsrImm, asr_c, 32)  // 00010: ASRS Rd, Rm, #imm5
#undef ORVEX_SHIFT_IMM
op_AddReg:  // 0001100 Rm Rn Rd: ADDS Rd, Rn, Rm
    r[hw & 7] = thumb::add_with_carry(r[(hw >> 3) & 7], r[(hw >> 6) & 7], false, fc, fv);
    set_nz(r[hw & 7]);
    ORVEX_NEXT(1);
op_SubReg:  // 0001101 Rm Rn Rd: SUBS Rd, Rn, Rm
    r[hw & 7] = thumb::add_with_carry(r[(hw >> 3) & 7], ~r[(hw >> 6) & 7], true, fc, fv);
    set_nz(r[hw & 7]);
    ORVEX_NEXT(1);
op_AddImm3:  // 0001110 imm3 Rn Rd: ADDS Rd, Rn, #imm3
    r[hw & 7] = thumb::add_with_carry(r[(hw >> 3) & 7], (hw >> 6) & 7, false, fc, fv);
    set_nz(r[hw & 7]);
    ORVEX_NEXT(1);
op_SubImm3:  // 0001111 imm3 Rn Rd: SUBS Rd, Rn, #imm3
    r[hw & 7] = thumb::add_with_carry(r[(hw >> 3) & 7], ~((hw >> 6) & 7), true, fc, fv);
    set_nz(r[hw & 7]);
    ORVEX_NEXT(1);
op_MovImm:  // 00100 Rd imm8: MOVS Rd, #imm8
    r[(hw >> 8) & 7] = hw & 0xFF;
    set_nz(hw & 0xFF);
    ORVEX_NEXT(1);
op_CmpImm:  // 00101 Rn imm8: CMP Rn, #imm8
    set_nz(thumb::add_with_carry(r[(hw >> 8) & 7], ~(hw & 0xFF), true, fc, fv));
    ORVEX_NEXT(1);
op_AddImm8 : {  // 00110 Rdn imm8: ADDS Rdn, #imm8
    std::uint32_t& d = r[(hw >> 8) & 7];
    d = thumb::add_with_carry(d, hw & 0xFF, false, fc, fv);
    set_nz(d);
    ORVEX_NEXT(1);
}
op_SubImm8 : {  // 00111 Rdn imm8: SUBS Rdn, #imm8
    std::uint32_t& d = r[(hw >> 8) & 7];
    d = thumb::add_with_carry(d, ~(hw & 0xFF), true, fc, fv);
    set_nz(d);
    ORVEX_NEXT(1);
}

// ---- 010000 op4 Rm Rdn: data processing ----
#define ORVEX_ALU(name, body)                     \
    op_##name : {                                 \
        std::uint32_t& d = r[hw & 7];             \
        const std::uint32_t m = r[(hw >> 3) & 7]; \
        body;                                     \
        ORVEX_NEXT(1);                            \
    }
    ORVEX_ALU_TABLE(ORVEX_ALU)
#undef ORVEX_ALU

    // ---- 010001 op2 ...: high registers and branch-exchange ----
op_AddHi : {  // 01000100 DN Rm Rdn: ADD Rdn, Rm (high registers, no flags)
    const unsigned dn = ((hw >> 4) & 8) | (hw & 7), m = (hw >> 3) & 15;
    if (dn == 15 && m == 15) return undefined(hw);
    const std::uint32_t res = rv(dn) + rv(m);
    if (dn == 15) ORVEX_JUMP(res & ~1u, 2);
    r[dn] = dn == 13 ? res & ~3u : res;
    ORVEX_NEXT(1);
}
op_CmpHi : {  // 01000101 N Rm Rn: CMP Rn, Rm (high registers)
    const unsigned n = ((hw >> 4) & 8) | (hw & 7), m = (hw >> 3) & 15;
    if (n == 15 || m == 15) return undefined(hw);
    set_nz(thumb::add_with_carry(r[n], ~r[m], true, fc, fv));
    ORVEX_NEXT(1);
}
op_MovHi : {  // 01000110 D Rm Rd: MOV Rd, Rm
    const unsigned d = ((hw >> 4) & 8) | (hw & 7);
    const std::uint32_t val = rv((hw >> 3) & 15);
    if (d == 15) ORVEX_JUMP(val & ~1u, 2);
    r[d] = d == 13 ? val & ~3u : val;
    ORVEX_NEXT(1);
}
op_BxBlx : {  // 010001110 Rm 000: BX Rm; 010001111 Rm 000: BLX Rm
    const unsigned m = (hw >> 3) & 15;
    if (hw & 7) return undefined(hw);
    const std::uint32_t target = rv(m);
    if (hw & 0x80) {
        if (m == 15) return undefined(hw);
        r[14] = (pc + 2) | 1;
        ORVEX_INTERWORK(target, 2, false);
    }
    ORVEX_INTERWORK(target, 2, true);
}

    // ---- Loads and stores ----
op_LdrLit : {  // 01001 Rt imm8: LDR Rt, [PC, #imm8*4]
    const std::uint32_t a = ((pc + 4) & ~3u) + (hw & 0xFF) * 4;
    if (!ORVEX_LOAD(4, a, r[(hw >> 8) & 7])) return;
    ORVEX_NEXT(2);
}

// 0101 op3 Rm Rn Rt: with a register offset
#define ORVEX_LDST_REG(name, access, extend)                         \
    op_##name : {                                                    \
        const std::uint32_t a = r[(hw >> 3) & 7] + r[(hw >> 6) & 7]; \
        std::uint32_t& t = r[hw & 7];                                \
        if (!(access)) return;                                       \
        extend;                                                      \
        ORVEX_NEXT(2);                                               \
    }
    ORVEX_LDST_REG(StrReg, ORVEX_STORE(4, a, t), )                  // 0101000: STR Rt, [Rn, Rm]
    ORVEX_LDST_REG(StrhReg, ORVEX_STORE(2, a, t), )                 // 0101001: STRH Rt, [Rn, Rm]
    ORVEX_LDST_REG(StrbReg, ORVEX_STORE(1, a, t), )                 // 0101010: STRB Rt, [Rn, Rm]
    ORVEX_LDST_REG(LdrsbReg, ORVEX_LOAD(1, a, t), t = sext(t, 8))   // 0101011: LDRSB Rt, [Rn, Rm]
    ORVEX_LDST_REG(LdrReg, ORVEX_LOAD(4, a, t), )                   // 0101100: LDR Rt, [Rn, Rm]
    ORVEX_LDST_REG(LdrhReg, ORVEX_LOAD(2, a, t), )                  // 0101101: LDRH Rt, [Rn, Rm]
    ORVEX_LDST_REG(LdrbReg, ORVEX_LOAD(1, a, t), )                  // 0101110: LDRB Rt, [Rn, Rm]
    ORVEX_LDST_REG(LdrshReg, ORVEX_LOAD(2, a, t), t = sext(t, 16))  // 0101111: LDRSH Rt, [Rn, Rm]
#undef ORVEX_LDST_REG

    // 011 B L imm5 Rn Rt, 1000 L imm5 Rn Rt: with an immediate offset scaled by the size
#define ORVEX_LDST_IMM(name, size, access)                                    \
    op_##name : {                                                             \
        const std::uint32_t a = r[(hw >> 3) & 7] + ((hw >> 6) & 31) * (size); \
        std::uint32_t& t = r[hw & 7];                                         \
        if (!(access)) return;                                                \
        ORVEX_NEXT(2);                                                        \
    }
    ORVEX_LDST_IMM(StrImm, 4, ORVEX_STORE(4, a, t))   // 01100: STR Rt, [Rn, #imm5*4]
    ORVEX_LDST_IMM(LdrImm, 4, ORVEX_LOAD(4, a, t))    // 01101: LDR Rt, [Rn, #imm5*4]
    ORVEX_LDST_IMM(StrbImm, 1, ORVEX_STORE(1, a, t))  // 01110: STRB Rt, [Rn, #imm5]
    ORVEX_LDST_IMM(LdrbImm, 1, ORVEX_LOAD(1, a, t))   // 01111: LDRB Rt, [Rn, #imm5]
    ORVEX_LDST_IMM(StrhImm, 2, ORVEX_STORE(2, a, t))  // 10000: STRH Rt, [Rn, #imm5*2]
    ORVEX_LDST_IMM(LdrhImm, 2, ORVEX_LOAD(2, a, t))   // 10001: LDRH Rt, [Rn, #imm5*2]
#undef ORVEX_LDST_IMM

op_StrSp : {  // 10010 Rt imm8: STR Rt, [SP, #imm8*4]
    const std::uint32_t a = r[13] + (hw & 0xFF) * 4;
    if (!ORVEX_STORE(4, a, r[(hw >> 8) & 7])) return;
    ORVEX_NEXT(2);
}
op_LdrSp : {  // 10011 Rt imm8: LDR Rt, [SP, #imm8*4]
    const std::uint32_t a = r[13] + (hw & 0xFF) * 4;
    if (!ORVEX_LOAD(4, a, r[(hw >> 8) & 7])) return;
    ORVEX_NEXT(2);
}

    // ---- Address generation and SP arithmetic ----
op_Adr:  // 10100 Rd imm8: ADR Rd, label (ADD Rd, PC, #imm8*4)
    r[(hw >> 8) & 7] = ((pc + 4) & ~3u) + (hw & 0xFF) * 4;
    ORVEX_NEXT(1);
op_AddSpImm:  // 10101 Rd imm8: ADD Rd, SP, #imm8*4
    r[(hw >> 8) & 7] = r[13] + (hw & 0xFF) * 4;
    ORVEX_NEXT(1);
op_AddSp:  // 101100000 imm7: ADD SP, SP, #imm7*4
    r[13] += (hw & 0x7F) * 4;
    ORVEX_NEXT(1);
op_SubSp:  // 101100001 imm7: SUB SP, SP, #imm7*4
    r[13] -= (hw & 0x7F) * 4;
    ORVEX_NEXT(1);

    // ---- 10110010 op2 Rm Rd: extend; 10111010 op2 Rm Rd: byte reverse ----
#define ORVEX_UNARY(name, expr)                   \
    op_##name : {                                 \
        const std::uint32_t m = r[(hw >> 3) & 7]; \
        r[hw & 7] = (expr);                       \
        ORVEX_NEXT(1);                            \
    }
    ORVEX_UNARY_TABLE(ORVEX_UNARY)
#undef ORVEX_UNARY

    // ---- Multiple registers ----
op_Push : {  // 1011010 M list8: PUSH {list, LR if M}
    const unsigned list = (hw & 0xFF) | ((hw & 0x100) << 6);
    if (!list) return undefined(hw);
    const unsigned n = count_regs(list);
    const std::uint32_t base = r[13] - 4 * n;
    if (!ORVEX_STORE_MULTIPLE(base, list, n)) return;
    r[13] = base;
    ORVEX_NEXT(1 + n);
}
op_Pop:       // 10111100 list8: POP {list}
op_PopPc : {  // 10111101 list8: POP {list, PC}
    const unsigned list = hw & 0xFF;
    const bool with_pc = hw & 0x100;
    if (!list && !with_pc) return undefined(hw);
    std::uint32_t vals[9];
    const unsigned words = count_regs(list) + with_pc;
    if (!ORVEX_LOAD_MULTIPLE(r[13], list | (with_pc ? 0x100u : 0), words, vals)) return;
    pop_into(list, vals, words);
    if (!with_pc) ORVEX_NEXT(1 + words);
    ORVEX_INTERWORK(vals[words - 1], 2 + words, true);
}
op_Stm : {  // 11000 Rn list8: STM Rn!, {list}
    const unsigned nreg = (hw >> 8) & 7, list = hw & 0xFF;
    if (!list) return undefined(hw);
    const unsigned n = count_regs(list);
    if (!ORVEX_STORE_MULTIPLE(r[nreg], list, n)) return;
    r[nreg] += 4 * n;
    ORVEX_NEXT(1 + n);
}
op_Ldm : {  // 11001 Rn list8: LDM Rn{!}, {list} (no write-back when Rn is in the list)
    const unsigned nreg = (hw >> 8) & 7, list = hw & 0xFF;
    if (!list) return undefined(hw);
    std::uint32_t vals[8];
    const unsigned n = count_regs(list);
    if (!ORVEX_LOAD_MULTIPLE(r[nreg], list, n, vals)) return;
    load_into(list, vals, nreg, r[nreg] + 4 * n);
    ORVEX_NEXT(1 + n);
}

    // ---- System ----
op_Cps:  // 10110110011 im 0010: CPSIE i / CPSID i
    if (hw != 0xB662 && hw != 0xB672) return undefined(hw);
    primask_ = hw & 0x10;
    mark_exc_dirty();
    ORVEX_NEXT(1);
op_Bkpt:  // 10111110 imm8: BKPT #imm8
    if (debugger) {
        bkpt_hit = true;
        break_loop();
        return;
    }
    return raise_fault(pc, "BKPT #" + std::to_string(hw & 0xFF) + " without a debugger");
op_Hint:  // 10111111 opA 0000: hints (opB != 0 would be IT, which ARMv6-M lacks)
    if (hw & 0xF) return undefined(hw);
    switch ((hw >> 4) & 0xF) {
    case 2:  // WFE: the event register is consumed, or the core sleeps until it wakes
        if constexpr (kRec) rec_waits = true;
        if (event_reg) {
            event_reg = false;
        } else {
            wait_for(true);
        }
        ORVEX_NEXT(2);
    case 3:  // WFI
        wait_for(false);
        ORVEX_NEXT(2);
    case 4:  // SEV
        if constexpr (kRec) rec_waits = true;
        event_reg = true;
        ORVEX_NEXT(1);
    default:  // NOP, YIELD and unallocated hints
        ORVEX_NEXT(1);
    }

    // ---- 1101 cond imm8: B<cond> ----
#define ORVEX_BCOND(name, cond)                                       \
    op_##name : if (thumb::holds<cond>(fn, fz, fc, fv)) {                      \
        const std::uint32_t target = pc + 4 + sext(hw & 0xFF, 8) * 2; \
        backward(target);                                             \
        if (counting) counting->taken(pc);                            \
        ORVEX_JUMP(target, 2);                                        \
    }                                                                 \
    ORVEX_NEXT(1);
    ORVEX_BCONDS(ORVEX_BCOND)
#undef ORVEX_BCOND
op_Udf:  // 11011110 imm8: UDF #imm8
    return undefined(hw);
op_Svc:  // 11011111 imm8: SVC #imm8
    r[15] = pc + 2;
    cyc += 1;
    ORVEX_RETIRED();
    return svc_call(pc + 2);  // pends SVCall or raises a fault; either breaks the loop
op_B : {                      // 11100 imm11: B label
    const std::uint32_t target = pc + 4 + sext(hw & 0x7FF, 11) * 2;
    backward(target);
    ORVEX_JUMP(target, 2);
}

    // ---- 32-bit instructions ----
op_Wide : {  // 11110 ...: the 32-bit instructions of ARMv6-M (thumb::wide_op), three cycles each
    std::uint32_t hw2;
    if (!fetch(pc + 2, hw2)) return fault_fetch(pc + 2);
    switch (thumb::wide_op(hw, hw2)) {
    case thumb::WideOp::Bl:  // 11110 S imm10, 11 J1 1 J2 imm11: BL label
        r[14] = (pc + 4) | 1;
        ORVEX_JUMP(thumb::bl_target(pc, hw, hw2), 3);
    case thumb::WideOp::Msr:  // 11110011100 0 Rn, 10001000 SYSm: MSR spec_reg, Rn
        write_special(hw2 & 0xFF, r[hw & 15]);
        ORVEX_JUMP(pc + 4, 3);
    case thumb::WideOp::Mrs:  // 11110011111011 11, 1000 Rd SYSm: MRS Rd, spec_reg
        r[(hw2 >> 8) & 15] = read_special(hw2 & 0xFF);
        ORVEX_JUMP(pc + 4, 3);
    case thumb::WideOp::Dsb:  // the barriers: nothing to wait for on this core
    case thumb::WideOp::Dmb:
    case thumb::WideOp::Isb: ORVEX_JUMP(pc + 4, 3);
    case thumb::WideOp::Udf:
    case thumb::WideOp::Undefined: return undefined(hw, hw2);
    }
    return undefined(hw, hw2);
}
op_Undefined32 : {  // 11101, 11111: 32-bit encodings that ARMv6-M does not have
    std::uint32_t hw2;
    if (!fetch(pc + 2, hw2)) return fault_fetch(pc + 2);
    return undefined(hw, hw2);
}
op_Undefined16:
    return undefined(hw);

#undef ORVEX_INTERWORK
#undef ORVEX_LOAD_MULTIPLE
#undef ORVEX_STORE_MULTIPLE
#undef ORVEX_STORE
#undef ORVEX_LOAD
#undef ORVEX_NEXT
#undef ORVEX_JUMP
#undef ORVEX_RETIRED
#undef SET_NZ
#undef FLAG_C
#undef FLAG_V
}

#pragma GCC diagnostic pop

// The special registers (thumb::kSysregNames) as MRS reads them: the APSR forms the flags,
// the IPSR forms the exception number; EPSR reads as 0.
std::uint32_t Cpu::Impl::read_special(unsigned sysm) const {
    switch (sysm) {
    case 8: return msp();
    case 9: return psp();
    case 16: return primask_;
    case 20: return control_;
    default: return ((sysm & 4) ? 0 : apsr()) | ((sysm & 1) ? ipsr : 0);  // 0-3, 5-7
    }
}

// And as MSR writes them: the APSR forms only the flags; IPSR and EPSR are not writable;
// CONTROL (SPSEL) only in Thread mode.
void Cpu::Impl::write_special(unsigned sysm, std::uint32_t val) {
    const bool was_psp = psp_selected();
    switch (sysm) {
    case 0:
    case 1:
    case 2:
    case 3: set_apsr(val); break;
    case 8:  // MSP
        (was_psp ? sp_other : r[13]) = val & ~3u;
        break;
    case 9:  // PSP
        (was_psp ? r[13] : sp_other) = val & ~3u;
        break;
    case 16:
        primask_ = val & 1;
        mark_exc_dirty();
        break;
    case 20:
        if (ipsr == 0) {
            control_ = val & 2;
            rebank_sp(was_psp);
        }
        break;
    default: break;  // 5-7
    }
}

// The hot loop: blocks of flash while they fit before the limit, single instructions for the
// rest (what the block executor leaves to the instruction executor, code outside flash).
[[gnu::noinline]] void Cpu::Impl::run_to_limit() {
    while (cyc < limit) {
        block_returned = false;
        if (r[15] < kFlashSize) run_blocks();
        if (cyc >= limit) return;
        // The code an exception returned to is the block executor's again.
        if (!block_returned) exec_single();
    }
}

// Watched: the same stops, an instruction at a time, each shown to the observer before it runs.
[[gnu::noinline]] void Cpu::Impl::run_watched() {
    while (cyc < limit) {
        observer->on_instruction(r[15], cyc, r[13]);
        exec_single();
    }
}

[[gnu::noinline]] void Cpu::Impl::exec_single() { execute_one<false>(); }

[[gnu::noinline]] void Cpu::Impl::exec_recorded() { execute_one<true>(); }

// ---------------------------------------------------------------------------------------------
// Sleep

// A WFI or WFE that would wake at its very boundary (an exception pending that could preempt
// were PRIMASK clear) returns at once, as a NOP of two cycles: what the boundary would do
// after it (events at that cycle can only add to what is pending, never take it away).
void Cpu::Impl::wait_for(bool wfe) {
    sleep_is_wfe = wfe;
    if (wake_condition()) {
        if (rec) rec_waits = true;  // the pass depends on what is pending (WakeState)
        return;
    }
    sleeping = true;
    break_loop();
}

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

// The work at the instruction boundary where the executors stopped: time, the events due, a
// raised fault, waking up. They run on only while none of it can be due (up to the next
// event, and a fault or a change of the exception state breaks the loop).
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
    raise_fault(r[15], "instruction at " + hex(r[15]) +
                           " executed with EPSR.T = 0 (a branch to an even address)");
}

StopReason Cpu::Impl::run(Cycle until) {
    bool first = true;  // a breakpoint at the PC we start from does not stop us again
    if (sched.now() > cyc) cyc = sched.now();
    StopReason why;
    for (;;) {
        boundary();
        if (take_stop(why)) return why;
        if (!retired_list.empty() && cyc >= retired_until) unretire_all();
        // A plain load first: the exchange is a locked instruction, and this runs at every
        // stop of the fast path.
        if (halt_request.load(std::memory_order_relaxed) &&
            halt_request.exchange(false, std::memory_order_relaxed))
            return StopReason::HaltRequested;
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
            // Slow path: one instruction with every check. Events that fell due while an
            // exception was entered fire at this boundary first, as on the fast path.
            if (sched.next() <= cyc) continue;
            if (!first && breakpoints.count(r[15])) return StopReason::Breakpoint;
            first = false;
            if (exec_hook) exec_hook(r[15], cyc);
            if (observer) observer->on_instruction(r[15], cyc, r[13]);
            limit = kNever;
            exec_single();
            continue;
        }
        first = false;

        if (resume.armed && try_resume(until)) continue;
        if (skip_armed) {
            skip_armed = false;
            if (r[15] == skip_candidate && skip_allowed()) {
                if (skip_by_proof(until)) continue;
                if (worth_recording(until)) {
                    record_pass(until);
                    continue;
                }
                not_worth_now();
            }
        }
        // Fast path: nothing to check but the cycle count until the next event.
        limit = std::min({until, sched.next(), cyc + kChunk});
        if (observer)
            run_watched();
        else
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
        if (observer) observer->on_instruction(r[15], cyc, r[13]);
        limit = kNever;
        exec_single();
    }
    if (fault_raised) handle_raised_fault();
    sync_time();
    if (take_stop(why)) return why;
    return StopReason::StepDone;
}

}  // namespace orvex
