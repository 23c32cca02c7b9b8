// The block executor: flash code, predecoded, a basic block at a time.
//
// Flash does not change while the core runs (only the loader and the debugger write it, and
// each such write bumps the bus's flash generation), so every flash instruction is decoded
// once, the first time it runs, into an Entry (forms.hpp): the label of its form, its form's
// operands (a branch's target and a literal's address resolved). A block runs from where
// control arrives to the next instruction that changes the flow. Each entry carries the cycles
// and the instructions from its start to the start of the last instruction of its block, so
// where a block is entered one sum gives the cycle its last instruction starts at: when that is before the run's
// limit (the next event) the whole block runs with no check and no count of its own (the
// exact time and count at any instruction are that sum less its own distance), and events
// still fire at the very instruction boundary they would fire at one instruction at a time.
//
// Every form runs its instruction's statement (insns.hpp) with this executor's words (InBlock,
// below): nothing here says again what an instruction does. The forms (forms.hpp) differ in
// what the decoder knew. Nothing can look at the flags inside a block, only where it ends or
// may be left (a memory access, which can fault or reach a device or a watchpoint). So an
// instruction whose flags are all set again before such a point runs without working them out
// (its Nf form), and a CMP run with its B<cond> decides the branch from its operands and keeps
// them: C and V are worked out from them only when read or when the members get the flags.
//
// A B<cond> a few instructions forward over operations on registers need not end its block: it
// runs as a predicate on what it skips (decode_block), which keeps the old values when it is
// taken, with no branch of the host's to mispredict (restoring division, normalising and
// rounding in soft float skip one or two operations on the data's bits).
//
// On x86-64 hosts runs of these instructions are compiled to host code as well (jit.hpp): where
// a run begins, its Run operation calls it in place of the instruction's own, when the block
// executor could take its fast way there (no bus hook, no recording, the instruction not
// skipped), and the executor goes on wherever the run returns. A run begins where a block
// does, where a branch enters decoded code, and after what a run cannot hold.
//
// Whatever the block executor does not do itself it leaves, at an instruction boundary, to
// the instruction executor (execute.cpp): a block that does not fit before the limit (it goes
// on one instruction at a time), the system instructions (WFI, WFE, SEV, MSR, MRS, barriers,
// SVC, BKPT), PC as an operand of the high-register forms, undefined encodings, literal loads
// while bus hooks watch, and code outside flash. Device accesses and faults go through the
// same slow paths as there, so both executors do exactly the same thing.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core_impl.hpp"
#include "decode.hpp"
#include "forms.hpp"
#include "insns.hpp"
#include "memory_inl.hpp"

namespace orvex {

using blocks::Entry;
using blocks::Form;
using thumb::Op;

namespace {

using namespace thumb;  // the operand types

constexpr unsigned index_of(Form f) { return static_cast<unsigned>(f); }
constexpr Form form_at(unsigned i) { return static_cast<Form>(i); }
constexpr unsigned offset(Form f, Form first) { return index_of(f) - index_of(first); }
constexpr bool is_bcond(Form f) { return f >= Form::Beq && f <= Form::Ble; }
// Each condition's number, by its B<cond>'s name (conditions.hpp).
#define ORVEX_COND_NUMBER(name, cond) [[maybe_unused]] constexpr unsigned kCondOf##name = cond;
ORVEX_BCONDS(ORVEX_COND_NUMBER)
#undef ORVEX_COND_NUMBER

// ---------------------------------------------------------------------------------------------
// What a statement does, for the decoder

// The flags as the liveness keeps them: N and Z (kept together), C and V.
enum : unsigned { kNZ = 1, kC = 2, kV = 4, kAllFlags = kNZ | kC | kV };

// The words of a statement run only to see what it does (insns.hpp): the flags it may set, those
// it always sets and those it reads, whether it reaches memory, ends its block or is a system
// instruction, and its cycles (when it does not branch, and when it does).
struct Facts {
    using Word = std::uint32_t;
    // A flag's value: here only whether it is the carry as it was (a shift by 0 keeps it).
    struct Bit {
        bool kept_carry = false;
    };
    struct Sum {
        Word result = 0;
        Bit carry, overflow;
    };
    struct Shifted {
        Word result = 0;
        Bit carry;
    };
    std::uint32_t at = 0;
    unsigned sets = 0, kills = 0, reads = 0, base_cycles = 0, taken = 0;
    bool memory = false, ends = false, system = false;

    static Word r(unsigned) { return 0; }
    static Word operand(Reg) { return 0; }
    static void set_r(unsigned, Word) {}
    static Word imm(std::uint32_t v) { return v; }
    Word pc() const { return at; }
    static Bit carry() { return {true}; }
    void read(Bit b) {
        if (b.kept_carry) reads |= kC;
    }
    void set_nz(Word) { sets |= kNZ, kills |= kNZ; }
    void set_nzc(Word, Bit c) {
        set_nz(0);
        sets |= kC;
        if (!c.kept_carry) kills |= kC;
    }
    void set_nzcv(Word, Bit c, Bit) {
        set_nzc(0, c);
        sets |= kV, kills |= kV;
    }
    static Sum add(Word, Word) { return {}; }
    static Sum sub(Word, Word) { return {}; }
    Sum adc(Word, Word, Bit c) { return read(c), Sum{}; }
    Sum sbc(Word, Word, Bit c) { return read(c), Sum{}; }
    static Word add_word(Word, Word) { return 0; }
    static Word and_(Word, Word) { return 0; }
    static Word orr(Word, Word) { return 0; }
    static Word eor(Word, Word) { return 0; }
    static Word bic(Word, Word) { return 0; }
    static Word mvn(Word) { return 0; }
    static Word mul(Word, Word) { return 0; }
    static Shifted lsl_c(Word, unsigned) { return {}; }
    static Shifted lsr_c(Word, unsigned) { return {}; }
    static Shifted asr_c(Word, unsigned) { return {}; }
    // By a register: by 0 the carry goes through as it was.
    static Shifted lsl_c_by(Word, Word, Bit c) { return {0, c}; }
    static Shifted lsr_c_by(Word, Word, Bit c) { return {0, c}; }
    static Shifted asr_c_by(Word, Word, Bit c) { return {0, c}; }
    static Shifted ror_c_by(Word, Word, Bit c) { return {0, c}; }
    static Word sxth(Word) { return 0; }
    static Word sxtb(Word) { return 0; }
    static Word uxth(Word) { return 0; }
    static Word uxtb(Word) { return 0; }
    static Word rev(Word) { return 0; }
    static Word rev16(Word) { return 0; }
    static Word revsh(Word) { return 0; }
    template <unsigned N, bool kSigned>
    bool load(Word, Word& v) {
        v = 0;
        return memory = true;
    }
    template <unsigned N>
    bool store(Word, Word) {
        return memory = true;
    }
    bool store_multiple(Word, RegList) { return memory = true; }
    bool load_multiple(Word, RegList list, Word* vals) {
        for (unsigned i = 0; i < list.count(); ++i) vals[i] = 0;
        return memory = true;
    }
    void branch(std::uint32_t, unsigned n) { ends = true, taken = n; }
    void call(std::uint32_t, unsigned n) { ends = true, taken = n; }
    void branch_if(unsigned, std::uint32_t, unsigned n) { ends = true, taken = n; }
    void jump(Word, unsigned n) { ends = true, taken = n; }
    void interwork(Word, bool, unsigned n) { ends = true, taken = n; }
    void cycles(unsigned n) { base_cycles = n; }
    void set_primask(bool) { system = true; }
    bool breakpoint(std::uint32_t) { return system = true; }
    void wait_for_event() { system = true; }
    void wait_for_interrupt() { system = true; }
    void send_event() { system = true; }
    bool undefined() { return system = true; }
    void supervisor_call() { system = true; }
    Word read_special(unsigned) { return system = true; }
    void write_special(unsigned, Word) { system = true; }
    // Its cycles when it does not branch, or those of the branch for one that always does.
    unsigned own_cycles() const { return base_cycles ? base_cycles : taken; }
};

template <class S, class O>
Facts facts_of(S statement, std::uint32_t at, const O& o) {
    Facts f;
    f.at = at;
    statement(f, o);
    return f;
}

// ---------------------------------------------------------------------------------------------
// The forms, as the decoder chooses them

// Of each register form: the form without its flags, its predicated form (which sets none),
// and the register form each form is (itself, or the one it runs without flags or predicated).
struct FormRelations {
    std::array<Form, blocks::kForms> without_flags{}, predicated{}, base{};
};
constexpr FormRelations kRelations = [] {
    FormRelations t;
    for (unsigned i = 0; i < blocks::kForms; ++i) {
        t.without_flags[i] = t.predicated[i] = Form::Count;
        t.base[i] = form_at(i);
    }
#define ORVEX_RELATE(form, statement, Ops, facts)                  \
    t.without_flags[index_of(Form::form)] = Form::form##Nf;        \
    t.predicated[index_of(Form::form)] = Form::P##form;            \
    t.predicated[index_of(Form::form##Nf)] = Form::P##form;        \
    t.base[index_of(Form::form##Nf)] = Form::form;                 \
    t.base[index_of(Form::P##form)] = Form::form;
    ORVEX_REGISTER_FORMS(ORVEX_RELATE)
#undef ORVEX_RELATE
    return t;
}();
// Whether a form is a register form as it is, with whatever flags its statement sets.
constexpr bool with_flags(Form f) { return kRelations.without_flags[index_of(f)] != Form::Count; }

// A form that runs `first` and goes on straight to `then`.
struct Chain {
    Form first, then, both;
};
constexpr Chain kChains[] = {
#define ORVEX_CHAIN_ENTRY(first, then) {Form::first, Form::then, Form::first##To##then},
#define ORVEX_CHAIN_ROW(first) ORVEX_CHAIN_THEN(ORVEX_CHAIN_ENTRY, first)
    ORVEX_CHAIN_FIRST(ORVEX_CHAIN_ROW)
#undef ORVEX_CHAIN_ROW
#undef ORVEX_CHAIN_ENTRY
#define ORVEX_LINK_ENTRY(name, first, then) {Form::first, Form::then, Form::name},
#define ORVEX_PLINK_ENTRY(name, prefix, cond, then) {Form::P##prefix##cond, Form::then, Form::name},
    ORVEX_CHAIN_LINKS(ORVEX_LINK_ENTRY) ORVEX_PCHAIN_LINKS(ORVEX_PLINK_ENTRY)
#undef ORVEX_PLINK_ENTRY
#undef ORVEX_LINK_ENTRY
};

// What a compiled run takes each form as: a pair's or a link's as its first form (the run goes
// on to the next step itself), every other form as it is.
constexpr auto kRunsAs = [] {
    std::array<Form, blocks::kForms> t{};
    for (unsigned i = 0; i < blocks::kForms; ++i) t[i] = form_at(i);
    for (int pass = 0; pass < 4; ++pass)
        for (const Chain& ch : kChains) t[index_of(ch.both)] = t[index_of(ch.first)];
    return t;
}();

// The facts of a form's statement on the operands of `e` (at address `at`); a form that is no
// statement's (the machinery, the branches) has none but that it may leave the block.
Facts form_facts(Form f, std::uint32_t at, const Entry& e) {
    switch (f) {
#define ORVEX_FACTS_R(form, statement, Ops, facts) \
    case Form::form:                               \
    case Form::form##Nf:                           \
    case Form::P##form: return facts_of(thumb::stmt::statement<Facts>, at, e.ops<Ops>());
#define ORVEX_FACTS_M(form, statement, Ops) \
    case Form::form: return facts_of(thumb::stmt::statement<Facts>, at, e.ops<Ops>());
#define ORVEX_FACTS_E(form, statement, Ops, facts) ORVEX_FACTS_M(form, statement, Ops)
        ORVEX_REGISTER_FORMS(ORVEX_FACTS_R)
        ORVEX_MEMORY_FORMS(ORVEX_FACTS_M)
        ORVEX_ENDING_FORMS(ORVEX_FACTS_E)
#undef ORVEX_FACTS_E
#undef ORVEX_FACTS_M
#undef ORVEX_FACTS_R
    default: {
        Facts none;
        none.memory = true;
        return none;
    }
    }
}

// Whether the operands of `e` meet the facts a form assumes of them (forms.hpp).
bool meets_facts(Form f, const Entry& e) {
    switch (f) {
#define ORVEX_MEETS(form, statement, Ops, facts) \
    case Form::form: {                           \
        const Ops o = e.ops<Ops>();              \
        (void)o;                                 \
        return facts;                            \
    }
        ORVEX_REGISTER_FORMS(ORVEX_MEETS)
        ORVEX_ENDING_FORMS(ORVEX_MEETS)
#undef ORVEX_MEETS
    default: return true;
    }
}

// How the liveness of the flags sees a form: the flags it may set, those it sets whatever
// they were, those it reads, and whether it may leave the block before it (a memory access,
// the instruction executor's, the end of the block): everything is seen there.
struct FlagUse {
    unsigned sets = 0, kills = 0, reads = 0;
    bool leaves = false;
};
FlagUse flag_use(Form f, std::uint32_t at, const Entry& e) {
    const Facts facts = form_facts(f, at, e);
    if (facts.memory || facts.ends || facts.system) return {0, 0, kAllFlags, true};
    return {facts.sets, facts.kills, facts.reads, false};
}

// The flags a condition reads (conditions.hpp), as the liveness keeps them.
constexpr unsigned cond_reads(unsigned cond) {
    const unsigned f = thumb::reads(cond);
    return (f & (thumb::kFlagN | thumb::kFlagZ) ? unsigned{kNZ} : 0u) |
           (f & thumb::kFlagC ? unsigned{kC} : 0u) | (f & thumb::kFlagV ? unsigned{kV} : 0u);
}

// Flash's halfwords index the entries, and a decoded branch keeps its target's index.
static_assert(kFlashSize / 2 <= 0x10000);

// An instruction's block form: its form, its cycles (when it does not branch), its size, and
// whether it ends its block (the executor checks the limit after it). Its operands are in its
// entry.
struct Decoded {
    Form form = Form::Defer;
    unsigned cycles = 0;
    unsigned size = 2;
    bool ends = true;
};

// The block form of the instruction at `a` (first halfword hw, second hw2 when `has_hw2`), its
// operands (decoded as every executor decodes them, insns.hpp) into `e`. What this executor
// leaves to the instruction executor (the system instructions, PC as an operand, undefined
// encodings) defers.
Decoded decode_insn(Entry& e, std::uint32_t a, std::uint32_t hw, std::uint32_t hw2, bool has_hw2) {
    namespace ops = thumb::operands;
    const std::uint32_t pc = a;
    // A form with these operands, if they meet its facts.
    const auto as = [&](Form form, const auto& o) -> Decoded {
        e.set_ops(o);
        if (!meets_facts(form, e)) return {};
        const Facts facts = form_facts(form, a, e);
        // (CPSIE, CPSID end their block: the exception state is looked at after them.)
        return {form, facts.own_cycles(), 2, facts.ends || facts.system};
    };
    // A branch to a target decoded with it (one outside flash is the instruction executor's).
    const auto branch = [&](Form form, std::uint32_t target, unsigned cycles) -> Decoded {
        if (target >= kFlashSize) return {};
        e.set_ops(blocks::DecodedBranch{static_cast<std::uint16_t>(target >> 1),
                                        static_cast<std::uint8_t>(target <= a)});
        return {form, cycles, 2, true};
    };
    switch (thumb::op_of(hw)) {
    case Op::MovsReg: return as(Form::MovsReg, ops::rd_rm(hw));
    case Op::LslImm: return as(Form::LslImm, ops::lsl_imm(hw));
    case Op::LsrImm: {
        const ShiftImm o = ops::shift_imm(hw);
        return as(o.shift == 32 ? Form::Lsr32 : Form::LsrImm, o);
    }
    case Op::AsrImm: {
        const ShiftImm o = ops::shift_imm(hw);
        return as(o.shift == 32 ? Form::Asr32 : Form::AsrImm, o);
    }
    case Op::AddReg: return as(Form::AddReg, ops::rd_rn_rm(hw));
    case Op::SubReg: return as(Form::SubReg, ops::rd_rn_rm(hw));
    case Op::AddImm3: return as(Form::AddImm, ops::rd_rn_imm3(hw));
    case Op::SubImm3: return as(Form::SubImm, ops::rd_rn_imm3(hw));
    case Op::MovImm: return as(Form::MovImm, ops::rd_imm8(hw));
    case Op::CmpImm: return as(Form::CmpImm, ops::rn_imm8(hw));
    case Op::AddImm8: return as(Form::AddImm, ops::rdn_imm8(hw));
    case Op::SubImm8: return as(Form::SubImm, ops::rdn_imm8(hw));
#define ORVEX_DP(name) \
    case Op::name: return as(Form::name, ops::rdn_rm(hw));
        ORVEX_DP(And) ORVEX_DP(Eor) ORVEX_DP(LslReg) ORVEX_DP(LsrReg) ORVEX_DP(AsrReg)
        ORVEX_DP(Adc) ORVEX_DP(Sbc) ORVEX_DP(Ror) ORVEX_DP(Tst) ORVEX_DP(Rsb) ORVEX_DP(Cmn)
        ORVEX_DP(Orr) ORVEX_DP(Mul) ORVEX_DP(Bic) ORVEX_DP(Mvn)
#undef ORVEX_DP
    case Op::CmpReg: return as(Form::CmpReg, ops::low_rn_rm(hw));
    case Op::CmpHi: return as(Form::CmpReg, ops::high(hw));
    case Op::AddHi: {  // ADD PC, Rm: a jump
        const HighRdnRm o = ops::high(hw);
        return as(o.dn == kPc ? Form::AddPc : Form::AddHi, o);
    }
    case Op::MovHi: {  // MOV PC, Rm: a jump (a table's, say)
        const HighRdnRm o = ops::high(hw);
        return as(o.dn == kPc ? Form::MovPc : Form::MovHi, o);
    }
    case Op::Bx: return (hw & 7) ? Decoded{} : as(Form::Bx, ops::branch_reg(hw));
    case Op::Blx: return (hw & 7) ? Decoded{} : as(Form::Blx, ops::branch_reg(hw));
    case Op::LdrLit: {  // the literal's word in flash, which does not change under a decoded block
        const PcRelative lit = ops::pc_relative(pc, hw);
        if (lit.addr > kFlashSize - 4) return {};
        return as(Form::LdrConst, blocks::Literal{lit.d, static_cast<std::uint16_t>(lit.addr >> 2)});
    }
    case Op::Adr: {
        const PcRelative adr = ops::pc_relative(pc, hw);
        return as(Form::MovConst, blocks::Literal{adr.d, static_cast<std::uint16_t>(adr.addr >> 2)});
    }
#define ORVEX_LS(name, operands) \
    case Op::name: return as(Form::name, operands);
        ORVEX_LS(StrReg, ops::ls_reg(hw)) ORVEX_LS(StrhReg, ops::ls_reg(hw))
        ORVEX_LS(StrbReg, ops::ls_reg(hw)) ORVEX_LS(LdrsbReg, ops::ls_reg(hw))
        ORVEX_LS(LdrReg, ops::ls_reg(hw)) ORVEX_LS(LdrhReg, ops::ls_reg(hw))
        ORVEX_LS(LdrbReg, ops::ls_reg(hw)) ORVEX_LS(LdrshReg, ops::ls_reg(hw))
        ORVEX_LS(StrImm, ops::ls_imm(hw, 4)) ORVEX_LS(LdrImm, ops::ls_imm(hw, 4))
        ORVEX_LS(StrbImm, ops::ls_imm(hw, 1)) ORVEX_LS(LdrbImm, ops::ls_imm(hw, 1))
        ORVEX_LS(StrhImm, ops::ls_imm(hw, 2)) ORVEX_LS(LdrhImm, ops::ls_imm(hw, 2))
#undef ORVEX_LS
    case Op::StrSp: return as(Form::StrImm, ops::sp_imm8(hw));
    case Op::LdrSp: return as(Form::LdrImm, ops::sp_imm8(hw));
    case Op::AddSpImm: return as(Form::AddConst, ops::sp_plus(hw));
    case Op::AddSp: return as(Form::AddSp, ops::sp_add(hw));
    case Op::SubSp: return as(Form::AddSp, ops::sp_sub(hw));
#define ORVEX_UNARY(name) \
    case Op::name: return as(Form::name, ops::rd_rm(hw));
        ORVEX_UNARY(Sxth) ORVEX_UNARY(Sxtb) ORVEX_UNARY(Uxth) ORVEX_UNARY(Uxtb) ORVEX_UNARY(Rev)
        ORVEX_UNARY(Rev16) ORVEX_UNARY(Revsh)
#undef ORVEX_UNARY
    case Op::Push: {
        const List o = ops::push_list(hw);
        return o.list.bits ? as(Form::Push, o) : Decoded{};
    }
    case Op::Pop: {
        const List o = ops::pop_list(hw);
        return o.list.bits ? as(Form::Pop, o) : Decoded{};
    }
    case Op::PopPc: return as(Form::PopPc, ops::pop_list(hw));
    case Op::Stm:
    case Op::Ldm: {
        const BaseList o = ops::base_list(hw);
        if (!o.list.bits) return {};
        return as(thumb::op_of(hw) == Op::Stm ? Form::Stm : Form::Ldm, o);
    }
    case Op::Cps:  // the exception state changed: it is looked at before going on
        return hw == 0xB662 || hw == 0xB672 ? as(Form::Cps, ops::primask(hw)) : Decoded{};
    case Op::Hint:  // WFE, WFI, SEV and the undefined forms: the instruction executor
        return (hw & 0xF) ? Decoded{} : as(Form::Nop, ops::hint(hw));
#define ORVEX_BCOND_DECODE(name, cond) \
    case Op::name: return branch(Form::name, ops::cond_branch(pc, hw).target, 1);
        ORVEX_BCONDS(ORVEX_BCOND_DECODE)
#undef ORVEX_BCOND_DECODE
    case Op::B: return branch(Form::B, ops::b(pc, hw).target, 1);
    case Op::Wide: {
        if (!has_hw2 || thumb::wide_op(hw, hw2) != thumb::WideOp::Bl) return {};
        Decoded d = branch(Form::Bl, ops::bl(pc, hw, hw2).target, 3);
        d.size = 4;
        return d;
    }
    default: return {};  // BKPT, UDF, SVC, undefined
    }
}

// A forward B<cond> over at most this many instructions may run as a predicate on them.
constexpr unsigned kMaxSkipped = 4;

// Runs shorter than this stay with the block executor (entering one costs about what two
// instructions do there).
constexpr unsigned kMinRun = 3;

// Whether a compiled run can hold a form (as it runs it: a pair's first), with or without its
// flags: the register forms but for the carry of a shift by a register and ROR's, loads and
// stores, PUSH and POP (LDM and STM stay with the block executor), and the predicates.
bool compilable(Form f) {
    switch (f) {
    case Form::LslReg:
    case Form::LsrReg:
    case Form::AsrReg:
    case Form::Ror:
    case Form::Stm:
    case Form::Ldm: return false;
    default: break;
    }
    const unsigned i = index_of(f);
    return (i >= index_of(Form::MovsReg) && i <= index_of(Form::Pop)) ||
           (f >= Form::PBeq && f <= Form::PBle) ||
           (f >= Form::PCmpImmBeq && f <= Form::PCmpRegBle);
}

// The run's steps up to the first predicate whose stretch goes beyond their end (the run had
// `length` instructions), as many times as that cuts: the length left.
unsigned cut_at_stretches(std::vector<jit::Step>& steps, unsigned length) {
    for (bool cut = true; cut;) {
        cut = false;
        unsigned at = 0;
        for (std::size_t k = 0; k < steps.size(); at += steps[k++].insns)
            if (steps[k].is_predicate() && steps[k].join > length) {
                steps.resize(k);
                length = at;
                cut = true;
                break;
            }
    }
    return length;
}

}  // namespace

// The form whose label `label` is, in either table of the block executor's.
std::optional<Form> Cpu::Impl::form_of(const void* label) {
    static const auto* const kForms = [] {
        auto* m = new std::unordered_map<const void*, Form>;
        for (const void* const* table : {labels_of(false), labels_of(true)})
            for (unsigned i = 0; i < blocks::kForms; ++i) m->emplace(table[i], form_at(i));
        return m;
    }();
    const auto it = kForms->find(label);
    if (it == kForms->end()) return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------------------------------------
// Compiled runs

// The entry at `a` as a step of a compiled run, or nothing when it cannot be one.
std::optional<jit::Step> Cpu::Impl::run_step(std::uint32_t a, const void* const* labels) const {
    const Entry& e = icache[a >> 1];
    const void* const as_decoded =
        e.form == labels[index_of(Form::Run)] ? runs[a >> 1].form : e.form;
    const std::optional<Form> decoded = form_of(as_decoded);
    if (!decoded) return std::nullopt;
    const Form f = kRunsAs[index_of(*decoded)];
    if (!compilable(f)) return std::nullopt;
    jit::Step st;
    st.form = f;
    st.operands = e.operands;
    st.flags = with_flags(f);
    if (f >= Form::PBeq && f <= Form::PBle) {  // a predicate on the flags
        const auto p = e.ops<blocks::Predicate>();
        st.cond = static_cast<std::uint8_t>(offset(f, Form::PBeq));
        st.cycles_back = p.cycles_back;
        st.insns_back = p.insns_back;
        st.join = static_cast<std::uint16_t>(p.insns_back + 1);  // from itself, past what it skips
    } else if (f >= Form::PCmpImmBeq && f <= Form::PCmpRegBle) {  // CMP, then its predicate
        const bool imm = f <= Form::PCmpImmBle;
        const auto p = icache[(a >> 1) + 1].ops<blocks::Predicate>();
        st.cond = static_cast<std::uint8_t>(offset(f, imm ? Form::PCmpImmBeq : Form::PCmpRegBeq));
        st.cycles_back = p.cycles_back;
        st.insns_back = p.insns_back;
        st.join = static_cast<std::uint16_t>(p.insns_back + 2);
        st.insns = 2;
    }
    return st;
}

// The instruction at `b` that ends its block (B, BL, B<cond>, a CMP with its B<cond>, BX, BLX,
// MOV PC, POP {..., PC}) as a run's last step, or nothing when it is another.
std::optional<jit::Step> Cpu::Impl::branch_step(std::uint32_t b) {
    if (b + 2 >= kFlashSize) return std::nullopt;
    const Entry& e = icache[b >> 1];
    const std::optional<Form> f = form_of(e.form);
    if (!f) return std::nullopt;
    jit::Step st;
    st.form = *f;
    st.operands = e.operands;
    st.insns = 0;  // the run returns at the branch when it does not take it itself
    st.end = jit::Step::End::Branch;
    std::uint32_t at = b >> 1;    // the B<cond>'s index
    bool backward_counts = true;  // a backward branch counts its target for skip-ahead
    unsigned cycles = 2;
    bool conditional = true;
    if ((*f >= Form::CmpImmBeq && *f <= Form::CmpImmBle) ||
        (*f >= Form::CmpRegBeq && *f <= Form::CmpRegBle)) {
        const bool imm = *f <= Form::CmpImmBle;
        st.cond = static_cast<std::uint8_t>(offset(*f, imm ? Form::CmpImmBeq : Form::CmpRegBeq));
        ++at;
    } else if (is_bcond(*f)) {
        st.cond = static_cast<std::uint8_t>(offset(*f, Form::Beq));
    } else if (*f == Form::B) {
        conditional = false;
    } else if (*f == Form::Bl) {
        conditional = false;
        backward_counts = false;
        cycles = 3;
    } else if (*f == Form::Bx || *f == Form::Blx || *f == Form::MovPc || *f == Form::PopPc) {
        st.end = jit::Step::End::Jump;
        return st;
    } else {
        return std::nullopt;
    }
    CompiledRun* const all = compiled_runs();
    const auto branch = icache[at].ops<blocks::DecodedBranch>();
    const auto target = [&](std::uint32_t index, unsigned ncycles, bool backward) {
        jit::Target t;
        t.index = index;
        t.cycles = ncycles;
        t.entry = &icache[index];
        t.code = &all[index].chained;
        if (backward && skip_enabled && !retired(index << 1)) t.passes_left = &passes_left[index];
        return t;
    };
    st.taken = target(branch.target, cycles, backward_counts && branch.counts);
    if (conditional) st.not_taken = target(at + 1, 1, false);
    return st;
}

// A run compiled from `addr`, where a branch enters decoded code (the middle of a block, of
// a run, say): as far as the instructions a run can hold go there, less what would end inside
// a predicate's stretch. Entered there, nothing before it was skipped.
void Cpu::Impl::compile_entry_run(std::uint32_t addr, const void* const* labels) {
    if (addr >= kFlashSize) return;
    const Entry& e = icache[addr >> 1];
    if (e.saturated() || e.form == labels[index_of(Form::Run)]) return;
    std::vector<jit::Step> steps;
    install_run(addr, steps, collect_run(addr, kFlashSize / 2, steps, labels), labels);
}

// Into `steps`, the entries from `addr` on that a run can hold, up to `most` instructions: how
// many instructions they are.
unsigned Cpu::Impl::collect_run(std::uint32_t addr, unsigned most, std::vector<jit::Step>& steps,
                                const void* const* labels) const {
    unsigned length = 0;
    for (std::uint32_t a = addr; a < kFlashSize && length < most;) {
        std::optional<jit::Step> st = run_step(a, labels);
        if (!st) break;
        st->join = static_cast<std::uint16_t>(st->join + length);  // from the run's first
        steps.push_back(*st);
        length += st->insns;
        a += 2 * st->insns;
    }
    return length;
}

// The run from `addr` of `steps` (`length` instructions), less what would end inside a
// predicate's stretch, with the instruction that ends its block when it gets there, compiled
// and entered at `addr` from now on when it is long enough. Returns its length, 0 when it is
// not.
unsigned Cpu::Impl::install_run(std::uint32_t addr, std::vector<jit::Step>& steps, unsigned length,
                                const void* const* labels) {
    const unsigned walked = length;
    length = cut_at_stretches(steps, length);
    unsigned size = length;  // as instructions for the block executor
    if (length == walked) {
        if (std::optional<jit::Step> end = branch_step(addr + 2 * length)) {
            const bool compare = (end->form >= Form::CmpImmBeq && end->form <= Form::CmpImmBle) ||
                                 (end->form >= Form::CmpRegBeq && end->form <= Form::CmpRegBle);
            size += compare ? 2 : 1;
            steps.push_back(*end);
            // A branch back to a head: this run is compiled again when the head retires or
            // returns (once each: as many as such pairs in flash, however long the board runs).
            const std::pair<std::uint32_t, std::uint32_t> c{end->taken.index, addr >> 1};
            if (end->end == jit::Step::End::Branch && c.first < (addr >> 1) + size &&
                std::find(loop_runs.begin(), loop_runs.end(), c) == loop_runs.end())
                loop_runs.push_back(c);
        }
    }
    if (size < kMinRun || length == 0) return 0;
    jit::Env env;
    env.regs = r;
    env.limit = &limit;
    env.ipsr = &ipsr;
    env.sram = sram;
    env.flash = flash;
    env.entries = icache.data();
    env.runs = reinterpret_cast<const std::uint8_t*>(compiled_runs());
    env.run_size = sizeof(CompiledRun);
    env.chained_at = offsetof(CompiledRun, chained);
    if (counting) {
        env.begun = counting->begun();
        env.jumped = counting->jumped();
    }
    if (!compiler) compiler = std::make_unique<jit::Compiler>();
    const jit::Compiler::Code code = compiler->compile(addr >> 1, steps, env);
    if (!code.fn) {
        runs_full = compiler->full();
        return 0;
    }
    Entry& e = icache[addr >> 1];
    compiled_runs()[addr >> 1] = {code.fn, e.form, code.chained};
    e.form = labels[index_of(Form::Run)];
    return length;
}

// The runs that branch back to `head`, compiled again (counting its passes while it is not
// retired).
void Cpu::Impl::recompile_runs_to(std::uint32_t head) {
    if (!runs) return;
    std::vector<std::uint32_t> starts;
    for (const auto& [to, from] : loop_runs)
        if (to == head >> 1) starts.push_back(from);
    const void* const compiled = icache_labels[index_of(Form::Run)];
    for (const std::uint32_t at : starts) {
        Entry& e = icache[at];
        if (e.form != compiled) continue;  // given way, or compiled again since
        e.form = runs[at].form;
        runs[at] = {};
        compile_entry_run(at << 1, icache_labels);
    }
}

// A branch back to a retired head loses its count until the head returns (skip-ahead's named
// calls: it never writes an entry itself).
void Cpu::Impl::uncount_branch(std::uint32_t index) {
    Entry& e = icache[index];
    auto b = e.ops<blocks::DecodedBranch>();
    b.counts = 0;
    e.set_ops(b);
    uncounted.push_back({index, icache_resets});
}

void Cpu::Impl::recount_branches() {
    for (const Uncounted& u : uncounted)
        if (u.resets == icache_resets) {
            Entry& e = icache[u.index];
            auto b = e.ops<blocks::DecodedBranch>();
            b.counts = 1;
            e.set_ops(b);
        }
    uncounted.clear();
}

// ---------------------------------------------------------------------------------------------
// Predecoding

// Decodes the block from `addr`: every instruction up to the first that ends a block, or up
// to one decoded before (whose distances to its block's end the walked ones build on).
//
// A B<cond> a short way forward (kMaxSkipped instructions at most) need not end the block: it
// may run as a predicate on the instructions it skips, when each of them can run predicated
// (a register form whose flags no one sees, or such a B<cond> itself). Taken, it marks them
// skipped (they keep the old values) and takes back what they would have cost: the distances
// of every instruction are those of the path that skips nothing, the longest, so the block's
// end comes that much earlier and every later instruction's time and count stay exact.
// Nothing can leave the block inside a skipped stretch, and an entry into the middle of one
// runs everything from there (the predicates are all "run" where a block is entered). The
// flags after such a branch are those someone may see on either path.
void Cpu::Impl::decode_block(std::uint32_t addr, const void* const* labels) {
    struct Walked {
        std::uint32_t addr;
        unsigned cycles;
        Form form;
        bool skips = false;       // a B<cond> a short way forward
        unsigned join = 0;        // where the instructions it skips end, when it predicates them
        unsigned live_in = 0;     // the flags someone may see before it
        unsigned live_out = 0;    // and after it (a predicate: on either path)
        bool predicable = false;  // may run predicated
        bool in_form = false;     // runs in its predicated form already
        bool fused = false;       // a CMP run with the predicate after it
    };
    Walked walked[256];
    unsigned n = 0;
    bool ended = false;  // the last walked instruction ends the block
    // Otherwise: the distances and address of the one after it.
    std::uint32_t tail_cycles = 0, tail_insns = 0, tail_addr = 0;
    const auto label = [&](Form f) { return labels[index_of(f)]; };
    const void* const lazy = label(Form::Lazy);
    for (std::uint32_t a = addr;;) {
        Entry& e = icache[a >> 1];
        if ((a != addr && e.form != lazy) || n == std::size(walked)) {
            // Decoded before (or the guard past flash's end), or a long run without a
            // branch, whose rest is decoded on its own.
            if (e.form == lazy) decode_block(a, labels);
            tail_cycles = e.cycles_to_last;
            tail_insns = e.insns_to_last;
            tail_addr = a;
            break;
        }
        const std::uint32_t hw = mem::load<2>(flash + a);
        const bool has_hw2 = a + 4 <= kFlashSize;
        const std::uint32_t hw2 = has_hw2 ? mem::load<2>(flash + a + 2) : 0;
        const Decoded dd = decode_insn(e, a, hw, hw2, has_hw2);
        e.form = label(dd.form);
        icycles[a >> 1] = static_cast<std::uint8_t>(dd.cycles);
        icache_lo = std::min(icache_lo, a >> 1);
        icache_hi = std::max(icache_hi, (a >> 1) + 1);
        bool skips = false;
        if (is_bcond(dd.form)) {
            const std::uint32_t target = std::uint32_t{e.ops<blocks::DecodedBranch>().target} << 1;
            skips = target > a + 2 && target <= a + 2 + 2 * kMaxSkipped;
        }
        walked[n++] = {a, dd.cycles, dd.form, skips};
        if (dd.ends && !skips) {
            ended = true;
            break;
        }
        a += dd.size;
    }
    // From the end back: the cycles and instructions to the start of the block's last one.
    // Too far from the end for the fields, both saturate and the entry is left to the
    // instruction executor (which goes on one instruction at a time until the distances fit;
    // a block is entered at such an entry only, never flows into one).
    // And the flags someone may see after each instruction: all of them where the block ends
    // or flows into one decoded before, and where it may be left; a register form whose flags
    // are all set again before then runs without them. A B<cond> that cannot predicate what
    // it skips ends the block.
    const auto live_at = [&](unsigned j) { return j < n ? walked[j].live_in : kAllFlags; };
    std::uint32_t to_last_cycles = tail_cycles, to_last_insns = tail_insns;
    for (unsigned i = n; i-- > 0;) {
        Walked& w = walked[i];
        Entry& e = icache[w.addr >> 1];
        bool ends = ended && i == n - 1;
        const bool fits = to_last_cycles + w.cycles <= Entry::kMaxCycles &&
                          to_last_insns + 1 <= Entry::kMaxInsns &&
                          !(to_last_cycles == Entry::kMaxCycles && to_last_insns == Entry::kMaxInsns);
        if (w.skips) {
            const std::uint32_t target = std::uint32_t{e.ops<blocks::DecodedBranch>().target} << 1;
            unsigned join = i + 1;
            while (join < n && walked[join].addr < target) ++join;
            bool ok =
                fits && (join < n ? walked[join].addr == target : !ended && tail_addr == target);
            for (unsigned k = i + 1; k < join && ok; ++k) ok = walked[k].predicable;
            // (Not up to a CMP whose B<cond> it would skip apart from it.)
            ok = ok && !walked[join - 1].fused;
            if (ok)
                w.join = join;
            else
                ends = true;
        }
        if (ends) {
            to_last_cycles = to_last_insns = 0;
        } else if (!fits) {
            to_last_cycles = Entry::kMaxCycles;
            to_last_insns = Entry::kMaxInsns;
        } else {
            to_last_cycles += w.cycles;
            to_last_insns += 1;
        }
        e.cycles_to_last = static_cast<std::uint16_t>(to_last_cycles);
        e.insns_to_last = static_cast<std::uint8_t>(to_last_insns);
        if (e.saturated()) {
            e.form = label(Form::Defer);
            w.live_in = kAllFlags;
            continue;
        }
        const unsigned out = live_at(i + 1);
        if (w.join) {  // the predicate: the skipped cycles less one (what taken adds) and count
            const unsigned cond = offset(w.form, Form::Beq);
            unsigned cost = 0;
            for (unsigned k = i + 1; k < w.join; ++k) cost += walked[k].cycles;
            w.form = form_at(index_of(Form::PBeq) + cond);
            e.form = label(w.form);
            e.set_ops(blocks::Predicate{e.ops<blocks::DecodedBranch>().target,
                                        static_cast<std::uint8_t>(cost - 1),
                                        static_cast<std::uint8_t>(w.join - i - 1)});
            w.live_out = out | live_at(w.join);
            w.live_in = w.live_out | cond_reads(cond);
            w.predicable = w.in_form = true;
            continue;
        }
        // A CMP just before a B<cond> runs as one form with it: with the branch that ends the
        // block, or with a predicate when neither path sees the flags (the compare sets none
        // then, and is itself predicated).
        if ((w.form == Form::CmpImm || w.form == Form::CmpReg) && i + 1 < n &&
            walked[i + 1].addr == w.addr + 2) {
            const Walked& b = walked[i + 1];
            const bool imm = w.form == Form::CmpImm;
            if (is_bcond(b.form)) {
                const Form first = imm ? Form::CmpImmBeq : Form::CmpRegBeq;
                e.form = label(form_at(index_of(first) + offset(b.form, Form::Beq)));
                w.live_in = 0;
                continue;
            }
            if (b.join && b.live_out == 0) {
                const Form first = imm ? Form::PCmpImmBeq : Form::PCmpRegBeq;
                e.form = label(form_at(index_of(first) + offset(b.form, Form::PBeq)));
                w.predicable = w.in_form = w.fused = true;
                w.live_in = 0;
                continue;
            }
        }
        const FlagUse use = flag_use(w.form, w.addr, e);
        const Form nf = kRelations.without_flags[index_of(w.form)];
        if (use.sets && !(use.sets & out) && nf != Form::Count) {
            w.form = nf;
            e.form = label(w.form);
        }
        w.predicable =
            !(use.sets & out) && kRelations.predicated[index_of(w.form)] != Form::Count;
        w.live_in = use.leaves ? kAllFlags : (out & ~use.kills) | use.reads;
    }
    // What a predicate skips, in the forms that run predicated.
    for (unsigned i = 0; i < n; ++i)
        for (unsigned k = i + 1; k < walked[i].join; ++k)
            if (!walked[k].in_form) {
                walked[k].in_form = true;
                icache[walked[k].addr >> 1].form =
                    label(kRelations.predicated[index_of(walked[k].form)]);
            }
    // Runs of instructions compiled to host code (jit.hpp), each entered at its first
    // instruction, where the Run form stands in for that instruction's own. A run holds the
    // whole of every stretch a predicate in it skips: it begins in none (where a predicate
    // before it, left to the executor, skips) and ends in none (it ends before such a predicate
    // instead).
    if (compile_runs) {
        std::vector<jit::Step> steps;
        unsigned outside = 0;  // up to here a predicate left to the executor may skip
        for (unsigned i = 0; i < n;) {
            steps.clear();
            const unsigned length =
                i >= outside ? collect_run(walked[i].addr, n - i, steps, labels) : 0;
            if (const unsigned ran = install_run(walked[i].addr, steps, length, labels)) {
                i += ran;
                continue;
            }
            // Left to the executor: what a predicate here skips cannot begin a run.
            const unsigned b = walked[i].fused ? i + 1 : i;
            outside = std::max(outside, walked[b].join);
            i = b + 1;
        }
    }
    // Forms that go on to the next with a direct jump (the next as it is: where the block may
    // be entered there, it still runs on its own), from the end back, so that a link finds the
    // next one in its final form. A compare run with its predicate goes on after it.
    for (unsigned i = n; i-- > 0;) {
        const unsigned next = walked[i].fused ? i + 2 : i + 1;
        if (next >= n) continue;
        Entry& e = icache[walked[i].addr >> 1];
        const void* const then = icache[walked[next].addr >> 1].form;
        for (const Chain& ch : kChains)
            if (e.form == label(ch.first) && then == label(ch.then)) {
                e.form = label(ch.both);
                break;
            }
    }
    // Where the block's branch enters code decoded before (a loop's head, say), a run from
    // there too.
    if (compile_runs && ended) {
        const Walked& last = walked[n - 1];
        if (last.form == Form::B || last.form == Form::Bl || is_bcond(last.form)) {
            const std::uint32_t target =
                std::uint32_t{icache[last.addr >> 1].ops<blocks::DecodedBranch>().target} << 1;
            if (icache[target >> 1].form != lazy) compile_entry_run(target, labels);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The executor. Where a block begins, `last_start` and `last_done` become the cycle and the
// instruction count at the start of its last instruction; at any instruction of the block the
// exact time and count are those less the instruction's distances to the end. The flags, the
// count and the entries' base live in locals too; the members get everything back before
// anything else can look at them, and the locals are set again after any call that may change
// the members. N and Z are kept as one value: its sign is N, its low word zero is Z (MSR can
// set both).

namespace {

inline std::int64_t nz_value(bool n, bool z) {
    return n ? (z ? std::int64_t{INT64_MIN} : -1) : (z ? 0 : 1);
}
// All ones when `b`, else 0, opaque to the compiler: what selects with it stays a select (a
// branch on a predicate would be mispredicted as often as the guest's branch it replaces).
template <class T>
inline T mask_of(bool b) {
    T m = T{0} - static_cast<T>(b);
    __asm__("" : "+r"(m));
    return m;
}
// `old`, or `val` where the mask is all ones.
inline std::uint32_t select_masked(std::uint32_t old, std::uint32_t val, std::uint32_t mask) {
    return old ^ ((val ^ old) & mask);
}

// How a form runs its statement: with its flags; without them (no one sees them); without
// them and predicated (its writes kept where a predicate before it skips it); as a compare
// before its B<cond> (its operands kept for the branch, N and Z set, C and V left to be worked
// out from the operands when someone looks); as a compare before a predicate whose flags
// neither path sees (its operands only).
enum class Mode : std::uint8_t { Flags, NoFlags, Predicated, Compare, CompareUnseen };

// The block executor's words for a statement (insns.hpp): the registers where the core keeps
// them, the flags in the executor's locals (referred to here), memory through the fast way
// or, off it, through `slow` (which brings the members up to date around the call, as the
// executor does for any call). What ends the instruction (a branch taken, a jump, a call off
// the fast way, a fault) is noted for the form's handler, which does it. kCond: a B<cond>'s
// condition (-1: none); kAfterCompare: its flags are those of the compare before it;
// kMemory: a memory form (else a register form, whose only access is a literal's load).
// (A template on the core's private type, which the executor names.)
template <class Core, Mode kMode, int kCond, bool kAfterCompare, bool kMemory, class Slow>
struct InBlock : thumb::HostWords {
    static constexpr bool kSetsFlags = kMode == Mode::Flags;

    Core& c;
    std::int64_t& nz;
    bool& cf;
    bool& vf;
    bool& cv_lazy;  // C and V are those of cmp_x - cmp_y, until someone looks
    std::uint32_t& cmp_x;
    std::uint32_t& cmp_y;
    const std::uint32_t at;    // the instruction's address
    const std::uint32_t runs;  // all ones where the instruction runs (not skipped)
    const bool plain;          // no bus hook watches, no recording logs
    Slow& slow;
    // What the handler finishes
    bool taken = false;  // the branch is taken, to `target`
    std::uint32_t target = 0;
    bool jumps = false, interworks = false, can_return = false;  // to `target`
    unsigned cost = 0;    // the branch's or jump's cycles
    bool called = false;  // went off the fast way (the limit may have moved)
    bool leave = false;   // a literal that bus hooks must see read: the instruction executor's

    // C and V from the compare's operands, where they are still to be worked out.
    ORVEX_INLINE void resolve_cv() {
        if (cv_lazy) [[unlikely]] {
            cf = cmp_x >= cmp_y;
            vf = ((cmp_x ^ cmp_y) & (cmp_x ^ (cmp_x - cmp_y))) >> 31;
            cv_lazy = false;
        }
    }
    ORVEX_INLINE Word r(unsigned n) const { return c.r[n]; }
    ORVEX_INLINE Word operand(Reg n) const { return n == kPc ? at + 4 : c.r[n]; }
    ORVEX_INLINE void put(unsigned n, Word v) {
        if constexpr (kMode == Mode::Predicated)
            c.r[n] = select_masked(c.r[n], v, runs);
        else
            c.r[n] = v;
    }
    ORVEX_INLINE void set_r(LowReg n, Word v) { put(n, v); }
    ORVEX_INLINE void set_r(Reg n, Word v) { put(n, n == kSp ? v & ~3u : v); }
    ORVEX_INLINE Word pc() const { return at; }
    // APSR.C: the carry as it is (without flags: as it would be, nothing worked out)
    ORVEX_INLINE Bit carry() {
        if constexpr (kSetsFlags) {
            resolve_cv();
            return cf;
        } else {
            return cv_lazy ? cmp_x >= cmp_y : cf;
        }
    }
    ORVEX_INLINE void set_nz(Word v) {
        if constexpr (kSetsFlags || kMode == Mode::Compare) nz = static_cast<std::int32_t>(v);
    }
    ORVEX_INLINE void set_nzc(Word v, Bit carry_out) {
        if constexpr (kSetsFlags) {
            if (cv_lazy) [[unlikely]] {  // V stays the compare's
                vf = ((cmp_x ^ cmp_y) & (cmp_x ^ (cmp_x - cmp_y))) >> 31;
                cv_lazy = false;
            }
            nz = static_cast<std::int32_t>(v);
            cf = carry_out;
        }
    }
    ORVEX_INLINE void set_nzcv(Word v, Bit carry_out, Bit overflow) {
        if constexpr (kSetsFlags) {
            nz = static_cast<std::int32_t>(v);
            cf = carry_out;
            vf = overflow;
            cv_lazy = false;
        } else if constexpr (kMode == Mode::Compare) {
            nz = static_cast<std::int32_t>(v);
            cv_lazy = true;
        }
    }
    // A compare's subtract keeps its operands (C and V worked out from them when looked at)
    ORVEX_INLINE Sum sub(Word x, Word y) {
        if constexpr (kMode == Mode::Compare || kMode == Mode::CompareUnseen) {
            cmp_x = x;
            cmp_y = y;
            return {x - y, false, false};
        } else {
            return HostWords::sub(x, y);
        }
    }
    // Memory: the fast way inline (SRAM and flash, nothing to tell), anything else through
    // `slow`. On a fault the fault is raised and false returned (nothing committed).
    template <unsigned N, bool kSigned>
    ORVEX_INLINE bool load(Word a, Word& v) {
        if constexpr (!kMemory) {  // a literal, in flash: bus hooks must see it read
            if (!plain && c.bus.has_hooks() && runs) {
                leave = true;
                return false;
            }
            v = mem::load<4>(c.flash + a);
            return true;
        } else {
            std::uint32_t t;
            if (!(plain && c.template plain_load<N>(a, t))) {
                called = true;
                if (!slow([&]() __attribute__((always_inline)) {
                        return c.template rd_fast<N, Core::kRecIfActive>(a, t) ||
                               c.template load<N>(a, t);
                    }))
                    return false;
            }
            v = kSigned ? thumb::sext(t, 8 * N) : t;
            return true;
        }
    }
    template <unsigned N>
    ORVEX_INLINE bool store(Word a, Word v) {
        if (plain && c.template plain_store<N>(a, v)) return true;
        called = true;
        return slow([&]() __attribute__((always_inline)) {
            return c.template wr_fast<N, Core::kRecIfActive>(a, v) ||
                   c.template store<N, false>(a, v);
        });
    }
    ORVEX_INLINE bool store_multiple(Word a, RegList list) {
        const unsigned n = list.count();
        if (plain && c.template store_multiple_fast<Core::kRecOff>(a, list.bits, n)) return true;
        called = true;
        return slow([&]() __attribute__((always_inline)) {
            return c.template store_multiple_fast<Core::kRecIfActive>(a, list.bits, n) ||
                   c.template store_multiple<false>(a, list.bits);
        });
    }
    ORVEX_INLINE bool load_multiple(Word a, RegList list, Word* vals) {
        const unsigned n = list.count();
        if (plain && c.template load_multiple_fast<Core::kRecOff>(a, n, vals)) return true;
        called = true;
        return slow([&]() __attribute__((always_inline)) {
            return c.template load_multiple_fast<Core::kRecIfActive>(a, n, vals) ||
                   c.load_multiple(a, list.bits, vals);
        });
    }
    // Branches (the handler takes them)
    ORVEX_INLINE void branch(std::uint32_t t, unsigned n) {
        taken = true;
        target = t;
        cost = n;
    }
    ORVEX_INLINE void call(std::uint32_t t, unsigned n) { branch(t, n); }
    ORVEX_INLINE void branch_if(unsigned, std::uint32_t t, unsigned n) {
        static_assert(kCond >= 0, "a B<cond>'s form has its condition");
        constexpr auto kC = static_cast<unsigned>(kCond);
        bool holds;
        if constexpr (kAfterCompare) {
            holds = thumb::holds_after_compare<kC>(cmp_x, cmp_y);
        } else {
            constexpr unsigned kReads = thumb::reads(kC);
            const bool cc = (kReads & thumb::kFlagC) ? (resolve_cv(), cf) : false;
            const bool vv = (kReads & thumb::kFlagV) ? (resolve_cv(), vf) : false;
            holds = thumb::holds<kC>(nz < 0, static_cast<std::uint32_t>(nz) == 0, cc, vv);
        }
        if constexpr (kMode == Mode::Predicated) holds = holds & static_cast<bool>(runs & 1);
        taken = holds;
        target = t;
        cost = n;
    }
    ORVEX_INLINE void jump(Word t, unsigned n) {
        jumps = true;
        target = t & ~1u;
        cost = n;
    }
    ORVEX_INLINE void interwork(Word t, bool may_return, unsigned n) {
        interworks = true;
        target = t;
        can_return = may_return;
        cost = n;
    }
    ORVEX_INLINE static void cycles(unsigned) {}  // the decoder's
    ORVEX_INLINE void set_primask(bool on) {
        c.primask_ = on;
        c.mark_exc_dirty();
    }
    // (The system instructions are the instruction executor's: their forms defer.)
    [[noreturn]] static bool breakpoint(std::uint32_t) { __builtin_unreachable(); }
    [[noreturn]] static void wait_for_event() { __builtin_unreachable(); }
    [[noreturn]] static void wait_for_interrupt() { __builtin_unreachable(); }
    [[noreturn]] static void send_event() { __builtin_unreachable(); }
    [[noreturn]] static bool undefined() { __builtin_unreachable(); }
    [[noreturn]] static void supervisor_call() { __builtin_unreachable(); }
    [[noreturn]] static Word read_special(unsigned) { __builtin_unreachable(); }
    [[noreturn]] static void write_special(unsigned, Word) { __builtin_unreachable(); }
};

// A form's statement and operands, and what its decoder made sure of them: the form's own
// type, for its handler and for the pairs that run it first.
#define ORVEX_FORM_TYPE(form, statement, Ops, facts, mode)                    \
    struct Form_##form {                                                     \
        using Operands = Ops;                                                \
        [[maybe_unused]] static constexpr Mode kMode = mode;                 \
        template <class X>                                                   \
        ORVEX_INLINE static bool run(X& x, const Ops& o) {                  \
            if (!(facts)) __builtin_unreachable();                           \
            return thumb::stmt::statement(x, o);                             \
        }                                                                    \
    };
#define ORVEX_FORM_TYPES(form, statement, Ops, facts)                          \
    ORVEX_FORM_TYPE(form, statement, Ops, facts, Mode::Flags)                  \
    ORVEX_FORM_TYPE(form##Nf, statement, Ops, facts, Mode::NoFlags)            \
    ORVEX_FORM_TYPE(P##form, statement, Ops, facts, Mode::Predicated)
ORVEX_REGISTER_FORMS(ORVEX_FORM_TYPES)
#define ORVEX_MEMORY_FORM_TYPE(form, statement, Ops) \
    ORVEX_FORM_TYPE(form, statement, Ops, true, Mode::Flags)
ORVEX_MEMORY_FORMS(ORVEX_MEMORY_FORM_TYPE)
#define ORVEX_ENDING_FORM_TYPE(form, statement, Ops, facts) \
    ORVEX_FORM_TYPE(form, statement, Ops, facts, Mode::Flags)
ORVEX_ENDING_FORMS(ORVEX_ENDING_FORM_TYPE)
#undef ORVEX_ENDING_FORM_TYPE
#undef ORVEX_MEMORY_FORM_TYPE
#undef ORVEX_FORM_TYPES
#undef ORVEX_FORM_TYPE

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"

template <bool kCount>
[[gnu::noinline]] void Cpu::Impl::execute_blocks() {
    static const void* const kLabels[] = {
#define X(name) &&op_##name,
        ORVEX_FORMS(X)
#undef X
    };
    static_assert(std::size(kLabels) == blocks::kForms);
    if (publishing_labels) {
        block_labels[kCount].store(kLabels, std::memory_order_relaxed);
        return;  // (reset_icache, current_labels)
    }
    // Decoded again from nothing when flash changed, when counting began or ended (the other
    // labels), and when compiled runs filled their region (blocks decoded again, a
    // recording's stop planted and taken away, compile runs anew): not while a stop is planted.
    if (icache_gen != bus.flash_generation() || icache_labels != kLabels ||
        (runs_full && !stop_saved))
        reset_icache(kLabels);
    // The execution counts' notes (exec_counts.hpp), by flash halfword.
    [[maybe_unused]] std::uint64_t* const begun = kCount ? counting->begun() : nullptr;
    [[maybe_unused]] std::uint64_t* const jumped = kCount ? counting->jumped() : nullptr;
    [[maybe_unused]] std::uint64_t* const left = kCount ? counting->left() : nullptr;

    Entry* const base = icache.data();
    Entry* ip = base + (r[15] >> 1);
    Cycle last_start = cyc;  // the cycle the block's last instruction starts at
    std::uint64_t last_done = icount;  // and the instructions done then
    std::int64_t nz = nz_value(fn, fz);
    bool c = fc, v = fv;
    // SRAM and flash straight, while no bus hook watches and no recording logs (a hook added
    // by a hook comes through a call off the fast path, which looks again).
    bool plain = !bus.has_hooks() && !rec;
    // C and V of a CMP run with its B<cond> are those of cmp_x - cmp_y, until someone looks.
    std::uint32_t cmp_x = 0, cmp_y = 0;
    bool cv_lazy = false;
    // Instructions before this one were skipped by a predicate (base where a block begins).
    const Entry* runs_from = base;
    // (A macro, not a lambda: a closure would hold the flags' addresses, keeping them in memory.)
#define ORVEX_RESOLVE_CV()                                              \
    do {                                                                \
        if (cv_lazy) [[unlikely]] {                                     \
            c = cmp_x >= cmp_y;                                         \
            v = ((cmp_x ^ cmp_y) & (cmp_x ^ (cmp_x - cmp_y))) >> 31;    \
            cv_lazy = false;                                            \
        }                                                               \
    } while (0)

#define PC() (static_cast<std::uint32_t>(ip - base) << 1)
#define FLAG_N (nz < 0)
#define FLAG_Z (static_cast<std::uint32_t>(nz) == 0)
#define FLAG_C ({ ORVEX_RESOLVE_CV(); c; })
#define FLAG_V ({ ORVEX_RESOLVE_CV(); v; })
        // The members from the locals, at the start of the instruction at ip (HERE) or after the
        // block's last instruction took `ncycles` (AFTER).
#define ORVEX_FLAGS_OUT() (fn = FLAG_N, fz = FLAG_Z, fc = FLAG_C, fv = FLAG_V)
#define ORVEX_SYNC_HERE() \
    (cyc = last_start - ip->cycles_to_last, icount = last_done - ip->insns_to_last, ORVEX_FLAGS_OUT())
#define ORVEX_SYNC_AFTER(ncycles) \
    (cyc = last_start + (ncycles), icount = last_done + 1, ORVEX_FLAGS_OUT())
        // A straight stretch ends before the instruction at ip / after the jump at ip, which
        // goes on at entry `to` in flash (counted only).
#define ORVEX_COUNT_LEFT(at)                       \
    do {                                           \
        if constexpr (kCount) ++left[(at) - base]; \
    } while (0)
#define ORVEX_COUNT_JUMP(to)     \
    do {                         \
        if constexpr (kCount) {  \
            ++jumped[ip - base]; \
            ++begun[to];         \
        }                        \
    } while (0)
#define ORVEX_LEAVE_HERE()    \
    do {                      \
        ORVEX_COUNT_LEFT(ip); \
        ORVEX_SYNC_HERE();    \
        r[15] = PC();         \
        return;               \
    } while (0)
#define ORVEX_DISPATCH() goto * ip->form
        // A block begins at ip at cycle `at` with `done` instructions done: all of it runs if its
        // last instruction starts before the limit. A recording (limit 0, its own in rec_limit)
        // notes where each block began.
#define ORVEX_ENTER(at, done)                                                 \
    do {                                                                      \
        const Cycle start_ = (at);                                            \
        const std::uint64_t done_ = (done);                                   \
        last_start = start_ + ip->cycles_to_last;                             \
        last_done = done_ + ip->insns_to_last;                                \
        runs_from = base;                                                     \
        if (last_start >= limit) [[unlikely]] {                               \
            if (!rec || last_start >= rec_limit) ORVEX_LEAVE_HERE();          \
            rec_segment(PC(), start_, done_, FLAG_N, FLAG_Z, FLAG_C, FLAG_V); \
        }                                                                     \
        ORVEX_DISPATCH();                                                     \
    } while (0)
        // The next instruction of the block: nothing to count.
#define ORVEX_NEXT()      \
    do {                  \
        ++ip;             \
        ORVEX_DISPATCH(); \
    } while (0)
        // After a call off the fast path: the limit may have moved.
#define ORVEX_NEXT_CHECKED()                                                       \
    do {                                                                           \
        ++ip;                                                                      \
        if (last_start >= limit && (!rec || last_start >= rec_limit)) [[unlikely]] \
            ORVEX_LEAVE_HERE();                                                    \
        ORVEX_DISPATCH();                                                          \
    } while (0)
        // The block's last instruction took `ncycles` and goes on at `target`.
#define ORVEX_JUMP(target, ncycles)                    \
    do {                                               \
        const std::uint32_t to_ = (target);            \
        if (to_ >= kFlashSize) [[unlikely]] {          \
            if constexpr (kCount) ++jumped[ip - base]; \
            ORVEX_SYNC_AFTER(ncycles);                 \
            r[15] = to_;                               \
            return;                                    \
        }                                              \
        ORVEX_COUNT_JUMP(to_ >> 1);                    \
        ip = base + (to_ >> 1);                        \
        ORVEX_ENTER(last_start + (ncycles), last_done + 1); \
    } while (0)
        // The same to a target decoded with the branch (its entry's index), inside flash.
#define ORVEX_JUMP_DECODED(index, ncycles)                  \
    do {                                                    \
        const std::uint32_t index_ = (index);               \
        ORVEX_COUNT_JUMP(index_);                           \
        ip = base + index_;                                 \
        ORVEX_ENTER(last_start + (ncycles), last_done + 1); \
    } while (0)
#define ORVEX_FALL_THROUGH(ncycles)                         \
    do {                                                    \
        ++ip;                                               \
        ORVEX_ENTER(last_start + (ncycles), last_done + 1); \
    } while (0)
        // (The instruction at ip faulted: the stretch ends before it.)
#define ORVEX_FAULTED()       \
    do {                      \
        ORVEX_COUNT_LEFT(ip); \
        return;               \
    } while (0)
        // A taken backward branch that counts (DecodedBranch::counts) counts its target for
        // skip-ahead.
#define ORVEX_BACKWARD(branch)                                                       \
    do {                                                                             \
        const std::uint32_t to_ = std::uint32_t{(branch).target} << 1;               \
        if ((branch).counts && count_loops && count_down(to_))                       \
            note_backward_branch(to_, static_cast<std::uint32_t>(ip - base));        \
    } while (0)
        // A branch to an address from a register or memory, as in the instruction executor.
#define ORVEX_INTERWORK(target, ncycles, can_return)           \
    do {                                                       \
        const std::uint32_t at_ = (target);                    \
        if ((can_return) && ipsr != 0 && (at_ >> 28) == 0xF) { \
            const std::uint32_t pc_ = PC();                    \
            if constexpr (kCount) ++jumped[ip - base];         \
            ORVEX_SYNC_AFTER(ncycles);                         \
            exception_return(at_, pc_);                        \
            block_returned = true;                             \
            return;                                            \
        }                                                      \
        if (!(at_ & 1)) {                                      \
            tbit = false;                                      \
            break_loop();                                      \
        }                                                      \
        ORVEX_JUMP(at_ & ~1u, ncycles);                        \
    } while (0)
        // The instruction at ip runs (it was not skipped by a predicate), as a mask of all ones.
#define ORVEX_RUNS mask_of<std::uint32_t>(ip >= runs_from)
        // A B<cond> at `b` as a predicate on the instructions it skips (`take`: it is taken, which
        // it never is when skipped itself): taken, they are skipped, and the block's end is
        // nearer by what they would have cost and by their count (its Predicate). A recording
        // notes where each stretch of instructions run in a row begins: the join too, when taken.
#define ORVEX_PREDICATE_THEN(b, take, go_on)                                               \
    do {                                                                                   \
        Entry* const b_ = (b);                                                             \
        const auto& p_ = b_->ops<blocks::Predicate>();                                      \
        const bool take_ = (take);                                                         \
        const std::uint64_t mask_ = mask_of<std::uint64_t>(take_);                         \
        const auto from_ = reinterpret_cast<std::uintptr_t>(runs_from);                    \
        const auto to_ = reinterpret_cast<std::uintptr_t>(base + p_.join);                 \
        last_start -= mask_ & p_.cycles_back;                                              \
        last_done -= mask_ & p_.insns_back;                                                \
        if constexpr (kCount) {                                                            \
            jumped[b_ - base] += take_;                                                    \
            begun[p_.join] += take_;                                                       \
        }                                                                                  \
        runs_from = reinterpret_cast<const Entry*>(from_ ^ ((to_ ^ from_) & mask_));       \
        if (!plain && take_ && rec) [[unlikely]]                                           \
            rec_join(std::uint32_t{p_.join} << 1, last_start - runs_from->cycles_to_last,  \
                     last_done - runs_from->insns_to_last);                                \
        ip = b_ + 1;                                                                       \
        go_on;                                                                             \
    } while (0)
#define ORVEX_PREDICATE(b, take) ORVEX_PREDICATE_THEN(b, take, ORVEX_DISPATCH())

    // A call off the fast path (a device, a fault) by the instruction at ip: it sees and may
    // change the members; the instruction is still at its start.
    const auto off_fast_way = [&](auto&& call) __attribute__((always_inline)) {
        ORVEX_SYNC_HERE();
        r[15] = PC();
        const bool ok = call();
        last_start = cyc + ip->cycles_to_last;
        last_done = icount + ip->insns_to_last;
        plain = !bus.has_hooks() && !rec;
        return ok;
    };
    using Slow = decltype(off_fast_way);
    // The words for a form's statement (InBlock), running as `mode` (cond, after: a B<cond>'s).
#define ORVEX_WORDS_OF(name, mode, cond, after, memory, x, y)                     \
    InBlock<Impl, mode, cond, after, memory, const Slow> name {                       \
        {}, *this, nz, c, v, cv_lazy, x, y, PC(),                                         \
            (mode) == Mode::Predicated ? ORVEX_RUNS : ~0u, plain, off_fast_way         \
    }
#define ORVEX_WORDS(name, mode, cond, after, memory) \
    ORVEX_WORDS_OF(name, mode, cond, after, memory, cmp_x, cmp_y)
    // A register form's statement (it leaves only for a literal bus hooks must see read).
#define ORVEX_RUN_REGISTER(Form)                                      \
    do {                                                              \
        ORVEX_WORDS(x_, Form::kMode, -1, false, false);               \
        Form::run(x_, ip->ops<typename Form::Operands>());            \
        if (x_.leave) [[unlikely]]                                    \
            ORVEX_LEAVE_HERE();                                       \
    } while (0)

    if constexpr (kCount) ++begun[ip - base];
    ORVEX_ENTER(cyc, icount);

op_Lazy:  // not decoded yet: the block from here, then its entry check with its distances
    decode_block(PC(), kLabels);
    ORVEX_ENTER(last_start, last_done);  // (as it was entered: its distances were 0)
op_Run : {  // a compiled run (jit.hpp) from here, or this instruction as decoded
    const CompiledRun& run = runs[ip - base];
    // (Skipped here by a predicate before it, when a branch made this a run's start: as
    // decoded, predicated.)
    if (!plain || ip < runs_from) [[unlikely]]
        goto* run.form;
    ORVEX_RESOLVE_CV();
    jit::Frame f{nz, last_start, last_done, c, v, 0};
    Entry* const at = base + run.fn(r, &f);
    nz = f.nz;
    c = f.c;
    v = f.v;
    last_start = f.last_start;
    last_done = f.last_done;
    // Back where it began (an access off the fast way first, a device's say): the instruction
    // as decoded, from now on (a loop polling a device would call the run for nothing on
    // every pass).
    if (at == ip) [[unlikely]] {
        const void* const form = run.form;
        ip->form = form;
        runs[ip - base] = {};
        goto* form;
    }
    ip = at;
    runs_from = base;  // (nothing after the run's start was skipped, in its block or a later one)
    ORVEX_DISPATCH();
}
op_Defer:  // for the instruction executor
op_Stop:   // a stop planted by the recorder
    ORVEX_LEAVE_HERE();

    // ---- Register forms: with their flags, without, predicated ----
#define ORVEX_REGISTER_HANDLERS(form, statement, Ops, facts) \
    op_##form : ORVEX_RUN_REGISTER(Form_##form);               \
    ORVEX_NEXT();                                              \
    op_##form##Nf : ORVEX_RUN_REGISTER(Form_##form##Nf);       \
    ORVEX_NEXT();                                              \
    op_P##form : ORVEX_RUN_REGISTER(Form_P##form);             \
    ORVEX_NEXT();
    ORVEX_REGISTER_FORMS(ORVEX_REGISTER_HANDLERS)
#undef ORVEX_REGISTER_HANDLERS

    // ---- Memory forms: on a fault the instruction ends uncommitted (r[15] is at it) ----
#define ORVEX_MEMORY_HANDLER(form, statement, Ops)                        \
    op_##form : {                                                         \
        ORVEX_WORDS(x_, Mode::Flags, -1, false, true);                    \
        if (!Form_##form::run(x_, ip->ops<Ops>())) ORVEX_FAULTED();       \
        if (x_.called) ORVEX_NEXT_CHECKED();                              \
        ORVEX_NEXT();                                                     \
    }
    ORVEX_MEMORY_FORMS(ORVEX_MEMORY_HANDLER)
#undef ORVEX_MEMORY_HANDLER

    // ---- Forms that end their block: a jump, a return, the exception state changed ----
#define ORVEX_ENDING_HANDLER(form, statement, Ops, facts)                              \
    op_##form : {                                                                      \
        ORVEX_WORDS(x_, Mode::Flags, -1, false, true);                                 \
        if (!Form_##form::run(x_, ip->ops<Ops>())) ORVEX_FAULTED();                    \
        if (x_.interworks) ORVEX_INTERWORK(x_.target, x_.cost, x_.can_return);         \
        if (x_.jumps) ORVEX_JUMP(x_.target, x_.cost);                                  \
        /* CPSIE, CPSID: the exception state is looked at before the next instruction */ \
        ORVEX_COUNT_LEFT(ip + 1);                                                      \
        ORVEX_SYNC_AFTER(1);                                                           \
        r[15] = PC() + 2;                                                              \
        return;                                                                        \
    }
    ORVEX_ENDING_FORMS(ORVEX_ENDING_HANDLER)
#undef ORVEX_ENDING_HANDLER

    // ---- Branches: the target decoded with them ----
    // The B<cond>'s statement at ip, on the flags (or, after a compare, on its operands).
#define ORVEX_BCOND_WORDS(name, cond, after, mode)                                     \
    const auto& b_ = ip->ops<blocks::DecodedBranch>();                                  \
    ORVEX_WORDS(name, mode, cond, after, false);                                       \
    thumb::stmt::Bcond(name, thumb::CondBranch{static_cast<std::uint8_t>(cond),       \
                                               {std::uint32_t{b_.target} << 1}})
#define ORVEX_BCOND(name, cond)                            \
    op_##name : {                                          \
        ORVEX_BCOND_WORDS(x_, cond, false, Mode::Flags);   \
        if (x_.taken) {                                    \
            ORVEX_BACKWARD(b_);                            \
            ORVEX_JUMP_DECODED(b_.target, x_.cost);        \
        }                                                  \
        ORVEX_FALL_THROUGH(1);                             \
    }
    ORVEX_BCONDS(ORVEX_BCOND)
#undef ORVEX_BCOND
op_B : {
    const auto& b_ = ip->ops<blocks::DecodedBranch>();
    ORVEX_WORDS(x_, Mode::Flags, -1, false, false);
    thumb::stmt::B(x_, thumb::Branch{{std::uint32_t{b_.target} << 1}});
    ORVEX_BACKWARD(b_);
    ORVEX_JUMP_DECODED(b_.target, x_.cost);
}
op_Bl : {
    const auto& b_ = ip->ops<blocks::DecodedBranch>();
    ORVEX_WORDS(x_, Mode::Flags, -1, false, false);
    thumb::stmt::Bl(x_, thumb::Branch{{std::uint32_t{b_.target} << 1}});
    ORVEX_JUMP_DECODED(b_.target, x_.cost);
}
    // CMP Rn, #imm8 / CMP Rn, Rm, then the B<cond> (the next entry, with its target)
#define ORVEX_CMP_BCOND(name, cond, prefix, Ops)                       \
    op_##prefix##name : {                                              \
        {                                                              \
            ORVEX_WORDS(x_, Mode::Compare, -1, false, false);          \
            thumb::stmt::prefix(x_, ip->ops<Ops>());                   \
        }                                                              \
        ++ip;                                                          \
        ORVEX_BCOND_WORDS(x_, cond, true, Mode::Flags);                \
        if (x_.taken) {                                                \
            ORVEX_BACKWARD(b_);                                        \
            ORVEX_JUMP_DECODED(b_.target, x_.cost);                    \
        }                                                              \
        ORVEX_FALL_THROUGH(1);                                         \
    }
#define ORVEX_CMPIMM_BCOND(name, cond) ORVEX_CMP_BCOND(name, cond, CmpImm, RnImm)
#define ORVEX_CMPREG_BCOND(name, cond) ORVEX_CMP_BCOND(name, cond, CmpReg, HighRdnRm)
    ORVEX_BCONDS(ORVEX_CMPIMM_BCOND)
    ORVEX_BCONDS(ORVEX_CMPREG_BCOND)
#undef ORVEX_CMPREG_BCOND
#undef ORVEX_CMPIMM_BCOND
#undef ORVEX_CMP_BCOND
    // B<cond> as a predicate on what it skips, and so with the CMP before it (which sets no
    // flags then: neither path sees them). Each is predicated itself.
#define ORVEX_PREDICATE_WORDS(name, cond, after, x, y)                                      \
    ORVEX_WORDS_OF(name, Mode::Predicated, cond, after, false, x, y);                       \
    thumb::stmt::Bcond(name, thumb::CondBranch{static_cast<std::uint8_t>(cond),            \
                                               {std::uint32_t{ip->ops<blocks::Predicate>().join} << 1}})
#define ORVEX_PBCOND(name, cond)                          \
    op_P##name : {                                        \
        ORVEX_PREDICATE_WORDS(x_, cond, false, cmp_x, cmp_y); \
        ORVEX_PREDICATE(ip, x_.taken);                    \
    }
    // The compare's statement, its operands kept (apart from a compare's whose C and V are
    // still to be worked out) for the predicate at ip + 1 (then at ip).
#define ORVEX_PCMP_THEN(cond, prefix, Ops, go_on)                                      \
    do {                                                                               \
        std::uint32_t px_ = 0, py_ = 0;                                                \
        {                                                                              \
            ORVEX_WORDS_OF(x_, Mode::CompareUnseen, -1, false, false, px_, py_);       \
            thumb::stmt::prefix(x_, ip->ops<Ops>());                                   \
        }                                                                              \
        ++ip;                                                                          \
        ORVEX_PREDICATE_WORDS(x_, cond, true, px_, py_);                               \
        ORVEX_PREDICATE_THEN(ip, x_.taken, go_on);                                     \
    } while (0)
#define ORVEX_PCMP_BCOND(name, cond, prefix, Ops) \
    op_P##prefix##name : ORVEX_PCMP_THEN(cond, prefix, Ops, ORVEX_DISPATCH());
#define ORVEX_PCMPIMM_BCOND(name, cond) ORVEX_PCMP_BCOND(name, cond, CmpImm, RnImm)
#define ORVEX_PCMPREG_BCOND(name, cond) ORVEX_PCMP_BCOND(name, cond, CmpReg, HighRdnRm)
    ORVEX_BCONDS(ORVEX_PBCOND)
    ORVEX_BCONDS(ORVEX_PCMPIMM_BCOND)
    ORVEX_BCONDS(ORVEX_PCMPREG_BCOND)
#undef ORVEX_PCMPREG_BCOND
#undef ORVEX_PCMPIMM_BCOND
#undef ORVEX_PCMP_BCOND
#undef ORVEX_PBCOND

    // ---- Pairs and links: the first, then straight on to the next ----
#define ORVEX_LINK_OP(name, first, then) \
    op_##name : {                        \
        ORVEX_RUN_REGISTER(Form_##first); \
        ++ip;                            \
        goto op_##then;                  \
    }
#define ORVEX_PAIR_OP(first, then) ORVEX_LINK_OP(first##To##then, first, then)
#define ORVEX_PAIR_OPS(first) ORVEX_CHAIN_THEN(ORVEX_PAIR_OP, first)
    ORVEX_CHAIN_FIRST(ORVEX_PAIR_OPS)
    ORVEX_CHAIN_LINKS(ORVEX_LINK_OP)
#undef ORVEX_PAIR_OPS
#undef ORVEX_PAIR_OP
#define ORVEX_PLINK_OP(name, prefix, cond, then)                                      \
    op_##name : ORVEX_PCMP_THEN(kCondOf##cond, prefix, ORVEX_CMP_OPERANDS_##prefix, \
                                goto op_##then);
#define ORVEX_CMP_OPERANDS_CmpImm RnImm
#define ORVEX_CMP_OPERANDS_CmpReg HighRdnRm
    ORVEX_PCHAIN_LINKS(ORVEX_PLINK_OP)
#undef ORVEX_CMP_OPERANDS_CmpReg
#undef ORVEX_CMP_OPERANDS_CmpImm
#undef ORVEX_PLINK_OP
#undef ORVEX_LINK_OP

#undef ORVEX_PCMP_THEN
#undef ORVEX_PREDICATE_WORDS
#undef ORVEX_BCOND_WORDS
#undef ORVEX_RUN_REGISTER
#undef ORVEX_WORDS
#undef ORVEX_WORDS_OF
#undef ORVEX_PREDICATE
#undef ORVEX_PREDICATE_THEN
#undef ORVEX_RUNS
#undef ORVEX_INTERWORK
#undef ORVEX_BACKWARD
#undef ORVEX_FAULTED
#undef ORVEX_COUNT_JUMP
#undef ORVEX_COUNT_LEFT
#undef ORVEX_FALL_THROUGH
#undef ORVEX_JUMP_DECODED
#undef ORVEX_JUMP
#undef ORVEX_NEXT_CHECKED
#undef ORVEX_NEXT
#undef ORVEX_ENTER
#undef ORVEX_DISPATCH
#undef ORVEX_LEAVE_HERE
#undef ORVEX_SYNC_AFTER
#undef ORVEX_SYNC_HERE
#undef ORVEX_FLAGS_OUT
#undef FLAG_V
#undef ORVEX_RESOLVE_CV
#undef FLAG_C
#undef FLAG_Z
#undef FLAG_N
#undef PC
}

#pragma GCC diagnostic pop

template void Cpu::Impl::execute_blocks<false>();
template void Cpu::Impl::execute_blocks<true>();

// A stop at `addr` (the head of a loop being recorded), or the instruction back.
void Cpu::Impl::plant_stop(std::uint32_t addr, bool on) {
    if (addr >= kFlashSize) return;
    if (on) {
        if (icache_gen != bus.flash_generation() || icache_labels != current_labels())
            reset_icache(current_labels());
        Entry& e = icache[addr >> 1];
        if (e.form == icache_labels[index_of(Form::Lazy)]) decode_block(addr, icache_labels);
        stop_saved = e.form;
        stop_at = addr;
        stop_resets = icache_resets;
        stop_flowed_in.clear();
        e.form = icache_labels[index_of(Form::Stop)];
        // The block may be left there now: what flows into it is decoded again, up to the
        // stop as to one decoded before (its flags all seen there, no predicate skipping it).
        for (std::uint32_t a = addr; a >= 2;) {
            a -= 2;
            Entry& before = icache[a >> 1];
            if (before.insns_to_last == 0 || before.saturated()) break;  // ends its block
            stop_flowed_in.push_back({a >> 1, before, runs ? runs[a >> 1] : CompiledRun{}});
            before = Entry{icache_labels[index_of(Form::Lazy)]};
            if (runs) runs[a >> 1] = {};  // no branch goes on into a run from here
        }
    } else if (stop_saved && stop_at == addr) {
        // Back as before, with the runs that went on through it (their code is still there
        // while nothing was reset).
        if (icache_gen == bus.flash_generation() && icache_resets == stop_resets) {
            icache[addr >> 1].form = stop_saved;
            for (const SavedEntry& s : stop_flowed_in) {
                icache[s.index] = s.entry;
                if (runs) runs[s.index] = s.run;
            }
        }
        stop_saved = nullptr;
    }
}

// Every decoded entry back to "not decoded"; the guards past flash's end stay.
void Cpu::Impl::reset_icache(const void* const* labels) {
    icache_labels = labels;
    if (icache.empty()) {
        icache.resize(kFlashSize / 2 + kIcacheGuard);
        icycles.assign(kFlashSize / 2, 0);
        icache_lo = 0;
        icache_hi = kFlashSize / 2;
    }
    const void* const lazy = icache_labels[index_of(Form::Lazy)];
    for (std::uint32_t i = icache_lo; i < icache_hi; ++i) icache[i] = Entry{lazy};
    if (runs && icache_lo < icache_hi)
        std::fill(runs.get() + icache_lo, runs.get() + icache_hi, CompiledRun{});
    for (std::size_t i = kFlashSize / 2; i < icache.size(); ++i)
        icache[i] = Entry{icache_labels[index_of(Form::Defer)]};
    icache_lo = kFlashSize / 2;
    icache_hi = 0;
    icache_gen = bus.flash_generation();
    ++icache_resets;
    loop_runs.clear();
    uncounted.clear();
    if (compiler) compiler->reset();  // no run is compiled any more
    runs_full = false;
}

}  // namespace orvex
