// The instruction interpreter and the run loop.
//
// Decoding is one look-up of the top ten bits of the first halfword in a table of operations,
// built at compile time; each operation is its own label of the executor. Flash and SRAM are
// reached through raw pointers; everything else (devices, the system control space, faults)
// goes through read_slow()/write_slow(). While bus hooks are installed every data access goes
// through the bus so the hooks see it.
#include <array>
#include <bit>
#include <cinttypes>
#include <iterator>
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
        rec_device = true;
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

// A load of N bytes into t or a store of t; on a fault t is unchanged, the fault is raised and
// false returned.
template <unsigned N>
inline bool Cpu::Impl::load(std::uint32_t a, std::uint32_t& t) {
    std::uint32_t v;
    if (!rd<N>(a, v)) [[unlikely]] {
        fault_access(a, N, false);
        return false;
    }
    t = v;
    return true;
}

template <unsigned N, bool kRec>
inline bool Cpu::Impl::store(std::uint32_t a, std::uint32_t t) {
    if (!wr<N, kRec>(a, t)) [[unlikely]] {
        fault_access(a, N, true);
        return false;
    }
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

// The same on SRAM (and flash, for loads) while no bus hook is installed, for `n` registers:
// false, with nothing changed, sends the caller to the general path above.
template <bool kRec>
inline bool Cpu::Impl::store_multiple_fast(std::uint32_t a, unsigned list, unsigned n) {
    std::uint32_t o = a - kSramBase;
    if ((a & 3) || bus.has_hooks() || o >= kSramSize || kSramSize - o < 4 * n) return false;
    for (unsigned i = 0; i < 16; ++i) {
        if (!(list & (1u << i))) continue;
        if constexpr (kRec) rec_note_write<4>(o);
        mem::store<4>(sram + o, r[i]);
        o += 4;
    }
    return true;
}

template <bool kRec>
inline bool Cpu::Impl::load_multiple_fast(std::uint32_t a, unsigned n, std::uint32_t* vals) {
    if ((a & 3) || bus.has_hooks()) return false;
    const std::uint8_t* p;
    const std::uint32_t o = a - kSramBase;
    if (a < kFlashSize && kFlashSize - a >= 4 * n) {
        p = flash + a;
    } else if (o < kSramSize && kSramSize - o >= 4 * n) {
        p = sram + o;
        if constexpr (kRec)
            for (unsigned i = 0; i < n; ++i) rec_note_read<4>(o + 4 * i);
    } else {
        return false;
    }
    for (unsigned i = 0; i < n; ++i) vals[i] = mem::load<4>(p + 4 * i);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Decoding: the top ten bits of the first halfword name the operation in one table look-up
// (they hold the opcode bits of every 16-bit form: the ALU op4, the load/store op3, the
// branch condition, the miscellaneous op4 and the extend/reverse op2), so the executor needs
// exactly one indirect jump per instruction.

namespace {

// The operations, in the order of the executor's label table.
#define ORVEX_OPS(X)                                                                          \
    X(LslImm) X(LsrImm) X(AsrImm) X(AddReg) X(SubReg) X(AddImm3) X(SubImm3)                  \
    X(MovImm) X(CmpImm) X(AddImm8) X(SubImm8)                                                 \
    X(And) X(Eor) X(LslReg) X(LsrReg) X(AsrReg) X(Adc) X(Sbc) X(Ror)                          \
    X(Tst) X(Rsb) X(CmpReg) X(Cmn) X(Orr) X(Mul) X(Bic) X(Mvn)                                \
    X(AddHi) X(CmpHi) X(MovHi) X(BxBlx) X(LdrLit)                                             \
    X(StrReg) X(StrhReg) X(StrbReg) X(LdrsbReg) X(LdrReg) X(LdrhReg) X(LdrbReg) X(LdrshReg)   \
    X(StrImm) X(LdrImm) X(StrbImm) X(LdrbImm) X(StrhImm) X(LdrhImm) X(StrSp) X(LdrSp)         \
    X(Adr) X(AddSpImm) X(AddSp) X(SubSp) X(Sxth) X(Sxtb) X(Uxth) X(Uxtb)                      \
    X(Push) X(Cps) X(Rev) X(Rev16) X(Revsh) X(Pop) X(PopPc) X(Bkpt) X(Hint) X(Stm) X(Ldm)     \
    X(Beq) X(Bne) X(Bcs) X(Bcc) X(Bmi) X(Bpl) X(Bvs) X(Bvc)                                   \
    X(Bhi) X(Bls) X(Bge) X(Blt) X(Bgt) X(Ble) X(Udf) X(Svc) X(B)                              \
    X(Wide) X(Undefined16) X(Undefined32)

enum class Op : std::uint8_t {
#define ORVEX_OP_ENUM(name) name,
    ORVEX_OPS(ORVEX_OP_ENUM)
#undef ORVEX_OP_ENUM
};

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
        } else {  // 010001 op2: high registers, branch-exchange
            constexpr Op kHi[4] = {Op::AddHi, Op::CmpHi, Op::MovHi, Op::BxBlx};
            return kHi[(hw >> 8) & 3];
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
        constexpr Op kMisc[16] = {Op::AddSp,       Op::Undefined16, Op::Undefined16, Op::Undefined16,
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
    default: {  // forms told apart by their top five bits alone
        constexpr Op kTop5[32] = {
            Op::LslImm, Op::LsrImm,  Op::AsrImm,   Op::AddReg,      // 000xx (00011: above)
            Op::MovImm, Op::CmpImm,  Op::AddImm8,  Op::SubImm8,     // 001xx
            Op::And,    Op::LdrLit,  Op::StrReg,   Op::StrReg,      // 01000, 01001 (rest: above)
            Op::StrImm, Op::LdrImm,  Op::StrbImm,  Op::LdrbImm,     // 011xx
            Op::StrhImm, Op::LdrhImm, Op::StrSp,   Op::LdrSp,       // 100xx
            Op::Adr,    Op::AddSpImm, Op::AddSp,   Op::AddSp,       // 10100, 10101 (rest: above)
            Op::Stm,    Op::Ldm,     Op::Beq,      Op::Beq,         // 11000, 11001 (rest: above)
            Op::B,      Op::Undefined32, Op::Wide, Op::Undefined32, // 111xx (11101, 11111: none)
        };
        return kTop5[hw >> 11];
    }
    }
}

constexpr auto kDecode = [] {
    std::array<Op, 1024> t{};
    for (unsigned i = 0; i < t.size(); ++i) t[i] = decode(i);
    return t;
}();

}  // namespace

// ---------------------------------------------------------------------------------------------
// The executor: instructions from r[15], one (kLoop false) or while cyc < limit. On a fault
// nothing of the faulting instruction is committed and r[15] stays at it. r[15] holds the
// current instruction's address throughout (the fault paths and the bus hooks read it).

// Computed goto (a GCC extension clang has too): each operation ends in its own copy of the
// fetch and the jump to the next, which the host's branch predictor tells apart.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"

template <bool kRec, bool kLoop>
[[gnu::noinline]] void Cpu::Impl::execute() {
    static const void* const kLabels[] = {
#define ORVEX_OP_LABEL(name) &&op_##name,
        ORVEX_OPS(ORVEX_OP_LABEL)
#undef ORVEX_OP_LABEL
    };
    static_assert(std::size(kLabels) == static_cast<std::size_t>(Op::Undefined32) + 1);

    // The time and the instruction count live in locals here; the members get them back
    // before anything else can look at them (ORVEX_LEAVE, out()).
    std::uint32_t pc = r[15];
    Cycle now = cyc;
    std::uint64_t count = icount;
    std::uint32_t hw;
    // A call off the fast path: it sees and may change the members' time and count.
    auto out = [&](auto call) {
        cyc = now;
        icount = count;
        const bool ok = call();
        now = cyc;
        count = icount;
        return ok;
    };
    Flags f{fn, fz, fc, fv};
    // Value of a register as an operand: PC reads as the instruction's address + 4.
    auto rv = [&](unsigned i) { return i == 15 ? pc + 4 : r[i]; };
    // A taken backward branch counts for skip-ahead (the recording pass does not count).
    auto backward = [&](std::uint32_t target) {
        if constexpr (!kRec) {
            if (target <= pc && skip_enabled) note_backward_branch(target);
        }
    };

    // Leaves the executor after `__VA_ARGS__` (a fault, a stop), the members up to date.
#define ORVEX_LEAVE(...)    \
    do {                    \
        cyc = now;          \
        icount = count;     \
        __VA_ARGS__;        \
        return;             \
    } while (0)
    // Data accesses: the fast path inline, anything else through out().
#define ORVEX_LOAD(N, a, t) (rd_fast<N, kRec>(a, t) || out([&] { return load<N>(a, t); }))
#define ORVEX_STORE(N, a, t) (wr_fast<N, kRec>(a, t) || out([&] { return store<N, kRec>(a, t); }))
#define ORVEX_STORE_MULTIPLE(a, list, n) \
    (store_multiple_fast<kRec>(a, list, n) || out([&] { return store_multiple<kRec>(a, list); }))
#define ORVEX_LOAD_MULTIPLE(a, list, n, vals) \
    (load_multiple_fast<kRec>(a, n, vals) || out([&] { return load_multiple(a, list, vals); }))
    // Ends an instruction: commits the next PC and the cycles, then runs the next one.
#define ORVEX_JUMP(target, ncycles)                                          \
    do {                                                                     \
        pc = (target);                                                       \
        r[15] = pc;                                                          \
        now += (ncycles);                                                    \
        ++count;                                                             \
        if (!kLoop || now >= limit) [[unlikely]] ORVEX_LEAVE();              \
        if (!fetch(pc, hw)) [[unlikely]] goto fetch_fault;                   \
        goto *kLabels[static_cast<unsigned>(kDecode[hw >> 6])];             \
    } while (0)
#define ORVEX_NEXT(ncycles) ORVEX_JUMP(pc + 2, ncycles)
    // Ends a branch to an address from a register or memory: in Handler mode an EXC_RETURN
    // value returns from the exception (where `can_return`; that ends the run, as it marks the
    // exception state dirty); bit 0 clear leaves EPSR.T = 0, which faults at the target.
#define ORVEX_INTERWORK(target, ncycles, can_return)                  \
    do {                                                              \
        const std::uint32_t to = (target);                            \
        if ((can_return) && ipsr != 0 && (to >> 28) == 0xF) {         \
            now += (ncycles);                                         \
            ++count;                                                  \
            ORVEX_LEAVE(exception_return(to, pc));                    \
        }                                                             \
        if (!(to & 1)) {                                              \
            tbit = false;                                             \
            break_loop();                                             \
        }                                                             \
        ORVEX_JUMP(to & ~1u, ncycles);                                \
    } while (0)

    if (!fetch(pc, hw)) [[unlikely]] goto fetch_fault;
    goto *kLabels[static_cast<unsigned>(kDecode[hw >> 6])];

fetch_fault:
    ORVEX_LEAVE(fault_fetch(pc));

    // ---- Shifts, add and subtract, immediates ----
    // 000 op2 imm5 Rm Rd: shift by an immediate (LSR and ASR: 0 means 32)
#define ORVEX_SHIFT_IMM(name, shift, zero)                           \
    op_##name: {                                                     \
        const unsigned s = (hw >> 6) & 31;                           \
        const std::uint32_t res = f.shift(r[(hw >> 3) & 7], s ? s : (zero)); \
        r[hw & 7] = res;                                             \
        f.nz(res);                                                   \
        ORVEX_NEXT(1);                                               \
    }
    ORVEX_SHIFT_IMM(LslImm, lsl, 0)   // 00000: LSLS Rd, Rm, #imm5 (imm5 = 0: MOVS Rd, Rm)
    ORVEX_SHIFT_IMM(LsrImm, lsr, 32)  // 00001: LSRS Rd, Rm, #imm5
    ORVEX_SHIFT_IMM(AsrImm, asr, 32)  // 00010: ASRS Rd, Rm, #imm5
#undef ORVEX_SHIFT_IMM
op_AddReg:  // 0001100 Rm Rn Rd: ADDS Rd, Rn, Rm
    r[hw & 7] = f.add(r[(hw >> 3) & 7], r[(hw >> 6) & 7], false);
    ORVEX_NEXT(1);
op_SubReg:  // 0001101 Rm Rn Rd: SUBS Rd, Rn, Rm
    r[hw & 7] = f.add(r[(hw >> 3) & 7], ~r[(hw >> 6) & 7], true);
    ORVEX_NEXT(1);
op_AddImm3:  // 0001110 imm3 Rn Rd: ADDS Rd, Rn, #imm3
    r[hw & 7] = f.add(r[(hw >> 3) & 7], (hw >> 6) & 7, false);
    ORVEX_NEXT(1);
op_SubImm3:  // 0001111 imm3 Rn Rd: SUBS Rd, Rn, #imm3
    r[hw & 7] = f.add(r[(hw >> 3) & 7], ~((hw >> 6) & 7), true);
    ORVEX_NEXT(1);
op_MovImm: {  // 00100 Rd imm8: MOVS Rd, #imm8
    const std::uint32_t res = hw & 0xFF;
    r[(hw >> 8) & 7] = res;
    f.nz(res);
    ORVEX_NEXT(1);
}
op_CmpImm:  // 00101 Rn imm8: CMP Rn, #imm8
    f.add(r[(hw >> 8) & 7], ~(hw & 0xFF), true);
    ORVEX_NEXT(1);
op_AddImm8: {  // 00110 Rdn imm8: ADDS Rdn, #imm8
    std::uint32_t& d = r[(hw >> 8) & 7];
    d = f.add(d, hw & 0xFF, false);
    ORVEX_NEXT(1);
}
op_SubImm8: {  // 00111 Rdn imm8: SUBS Rdn, #imm8
    std::uint32_t& d = r[(hw >> 8) & 7];
    d = f.add(d, ~(hw & 0xFF), true);
    ORVEX_NEXT(1);
}

    // ---- 010000 op4 Rm Rdn: data processing ----
#define ORVEX_ALU(name, body)                     \
    op_##name: {                                  \
        std::uint32_t& d = r[hw & 7];             \
        const std::uint32_t m = r[(hw >> 3) & 7]; \
        body;                                     \
        ORVEX_NEXT(1);                            \
    }
    ORVEX_ALU(And, d &= m; f.nz(d))                    // 0000: ANDS Rdn, Rm
    ORVEX_ALU(Eor, d ^= m; f.nz(d))                    // 0001: EORS Rdn, Rm
    ORVEX_ALU(LslReg, d = f.lsl(d, m & 0xFF); f.nz(d)) // 0010: LSLS Rdn, Rm
    ORVEX_ALU(LsrReg, d = f.lsr(d, m & 0xFF); f.nz(d)) // 0011: LSRS Rdn, Rm
    ORVEX_ALU(AsrReg, d = f.asr(d, m & 0xFF); f.nz(d)) // 0100: ASRS Rdn, Rm
    ORVEX_ALU(Adc, d = f.add(d, m, fc))                // 0101: ADCS Rdn, Rm
    ORVEX_ALU(Sbc, d = f.add(d, ~m, fc))               // 0110: SBCS Rdn, Rm
    ORVEX_ALU(Ror, d = f.ror(d, m & 0xFF); f.nz(d))    // 0111: RORS Rdn, Rm
    ORVEX_ALU(Tst, f.nz(d & m))                        // 1000: TST Rn, Rm
    ORVEX_ALU(Rsb, d = f.add(~m, 0, true))             // 1001: RSBS Rd, Rm, #0
    ORVEX_ALU(CmpReg, f.add(d, ~m, true))              // 1010: CMP Rn, Rm
    ORVEX_ALU(Cmn, f.add(d, m, false))                 // 1011: CMN Rn, Rm
    ORVEX_ALU(Orr, d |= m; f.nz(d))                    // 1100: ORRS Rdn, Rm
    ORVEX_ALU(Mul, d *= m; f.nz(d))                    // 1101: MULS Rdm, Rn (C, V kept)
    ORVEX_ALU(Bic, d &= ~m; f.nz(d))                   // 1110: BICS Rdn, Rm
    ORVEX_ALU(Mvn, d = ~m; f.nz(d))                    // 1111: MVNS Rd, Rm
#undef ORVEX_ALU

    // ---- 010001 op2 ...: high registers and branch-exchange ----
op_AddHi: {  // 01000100 DN Rm Rdn: ADD Rdn, Rm (high registers, no flags)
    const unsigned dn = ((hw >> 4) & 8) | (hw & 7), m = (hw >> 3) & 15;
    if (dn == 15 && m == 15) ORVEX_LEAVE(undefined(hw));
    const std::uint32_t res = rv(dn) + rv(m);
    if (dn == 15) ORVEX_JUMP(res & ~1u, 2);
    r[dn] = dn == 13 ? res & ~3u : res;
    ORVEX_NEXT(1);
}
op_CmpHi: {  // 01000101 N Rm Rn: CMP Rn, Rm (high registers)
    const unsigned n = ((hw >> 4) & 8) | (hw & 7), m = (hw >> 3) & 15;
    if (n == 15 || m == 15) ORVEX_LEAVE(undefined(hw));
    f.add(r[n], ~r[m], true);
    ORVEX_NEXT(1);
}
op_MovHi: {  // 01000110 D Rm Rd: MOV Rd, Rm
    const unsigned d = ((hw >> 4) & 8) | (hw & 7);
    const std::uint32_t val = rv((hw >> 3) & 15);
    if (d == 15) ORVEX_JUMP(val & ~1u, 2);
    r[d] = d == 13 ? val & ~3u : val;
    ORVEX_NEXT(1);
}
op_BxBlx: {  // 010001110 Rm 000: BX Rm; 010001111 Rm 000: BLX Rm
    const unsigned m = (hw >> 3) & 15;
    if (hw & 7) ORVEX_LEAVE(undefined(hw));
    const std::uint32_t target = rv(m);
    if (hw & 0x80) {
        if (m == 15) ORVEX_LEAVE(undefined(hw));
        r[14] = (pc + 2) | 1;
        ORVEX_INTERWORK(target, 2, false);
    }
    ORVEX_INTERWORK(target, 2, true);
}

    // ---- Loads and stores ----
op_LdrLit: {  // 01001 Rt imm8: LDR Rt, [PC, #imm8*4]
    const std::uint32_t a = ((pc + 4) & ~3u) + (hw & 0xFF) * 4;
    if (!ORVEX_LOAD(4, a, r[(hw >> 8) & 7])) ORVEX_LEAVE();
    ORVEX_NEXT(2);
}

    // 0101 op3 Rm Rn Rt: with a register offset
#define ORVEX_LDST_REG(name, access, extend)                          \
    op_##name: {                                                      \
        const std::uint32_t a = r[(hw >> 3) & 7] + r[(hw >> 6) & 7]; \
        std::uint32_t& t = r[hw & 7];                                 \
        if (!(access)) ORVEX_LEAVE();                                        \
        extend;                                                       \
        ORVEX_NEXT(2);                                                \
    }
    ORVEX_LDST_REG(StrReg, ORVEX_STORE(4, a, t), )          // 0101000: STR Rt, [Rn, Rm]
    ORVEX_LDST_REG(StrhReg, ORVEX_STORE(2, a, t), )         // 0101001: STRH Rt, [Rn, Rm]
    ORVEX_LDST_REG(StrbReg, ORVEX_STORE(1, a, t), )         // 0101010: STRB Rt, [Rn, Rm]
    ORVEX_LDST_REG(LdrsbReg, ORVEX_LOAD(1, a, t), t = sext(t, 8))  // 0101011: LDRSB Rt, [Rn, Rm]
    ORVEX_LDST_REG(LdrReg, ORVEX_LOAD(4, a, t), )                   // 0101100: LDR Rt, [Rn, Rm]
    ORVEX_LDST_REG(LdrhReg, ORVEX_LOAD(2, a, t), )                  // 0101101: LDRH Rt, [Rn, Rm]
    ORVEX_LDST_REG(LdrbReg, ORVEX_LOAD(1, a, t), )                  // 0101110: LDRB Rt, [Rn, Rm]
    ORVEX_LDST_REG(LdrshReg, ORVEX_LOAD(2, a, t), t = sext(t, 16)) // 0101111: LDRSH Rt, [Rn, Rm]
#undef ORVEX_LDST_REG

    // 011 B L imm5 Rn Rt, 1000 L imm5 Rn Rt: with an immediate offset scaled by the size
#define ORVEX_LDST_IMM(name, size, access)                                     \
    op_##name: {                                                               \
        const std::uint32_t a = r[(hw >> 3) & 7] + ((hw >> 6) & 31) * (size); \
        std::uint32_t& t = r[hw & 7];                                          \
        if (!(access)) ORVEX_LEAVE();                                                 \
        ORVEX_NEXT(2);                                                         \
    }
    ORVEX_LDST_IMM(StrImm, 4, ORVEX_STORE(4, a, t))   // 01100: STR Rt, [Rn, #imm5*4]
    ORVEX_LDST_IMM(LdrImm, 4, ORVEX_LOAD(4, a, t))            // 01101: LDR Rt, [Rn, #imm5*4]
    ORVEX_LDST_IMM(StrbImm, 1, ORVEX_STORE(1, a, t))  // 01110: STRB Rt, [Rn, #imm5]
    ORVEX_LDST_IMM(LdrbImm, 1, ORVEX_LOAD(1, a, t))           // 01111: LDRB Rt, [Rn, #imm5]
    ORVEX_LDST_IMM(StrhImm, 2, ORVEX_STORE(2, a, t))  // 10000: STRH Rt, [Rn, #imm5*2]
    ORVEX_LDST_IMM(LdrhImm, 2, ORVEX_LOAD(2, a, t))           // 10001: LDRH Rt, [Rn, #imm5*2]
#undef ORVEX_LDST_IMM

op_StrSp: {  // 10010 Rt imm8: STR Rt, [SP, #imm8*4]
    const std::uint32_t a = r[13] + (hw & 0xFF) * 4;
    if (!ORVEX_STORE(4, a, r[(hw >> 8) & 7])) ORVEX_LEAVE();
    ORVEX_NEXT(2);
}
op_LdrSp: {  // 10011 Rt imm8: LDR Rt, [SP, #imm8*4]
    const std::uint32_t a = r[13] + (hw & 0xFF) * 4;
    if (!ORVEX_LOAD(4, a, r[(hw >> 8) & 7])) ORVEX_LEAVE();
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
    op_##name: {                                  \
        const std::uint32_t m = r[(hw >> 3) & 7]; \
        r[hw & 7] = (expr);                       \
        ORVEX_NEXT(1);                            \
    }
    ORVEX_UNARY(Sxth, sext(m & 0xFFFF, 16))                                   // 00: SXTH
    ORVEX_UNARY(Sxtb, sext(m & 0xFF, 8))                                      // 01: SXTB
    ORVEX_UNARY(Uxth, m & 0xFFFF)                                             // 10: UXTH
    ORVEX_UNARY(Uxtb, m & 0xFF)                                               // 11: UXTB
    ORVEX_UNARY(Rev, __builtin_bswap32(m))                                    // 00: REV
    ORVEX_UNARY(Rev16, ((m & 0x00FF00FFu) << 8) | ((m >> 8) & 0x00FF00FFu))  // 01: REV16
    ORVEX_UNARY(Revsh, sext(((m & 0xFF) << 8) | ((m >> 8) & 0xFF), 16))      // 11: REVSH
#undef ORVEX_UNARY

    // ---- Multiple registers ----
op_Push: {  // 1011010 M list8: PUSH {list, LR if M}
    const unsigned list = (hw & 0xFF) | ((hw & 0x100) << 6);
    if (!list) ORVEX_LEAVE(undefined(hw));
    const unsigned n = count_regs(list);
    const std::uint32_t base = r[13] - 4 * n;
    if (!ORVEX_STORE_MULTIPLE(base, list, n)) ORVEX_LEAVE();
    r[13] = base;
    ORVEX_NEXT(1 + n);
}
op_Pop:  // 10111100 list8: POP {list}
op_PopPc: {  // 10111101 list8: POP {list, PC}
    const unsigned list = hw & 0xFF;
    const bool with_pc = hw & 0x100;
    if (!list && !with_pc) ORVEX_LEAVE(undefined(hw));
    std::uint32_t vals[9];
    const unsigned words = count_regs(list) + with_pc;
    if (!ORVEX_LOAD_MULTIPLE(r[13], list | (with_pc ? 0x100u : 0), words, vals)) ORVEX_LEAVE();
    unsigned k = 0;
    for (unsigned i = 0; i < 8; ++i)
        if (list & (1u << i)) r[i] = vals[k++];
    r[13] += 4 * (k + with_pc);
    if (!with_pc) ORVEX_NEXT(1 + k);
    ORVEX_INTERWORK(vals[k], 3 + k, true);
}
op_Stm: {  // 11000 Rn list8: STM Rn!, {list}
    const unsigned nreg = (hw >> 8) & 7, list = hw & 0xFF;
    if (!list) ORVEX_LEAVE(undefined(hw));
    const unsigned n = count_regs(list);
    if (!ORVEX_STORE_MULTIPLE(r[nreg], list, n)) ORVEX_LEAVE();
    r[nreg] += 4 * n;
    ORVEX_NEXT(1 + n);
}
op_Ldm: {  // 11001 Rn list8: LDM Rn{!}, {list} (no write-back when Rn is in the list)
    const unsigned nreg = (hw >> 8) & 7, list = hw & 0xFF;
    if (!list) ORVEX_LEAVE(undefined(hw));
    std::uint32_t vals[8];
    const unsigned n = count_regs(list);
    if (!ORVEX_LOAD_MULTIPLE(r[nreg], list, n, vals)) ORVEX_LEAVE();
    unsigned k = 0;
    const std::uint32_t end = r[nreg] + 4 * n;
    for (unsigned i = 0; i < 8; ++i)
        if (list & (1u << i)) r[i] = vals[k++];
    if (!(list & (1u << nreg))) r[nreg] = end;
    ORVEX_NEXT(1 + k);
}

    // ---- System ----
op_Cps:  // 10110110011 im 0010: CPSIE i / CPSID i
    if (hw != 0xB662 && hw != 0xB672) ORVEX_LEAVE(undefined(hw));
    primask_ = hw & 0x10;
    mark_exc_dirty();
    ORVEX_NEXT(1);
op_Bkpt:  // 10111110 imm8: BKPT #imm8
    if (debugger) {
        bkpt_hit = true;
        break_loop();
        ORVEX_LEAVE();
    }
    ORVEX_LEAVE(raise_fault(pc, "BKPT #" + std::to_string(hw & 0xFF) + " without a debugger"));
op_Hint:  // 10111111 opA 0000: hints (opB != 0 would be IT, which ARMv6-M lacks)
    if (hw & 0xF) ORVEX_LEAVE(undefined(hw));
    switch ((hw >> 4) & 0xF) {
    case 2:  // WFE
        if (event_reg) {
            event_reg = false;
        } else {
            sleeping = true;
            sleep_is_wfe = true;
            break_loop();
        }
        ORVEX_NEXT(2);
    case 3:  // WFI
        sleeping = true;
        sleep_is_wfe = false;
        break_loop();
        ORVEX_NEXT(2);
    case 4:  // SEV
        event_reg = true;
        ORVEX_NEXT(1);
    default:  // NOP, YIELD and unallocated hints
        ORVEX_NEXT(1);
    }

    // ---- 1101 cond imm8: B<cond> ----
#define ORVEX_BCOND(name, take)                                            \
    op_##name:                                                             \
    if (take) {                                                            \
        const std::uint32_t target = pc + 4 + sext(hw & 0xFF, 8) * 2;     \
        backward(target);                                                  \
        ORVEX_JUMP(target, 2);                                             \
    }                                                                      \
    ORVEX_NEXT(1);
    ORVEX_BCOND(Beq, fz)                   // 0000: EQ
    ORVEX_BCOND(Bne, !fz)                  // 0001: NE
    ORVEX_BCOND(Bcs, fc)                   // 0010: CS
    ORVEX_BCOND(Bcc, !fc)                  // 0011: CC
    ORVEX_BCOND(Bmi, fn)                   // 0100: MI
    ORVEX_BCOND(Bpl, !fn)                  // 0101: PL
    ORVEX_BCOND(Bvs, fv)                   // 0110: VS
    ORVEX_BCOND(Bvc, !fv)                  // 0111: VC
    ORVEX_BCOND(Bhi, fc && !fz)            // 1000: HI
    ORVEX_BCOND(Bls, !fc || fz)            // 1001: LS
    ORVEX_BCOND(Bge, fn == fv)             // 1010: GE
    ORVEX_BCOND(Blt, fn != fv)             // 1011: LT
    ORVEX_BCOND(Bgt, !fz && fn == fv)      // 1100: GT
    ORVEX_BCOND(Ble, fz || fn != fv)       // 1101: LE
#undef ORVEX_BCOND
op_Udf:  // 11011110 imm8: UDF #imm8
    ORVEX_LEAVE(undefined(hw));
op_Svc:  // 11011111 imm8: SVC #imm8
    r[15] = pc + 2;
    now += 1;
    ++count;
    ORVEX_LEAVE(svc_call(pc + 2));  // ends the run (it breaks the loop)
op_B: {  // 11100 imm11: B label
    const std::uint32_t target = pc + 4 + sext(hw & 0x7FF, 11) * 2;
    backward(target);
    ORVEX_JUMP(target, 2);
}

    // ---- 32-bit instructions ----
op_Wide: {  // 11110 ...: the 32-bit instructions of ARMv6-M
    std::uint32_t hw2;
    if (!fetch(pc + 2, hw2)) ORVEX_LEAVE(fault_fetch(pc + 2));
    if ((hw2 & 0xD000) == 0xD000) {  // BL: 11110 S imm10, 11 J1 1 J2 imm11
        const std::uint32_t s = (hw >> 10) & 1;
        const std::uint32_t i1 = ~((hw2 >> 13) ^ s) & 1, i2 = ~((hw2 >> 11) ^ s) & 1;
        const std::uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw & 0x3FF) << 12) |
                                  ((hw2 & 0x7FF) << 1);
        r[14] = (pc + 4) | 1;
        ORVEX_JUMP(pc + 4 + sext(imm, 25), 3);
    }
    if (!system_wide(hw, hw2)) ORVEX_LEAVE(undefined(hw, hw2));
    ORVEX_JUMP(pc + 4, 3);
}
op_Undefined32: {  // 11101, 11111: 32-bit encodings that ARMv6-M does not have
    std::uint32_t hw2;
    if (!fetch(pc + 2, hw2)) ORVEX_LEAVE(fault_fetch(pc + 2));
    ORVEX_LEAVE(undefined(hw, hw2));
}
op_Undefined16:
    ORVEX_LEAVE(undefined(hw));

#undef ORVEX_INTERWORK
#undef ORVEX_LOAD_MULTIPLE
#undef ORVEX_STORE_MULTIPLE
#undef ORVEX_STORE
#undef ORVEX_LOAD
#undef ORVEX_LEAVE
#undef ORVEX_NEXT
#undef ORVEX_JUMP
}

#pragma GCC diagnostic pop

// MSR, MRS, DSB, DMB and ISB (all three cycles); false for every other 32-bit encoding.
bool Cpu::Impl::system_wide(std::uint32_t hw, std::uint32_t hw2) {
    if ((hw & 0xFFF0) == 0xF380 && (hw2 & 0xFF00) == 0x8800) {  // MSR spec_reg, Rn
        const unsigned n = hw & 15, sysm = hw2 & 0xFF;
        if (n == 13 || n == 15) return false;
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
        default: return false;
        }
        return true;
    }
    if (hw == 0xF3EF && (hw2 & 0xF000) == 0x8000) {  // MRS Rd, spec_reg
        const unsigned d = (hw2 >> 8) & 15, sysm = hw2 & 0xFF;
        if (d == 13 || d == 15) return false;
        std::uint32_t val;
        switch (sysm) {
        case 0: case 1: case 2: case 3: case 5: case 6: case 7:
            val = ((sysm & 4) ? 0 : apsr()) | ((sysm & 1) ? ipsr : 0);  // EPSR reads as 0
            break;
        case 8: val = msp(); break;
        case 9: val = psp(); break;
        case 16: val = primask_; break;
        case 20: val = control_; break;
        default: return false;
        }
        r[d] = val;
        return true;
    }
    // DSB, DMB, ISB
    return hw == 0xF3BF && (hw2 & 0xFF00) == 0x8F00 && ((hw2 >> 4) & 15) >= 4 &&
           ((hw2 >> 4) & 15) <= 6;
}

// The hot loop, one instruction for the slow paths and one recorded for skip-ahead: the only
// copies of the executor.
[[gnu::noinline]] void Cpu::Impl::run_to_limit() {
    if (cyc < limit) execute<false, true>();
}

[[gnu::noinline]] void Cpu::Impl::exec_single() { execute<false, false>(); }

[[gnu::noinline]] void Cpu::Impl::exec_recorded() { execute<true, false>(); }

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
                if (skip_by_proof(until)) continue;
                limit = std::min({until, sched.next(), cyc + kChunk});
                start_recording();
                while (rec) {
                    exec_recorded();
                    // Code outside flash could be among the pass's own stores.
                    if (r[15] >= kFlashSize) rec_fail = true;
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
