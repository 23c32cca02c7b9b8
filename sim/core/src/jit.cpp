// The block executor's compiler (jit.hpp): x86-64 code for runs of the block executor's entries.
//
// Every step emits its instruction's statement (insns.hpp): the compiler's words (Words,
// below) emit x86 code for each word of the statement as it is stated, so the code says
// nothing of its own about what an instruction does. The words hold the statement's values in
// a few host registers (eax, ecx, edx, r11d), each taken as a value needs it and given back
// when the statement holds it no more; a guest register is read where it is used (an operand
// from regs[], through rdi) until the statement writes it. The flags live in host registers
// while a run runs: N and Z as one 64-bit value in r8 (its sign N, its low word zero Z), C in
// r9d and V in r10d (0 or 1). An add's or a subtract's carry and overflow are x86's own flags
// until the statement sets them (a subtract's carry is x86's borrow: C = !CF), and a condition
// after a compare is a jump on x86's flags as they are (conditions.hpp). The frame (rsi) gives
// the flags at the start and gets them back at the end, with what predicates taken take back.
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
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "orvex/common/device.hpp"

namespace orvex::jit {

bool Step::is_predicate() const {
    using blocks::Form;
    return (form >= Form::PBeq && form <= Form::PBle) ||
           (form >= Form::PCmpImmBeq && form <= Form::PCmpRegBle);
}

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
// 64 Ki instructions, and an instruction takes a few host instructions). Xbyak writes into the
// writable view; addresses of the code itself are taken as the executable view's.
class Emitter : public Xbyak::CodeGenerator {
public:
    // (`bytes` at most of the memory's: a region smaller than a page fills up as small.)
    Emitter(CodeMemory& memory, std::size_t bytes)
        : Xbyak::CodeGenerator(std::min(bytes, memory.size()), memory.writable()),
          memory_(memory) {}
    const std::uint8_t* here() const { return memory_.executable(getCurr()); }

    // ---- Values of the statement being emitted ----

    // The host registers values are held in, and what each holds.
    static constexpr int kPool = 4;
    Xbyak::Reg32 reg32(int i) const {
        static const Xbyak::Reg32 kRegs[kPool] = {Xbyak::util::eax, Xbyak::util::ecx,
                                                  Xbyak::util::edx, Xbyak::util::r11d};
        return kRegs[i];
    }
    Xbyak::Reg64 reg64(int i) const { return reg32(i).cvt64(); }
    static constexpr int kEax = 0, kEcx = 1;

    // Where a value is: a known number, a host register, a guest register (regs[n], until the
    // statement writes it), a word in memory at a host register's address plus a displacement.
    struct Slot {
        enum Kind : std::uint8_t { Free, Imm, Temp, Guest, Mem } kind = Free;
        std::uint32_t imm = 0;
        int reg = -1;   // Temp, Mem (the address's)
        int guest = 0;  // Guest
        int disp = 0;   // Mem
        int refs = 0;
        std::uint64_t id = 0;  // each value its own
    };
    std::uint64_t next_id = 1;
    std::vector<Slot> slots;
    int owner[kPool] = {-1, -1, -1, -1};  // the slot in each register, -1 none
    int held[kPool] = {0, 0, 0, 0};       // slots of kind Mem that read through each register

    // A statement's value: a handle on a slot, counted, so that a register is given back when
    // the statement holds the value no more.
    class Value {
    public:
        Value() = default;
        Value(Emitter* e, int s) : e_(e), s_(s) { grab(); }
        Value(const Value& o) : e_(o.e_), s_(o.s_) { grab(); }
        Value(Value&& o) noexcept : e_(o.e_), s_(o.s_) { o.e_ = nullptr; }
        Value& operator=(Value o) {
            std::swap(e_, o.e_);
            std::swap(s_, o.s_);
            return *this;
        }
        ~Value() {
            if (e_) e_->release(s_);
        }
        int slot() const { return s_; }
        Emitter* emitter() const { return e_; }
        bool sole() const { return e_ && e_->slots[s_].refs == 1; }

    private:
        void grab() {
            if (e_) ++e_->slots[s_].refs;
        }
        Emitter* e_ = nullptr;
        int s_ = -1;
    };

    int new_slot(Slot s) {
        s.id = next_id++;
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (slots[i].kind == Slot::Free && slots[i].refs == 0) {
                slots[i] = s;
                return static_cast<int>(i);
            }
        slots.push_back(s);
        return static_cast<int>(slots.size() - 1);
    }
    void release(int s) {
        Slot& slot = slots[s];
        if (--slot.refs > 0) return;
        if (slot.kind == Slot::Temp) owner[slot.reg] = -1;
        if (slot.kind == Slot::Mem && --held[slot.reg] == 0 && owner[slot.reg] == -2)
            owner[slot.reg] = -1;
        slot = Slot{};
    }
    // A free host register (moving what holds `want` elsewhere when it is asked for).
    int take_reg(int want = -1) {
        if (want >= 0) {
            if (owner[want] != -1) move_out(want);
            return want;
        }
        for (int i = kPool - 1; i >= 0; --i)
            if (owner[i] == -1) return i;
        throw Xbyak::Error(Xbyak::ERR_INTERNAL);  // more values at once than registers
    }
    void move_out(int reg) {
        const int to = take_reg();
        mov(reg64(to), reg64(reg));
        const int s = owner[reg];
        owner[to] = s;
        owner[reg] = -1;
        if (s >= 0) {
            slots[s].reg = to;
        } else {  // the address of words read through it
            held[to] = held[reg];
            held[reg] = 0;
            for (Slot& m : slots)
                if (m.kind == Slot::Mem && m.reg == reg) m.reg = to;
        }
    }
    Value temp(int want = -1) {
        const int r = take_reg(want);
        const int s = new_slot({Slot::Temp, 0, r, 0, 0, 0});
        owner[r] = s;
        return Value(this, s);
    }
    Value immediate(std::uint32_t v) { return Value(this, new_slot({Slot::Imm, v, -1, 0, 0, 0})); }
    Value guest(unsigned n) {
        return Value(this, new_slot({Slot::Guest, 0, -1, static_cast<int>(n), 0, 0}));
    }
    // Words in memory at the host address in `address`'s register (which it keeps).
    Value word_at(Value& address, int disp) {
        Slot& a = slots[address.slot()];
        const int r = a.reg;
        if (owner[r] == address.slot() && address.sole()) {  // the address itself is done with
            owner[r] = -2;
            a.kind = Slot::Free;  // (its handle's release finds it free)
        }
        ++held[r];
        return Value(this, new_slot({Slot::Mem, 0, r, 0, disp, 0}));
    }
    auto guest_operand(unsigned n) { return Xbyak::util::dword[Xbyak::util::rdi + 4 * n]; }
    // Into a host register (the slot becomes one).
    Xbyak::Reg32 in_reg(const Value& v, int want = -1) {
        Slot& s = slots[v.slot()];
        if (s.kind == Slot::Temp && (want < 0 || s.reg == want)) return reg32(s.reg);
        const int r = take_reg(want);
        Slot& t = slots[v.slot()];  // (take_reg may have moved it)
        switch (t.kind) {
        case Slot::Imm: mov(reg32(r), t.imm); break;
        case Slot::Guest: mov(reg32(r), guest_operand(static_cast<unsigned>(t.guest))); break;
        case Slot::Mem:
            mov(reg32(r), Xbyak::util::dword[reg64(t.reg) + t.disp]);
            if (--held[t.reg] == 0 && owner[t.reg] == -2) owner[t.reg] = -1;
            break;
        case Slot::Temp:
            mov(reg32(r), reg32(t.reg));
            owner[t.reg] = -1;
            break;
        default: throw Xbyak::Error(Xbyak::ERR_INTERNAL);
        }
        t.kind = Slot::Temp;
        t.reg = r;
        owner[r] = v.slot();
        return reg32(r);
    }
    // A host register holding the value that an operation may change: the value's own where
    // nothing else holds it, else a copy.
    Value own(Value v) {
        const Slot& s = slots[v.slot()];
        if (s.kind == Slot::Temp && v.sole()) return v;
        Value t = temp();
        const Slot& from = slots[v.slot()];
        switch (from.kind) {
        case Slot::Imm: mov(reg32(slots[t.slot()].reg), from.imm); break;
        case Slot::Guest:
            mov(reg32(slots[t.slot()].reg), guest_operand(static_cast<unsigned>(from.guest)));
            break;
        case Slot::Mem: mov(reg32(slots[t.slot()].reg), Xbyak::util::dword[reg64(from.reg) + from.disp]); break;
        case Slot::Temp: mov(reg32(slots[t.slot()].reg), reg32(from.reg)); break;
        default: throw Xbyak::Error(Xbyak::ERR_INTERNAL);
        }
        return t;
    }
    Xbyak::Reg32 reg_of(const Value& v) { return reg32(slots[v.slot()].reg); }
    // `op dst, v` for a source that may be a register, a guest's word or memory (an immediate
    // goes through `op_imm`).
    template <class Op, class OpImm>
    void with_source(const Value& v, Op op, OpImm op_imm) {
        const Slot& s = slots[v.slot()];
        switch (s.kind) {
        case Slot::Imm: op_imm(s.imm); break;
        case Slot::Temp: op(reg32(s.reg)); break;
        case Slot::Guest: op(guest_operand(static_cast<unsigned>(s.guest))); break;
        case Slot::Mem: op(Xbyak::util::dword[reg64(s.reg) + s.disp]); break;
        default: throw Xbyak::Error(Xbyak::ERR_INTERNAL);
        }
    }
    // Before regs[n] is written: every value still read from it into a host register.
    void keep_guest(unsigned n) {
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (slots[i].kind == Slot::Guest && slots[i].guest == static_cast<int>(n) &&
                slots[i].refs > 0) {
                const int r = take_reg();
                mov(reg32(r), guest_operand(n));
                slots[i].kind = Slot::Temp;
                slots[i].reg = r;
                owner[r] = static_cast<int>(i);
            }
    }
    bool all_free() const {
        for (int i = 0; i < kPool; ++i)
            if (owner[i] != -1) return false;
        return true;
    }

    // ---- x86's flags ----

    // Each instruction that changes x86's flags starts a new era of them; a flag taken from
    // them is good only in its own.
    unsigned era = 0;
    // Where they are those of `cmp x, y` (a subtract's), and the subtract's result: as long as
    // the flags the run keeps are set from nothing else, a condition is a jump on them.
    unsigned compare_era = ~0u;
    std::uint64_t compare_result = 0;
    void clobber() { ++era; }

    // A flag's value: a known bit, x86's carry (or its inverse, a subtract's borrow) or
    // overflow, C as the flags hold it (r9d), or 0 or 1 in a statement's value.
    struct Flag {
        enum Kind : std::uint8_t { None, Known, Carry, NotCarry, Overflow, C, InValue } kind = None;
        bool known = false;
        unsigned era = 0;
        Value value;  // InValue
    };
    // The flag into the low byte of `to` (whose upper bits are 0).
    void set_flag(const Xbyak::Reg32& to, const Flag& f) {
        using namespace Xbyak::util;
        switch (f.kind) {
        case Flag::Known: mov(to, f.known ? 1 : 0); return;
        case Flag::C:
            if (to != r9d) mov(to, r9d);
            return;
        case Flag::InValue:
            mov(to, in_reg(f.value));
            return;
        case Flag::Carry:
        case Flag::NotCarry:
        case Flag::Overflow:
            if (f.era != era) throw Xbyak::Error(Xbyak::ERR_INTERNAL);  // stale
            if (f.kind == Flag::Carry)
                setc(to.cvt8());
            else if (f.kind == Flag::NotCarry)
                setnc(to.cvt8());
            else
                seto(to.cvt8());
            return;
        default: throw Xbyak::Error(Xbyak::ERR_INTERNAL);  // a carry that is not worked out here
        }
    }
    // x86's carry as `f` (for ADC, SBC).
    void carry_into_cf(const Flag& f) {
        using namespace Xbyak::util;
        if (f.kind == Flag::C) {
            clobber();
            bt(r9d, 0);
            return;
        }
        if (f.kind == Flag::Carry && f.era == era) return;
        throw Xbyak::Error(Xbyak::ERR_INTERNAL);
    }

    // ---- Conditions ----

    // A jump to `to` where condition `cond` (0-13) holds on the flags in r8, r9d, r10d: a test
    // of each of its terms (conditions.hpp). Held, every term holds; inverted, one fails.
    void jump_if_flags(unsigned cond, Xbyak::Label& to) {
        using namespace Xbyak::util;
        const thumb::Test& t = thumb::test_of(cond);
        const bool inverted = thumb::inverted(cond);
        Xbyak::Label no;
        clobber();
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
                    const Value nv = temp();
                    mov(reg64(slots[nv.slot()].reg), r8);
                    shr(reg64(slots[nv.slot()].reg), 63);
                    xor_(reg_of(nv), r10d);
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
    // Where condition `cond` holds, a jump to `to`: on x86's flags as a compare left them, or
    // on the flags as the run keeps them.
    void jump_if(unsigned cond, Xbyak::Label& to) {
        if (compare_era == era)
            jump_if_related(thumb::relation_of(cond), to);
        else
            jump_if_flags(cond, to);
    }

    const std::uint8_t* run(std::uint32_t start, std::span<const Step> steps, const Env& env);

private:
    CodeMemory& memory_;
};

// How a step's statement runs: with its flags, without them, or as a compare whose flags are
// those of x - y (with: before its B<cond>; unseen: before a predicate neither path of which
// sees them).
enum class Mode : std::uint8_t { Flags, NoFlags, Compare, CompareUnseen };

// A step's way back to the block executor (at the step's first instruction, out of the way),
// made when a word first asks for it.
struct SlowWay {
    std::vector<std::pair<unsigned, Xbyak::Label>>* ways;
    Xbyak::Label** made;
    unsigned offset;
    Xbyak::Label& operator()() const {
        if (!*made) {
            ways->push_back({offset, {}});
            *made = &ways->back().second;
        }
        return **made;
    }
};

// The compiler's words for one step's statement (insns.hpp): each emits the host code of the
// word into the emitter, on the emitter's values. What ends the instruction (a branch's
// condition, a jump's target) is noted for the emitter, which enters the next block. A jump
// that ends the block (`deferred`) commits nothing before it is known to be taken here: its
// writes are kept and made where the next block is entered (the block executor runs it
// again otherwise).
class Words {
public:
    using Word = Emitter::Value;
    using Bit = Emitter::Flag;
    using Sum = thumb::SumOf<Word, Bit>;
    using Shifted = thumb::ShiftedOf<Word, Bit>;

    Words(Emitter& e, const Env& env, std::uint32_t at, Mode mode, bool deferred,
          Xbyak::Label* branch_to, SlowWay slow)
        : e_(e), env_(env), at_(at), mode_(mode), deferred_(deferred), branch_to_(branch_to),
          slow_(std::move(slow)) {}

    // What ends it
    bool jumps = false, interworks = false, can_return = false;
    std::optional<Word> target;
    unsigned cost = 0;
    struct Write {
        unsigned reg;
        Word value;
    };
    std::vector<Write> writes;  // deferred

    Word r(unsigned n) { return e_.guest(n); }
    Word operand(thumb::Reg n) { return n == thumb::kPc ? e_.immediate(at_ + 4) : e_.guest(n); }
    void set_r(thumb::LowReg n, const Word& v) { put(n, v); }
    void set_r(thumb::Reg n, const Word& v) {
        if (n != thumb::kSp) return put(n, v);
        Word a = e_.own(v);  // SP[1:0] read as 0
        e_.clobber();
        e_.and_(e_.reg_of(a), ~3u);
        put(n, a);
    }
    Word imm(std::uint32_t v) { return e_.immediate(v); }
    std::uint32_t pc() const { return at_; }
    Bit carry() {
        Bit b;
        b.kind = Bit::C;
        return b;
    }
    void set_nz(const Word& v) {
        if (mode_ == Mode::Flags || mode_ == Mode::Compare) nz_of(v);
    }
    void set_nzc(const Word& v, const Bit& c) {
        if (mode_ != Mode::Flags) return;
        e_.set_flag(Xbyak::util::r9d, c);
        nz_of(v);
        e_.compare_era = ~0u;  // (C from a shift)
    }
    void set_nzcv(const Word& v, const Bit& c, const Bit& o) {
        if (mode_ != Mode::Flags && mode_ != Mode::Compare) return;
        e_.set_flag(Xbyak::util::r9d, c);
        e_.set_flag(Xbyak::util::r10d, o);
        nz_of(v);
    }
    // Arithmetic: x86's own flags are ARM's (a subtract's carry the inverse of its borrow)
    Sum add(Word x, const Word& y) {
        Word res = e_.own(std::move(x));
        e_.clobber();
        e_.with_source(
            y, [&](const auto& src) { e_.add(e_.reg_of(res), src); },
            [&](std::uint32_t v) { e_.add(e_.reg_of(res), v); });
        return {res, host(Bit::Carry), host(Bit::Overflow)};
    }
    Sum sub(Word x, const Word& y) {
        Word res = e_.own(std::move(x));
        e_.clobber();
        e_.with_source(
            y, [&](const auto& src) { e_.sub(e_.reg_of(res), src); },
            [&](std::uint32_t v) { e_.sub(e_.reg_of(res), v); });
        e_.compare_era = e_.era;  // x86's flags are those of cmp x, y
        e_.compare_result = e_.slots[res.slot()].id;
        return {res, host(Bit::NotCarry), host(Bit::Overflow)};
    }
    Sum adc(Word x, const Word& y, const Bit& c) {
        Word res = e_.own(std::move(x));
        Word m = e_.own(y);
        e_.carry_into_cf(c);
        e_.adc(e_.reg_of(res), e_.reg_of(m));
        return {res, host(Bit::Carry), host(Bit::Overflow)};
    }
    Sum sbc(Word x, const Word& y, const Bit& c) {
        Word res = e_.own(std::move(x));
        Word m = e_.own(y);
        e_.carry_into_cf(c);
        e_.cmc();  // a borrow of !C: x + ~y + C == x - y - !C
        e_.sbb(e_.reg_of(res), e_.reg_of(m));
        return {res, host(Bit::NotCarry), host(Bit::Overflow)};
    }
    Word add_word(Word x, const Word& y) {
        if (e_.slots[y.slot()].kind == Emitter::Slot::Imm && e_.slots[y.slot()].imm == 0) return x;
        return add(std::move(x), y).result;
    }
    template <class Op>
    Word logic(Word x, const Word& y, Op op) {
        Word res = e_.own(std::move(x));
        e_.clobber();
        e_.with_source(
            y, [&](const auto& src) { op(e_.reg_of(res), src); },
            [&](std::uint32_t v) { op(e_.reg_of(res), v); });
        return res;
    }
    Word and_(Word x, const Word& y) {
        return logic(std::move(x), y, [&](auto d, auto s) { e_.and_(d, s); });
    }
    Word orr(Word x, const Word& y) {
        return logic(std::move(x), y, [&](auto d, auto s) { e_.or_(d, s); });
    }
    Word eor(Word x, const Word& y) {
        return logic(std::move(x), y, [&](auto d, auto s) { e_.xor_(d, s); });
    }
    Word bic(const Word& x, Word y) {
        Word res = e_.own(std::move(y));
        e_.clobber();
        e_.not_(e_.reg_of(res));
        e_.with_source(
            x, [&](const auto& src) { e_.and_(e_.reg_of(res), src); },
            [&](std::uint32_t v) { e_.and_(e_.reg_of(res), v); });
        return res;
    }
    Word mvn(Word x) {
        Word res = e_.own(std::move(x));
        e_.not_(e_.reg_of(res));
        return res;
    }
    Word mul(Word x, const Word& y) {
        Word res = e_.own(std::move(x));
        Word m = e_.own(y);
        e_.clobber();
        e_.imul(e_.reg_of(res), e_.reg_of(m));
        return res;
    }
    // Shifts by an immediate (1-31, or 32 for LSR and ASR): the last bit out is x86's carry
    Shifted lsl_c(Word x, unsigned s) {
        Word res = e_.own(std::move(x));
        e_.clobber();
        e_.shl(e_.reg_of(res), static_cast<std::uint8_t>(s));
        return {res, host(Bit::Carry)};
    }
    Shifted lsr_c(Word x, unsigned s) {
        if (s == 32) {  // all out: 0, the carry bit 31
            Word c = e_.own(std::move(x));
            e_.clobber();
            e_.shr(e_.reg_of(c), 31);
            return {e_.immediate(0), in_value(c)};
        }
        Word res = e_.own(std::move(x));
        e_.clobber();
        e_.shr(e_.reg_of(res), static_cast<std::uint8_t>(s));
        return {res, host(Bit::Carry)};
    }
    Shifted asr_c(Word x, unsigned s) {
        Word res = e_.own(std::move(x));
        e_.clobber();
        if (s == 32) {  // the sign everywhere, the carry bit 31 (bit 0 now)
            e_.sar(e_.reg_of(res), 31);
            Word c = e_.own(res);
            e_.and_(e_.reg_of(c), 1);
            return {res, in_value(c)};
        }
        e_.sar(e_.reg_of(res), static_cast<std::uint8_t>(s));
        return {res, host(Bit::Carry)};
    }
    // Shifts by a register's low byte: compiled without the carry only (compilable())
    Shifted lsl_c_by(Word x, const Word& s, const Bit&) { return by_register(std::move(x), s, 0); }
    Shifted lsr_c_by(Word x, const Word& s, const Bit&) { return by_register(std::move(x), s, 1); }
    Shifted asr_c_by(Word x, const Word& s, const Bit&) { return by_register(std::move(x), s, 2); }
    Shifted ror_c_by(Word x, const Word& s, const Bit&) { return by_register(std::move(x), s, 3); }
    // Extend and reverse
    Word sxth(const Word& m) { return extend(m, true, true); }
    Word sxtb(const Word& m) { return extend(m, false, true); }
    Word uxth(const Word& m) { return extend(m, true, false); }
    Word uxtb(const Word& m) { return extend(m, false, false); }
    Word rev(Word m) {
        Word res = e_.own(std::move(m));
        e_.bswap(e_.reg_of(res));
        return res;
    }
    Word rev16(Word m) {
        Word res = e_.own(std::move(m));
        Word hi = e_.own(res);
        e_.clobber();
        e_.and_(e_.reg_of(res), 0x00FF00FF);
        e_.shl(e_.reg_of(res), 8);
        e_.shr(e_.reg_of(hi), 8);
        e_.and_(e_.reg_of(hi), 0x00FF00FF);
        e_.or_(e_.reg_of(res), e_.reg_of(hi));
        return res;
    }
    Word revsh(Word m) {
        Word res = e_.own(std::move(m));
        e_.clobber();
        e_.rol(e_.reg_of(res).cvt16(), 8);
        e_.movsx(e_.reg_of(res), e_.reg_of(res).cvt16());
        return res;
    }
    // Memory: flash and SRAM straight (loads), SRAM straight (stores); any other address, or
    // one not aligned, goes back to the block executor at the instruction.
    template <unsigned N, bool kSigned>
    bool load(const Word& addr, Word& out) {
        const auto& a = e_.slots[addr.slot()];
        if (a.kind == Emitter::Slot::Imm) {  // a literal in flash, which cannot change here
            if (N != 4 || a.imm > kFlashSize - 4 || (a.imm & 3))
                throw Xbyak::Error(Xbyak::ERR_INTERNAL);
            std::uint32_t w;
            std::memcpy(&w, env_.flash + a.imm, 4);
            out = e_.immediate(w);
            return true;
        }
        using namespace Xbyak::util;
        Xbyak::Label& slow = slow_();
        Word address = e_.own(addr);
        Word offset = e_.temp();
        Word host = e_.temp();
        const auto ra = e_.reg_of(address), ro = e_.reg_of(offset);
        const auto rh = e_.reg64(e_.slots[host.slot()].reg);
        e_.clobber();
        unaligned_is_slow(ra, N, slow);
        e_.mov(ro, ra);
        e_.sub(ro, kSramBase);
        e_.cmp(ro, kSramSize);
        Xbyak::Label in_flash, done;
        e_.jae(in_flash, Xbyak::CodeGenerator::T_NEAR);
        e_.mov(rh, reinterpret_cast<std::uintptr_t>(env_.sram));
        load_into(ro, rh + ro.cvt64(), N, kSigned);
        e_.jmp(done, Xbyak::CodeGenerator::T_NEAR);
        e_.L(in_flash);
        e_.cmp(ra, kFlashSize);
        e_.jae(slow, Xbyak::CodeGenerator::T_NEAR);
        e_.mov(rh, reinterpret_cast<std::uintptr_t>(env_.flash));
        load_into(ro, rh + ra.cvt64(), N, kSigned);
        e_.L(done);
        out = offset;
        return true;
    }
    template <unsigned N>
    bool store(const Word& addr, const Word& value) {
        using namespace Xbyak::util;
        Xbyak::Label& slow = slow_();
        Word offset = e_.own(addr);
        const auto ro = e_.reg_of(offset);
        e_.clobber();
        unaligned_is_slow(ro, N, slow);
        e_.sub(ro, kSramBase);
        e_.cmp(ro, kSramSize);
        e_.jae(slow, Xbyak::CodeGenerator::T_NEAR);
        Word host = e_.temp();
        const auto rh = e_.reg64(e_.slots[host.slot()].reg);
        e_.mov(rh, reinterpret_cast<std::uintptr_t>(env_.sram));
        const auto rv = e_.in_reg(value);
        if (N == 1)
            e_.mov(byte[rh + ro.cvt64()], rv.cvt8());
        else if (N == 2)
            e_.mov(word[rh + ro.cvt64()], rv.cvt16());
        else
            e_.mov(dword[rh + ro.cvt64()], rv);
        return true;
    }
    // PUSH, POP: all of it in SRAM, word aligned (SP is): else the block executor's
    bool store_multiple(const Word& base, thumb::RegList list) {
        Word host = stack(base, list.count());
        unsigned k = 0;
        for (unsigned i = 0; i < 15; ++i) {
            if (!list.has(i)) continue;
            const Word v = e_.guest(i);
            const auto rv = e_.in_reg(v);
            e_.mov(Xbyak::util::dword[e_.reg64(e_.slots[host.slot()].reg) + 4 * k++], rv);
        }
        return true;
    }
    bool load_multiple(const Word& addr, thumb::RegList list, Word* vals) {
        Word host = stack(addr, list.count());
        for (unsigned k = 0; k < list.count(); ++k)
            vals[k] = e_.word_at(host, static_cast<int>(4 * k));
        return true;
    }
    // Branches: a B<cond> jumps to the emitter's label where it is taken; what the others do
    // is the emitter's (the step says where they go)
    void branch(std::uint32_t, unsigned n) { cost = n; }
    void call(std::uint32_t, unsigned n) { cost = n; }
    void branch_if(unsigned cond, std::uint32_t, unsigned n) {
        cost = n;
        if (!branch_to_) throw Xbyak::Error(Xbyak::ERR_INTERNAL);
        e_.jump_if(cond, *branch_to_);
    }
    void jump(const Word& t, unsigned n) {
        jumps = true;
        target = t;
        cost = n;
    }
    void interwork(const Word& t, bool may_return, unsigned n) {
        interworks = true;
        target = t;
        can_return = may_return;
        cost = n;
    }
    static void cycles(unsigned) {}
    // (The system instructions are never in a run.)
    [[noreturn]] static void not_here() { throw Xbyak::Error(Xbyak::ERR_INTERNAL); }
    static void set_primask(bool) { not_here(); }
    static bool breakpoint(std::uint32_t) { not_here(); }
    static void wait_for_event() { not_here(); }
    static void wait_for_interrupt() { not_here(); }
    static void send_event() { not_here(); }
    static bool undefined() { not_here(); }
    static void supervisor_call() { not_here(); }
    static Word read_special(unsigned) { not_here(); }
    static void write_special(unsigned, const Word&) { not_here(); }

private:
    Bit host(Bit::Kind k) const {
        Bit b;
        b.kind = k;
        b.era = e_.era;
        return b;
    }
    static Bit in_value(Word v) {
        Bit b;
        b.kind = Bit::InValue;
        b.value = std::move(v);
        return b;
    }
    void put(unsigned n, const Word& v) {
        if (deferred_) {
            writes.push_back({n, v});
            return;
        }
        e_.keep_guest(n);
        const Emitter::Slot s = e_.slots[v.slot()];
        if (s.kind == Emitter::Slot::Imm) {
            e_.mov(e_.guest_operand(n), s.imm);
        } else if (s.kind == Emitter::Slot::Temp) {
            e_.mov(e_.guest_operand(n), e_.reg32(s.reg));
        } else {  // through a register of its own for the copy (the value keeps none)
            const Word t = e_.own(v);
            e_.mov(e_.guest_operand(n), e_.reg_of(t));
        }
    }
    void nz_of(const Word& v) {
        if (e_.slots[v.slot()].id != e_.compare_result) e_.compare_era = ~0u;  // from elsewhere
        const auto& s = e_.slots[v.slot()];
        if (s.kind == Emitter::Slot::Imm)
            e_.mov(Xbyak::util::r8, static_cast<std::uint64_t>(static_cast<std::int64_t>(
                                        static_cast<std::int32_t>(s.imm))));
        else
            e_.movsxd(Xbyak::util::r8, e_.in_reg(v));
    }
    void load_into(const Xbyak::Reg32& to, const Xbyak::RegExp& at, unsigned n, bool sign) {
        using namespace Xbyak::util;
        if (n == 4)
            e_.mov(to, dword[at]);
        else if (n == 2)
            sign ? e_.movsx(to, word[at]) : e_.movzx(to, word[at]);
        else
            sign ? e_.movsx(to, byte[at]) : e_.movzx(to, byte[at]);
    }
    Word extend(const Word& m, bool half, bool sign) {
        using namespace Xbyak::util;
        Word res = e_.temp();
        const auto rd = e_.reg_of(res);
        const auto& s = e_.slots[m.slot()];
        if (s.kind == Emitter::Slot::Guest) {
            const auto at = rdi + 4 * s.guest;
            if (half)
                sign ? e_.movsx(rd, word[at]) : e_.movzx(rd, word[at]);
            else
                sign ? e_.movsx(rd, byte[at]) : e_.movzx(rd, byte[at]);
        } else {
            const auto rm = e_.in_reg(m);
            if (half)
                sign ? e_.movsx(rd, rm.cvt16()) : e_.movzx(rd, rm.cvt16());
            else
                sign ? e_.movsx(rd, rm.cvt8()) : e_.movzx(rd, rm.cvt8());
        }
        return res;
    }
    // By a register's low byte, without the carry: LSL and LSR by 32 and more give 0, ASR the
    // sign, ROR the rotation by the amount mod 32 (x86's own).
    Shifted by_register(Word x, const Word& s, int kind) {
        using namespace Xbyak::util;
        Word count = e_.temp(Emitter::kEcx);
        {
            const auto& src = e_.slots[s.slot()];
            if (src.kind == Emitter::Slot::Guest)
                e_.movzx(ecx, byte[rdi + 4 * src.guest]);
            else
                e_.movzx(ecx, e_.in_reg(s).cvt8());
        }
        Word res = e_.own(std::move(x));
        const auto rd = e_.reg_of(res);
        e_.clobber();
        if (kind <= 1) {
            Word zero = e_.temp();
            e_.xor_(e_.reg_of(zero), e_.reg_of(zero));
            kind == 0 ? e_.shl(rd, cl) : e_.shr(rd, cl);  // by the amount mod 32
            e_.cmp(ecx, 32);
            e_.cmovae(rd, e_.reg_of(zero));  // 32 and more: all out
        } else if (kind == 2) {
            Word most = e_.temp();
            e_.mov(e_.reg_of(most), 31);
            e_.cmp(ecx, 31);
            e_.cmova(ecx, e_.reg_of(most));  // 32 and more: the sign everywhere, as by 31
            e_.sar(rd, cl);
        } else {
            e_.ror(rd, cl);
        }
        return {res, Bit{}};
    }
    // `words` words from the address in `base` all in SRAM and word aligned: their host
    // address (else to the slow way).
    // An address not aligned for an access of `n` bytes takes the slow way.
    void unaligned_is_slow(const Xbyak::Reg32& a, unsigned n, Xbyak::Label& slow) {
        if (n == 1) return;
        e_.test(a, n - 1);
        e_.jnz(slow, Xbyak::CodeGenerator::T_NEAR);
    }
    Word stack(const Word& base, unsigned words) {
        Xbyak::Label& slow = slow_();
        Word off = e_.own(base);
        const auto ro = e_.reg_of(off);
        e_.clobber();
        unaligned_is_slow(ro, 4, slow);
        e_.sub(ro, kSramBase);
        e_.cmp(ro, kSramSize - 4 * words);
        e_.ja(slow, Xbyak::CodeGenerator::T_NEAR);
        Word host = e_.temp();
        const auto rh = e_.reg64(e_.slots[host.slot()].reg);
        e_.mov(rh, reinterpret_cast<std::uintptr_t>(env_.sram));
        e_.add(rh, ro.cvt64());
        return host;
    }

    Emitter& e_;
    const Env& env_;
    const std::uint32_t at_;
    const Mode mode_;
    const bool deferred_;
    Xbyak::Label* branch_to_;
    SlowWay slow_;
};

// Returns where another run's branch goes on into this one (past the flags' loading).
const std::uint8_t* Emitter::run(std::uint32_t start, std::span<const Step> steps, const Env& env) {
    using namespace Xbyak::util;
    using blocks::Form;
    const Xbyak::Reg32 cf = r9d, vf = r10d;
    const Xbyak::Reg64 nz = r8;
    // One label per instruction of the run, and one at its end (where it returns).
    unsigned length = 0;
    for (const Step& s : steps) length += s.insns;
    std::vector<Xbyak::Label> label(length + 1);
    // Where a predicate taken joins: x86's flags are not known there.
    std::vector<bool> joined(length + 1, false);
    for (const Step& s : steps)
        if (s.is_predicate()) joined[s.join] = true;
    struct Taken {
        const Step* step;
        std::uint32_t at;  // the predicate's halfword index
        Xbyak::Label stub;
    };
    std::vector<Taken> taken;
    taken.reserve(steps.size());
    slots.clear();
    for (int i = 0; i < kPool; ++i) owner[i] = -1, held[i] = 0;

    mov(nz, qword[rsi + offsetof(Frame, nz)]);
    movzx(cf, byte[rsi + offsetof(Frame, c)]);
    movzx(vf, byte[rsi + offsetof(Frame, v)]);
    Xbyak::Label chained;
    L(chained);
    clobber();
    const std::uint8_t* const chained_at = here();
    // Back to the block executor at the halfword index in eax, the flags in the frame.
    const auto leave_at_eax = [&] {
        mov(qword[rsi + offsetof(Frame, nz)], nz);
        mov(byte[rsi + offsetof(Frame, c)], cf.cvt8());
        mov(byte[rsi + offsetof(Frame, v)], vf.cvt8());
        ret();
    };
    const auto leave = [&](std::uint32_t at) {
        mov(eax, at);
        leave_at_eax();
    };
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
    // The block at t entered by the branch, as the block executor enters it: when it fits
    // before the limit and it is not the last pass skip-ahead lets a loop's head count down,
    // the time and count of its last instruction, then on in its run (or returning at it);
    // otherwise back at the branch (`not_run`), which the block executor takes. (`from`: the
    // jump's halfword index, or kFallsThrough where the branch is not taken.)
    constexpr std::uint32_t kFallsThrough = ~std::uint32_t{0};
    const auto enter = [&](const Target& t, std::uint32_t from, Xbyak::Label& not_run) {
        mov(rdx, reinterpret_cast<std::uintptr_t>(t.entry));
        mov(rax, qword[rsi + offsetof(Frame, last_start)]);
        add(rax, t.cycles);
        movzx(ecx, word[rdx + offsetof(blocks::Entry, cycles_to_last)]);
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
        mov(qword[rsi + offsetof(Frame, last_start)], rax);
        movzx(ecx, byte[rdx + offsetof(blocks::Entry, insns_to_last)]);
        add(ecx, 1);
        add(qword[rsi + offsetof(Frame, last_done)], rcx);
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
    // The block at the (flash, even) address in eax entered by a jump of `cycles`, as the
    // block executor enters it: when it fits before the limit, `commit` (the jump's own
    // writes), the time and count of its last instruction, then on in its run (or returning
    // at it); otherwise to `not_run`, nothing done.
    const auto enter_at_eax = [&](unsigned cycles, std::uint32_t from, Xbyak::Label& not_run,
                                  auto&& commit) {
        shr(eax, 1);  // its index
        mov(ecx, eax);
        imul(rcx, rcx, sizeof(blocks::Entry));
        mov(r11, reinterpret_cast<std::uintptr_t>(env.entries));
        add(rcx, r11);  // its entry
        movzx(r11d, word[rcx + offsetof(blocks::Entry, cycles_to_last)]);
        add(r11, qword[rsi + offsetof(Frame, last_start)]);
        add(r11, cycles);
        mov(rdx, reinterpret_cast<std::uintptr_t>(env.limit));
        cmp(r11, qword[rdx]);
        jae(not_run, T_NEAR);
        mov(qword[rsi + offsetof(Frame, last_start)], r11);
        movzx(r11d, byte[rcx + offsetof(blocks::Entry, insns_to_last)]);
        add(r11d, 1);
        add(qword[rsi + offsetof(Frame, last_done)], r11);
        count_jump(from, 0, true);
        commit();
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

    // Back at instruction `at` (of the run) for the block executor, out of the way.
    std::vector<std::pair<unsigned, Xbyak::Label>> slow_ways;
    slow_ways.reserve(steps.size());

    unsigned offset = 0;
    for (const Step& s : steps) {
        if (s.insns) {  // (a jump that ends the block: where it returns)
            L(label[offset]);
            if (joined[offset]) clobber();
        }
        // The step's slow way, made when a word asks for it.
        Xbyak::Label* slow = nullptr;
        const SlowWay slow_way{&slow_ways, &slow, offset};
        const std::uint32_t at = start + offset;  // the step's first halfword
        const auto words = [&](Mode mode, bool deferred, Xbyak::Label* to, std::uint32_t index) {
            return Words(*this, env, index << 1, mode, deferred, to, slow_way);
        };
        const bool imm = (s.form >= Form::CmpImmBeq && s.form <= Form::CmpImmBle) ||
                         (s.form >= Form::PCmpImmBeq && s.form <= Form::PCmpImmBle);
        // A compare before its B<cond>, its flags set (mode Compare) or not.
        const auto compare = [&](Mode mode) {
            Words w = words(mode, false, nullptr, at);
            if (imm)
                thumb::stmt::CmpImm(w, blocks::unpack<thumb::RnImm>(s.operands));
            else
                thumb::stmt::CmpReg(w, blocks::unpack<thumb::HighRdnRm>(s.operands));
        };
        const auto bcond = [&](Mode mode, Xbyak::Label& to, std::uint32_t index) {
            Words w = words(mode, false, &to, index);
            thumb::stmt::Bcond(w, thumb::CondBranch{s.cond, {0}});
        };
        if (s.end == Step::End::None && !s.is_predicate()) {
            Words w = words(s.flags ? Mode::Flags : Mode::NoFlags, false, nullptr, at);
            if (!blocks::run_statement(s.form, w, s.operands))
                throw Xbyak::Error(Xbyak::ERR_INTERNAL);
        } else if (s.end == Step::End::None) {  // a predicate: taken, to its stub
            taken.push_back({&s, 0, {}});
            Taken& t = taken.back();
            if (s.form >= Form::PBeq && s.form <= Form::PBle) {
                t.at = at;
                bcond(Mode::NoFlags, t.stub, at);
            } else {
                t.at = at + 1;  // (the B<cond>, after the CMP)
                compare(Mode::CompareUnseen);
                bcond(Mode::NoFlags, t.stub, at + 1);
            }
        } else if (s.end == Step::End::Branch) {
            Xbyak::Label go, not_run;
            const bool fused = (s.form >= Form::CmpImmBeq && s.form <= Form::CmpRegBle);
            const bool conditional = fused || (s.form >= Form::Beq && s.form <= Form::Ble);
            const std::uint32_t branch_at = fused ? at + 1 : at;
            if (fused) compare(Mode::Compare);
            if (conditional) {
                bcond(Mode::Flags, go, branch_at);
                enter(s.not_taken, kFallsThrough, not_run);
                L(go);
            } else {
                Words w = words(Mode::Flags, false, nullptr, at);
                const auto b = thumb::Branch{{s.taken.index << 1}};
                s.form == Form::Bl ? thumb::stmt::Bl(w, b) : thumb::stmt::B(w, b);
            }
            enter(s.taken, branch_at, not_run);
            L(not_run);
            leave(at);
        } else {  // a jump: checked, then entered with its writes, or left to the executor
            Words w = words(Mode::Flags, true, nullptr, at);
            if (!blocks::run_statement(s.form, w, s.operands) || !w.target)
                throw Xbyak::Error(Xbyak::ERR_INTERNAL);
            // The writes it keeps (all but the known ones) on the host's stack.
            std::vector<unsigned> pushed;
            for (const Words::Write& wr : w.writes) {
                const Slot& v = slots[wr.value.slot()];
                if (v.kind == Slot::Imm) continue;
                if (v.kind == Slot::Temp) {
                    push(reg64(v.reg));
                } else {  // (through a register free now, which the value does not take)
                    const int r = take_reg();
                    if (v.kind == Slot::Guest)
                        mov(reg32(r), guest_operand(static_cast<unsigned>(v.guest)));
                    else if (v.kind == Slot::Mem)
                        mov(reg32(r), Xbyak::util::dword[reg64(v.reg) + v.disp]);
                    else
                        throw Xbyak::Error(Xbyak::ERR_INTERNAL);
                    push(reg64(r));
                }
                pushed.push_back(wr.reg);
            }
            Xbyak::Label not_run;
            (void)in_reg(*w.target, kEax);
            if (w.interworks) {
                if (w.can_return) {  // an exception return?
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
            const auto n_pushed = static_cast<unsigned>(pushed.size());
            enter_at_eax(w.cost, at, not_run, [&] {
                unsigned k = 0;
                for (const Words::Write& wr : w.writes) {
                    const Slot& v = slots[wr.value.slot()];
                    if (v.kind == Slot::Imm) {
                        mov(guest_operand(wr.reg), v.imm);
                        continue;
                    }
                    mov(ecx, dword[rsp + 8 * (n_pushed - 1 - k++)]);
                    mov(guest_operand(wr.reg), ecx);
                }
                if (n_pushed) add(rsp, 8 * n_pushed);
            });
            L(not_run);
            if (n_pushed) add(rsp, 8 * n_pushed);
            leave(at);
        }
        if (!all_free()) throw Xbyak::Error(Xbyak::ERR_INTERNAL);  // a value left behind
        offset += s.insns;
    }
    L(label[length]);
    leave(start + length);
    // Taken predicates, out of the way: what they skip taken back, then on at the join.
    for (Taken& t : taken) {
        L(t.stub);
        sub(qword[rsi + offsetof(Frame, last_start)], t.step->cycles_back);
        sub(qword[rsi + offsetof(Frame, last_done)], t.step->insns_back);
        count_jump(t.at, start + t.step->join, false);
        jmp(label[t.step->join], T_NEAR);
    }
    for (auto& [at, where] : slow_ways) {
        L(where);
        leave(start + at);
    }
    return chained_at;
}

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
        else {
            ++impl_->refused;
        }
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
