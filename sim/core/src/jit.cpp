// The block executor's compiler (jit.hpp): x86-64 code for runs of operations on registers.
//
// The code keeps the guest's registers where the core does (regs[], through rdi) and the
// flags in host registers while it runs: N and Z as one 64-bit value in r8 (its sign N, its
// low word zero Z), C in r9d and V in r10d (0 or 1). x86's own flags after an add or a
// subtract are ARM's, but for the carry of a subtract, which x86 keeps as a borrow (C = !CF).
// The frame (rsi) gives the flags at the start and gets them back at the end, with what
// predicates taken take back.
//
// No page of the region is writable and executable at once. The region is one memory object
// mapped twice: the emitter writes through one view (read and write), the code runs from the
// other (read and execute), and every address the code holds of itself (where a run goes on in
// another, a run's entry) is the executable view's (code is reached by relative jumps only,
// which are the same in both). Where the host has no such object, one mapping changes its
// protection instead: writable while a run is emitted, executable otherwise. Where it refuses
// both, there is no region: the block executor runs everything, and the core says so once.
#include "jit.hpp"

#include "conditions.hpp"

#if defined(__x86_64__)
#include <sys/mman.h>
#include <unistd.h>
#include <xbyak/xbyak.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orvex/common/device.hpp"

namespace orvex::jit {

#if defined(__x86_64__)

namespace {

// Memory for host code, never writable and executable at once (see the top of this file).
class CodeMemory {
public:
    // Null where the host refuses memory that can be executed.
    static std::unique_ptr<CodeMemory> make(std::size_t bytes) {
        bytes = (bytes + kPage - 1) / kPage * kPage;
        if (std::unique_ptr<CodeMemory> m = two_views(bytes)) return m;
        return one_view(bytes);
    }
    ~CodeMemory() {
        if (exec_ != write_) munmap(const_cast<std::uint8_t*>(exec_), bytes_);
        munmap(write_, bytes_);
    }
    CodeMemory(const CodeMemory&) = delete;
    CodeMemory& operator=(const CodeMemory&) = delete;

    std::uint8_t* writable() const { return write_; }
    std::size_t size() const { return bytes_; }
    // The address code written at `w` runs at.
    const std::uint8_t* executable(const std::uint8_t* w) const { return exec_ + (w - write_); }
    // Around an emission: with one view its protection changes (false: the host refused).
    bool open() { return exec_ != write_ || mprotect(write_, bytes_, PROT_READ | PROT_WRITE) == 0; }
    bool close() {
        return exec_ != write_ || mprotect(write_, bytes_, PROT_READ | PROT_EXEC) == 0;
    }

private:
    static constexpr std::size_t kPage = 4096;
    CodeMemory(std::uint8_t* w, const std::uint8_t* x, std::size_t bytes)
        : write_(w), exec_(x), bytes_(bytes) {}

    static std::unique_ptr<CodeMemory> two_views(std::size_t bytes) {
        const int fd = memfd_create("orvex-compiled-runs", MFD_CLOEXEC);
        if (fd < 0) return nullptr;
        void* w = MAP_FAILED;
        void* x = MAP_FAILED;
        if (ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
            w = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            x = mmap(nullptr, bytes, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
        }
        ::close(fd);  // the mappings keep the object
        if (w == MAP_FAILED || x == MAP_FAILED) {
            if (w != MAP_FAILED) munmap(w, bytes);
            if (x != MAP_FAILED) munmap(x, bytes);
            return nullptr;
        }
        return std::unique_ptr<CodeMemory>(
            new CodeMemory(static_cast<std::uint8_t*>(w), static_cast<std::uint8_t*>(x), bytes));
    }

    static std::unique_ptr<CodeMemory> one_view(std::size_t bytes) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        auto* w = static_cast<std::uint8_t*>(p);
        std::unique_ptr<CodeMemory> m(new CodeMemory(w, w, bytes));
        if (!m->close()) return nullptr;  // may it be executable at all?
        return m;
    }

    std::uint8_t* write_;
    const std::uint8_t* exec_;
    std::size_t bytes_;
};

// Said once per process: the reason a core runs without compiled code.
void say_no_executable_memory() {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        std::fprintf(stderr,
                     "orvex-sim: this host refuses memory that can be executed; the core runs "
                     "without compiled code (the same results, more slowly)\n");
}

// The region compiled runs live in, per core (Compiler::kRegionBytes: flash holds at most
// 64 Ki instructions, and an operation takes a few host instructions). Xbyak writes into the
// writable view; addresses of the code itself are taken as the executable view's.
class Emitter : public Xbyak::CodeGenerator {
public:
    // (`bytes` at most of the memory's: a region smaller than a page fills up as small.)
    Emitter(CodeMemory& memory, std::size_t bytes)
        : Xbyak::CodeGenerator(std::min(bytes, memory.size()), memory.writable()),
          memory_(memory) {}
    const std::uint8_t* here() const { return memory_.executable(getCurr()); }

    // A jump to `to` where condition `cond` (0-13) holds on the flags in r8, r9d, r10d: a test
    // of each of its terms (conditions.hpp). Held, every term holds; inverted, one fails.
    void jump_if_flags(unsigned cond, Xbyak::Label& to) {
        using namespace Xbyak::util;
        const thumb::Test& t = thumb::test_of(cond);
        const bool inverted = thumb::inverted(cond);
        Xbyak::Label no;
        // A jump to `where` when the term holds (`holds`) or fails.
        const auto jump_on = [&](const thumb::Term& term, bool holds, Xbyak::Label& where) {
            bool set = term.kind != thumb::Term::Clear;  // the jump where the tested bit is set
            switch (term.kind == thumb::Term::NEqualsV ? thumb::kFlagN : term.flag) {
            case thumb::kFlagZ:  // Z: the low word of N and Z zero
                test(r8d, r8d);
                set = !set;
                break;
            case thumb::kFlagN:
                if (term.kind == thumb::Term::NEqualsV) {  // N ^ V zero
                    mov(rax, r8);
                    shr(rax, 63);
                    xor_(eax, r10d);
                    set = false;
                } else {
                    test(r8, r8);
                    (set == holds) ? js(where, T_NEAR) : jns(where, T_NEAR);
                    return;
                }
                break;
            case thumb::kFlagC: test(r9d, r9d); break;
            default: test(r10d, r10d); break;
            }
            (set == holds) ? jnz(where, T_NEAR) : jz(where, T_NEAR);
        };
        for (unsigned i = 0; i < t.term_count; ++i) {
            const bool last = i + 1 == t.term_count;
            if (!inverted)
                last ? jump_on(t.terms[i], true, to) : jump_on(t.terms[i], false, no);
            else
                jump_on(t.terms[i], false, to);
        }
        L(no);
    }

    // A jump to `to` where relation `r` holds after `cmp x, y` (conditions.hpp: numbered as
    // x86's condition codes).
    void jump_if_related(unsigned r, Xbyak::Label& to) {
        switch (r) {
        case 0x0: jo(to, T_NEAR); break;
        case 0x1: jno(to, T_NEAR); break;
        case 0x2: jb(to, T_NEAR); break;
        case 0x3: jae(to, T_NEAR); break;
        case 0x4: je(to, T_NEAR); break;
        case 0x5: jne(to, T_NEAR); break;
        case 0x6: jbe(to, T_NEAR); break;
        case 0x7: ja(to, T_NEAR); break;
        case 0x8: js(to, T_NEAR); break;
        case 0x9: jns(to, T_NEAR); break;
        case 0xA: jp(to, T_NEAR); break;
        case 0xB: jnp(to, T_NEAR); break;
        case 0xC: jl(to, T_NEAR); break;
        case 0xD: jge(to, T_NEAR); break;
        case 0xE: jle(to, T_NEAR); break;
        default: jg(to, T_NEAR); break;
        }
    }

    // Returns where another run's branch goes on into this one (past the flags' loading).
    const std::uint8_t* run(std::uint32_t start, std::span<const Step> steps, const Env& env) {
        using namespace Xbyak::util;
        const Xbyak::Reg32 nz32 = r8d, cf = r9d, vf = r10d;
        const Xbyak::Reg64 nz = r8;
        auto reg = [&](unsigned i) { return dword[rdi + 4 * i]; };
        // One label per instruction of the run, and one at its end (where it returns).
        unsigned length = 0;
        for (const Step& s : steps) length += s.insns;
        std::vector<Xbyak::Label> label(length + 1);
        struct Taken {
            const Step* step;
            std::uint32_t at;  // the predicate's halfword index
            Xbyak::Label stub;
        };
        std::vector<Taken> taken;
        taken.reserve(steps.size());

        mov(nz, qword[rsi + offsetof(Frame, nzv)]);
        movzx(cf, byte[rsi + offsetof(Frame, c)]);
        movzx(vf, byte[rsi + offsetof(Frame, v)]);
        Xbyak::Label chained;
        L(chained);
        const std::uint8_t* const chained_at = here();
        // Back to the block executor at the halfword index in eax, the flags in the frame.
        const auto leave_at_eax = [&] {
            mov(qword[rsi + offsetof(Frame, nzv)], nz);
            mov(byte[rsi + offsetof(Frame, c)], cf.cvt8());
            mov(byte[rsi + offsetof(Frame, v)], vf.cvt8());
            ret();
        };
        const auto leave = [&](std::uint32_t at) {
            mov(eax, at);
            leave_at_eax();
        };
        // The block at t entered by the branch, as the block executor enters it: when it fits
        // before the limit and it is not the last pass skip-ahead lets a loop's head count
        // down, the time and count of its last instruction, then on in its run (or returning
        // at it); otherwise back at the branch (`not_run`), which the block executor takes.
        // The execution counts' notes of a jump from halfword `from` to `to` (in eax when
        // `to_in_eax`), when they are kept.
        const auto count_jump = [&](std::uint32_t from, std::uint32_t to, bool to_in_eax) {
            if (!env.jumped) return;
            mov(rcx, reinterpret_cast<std::uintptr_t>(env.jumped + from));
            add(qword[rcx], 1);
            mov(rcx, reinterpret_cast<std::uintptr_t>(env.begun));
            if (to_in_eax)
                add(qword[rcx + rax * 8], 1);
            else
                add(qword[rcx + 8 * to], 1);
        };
        // (`from`: the jump's halfword index, or kFallsThrough where the branch is not taken.)
        constexpr std::uint32_t kFallsThrough = ~std::uint32_t{0};
        const auto enter = [&](const Target& t, std::uint32_t from, Xbyak::Label& not_run) {
            mov(rdx, reinterpret_cast<std::uintptr_t>(t.entry));
            mov(rax, qword[rsi + offsetof(Frame, tend)]);
            add(rax, t.cycles);
            movzx(ecx, word[rdx + env.pre_at]);
            add(rax, rcx);
            mov(rcx, reinterpret_cast<std::uintptr_t>(env.limit));
            cmp(rax, qword[rcx]);
            jae(not_run, T_NEAR);
            Xbyak::Label last_pass;
            std::int64_t left_at = 0;
            if (t.passes_left) {
                left_at = reinterpret_cast<const std::uint8_t*>(t.passes_left) -
                          reinterpret_cast<const std::uint8_t*>(env.regs);
                if (left_at != static_cast<std::int32_t>(left_at))
                    throw Xbyak::Error(Xbyak::ERR_OFFSET_IS_TOO_BIG);
                sub(dword[rdi + left_at], 1);
                je(last_pass, T_NEAR);
            }
            mov(qword[rsi + offsetof(Frame, tend)], rax);
            movzx(ecx, byte[rdx + env.rest_at]);
            add(ecx, 1);
            add(qword[rsi + offsetof(Frame, cend)], rcx);
            if (from != kFallsThrough) count_jump(from, t.index, false);
            if (t.index == start) {
                jmp(chained, T_NEAR);  // a loop round its own run
            } else {
                Xbyak::Label none;
                mov(rcx, reinterpret_cast<std::uintptr_t>(t.code));
                mov(rcx, qword[rcx]);
                test(rcx, rcx);
                jz(none, T_NEAR);
                jmp(rcx);
                L(none);
                leave(t.index);
            }
            if (t.passes_left) {  // the last pass: counted again where the branch is taken
                L(last_pass);
                mov(dword[rdi + left_at], 1);
                jmp(not_run, T_NEAR);
            }
        };

        // The flags of a result in eax: N and Z (C and V where the x86 instruction gave them,
        // taken before anything else changes x86's flags).
        auto nz_of_eax = [&] { movsxd(nz, eax); };
        auto cv_add = [&] {
            setc(cf.cvt8());
            seto(vf.cvt8());
        };
        auto cv_sub = [&] {
            setnc(cf.cvt8());
            seto(vf.cvt8());
        };

        // Back at instruction `at` (of the run) for the block executor, out of the way.
        std::vector<std::pair<unsigned, Xbyak::Label>> slow_ways;
        slow_ways.reserve(steps.size());
        const auto slow_at = [&](unsigned at) -> Xbyak::Label& {
            slow_ways.push_back({at, {}});
            return slow_ways.back().second;
        };
        const auto load_into_eax = [&](const Step& s, const Xbyak::RegExp& at) {
            if (s.size == 4)
                mov(eax, dword[at]);
            else if (s.size == 2)
                s.sign ? movsx(eax, word[at]) : movzx(eax, word[at]);
            else
                s.sign ? movsx(eax, byte[at]) : movzx(eax, byte[at]);
        };
        // `words` words from the address in eax all in SRAM (and it word aligned), their host
        // address into rdx; else to `out`.
        const auto stack_in_sram = [&](unsigned words, Xbyak::Label& out) {
            test(al, 3);
            jnz(out, T_NEAR);
            sub(eax, kSramBase);
            cmp(eax, kSramSize - 4 * words);
            ja(out, T_NEAR);
            mov(rdx, reinterpret_cast<std::uintptr_t>(env.sram));
            add(rdx, rax);
        };
        // The block at the (flash, even) address in eax entered by a jump of `cycles`, as the
        // block executor enters it: when it fits before the limit, `commit` (the jump's own
        // effects), the time and count of its last instruction, then on in its run (or
        // returning at it); otherwise to `not_run`, nothing done.
        const auto enter_at_eax = [&](unsigned cycles, std::uint32_t from, Xbyak::Label& not_run,
                                      auto&& commit) {
            shr(eax, 1);  // its index
            mov(ecx, eax);
            imul(rcx, rcx, env.entry_size);
            mov(r11, reinterpret_cast<std::uintptr_t>(env.entries));
            add(rcx, r11);  // its entry
            movzx(r11d, word[rcx + env.pre_at]);
            add(r11, qword[rsi + offsetof(Frame, tend)]);
            add(r11, cycles);
            mov(rdx, reinterpret_cast<std::uintptr_t>(env.limit));
            cmp(r11, qword[rdx]);
            jae(not_run, T_NEAR);
            mov(qword[rsi + offsetof(Frame, tend)], r11);
            movzx(r11d, byte[rcx + env.rest_at]);
            add(r11d, 1);
            add(qword[rsi + offsetof(Frame, cend)], r11);
            count_jump(from, 0, true);
            mov(r11d, eax);  // the index, through the commit
            push(r11);
            commit();
            pop(rax);
            Xbyak::Label none;
            mov(ecx, eax);
            imul(rcx, rcx, env.run_size);
            mov(rdx, reinterpret_cast<std::uintptr_t>(env.runs));
            mov(rcx, qword[rcx + rdx + env.chained_at]);
            test(rcx, rcx);
            jz(none, T_NEAR);
            jmp(rcx);
            L(none);
            leave_at_eax();  // at its index
        };

        unsigned offset = 0;
        for (const Step& s : steps) {
            if (s.insns) L(label[offset]);  // (a jump that ends the block: where it returns)
            const unsigned d = s.d, n = s.n, m = s.m;
            switch (s.kind) {
            case Kind::MovReg:
                mov(eax, reg(n));
                mov(reg(d), eax);
                if (s.flags) nz_of_eax();
                break;
            case Kind::LslImm:
            case Kind::LsrImm:
            case Kind::AsrImm:
                mov(eax, reg(n));
                if (s.kind == Kind::LslImm)
                    shl(eax, s.imm);
                else if (s.kind == Kind::LsrImm)
                    shr(eax, s.imm);
                else
                    sar(eax, s.imm);
                if (s.flags) setc(cf.cvt8());  // the last bit shifted out
                mov(reg(d), eax);
                if (s.flags) nz_of_eax();
                break;
            case Kind::Lsr32:
                if (s.flags) {
                    mov(cf, reg(n));
                    shr(cf, 31);
                    xor_(nz32, nz32);  // 0: Z, not N
                }
                mov(reg(d), 0);
                break;
            case Kind::Asr32:
                mov(eax, reg(n));
                sar(eax, 31);
                mov(reg(d), eax);
                if (s.flags) {
                    mov(cf, eax);
                    and_(cf, 1);
                    nz_of_eax();
                }
                break;
            case Kind::AddReg:
            case Kind::SubReg:
            case Kind::AddImm:
            case Kind::SubImm: {
                const bool adds = s.kind == Kind::AddReg || s.kind == Kind::AddImm;
                mov(eax, reg(n));
                if (s.kind == Kind::AddReg)
                    add(eax, reg(m));
                else if (s.kind == Kind::SubReg)
                    sub(eax, reg(m));
                else if (adds)
                    add(eax, s.imm);
                else
                    sub(eax, s.imm);
                if (s.flags) adds ? cv_add() : cv_sub();
                mov(reg(d), eax);
                if (s.flags) nz_of_eax();
                break;
            }
            case Kind::MovImm:
            case Kind::Const:
                mov(reg(d), s.imm);
                if (s.flags) mov(nz32, s.imm);  // imm8: never negative
                break;
            case Kind::AddConst:
                mov(eax, reg(n));
                add(eax, s.imm);
                mov(reg(d), eax);
                break;
            case Kind::AddSp: add(reg(13), s.imm); break;
            case Kind::CmpImm:
            case Kind::CmpReg:
            case Kind::Cmn:
                if (!s.flags) break;
                mov(eax, reg(d));
                if (s.kind == Kind::CmpImm)
                    sub(eax, s.imm);
                else if (s.kind == Kind::CmpReg)
                    sub(eax, reg(n));
                else
                    add(eax, reg(n));
                s.kind == Kind::Cmn ? cv_add() : cv_sub();
                nz_of_eax();
                break;
            case Kind::Tst:
                if (!s.flags) break;
                mov(eax, reg(d));
                and_(eax, reg(n));
                nz_of_eax();
                break;
            case Kind::And:
            case Kind::Eor:
            case Kind::Orr:
            case Kind::Mul:
                mov(eax, reg(d));
                if (s.kind == Kind::And)
                    and_(eax, reg(n));
                else if (s.kind == Kind::Eor)
                    xor_(eax, reg(n));
                else if (s.kind == Kind::Orr)
                    or_(eax, reg(n));
                else
                    imul(eax, reg(n));
                mov(reg(d), eax);
                if (s.flags) nz_of_eax();
                break;
            case Kind::Bic:
            case Kind::Mvn:
                mov(eax, reg(n));
                not_(eax);
                if (s.kind == Kind::Bic) and_(eax, reg(d));
                mov(reg(d), eax);
                if (s.flags) nz_of_eax();
                break;
            case Kind::Rsb:
                mov(eax, reg(n));
                neg(eax);  // CF: the operand is not 0 (a borrow); OF: it is 0x80000000
                if (s.flags) cv_sub();
                mov(reg(d), eax);
                if (s.flags) nz_of_eax();
                break;
            case Kind::Adc:
            case Kind::Sbc:
                mov(eax, reg(d));
                mov(ecx, reg(n));
                bt(cf, 0);  // CF = C
                if (s.kind == Kind::Adc) {
                    adc(eax, ecx);
                    if (s.flags) cv_add();
                } else {
                    cmc();  // a borrow of !C: d + ~n + C == d - n - !C
                    sbb(eax, ecx);
                    if (s.flags) cv_sub();
                }
                mov(reg(d), eax);
                if (s.flags) nz_of_eax();
                break;
            case Kind::LslReg:
            case Kind::LsrReg:
                mov(eax, reg(d));
                movzx(ecx, byte[rdi + 4 * n]);
                xor_(edx, edx);
                s.kind == Kind::LslReg ? shl(eax, cl) : shr(eax, cl);  // by the amount mod 32
                cmp(ecx, 32);
                cmovae(eax, edx);  // 32 and more: all out
                mov(reg(d), eax);
                break;
            case Kind::AsrReg:
                mov(eax, reg(d));
                movzx(ecx, byte[rdi + 4 * n]);
                mov(edx, 31);
                cmp(ecx, 31);
                cmova(ecx, edx);  // 32 and more: the sign everywhere, as by 31
                sar(eax, cl);
                mov(reg(d), eax);
                break;
            case Kind::AddHi:
            case Kind::MovHi:
                if (s.kind == Kind::AddHi) {
                    mov(eax, reg(d));
                    add(eax, reg(n));
                } else {
                    mov(eax, reg(n));
                }
                if (d == 13) and_(eax, ~3u);
                mov(reg(d), eax);
                break;
            case Kind::Sxth:
            case Kind::Sxtb:
            case Kind::Uxth:
            case Kind::Uxtb: {  // the register's low half or byte, extended
                const bool half = s.kind == Kind::Sxth || s.kind == Kind::Uxth;
                const Xbyak::Address low = half ? word[rdi + 4 * n] : byte[rdi + 4 * n];
                s.kind == Kind::Sxth || s.kind == Kind::Sxtb ? movsx(eax, low) : movzx(eax, low);
                mov(reg(d), eax);
                break;
            }
            case Kind::Rev:
                mov(eax, reg(n));
                bswap(eax);
                mov(reg(d), eax);
                break;
            case Kind::Rev16:
                mov(eax, reg(n));
                mov(ecx, eax);
                and_(eax, 0x00FF00FF);
                shl(eax, 8);
                shr(ecx, 8);
                and_(ecx, 0x00FF00FF);
                or_(eax, ecx);
                mov(reg(d), eax);
                break;
            case Kind::Revsh:
                mov(eax, reg(n));
                rol(ax, 8);
                movsx(eax, ax);
                mov(reg(d), eax);
                break;
            case Kind::Nop: break;
            case Kind::Pred: {
                taken.push_back({&s, start + offset, {}});
                Xbyak::Label& to = taken.back().stub;
                jump_if_flags(s.cond, to);
                break;
            }
            case Kind::PredCmpImm:
            case Kind::PredCmpReg: {
                taken.push_back({&s, start + offset + 1, {}});  // (the B<cond>, after the CMP)
                Xbyak::Label& to = taken.back().stub;
                mov(eax, reg(d));
                if (s.kind == Kind::PredCmpImm)
                    cmp(eax, s.imm);
                else
                    cmp(eax, reg(n));
                jump_if_related(thumb::relation_of(s.cond), to);
                break;
            }
            case Kind::LoadImm:
            case Kind::LoadReg:
            case Kind::StoreImm:
            case Kind::StoreReg: {
                const bool load = s.kind == Kind::LoadImm || s.kind == Kind::LoadReg;
                Xbyak::Label& slow = slow_at(offset);
                mov(eax, reg(n));
                if (s.kind == Kind::LoadReg || s.kind == Kind::StoreReg)
                    add(eax, reg(m));
                else if (s.imm)
                    add(eax, s.imm);
                if (s.size > 1) {
                    test(al, s.size - 1);
                    jnz(slow, T_NEAR);
                }
                mov(ecx, eax);
                sub(ecx, kSramBase);
                cmp(ecx, kSramSize);
                if (load) {
                    Xbyak::Label in_flash, done;
                    jae(in_flash, T_NEAR);
                    mov(rdx, reinterpret_cast<std::uintptr_t>(env.sram));
                    load_into_eax(s, rdx + rcx);
                    jmp(done, T_NEAR);
                    L(in_flash);
                    cmp(eax, kFlashSize);
                    jae(slow, T_NEAR);
                    mov(rdx, reinterpret_cast<std::uintptr_t>(env.flash));
                    load_into_eax(s, rdx + rax);
                    L(done);
                    mov(reg(d), eax);
                } else {
                    jae(slow, T_NEAR);
                    mov(rdx, reinterpret_cast<std::uintptr_t>(env.sram));
                    mov(eax, reg(d));
                    if (s.size == 1)
                        mov(byte[rdx + rcx], al);
                    else if (s.size == 2)
                        mov(word[rdx + rcx], ax);
                    else
                        mov(dword[rdx + rcx], eax);
                }
                break;
            }
            case Kind::Push:
            case Kind::Pop: {
                // All of it in SRAM, word aligned (SP is): else the block executor's.
                Xbyak::Label& slow = slow_at(offset);
                const unsigned words = s.m;
                mov(eax, reg(13));
                if (s.kind == Kind::Push) sub(eax, 4 * words);
                stack_in_sram(words, slow);
                unsigned k = 0;
                for (unsigned i = 0; i < 15; ++i) {
                    if (!(s.imm & (1u << i))) continue;
                    if (s.kind == Kind::Push) {
                        mov(ecx, reg(i));
                        mov(dword[rdx + 4 * k], ecx);
                    } else {
                        mov(ecx, dword[rdx + 4 * k]);
                        mov(reg(i), ecx);
                    }
                    ++k;
                }
                if (s.kind == Kind::Push)
                    sub(reg(13), 4 * words);
                else
                    add(reg(13), 4 * words);
                break;
            }
            case Kind::Bx:
            case Kind::MovPc:
            case Kind::PopPc: {
                Xbyak::Label not_run;
                const unsigned words = s.m + 1;
                if (s.kind == Kind::PopPc) {
                    mov(eax, reg(13));
                    stack_in_sram(words, not_run);
                    mov(eax, dword[rdx + 4 * s.m]);
                    mov(qword[rsi + offsetof(Frame, scratch)], rdx);
                } else {
                    mov(eax, reg(n));
                }
                if (s.kind != Kind::MovPc) {
                    if (s.kind == Kind::PopPc || !s.link) {  // an exception return?
                        Xbyak::Label thread;
                        mov(rcx, reinterpret_cast<std::uintptr_t>(env.ipsr));
                        cmp(dword[rcx], 0);
                        je(thread, T_NEAR);
                        mov(ecx, eax);
                        shr(ecx, 28);
                        cmp(ecx, 0xF);
                        je(not_run, T_NEAR);
                        L(thread);
                    }
                    test(al, 1);
                    jz(not_run, T_NEAR);  // Thumb state left: the block executor faults
                }
                and_(eax, ~1u);
                cmp(eax, kFlashSize);
                jae(not_run, T_NEAR);
                const unsigned cycles = s.kind == Kind::PopPc ? 3 + s.m : 2;
                enter_at_eax(cycles, start + offset, not_run, [&] {
                    if (s.kind == Kind::PopPc) {
                        mov(rdx, qword[rsi + offsetof(Frame, scratch)]);
                        unsigned k = 0;
                        for (unsigned i = 0; i < 8; ++i) {
                            if (!(s.imm & (1u << i))) continue;
                            mov(eax, dword[rdx + 4 * k++]);
                            mov(reg(i), eax);
                        }
                        add(reg(13), 4 * words);
                    } else if (s.link) {
                        mov(reg(14), s.link);
                    }
                });
                L(not_run);
                leave(start + offset);
                break;
            }
            case Kind::Branch: {
                Xbyak::Label other, not_run;
                const bool conditional = s.compare || s.cond < 14;
                if (s.compare) {  // CMP and B<cond> as one: the flags, then x86's decide
                    mov(eax, reg(d));
                    if (s.compare == 1)
                        sub(eax, s.imm);
                    else
                        sub(eax, reg(n));
                    cv_sub();
                    nz_of_eax();
                    // (x86's flags after the subtract are those of cmp.) To `other` where
                    // it is not taken.
                    jump_if_related(thumb::relation_of(s.cond) ^ 1u, other);
                } else if (s.cond < 14) {
                    Xbyak::Label go;
                    jump_if_flags(s.cond, go);
                    jmp(other, T_NEAR);
                    L(go);
                }
                if (s.link) mov(reg(14), s.link);
                enter(s.taken, start + offset + (s.compare ? 1 : 0), not_run);
                if (conditional) {
                    L(other);
                    enter(s.not_taken, kFallsThrough, not_run);
                }
                L(not_run);
                leave(start + offset);
                break;
            }
            }
            offset += s.insns;
        }
        L(label[length]);
        leave(start + length);
        // Taken predicates, out of the way: what they skip taken back, then on at the join.
        for (Taken& t : taken) {
            L(t.stub);
            sub(qword[rsi + offsetof(Frame, tend)], t.step->cost);
            sub(qword[rsi + offsetof(Frame, cend)], t.step->count);
            count_jump(t.at, start + t.step->join, false);
            jmp(label[t.step->join], T_NEAR);
        }
        for (auto& [at, where] : slow_ways) {
            L(where);
            leave(start + at);
        }
        return chained_at;
    }

private:
    CodeMemory& memory_;
};

}  // namespace

struct Compiler::Impl {
    std::unique_ptr<CodeMemory> memory;  // none where the host refuses executable memory
    std::unique_ptr<Emitter> code;
    bool full = false;
    std::uint64_t compiled = 0, refused = 0;
};

bool available() {
    static const bool can = [] {
        if (CodeMemory::make(4096)) return true;
        say_no_executable_memory();
        return false;
    }();
    return can;
}

Compiler::Compiler(std::size_t region_bytes) : impl_(std::make_unique<Impl>()) {
    if (!available()) return;
    impl_->memory = CodeMemory::make(region_bytes);
    if (!impl_->memory) {
        say_no_executable_memory();
        return;
    }
    impl_->code = std::make_unique<Emitter>(*impl_->memory, region_bytes);
}
Compiler::~Compiler() = default;

Compiler::Code Compiler::compile(std::uint32_t start, std::span<const Step> steps, const Env& env) {
    if (!impl_->code || impl_->full) return {};
    Emitter& e = *impl_->code;
    const std::size_t size = e.getSize();
    if (!impl_->memory->open()) {
        ++impl_->refused;  // (it became writable before: cannot happen)
        return {};
    }
    Code out;
    try {
        e.align(16);
        const std::uint8_t* fn = e.here();
        const std::uint8_t* chained = e.run(start, steps, env);
        ++impl_->compiled;
        out = {reinterpret_cast<Fn>(const_cast<std::uint8_t*>(fn)), chained};
    } catch (const Xbyak::Error& error) {
        // The region is full: this run and every later one stay with the block executor.
        // Anything else is a fault of this compiler's, counted (the tests look): the run stays
        // with the block executor too.
        e.setSize(size);
        if (static_cast<int>(error) == Xbyak::ERR_CODE_IS_TOO_BIG)
            impl_->full = true;
        else
            ++impl_->refused;
    }
    if (!impl_->memory->close()) {
        // The runs compiled before cannot run any more (it became executable before).
        std::fprintf(stderr, "orvex-sim: the host took back executable memory; stopping\n");
        std::abort();
    }
    return out;
}

void Compiler::reset() {
    if (impl_->code) impl_->code->resetSize();
    impl_->full = false;
}

Compiler::Counts Compiler::counts() const { return {impl_->compiled, impl_->refused}; }
bool Compiler::full() const { return impl_->full; }

#else  // no host code: the block executor runs everything

struct Compiler::Impl {};
Compiler::Counts Compiler::counts() const { return {}; }
bool Compiler::full() const { return false; }
bool available() { return false; }
Compiler::Compiler(std::size_t) {}
Compiler::~Compiler() = default;
Compiler::Code Compiler::compile(std::uint32_t, std::span<const Step>, const Env&) { return {}; }
void Compiler::reset() {}

#endif

}  // namespace orvex::jit
