// Instruction semantics against Unicorn (Cortex-M0 model) as the oracle.
//
// Each sequence is a block of random instructions from random registers, flags and memory.
// Both run it one instruction at a time; registers, flags and the whole of SRAM are compared
// after every instruction. Then our core runs the same sequence again as the run loop does
// (predecoded blocks, a cycle limit): once to its end and once in slices of random length,
// and must stop at exactly the instruction boundaries, with exactly the state, cycles and
// instruction counts, of the single steps. The generator keeps the block well defined: r7 is the
// data pointer into SRAM (r8 keeps its start, so r7 can be put back after write-back drift), SP
// stays inside SRAM, branches only go forward to the start of a later instruction (often a short
// way over a few operations on registers, as compiled code skips them), and nothing
// unaligned or UNPREDICTABLE is emitted. Seed and count: ORVEX_DIFF_SEED, ORVEX_DIFF_COUNT.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "support.hpp"

namespace orvex::test {
namespace {

constexpr std::uint32_t kCodeBase = 0x00001000;
constexpr std::uint32_t kCodeWindow = 0x2000;   // flash both sides hold identically
constexpr std::uint32_t kDataPtr = 0x20000000;  // r7/r8 at the start of a sequence
constexpr std::uint32_t kStackTop = 0x20002000;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

// One generated instruction (one or two halfwords); branches are resolved after layout.
struct Item {
    std::vector<std::uint16_t> hw;
    int branch_kind = 0;  // 0 none, 1 Bcc, 2 B, 3 BL
    unsigned cond = 0;
    std::size_t target_item = 0;
};

class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    std::vector<Item> sequence(unsigned n) {
        items_.clear();
        sp_off_ = 0;
        r7_off_ = 0;
        while (items_.size() < n) one();
        // Resolve forward branches: to the start of a later item, or to the end of the block.
        std::vector<std::uint32_t> addr(items_.size() + 1);
        std::uint32_t a = kCodeBase;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            addr[i] = a;
            a += 2 * static_cast<std::uint32_t>(items_[i].hw.size());
        }
        addr[items_.size()] = a;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            Item& it = items_[i];
            if (!it.branch_kind) continue;
            const std::size_t t = std::min(it.target_item, items_.size());
            const std::uint32_t off = addr[t] - (addr[i] + 4);  // may be -2 (next instruction)
            if (it.branch_kind == 1) {
                it.hw = {static_cast<std::uint16_t>(0xD000 | (it.cond << 8) | ((off >> 1) & 0xFF))};
            } else if (it.branch_kind == 2) {
                it.hw = {static_cast<std::uint16_t>(0xE000 | ((off >> 1) & 0x7FF))};
            } else {
                const std::uint32_t imm = off >> 1;  // small positive offsets: S = 0, J1 = J2 = 1
                it.hw = {static_cast<std::uint16_t>(0xF000 | ((imm >> 11) & 0x3FF)),
                         static_cast<std::uint16_t>(0xF800 | (imm & 0x7FF))};
            }
        }
        return items_;
    }

    std::uint32_t u32() { return static_cast<std::uint32_t>(rng_()); }
    unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }

private:
    void emit(std::uint32_t hw) { items_.push_back(Item{{static_cast<std::uint16_t>(hw)}}); }
    // Two instructions that belong together (a branch never lands between them).
    void emit_pair(std::uint32_t a, std::uint32_t b) {
        items_.push_back(Item{{static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b)}});
    }
    unsigned lo_dst() { return pick(7); }  // r0-r6: r7 is the data pointer
    unsigned lo_src() { return pick(8); }
    // A shift amount that hits the edges most of the time.
    std::uint32_t shift_amount() {
        static const std::uint32_t edges[] = {0, 1, 2, 31, 32, 33, 63, 64, 255, 128};
        return pick(3) ? edges[pick(10)] : pick(256);
    }
    void reset_r7_if_drifted() {
        if (r7_off_ > 192 || r7_off_ < -192) {
            emit(0x4647);  // mov r7, r8
            r7_off_ = 0;
        }
    }

    void one() { emit_kind(pick(21)); }

    void emit_kind(unsigned kind) {
        switch (kind) {
        case 0: {  // LSLS/LSRS/ASRS #imm5 (0 included)
            emit((pick(3) << 11) | (pick(32) << 6) | (lo_src() << 3) | lo_dst());
            break;
        }
        case 1:  // ADDS/SUBS register or imm3
            emit(0x1800 | (pick(4) << 9) | (lo_src() << 6) | (lo_src() << 3) | lo_dst());
            break;
        case 2: {  // MOVS/CMP/ADDS/SUBS #imm8
            const unsigned op = pick(4);
            emit(0x2000 | (op << 11) | ((op == 1 ? lo_src() : lo_dst()) << 8) | pick(256));
            break;
        }
        case 3:
        case 4: {  // data processing, with edge amounts for the register shifts
            const unsigned op = pick(16);
            const unsigned m = lo_src();
            const bool writes = op != 8 && op != 10 && op != 11;
            const std::uint32_t insn =
                0x4000 | (op << 6) | (m << 3) | (writes ? lo_dst() : lo_src());
            if ((op == 2 || op == 3 || op == 4 || op == 7) && m != 7 && pick(4))
                emit_pair(0x2000 | (m << 8) | shift_amount(), insn);  // movs rm, #amount first
            else
                emit(insn);
            break;
        }
        case 5: {  // ADD/MOV/CMP with high registers (never into r7, r8, SP or PC)
            static const unsigned dsts[] = {0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12};
            const unsigned d = dsts[pick(11)];
            const unsigned m = pick(3) ? dsts[pick(11)] : pick(14);  // sources may be r7, r8, SP
            const unsigned op = pick(3);
            if (op == 1 && d < 8 && m < 8) break;  // CMP of two low registers: use the other form
            emit(0x4400 | (op << 8) | ((d & 8) << 4) | (m << 3) | (d & 7));
            break;
        }
        case 6:
        case 7: {  // LDR/STR/LDRB/STRB/LDRH/STRH [r7, #imm]
            reset_r7_if_drifted();
            static const unsigned ops[] = {0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11};
            const unsigned op = ops[pick(6)];
            const bool load = op & 1;
            emit((op << 11) | (pick(32) << 6) | (7 << 3) | (load ? lo_dst() : lo_src()));
            break;
        }
        case 8: {  // register offset: movs rm, #k then op rt, [r7, rm]
            reset_r7_if_drifted();
            const unsigned op = pick(8);
            static const unsigned sizes[] = {4, 2, 1, 1, 4, 2, 1, 2};
            const unsigned m = lo_dst();
            const unsigned off = pick(256) & ~(sizes[op] - 1);
            const unsigned t = op >= 3 ? lo_dst() : lo_src();
            emit_pair(0x2000 | (m << 8) | off, 0x5000 | (op << 9) | (m << 6) | (7 << 3) | t);
            break;
        }
        case 9: {  // LDR/STR [sp, #imm8*4]
            const bool load = pick(2);
            emit(0x9000 | (load ? 0x800 : 0) | ((load ? lo_dst() : lo_src()) << 8) | pick(256));
            break;
        }
        case 10: {  // ADR, ADD rd, SP, #imm, ADD/SUB SP, #imm (SP kept within its window)
            const unsigned k = pick(3);
            if (k == 0)
                emit(0xA000 | (lo_dst() << 8) | pick(256));
            else if (k == 1)
                emit(0xA800 | (lo_dst() << 8) | pick(256));
            else {
                const int imm = static_cast<int>(pick(128));
                const bool sub =
                    sp_off_ + imm * 4 <= 1024 && (pick(2) || sp_off_ - imm * 4 < -1024);
                sp_off_ += sub ? imm * 4 : -imm * 4;
                emit(0xB000 | (sub ? 0x80 : 0) | static_cast<unsigned>(imm));
            }
            break;
        }
        case 11:  // SXTH/SXTB/UXTH/UXTB, REV/REV16/REVSH
            if (pick(2)) {
                emit(0xB200 | (pick(4) << 6) | (lo_src() << 3) | lo_dst());
            } else {
                static const unsigned ops[] = {0, 1, 3};
                emit(0xBA00 | (ops[pick(3)] << 6) | (lo_src() << 3) | lo_dst());
            }
            break;
        case 12: {  // PUSH / POP (never r7, never PC)
            if (pick(2) && sp_off_ < 900) {
                const unsigned list = (pick(256) | (pick(2) ? 0 : 1)) & 0xFF;
                const unsigned lr = pick(2);
                if (!list && !lr) break;
                emit(0xB400 | (lr << 8) | list);
                sp_off_ += 4 * (std::popcount(list) + static_cast<int>(lr));
            } else if (sp_off_ > -900) {
                const unsigned list = pick(128) | 1;
                emit(0xBC00 | list);
                sp_off_ -= 4 * std::popcount(list);
            }
            break;
        }
        case 13: {  // STMIA r7!, LDMIA r7! (lists without r7)
            reset_r7_if_drifted();
            const unsigned list = (pick(127) + 1) & 0x7F;
            const bool load = pick(2);
            emit((load ? 0xC800 : 0xC000) | (7 << 8) | list);
            r7_off_ += 4 * std::popcount(list);
            break;
        }
        case 14:
        case 15: {  // Bcc forward
            Item it;
            it.branch_kind = 1;
            it.cond = pick(14);
            it.target_item = items_.size() + 1 + pick(4);
            it.hw = {0};
            items_.push_back(it);
            break;
        }
        case 16: {  // B or BL forward
            Item it;
            it.branch_kind = pick(2) ? 2 : 3;
            it.target_item = items_.size() + 1 + pick(4);
            it.hw = {0, 0};  // sized as BL; a B is re-laid as one halfword below
            if (it.branch_kind == 2) it.hw = {0};
            items_.push_back(it);
            break;
        }
        case 17: {  // MRS rd, APSR / MSR APSR_nzcvq, rn
            if (pick(2))
                items_.push_back(
                    Item{{0xF3EF, static_cast<std::uint16_t>(0x8000 | (lo_dst() << 8))}});
            else
                items_.push_back(Item{{static_cast<std::uint16_t>(0xF380 | lo_src()), 0x8800}});
            break;
        }
        case 18:  // MULS
            emit(0x4340 | (lo_src() << 3) | lo_dst());
            break;
        case 19: {  // Bcc (after a CMP, often) over 1-4 register operations, a nested Bcc among
                    // them, then mostly a CMP: flags no one sees, which the core may run as a
                    // predicate on the operations it skips
            if (pick(2))
                emit(pick(2) ? 0x2800 | (lo_src() << 8) | pick(256)
                             : 0x4280 | (lo_src() << 3) | lo_src());
            const std::size_t at = items_.size();
            Item it;
            it.branch_kind = 1;
            it.cond = pick(14);
            it.hw = {0};
            items_.push_back(it);
            static const unsigned kinds[] = {0, 1, 2, 3, 5, 11, 14, 18};
            for (unsigned k = 1 + pick(4); k > 0; --k) emit_kind(kinds[pick(8)]);
            items_[at].target_item = items_.size();
            if (pick(4)) emit(0x4280 | (lo_src() << 3) | lo_src());
            break;
        }
        default:  // NOP, YIELD, SEV, DMB
            switch (pick(4)) {
            case 0: emit(0xBF00); break;
            case 1: emit(0xBF10); break;
            case 2: emit(0xBF40); break;
            default: items_.push_back(Item{{0xF3BF, 0x8F5F}}); break;
            }
            break;
        }
    }

    std::mt19937_64 rng_;
    std::vector<Item> items_;
    int sp_off_ = 0;  // bytes pushed (positive) below kStackTop - 0x400
    int r7_off_ = 0;
};

struct State {
    std::uint32_t r[16];
    std::uint32_t nzcv;
    bool operator==(const State& o) const {
        return std::memcmp(r, o.r, sizeof r) == 0 && nzcv == o.nzcv;
    }
};

std::string show(const State& s) {
    std::ostringstream o;
    char b[48];
    for (unsigned i = 0; i < 16; ++i) {
        std::snprintf(b, sizeof b, "r%-2u=%08x%s", i, s.r[i], i % 4 == 3 ? "\n" : " ");
        o << b;
    }
    std::snprintf(b, sizeof b, "NZCV=%x\n", s.nzcv >> 28);
    return o.str() + b;
}

class Oracle {
public:
    Oracle() {
        check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_),
              "uc_open");
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), "set cpu model");
        check(uc_mem_map(uc_, 0, kFlashSize, UC_PROT_ALL), "map flash");
        check(uc_mem_map(uc_, kSramBase, kSramSize, UC_PROT_ALL), "map SRAM");
    }
    ~Oracle() { uc_close(uc_); }
    Oracle(const Oracle&) = delete;
    Oracle& operator=(const Oracle&) = delete;

    void load(std::uint32_t addr, const std::vector<std::uint8_t>& bytes) {
        check(uc_mem_write(uc_, addr, bytes.data(), bytes.size()), "mem write");
        // Unicorn keeps translated blocks across writes of code: drop them.
        check(uc_ctl_remove_cache(uc_, addr, addr + bytes.size()), "remove cache");
    }
    std::vector<std::uint8_t> sram() {
        std::vector<std::uint8_t> out(kSramSize);
        check(uc_mem_read(uc_, kSramBase, out.data(), out.size()), "mem read");
        return out;
    }
    void set(const State& s) {
        for (unsigned i = 0; i < 13; ++i) write(UC_ARM_REG_R0 + static_cast<int>(i), s.r[i]);
        write(UC_ARM_REG_SP, s.r[13]);
        write(UC_ARM_REG_LR, s.r[14]);
        write(UC_ARM_REG_PC, s.r[15] | 1);
        write(UC_ARM_REG_APSR, s.nzcv);
    }
    State get() {
        State s{};
        for (unsigned i = 0; i < 13; ++i) s.r[i] = read(UC_ARM_REG_R0 + static_cast<int>(i));
        s.r[13] = read(UC_ARM_REG_SP);
        s.r[14] = read(UC_ARM_REG_LR);
        s.r[15] = read(UC_ARM_REG_PC) & ~1u;  // Unicorn reports the Thumb bit in PC
        s.nzcv = read(UC_ARM_REG_APSR) & 0xF0000000u;
        return s;
    }
    uc_err step(std::uint32_t pc) {
        const uc_err e = uc_emu_start(uc_, pc | 1, 0xFFFFFFFF, 0, 1);
        // Unicorn's M0 keeps the Q flag that MSR APSR_nzcvq writes; ARMv6-M has no Q (APSR
        // bits 27:0 are reserved and read as zero), so drop it before the next MRS sees it.
        const std::uint32_t apsr = read(UC_ARM_REG_APSR);
        if (apsr & 0x08000000u) write(UC_ARM_REG_APSR, apsr & ~0x08000000u);
        return e;
    }

private:
    static void check(uc_err e, const char* what) {
        if (e != UC_ERR_OK)
            throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(e));
    }
    void write(int reg, std::uint32_t v) { check(uc_reg_write(uc_, reg, &v), "reg write"); }
    std::uint32_t read(int reg) {
        std::uint32_t v = 0;
        check(uc_reg_read(uc_, reg, &v), "reg read");
        return v;
    }
    uc_engine* uc_ = nullptr;
};

State core_state(Cpu& cpu) {
    State s{};
    for (unsigned i = 0; i < 16; ++i) s.r[i] = cpu.reg(i);
    s.nzcv = cpu.xpsr() & 0xF0000000u;
    return s;
}

std::string listing(const std::vector<std::uint8_t>& code, std::uint32_t mark) {
    std::ostringstream o;
    for (std::uint32_t off = 0; off + 1 < code.size();) {
        const auto h1 = static_cast<std::uint16_t>(code[off] | code[off + 1] << 8);
        const auto h2 = off + 3 < code.size()
                            ? static_cast<std::uint16_t>(code[off + 2] | code[off + 3] << 8)
                            : std::uint16_t{0};
        const std::uint32_t a = kCodeBase + off;
        char b[32];
        std::snprintf(b, sizeof b, "%s%08x: ", a == mark ? "=> " : "   ", a);
        o << b << disassemble(a, h1, h2) << "\n";
        off += instruction_size(h1);
    }
    return o.str();
}

TEST(Differential, RandomSequencesMatchUnicorn) {
    const std::uint64_t seed = env_or("ORVEX_DIFF_SEED", 0x0C0FFEE5EEDull);
    const std::uint64_t count = env_or("ORVEX_DIFF_COUNT", 3000);
    Generator gen(seed);
    Oracle uc;
    Machine m;
    std::uint64_t compared = 0;

    for (std::uint64_t seq = 0; seq < count; ++seq) {
        std::vector<std::uint8_t> code(kCodeWindow, 0);
        std::uint32_t len = 0;
        for (const Item& it : gen.sequence(24))
            for (std::uint16_t h : it.hw) {
                code[len++] = static_cast<std::uint8_t>(h);
                code[len++] = static_cast<std::uint8_t>(h >> 8);
            }
        const std::uint32_t end = kCodeBase + len;
        // Literal loads and ADR reach past the block: fill the rest with random words, after
        // a BKPT that ends the runs as blocks.
        for (std::uint32_t i = len; i < code.size(); ++i)
            code[i] = static_cast<std::uint8_t>(gen.u32());
        code[len] = 0x00;
        code[len + 1] = 0xBE;
        std::vector<std::uint8_t> sram(kSramSize);
        for (auto& b : sram) b = static_cast<std::uint8_t>(gen.u32());

        State s{};
        for (unsigned i = 0; i < 13; ++i) s.r[i] = gen.u32();
        s.r[7] = s.r[8] = kDataPtr;
        s.r[13] = kStackTop - 0x400;
        s.r[14] = gen.u32() | 1;
        s.r[15] = kCodeBase;
        s.nzcv = gen.u32() & 0xF0000000u;

        m.load(kCodeBase, code);
        m.load(kSramBase, sram);
        for (unsigned i = 0; i < 16; ++i) m.cpu.set_reg(i, s.r[i]);
        m.cpu.set_xpsr(s.nzcv | 0x01000000u);
        uc.load(kCodeBase, code);
        uc.load(kSramBase, sram);
        uc.set(s);

        // After each step: cycles and instructions so far, and the registers.
        struct Boundary {
            Cycle cycles;
            std::uint64_t insns;
            State state;
        };
        std::vector<Boundary> steps;
        const Cycle c0 = m.cpu.cycles();
        const std::uint64_t i0 = m.cpu.instructions();
        for (unsigned n = 0; n < 64; ++n) {
            const std::uint32_t pc = core_state(m.cpu).r[15];
            if (pc >= end) break;
            const StopReason why = m.cpu.step();
            steps.push_back({m.cpu.cycles() - c0, m.cpu.instructions() - i0, core_state(m.cpu)});
            uc_err err = uc.step(pc);
            // Unicorn leaves its loop after YIELD (a hint to switch threads) and reports that
            // as an invalid instruction, having executed it: PC and state are right.
            if (err == UC_ERR_INSN_INVALID && code[pc - kCodeBase] == 0x10 &&
                code[pc - kCodeBase + 1] == 0xBF)
                err = UC_ERR_OK;
            const State ours = core_state(m.cpu), theirs = uc.get();
            const bool mem_same =
                uc.sram() == std::vector<std::uint8_t>(m.bus.sram(), m.bus.sram() + kSramSize);
            ++compared;
            if (why != StopReason::StepDone || err != UC_ERR_OK || !(ours == theirs) || !mem_same) {
                std::ostringstream o;
                o << "seed " << seed << " sequence " << seq << ", after the instruction at 0x"
                  << std::hex << pc << std::dec << " (stop " << to_string(why)
                  << ", unicorn: " << uc_strerror(err) << (mem_same ? "" : ", SRAM differs")
                  << ")\n"
                  << listing(std::vector<std::uint8_t>(code.begin(), code.begin() + len), pc)
                  << "ours:\n"
                  << show(ours) << "unicorn:\n"
                  << show(theirs);
                FAIL() << o.str() << "rerun with ORVEX_DIFF_SEED=" << seed;
            }
        }
        if (steps.empty() || steps.back().state.r[15] != end) continue;  // stopped early: a fault
        const std::vector<std::uint8_t> stepped_sram(m.bus.sram(), m.bus.sram() + kSramSize);

        // Again as blocks: to the BKPT at the end, then in slices (limit = random cycles), with
        // runs compiled to host code and without.
        for (int pass = 0; pass < 4; ++pass) {
            const bool slices = pass & 1, compiled = pass < 2;
            m.cpu.set_compiled_runs(compiled);
            m.load(kSramBase, sram);
            for (unsigned i = 0; i < 16; ++i) m.cpu.set_reg(i, s.r[i]);
            m.cpu.set_xpsr(s.nzcv | 0x01000000u);
            m.cpu.set_debugger_attached(true);
            const Cycle b0 = m.cpu.cycles();
            const std::uint64_t n0 = m.cpu.instructions();
            auto fail = [&](const std::string& what, const State& expected) {
                std::ostringstream o;
                o << "seed " << seed << " sequence " << seq
                  << (slices ? ", in slices" : ", to the end")
                  << (compiled ? "" : ", no run compiled") << ": " << what << " at cycle "
                  << m.cpu.cycles() - b0 << ", instruction " << m.cpu.instructions() - n0 << "\n"
                  << listing(std::vector<std::uint8_t>(code.begin(), code.begin() + len),
                             m.cpu.reg(15))
                  << "as blocks:\n"
                  << show(core_state(m.cpu)) << "stepped:\n"
                  << show(expected);
                return o.str();
            };
            StopReason why;
            do {
                const Cycle until = slices ? m.cpu.cycles() + 1 + gen.pick(12) : kNever;
                why = m.cpu.run(until);
                const Cycle at = m.cpu.cycles() - b0;
                // The first boundary at or after the limit (or the end) is where it stops.
                auto it = std::lower_bound(steps.begin(), steps.end(), at,
                                           [](const Boundary& b, Cycle c) { return b.cycles < c; });
                if (it == steps.end() || it->cycles != at ||
                    it->insns != m.cpu.instructions() - n0 || !(it->state == core_state(m.cpu)))
                    FAIL() << fail("stopped off a boundary of the steps, or differs there",
                                   it == steps.end() ? steps.back().state : it->state);
            } while (why == StopReason::UntilReached);
            if (why != StopReason::Bkpt || m.cpu.reg(15) != end)
                FAIL() << fail(std::string("stopped with ") + to_string(why), steps.back().state);
            if (std::vector<std::uint8_t>(m.bus.sram(), m.bus.sram() + kSramSize) != stepped_sram)
                FAIL() << fail("SRAM differs", steps.back().state);
            m.cpu.set_debugger_attached(false);
        }
        m.cpu.set_compiled_runs(true);
    }
    EXPECT_EQ(m.cpu.compiled_run_counts().refused, 0u) << "the compiler refused runs";
    if (Cpu::compiled_runs_available()) {
        EXPECT_GT(m.cpu.compiled_run_counts().compiled, 0u);
    }
    RecordProperty("instructions_compared", static_cast<int>(compared));
    std::printf("compared %llu instructions in %llu sequences (seed %llu)\n",
                static_cast<unsigned long long>(compared), static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(seed));
}

}  // namespace
}  // namespace orvex::test
