// The decoder of the block executor's entries (block_cache.hpp), and the runs compiled from
// them.
//
// Flash does not change while the core runs (only the loader and the debugger write it, and
// each such write bumps the bus's flash generation), so every flash instruction is decoded
// once, the first time it runs, into an Entry (forms.hpp): the label of its form and its
// form's operands (a branch's target and a literal's address resolved), with the cycles and
// instructions from its start to the start of its block's last instruction. The form says
// what the decoder knew: what the statement's words see of it (Facts, below, runs each
// statement only to see what it reads and sets) decides which flags anyone sees, so an
// instruction whose flags are all set again before then runs without them; a short forward
// B<cond> over register forms runs as a predicate on them; a compare and its B<cond> run as
// one form; a few forms go on to the next with a direct jump.
//
// On x86-64 hosts runs of these instructions are compiled to host code as well (jit.hpp): a
// run begins where a block does, where a branch enters decoded code, and after what a run
// cannot hold; its first entry's form becomes Run, which calls it in place of the
// instruction's own.
#include "block_cache.hpp"

#include <algorithm>
#include <array>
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
using blocks::form_at;
using blocks::index_of;
using blocks::is_bcond;
using blocks::offset;
using thumb::Op;

namespace {

using namespace thumb;  // the operand types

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

// The form whose label `label` is, in either table of the block executor's.
std::optional<Form> form_of(const void* label) {
    static const auto* const kForms = [] {
        auto* m = new std::unordered_map<const void*, Form>;
        for (const void* const* table : {Cpu::Impl::labels_of(false), Cpu::Impl::labels_of(true)})
            for (unsigned i = 0; i < blocks::kForms; ++i) m->emplace(table[i], form_at(i));
        return m;
    }();
    const auto it = kForms->find(label);
    if (it == kForms->end()) return std::nullopt;
    return it->second;
}

}  // namespace

BlockCache::BlockCache(Cpu::Impl& core, Bus& bus) : core_(core), bus_(bus), flash_(bus.flash()) {}

BlockCache::~BlockCache() = default;

BlockCache::CompiledRun* BlockCache::compiled_runs() {
    if (!runs_) {
        auto* p = static_cast<CompiledRun*>(std::calloc(entries_.size(), sizeof(CompiledRun)));
        if (!p) throw std::bad_alloc();
        runs_.reset(p);
    }
    return runs_.get();
}

void BlockCache::give_up_run(std::uint32_t index) {
    entries_[index].form = runs_[index].form;
    runs_[index] = {};
}

void BlockCache::set_compiling(bool on) {
    if (compiling_ == on) return;
    compiling_ = on;
    invalidate();  // decoded again, with runs compiled or not
}

void BlockCache::set_region(std::size_t bytes) {
    compiler_ = std::make_unique<jit::Compiler>(bytes);
    invalidate();  // decoded again, into the new region
}

jit::Compiler::Counts BlockCache::compiled_counts() const {
    return compiler_ ? compiler_->counts() : jit::Compiler::Counts{};
}


// ---------------------------------------------------------------------------------------------
// Compiled runs

// The entry at `a` as a step of a compiled run, or nothing when it cannot be one.
std::optional<jit::Step> BlockCache::run_step(std::uint32_t a, const void* const* labels) const {
    const Entry& e = entries_[a >> 1];
    const void* const as_decoded =
        e.form == labels[index_of(Form::Run)] ? runs_[a >> 1].form : e.form;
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
        const auto p = entries_[(a >> 1) + 1].ops<blocks::Predicate>();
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
std::optional<jit::Step> BlockCache::branch_step(std::uint32_t b) {
    if (b + 2 >= kFlashSize) return std::nullopt;
    const Entry& e = entries_[b >> 1];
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
    const auto branch = entries_[at].ops<blocks::DecodedBranch>();
    const auto target = [&](std::uint32_t index, unsigned ncycles, bool backward) {
        jit::Target t;
        t.index = index;
        t.cycles = ncycles;
        t.entry = &entries_[index];
        t.code = &all[index].chained;
        if (backward) t.passes_left = core_.skip.pass_counter(index);
        return t;
    };
    st.taken = target(branch.target, cycles, backward_counts && branch.counts);
    if (conditional) st.not_taken = target(at + 1, 1, false);
    return st;
}

// A run compiled from `addr`, where a branch enters decoded code (the middle of a block, of
// a run, say): as far as the instructions a run can hold go there, less what would end inside
// a predicate's stretch. Entered there, nothing before it was skipped.
void BlockCache::compile_entry_run(std::uint32_t addr, const void* const* labels) {
    if (addr >= kFlashSize) return;
    const Entry& e = entries_[addr >> 1];
    if (e.saturated() || e.form == labels[index_of(Form::Run)]) return;
    std::vector<jit::Step> steps;
    install_run(addr, steps, collect_run(addr, kFlashSize / 2, steps, labels), labels);
}

// Into `steps`, the entries from `addr` on that a run can hold, up to `most` instructions: how
// many instructions they are.
unsigned BlockCache::collect_run(std::uint32_t addr, unsigned most, std::vector<jit::Step>& steps,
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
unsigned BlockCache::install_run(std::uint32_t addr, std::vector<jit::Step>& steps, unsigned length,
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
            // returns (once each: as many as such pairs in flash, however long the board runs_).
            const std::pair<std::uint32_t, std::uint32_t> c{end->taken.index, addr >> 1};
            if (end->end == jit::Step::End::Branch && c.first < (addr >> 1) + size &&
                std::find(loop_runs_.begin(), loop_runs_.end(), c) == loop_runs_.end())
                loop_runs_.push_back(c);
        }
    }
    if (size < kMinRun || length == 0) return 0;
    jit::Env env;
    env.regs = core_.r;
    env.limit = &core_.limit;
    env.ipsr = &core_.ipsr;
    env.sram = core_.sram;
    env.flash = core_.flash;
    env.entries = entries_.data();
    env.runs = reinterpret_cast<const std::uint8_t*>(compiled_runs());
    env.run_size = sizeof(CompiledRun);
    env.chained_at = offsetof(CompiledRun, chained);
    if (ExecCounter* const counting = core_.counting) {
        env.begun = counting->begun();
        env.jumped = counting->jumped();
    }
    if (!compiler_) compiler_ = std::make_unique<jit::Compiler>();
    const jit::Compiler::Code code = compiler_->compile(addr >> 1, steps, env);
    if (!code.fn) {
        full_ = compiler_->full();
        return 0;
    }
    Entry& e = entries_[addr >> 1];
    compiled_runs()[addr >> 1] = {code.fn, e.form, code.chained};
    e.form = labels[index_of(Form::Run)];
    return length;
}

// The runs that branch back to `head`, compiled again (counting its passes while it is not
// retired).
void BlockCache::recompile_runs_to(std::uint32_t head) {
    if (!runs_) return;
    std::vector<std::uint32_t> starts;
    for (const auto& [to, from] : loop_runs_)
        if (to == head >> 1) starts.push_back(from);
    const void* const compiled = labels_[index_of(Form::Run)];
    for (const std::uint32_t at : starts) {
        Entry& e = entries_[at];
        if (e.form != compiled) continue;  // given way, or compiled again since
        e.form = runs_[at].form;
        runs_[at] = {};
        compile_entry_run(at << 1, labels_);
    }
}

// A branch back to a retired head loses its count until the head returns (skip-ahead's named
// calls: it never writes an entry itself).
void BlockCache::uncount_branch(std::uint32_t index) {
    Entry& e = entries_[index];
    auto b = e.ops<blocks::DecodedBranch>();
    b.counts = 0;
    e.set_ops(b);
    uncounted_.push_back({index, resets_});
}

void BlockCache::recount_branches() {
    for (const Uncounted& u : uncounted_)
        if (u.resets == resets_) {
            Entry& e = entries_[u.index];
            auto b = e.ops<blocks::DecodedBranch>();
            b.counts = 1;
            e.set_ops(b);
        }
    uncounted_.clear();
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
void BlockCache::decode_block(std::uint32_t addr, const void* const* labels) {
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
        Entry& e = entries_[a >> 1];
        if ((a != addr && e.form != lazy) || n == std::size(walked)) {
            // Decoded before (or the guard past flash's end), or a long run without a
            // branch, whose rest is decoded on its own.
            if (e.form == lazy) decode_block(a, labels);
            tail_cycles = e.cycles_to_last;
            tail_insns = e.insns_to_last;
            tail_addr = a;
            break;
        }
        const std::uint32_t hw = mem::load<2>(flash_ + a);
        const bool has_hw2 = a + 4 <= kFlashSize;
        const std::uint32_t hw2 = has_hw2 ? mem::load<2>(flash_ + a + 2) : 0;
        const Decoded dd = decode_insn(e, a, hw, hw2, has_hw2);
        e.form = label(dd.form);
        cycles_[a >> 1] = static_cast<std::uint8_t>(dd.cycles);
        lo_ = std::min(lo_, a >> 1);
        hi_ = std::max(hi_, (a >> 1) + 1);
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
        Entry& e = entries_[w.addr >> 1];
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
                entries_[walked[k].addr >> 1].form =
                    label(kRelations.predicated[index_of(walked[k].form)]);
            }
    // Runs of instructions compiled to host code (jit.hpp), each entered at its first
    // instruction, where the Run form stands in for that instruction's own. A run holds the
    // whole of every stretch a predicate in it skips: it begins in none (where a predicate
    // before it, left to the executor, skips) and ends in none (it ends before such a predicate
    // instead).
    if (compiling_) {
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
        Entry& e = entries_[walked[i].addr >> 1];
        const void* const then = entries_[walked[next].addr >> 1].form;
        for (const Chain& ch : kChains)
            if (e.form == label(ch.first) && then == label(ch.then)) {
                e.form = label(ch.both);
                break;
            }
    }
    // Where the block's branch enters code decoded before (a loop's head, say), a run from
    // there too.
    if (compiling_ && ended) {
        const Walked& last = walked[n - 1];
        if (last.form == Form::B || last.form == Form::Bl || is_bcond(last.form)) {
            const std::uint32_t target =
                std::uint32_t{entries_[last.addr >> 1].ops<blocks::DecodedBranch>().target} << 1;
            if (entries_[target >> 1].form != lazy) compile_entry_run(target, labels);
        }
    }
}


// A stop at `addr` (the head of a loop being recorded), or the instruction back.
void BlockCache::plant_stop(std::uint32_t addr, bool on) {
    if (addr >= kFlashSize) return;
    if (on) {
        if (gen_ != bus_.flash_generation() || labels_ != core_.current_labels())
            reset(core_.current_labels());
        Entry& e = entries_[addr >> 1];
        if (e.form == labels_[index_of(Form::Lazy)]) decode_block(addr, labels_);
        stop_saved_ = e.form;
        stop_at_ = addr;
        stop_resets_ = resets_;
        stop_flowed_in_.clear();
        e.form = labels_[index_of(Form::Stop)];
        // The block may be left there now: what flows into it is decoded again, up to the
        // stop as to one decoded before (its flags all seen there, no predicate skipping it).
        for (std::uint32_t a = addr; a >= 2;) {
            a -= 2;
            Entry& before = entries_[a >> 1];
            if (before.insns_to_last == 0 || before.saturated()) break;  // ends its block
            stop_flowed_in_.push_back({a >> 1, before, runs_ ? runs_[a >> 1] : CompiledRun{}});
            before = Entry{labels_[index_of(Form::Lazy)]};
            if (runs_) runs_[a >> 1] = {};  // no branch goes on into a run from here
        }
    } else if (stop_saved_ && stop_at_ == addr) {
        // Back as before, with the runs that went on through it (their code is still there
        // while nothing was reset).
        if (gen_ == bus_.flash_generation() && resets_ == stop_resets_) {
            entries_[addr >> 1].form = stop_saved_;
            for (const SavedEntry& s : stop_flowed_in_) {
                entries_[s.index] = s.entry;
                if (runs_) runs_[s.index] = s.run;
            }
        }
        stop_saved_ = nullptr;
    }
}

// Every decoded entry back to "not decoded"; the guards past flash's end stay.
void BlockCache::reset(const void* const* labels) {
    labels_ = labels;
    if (entries_.empty()) {
        entries_.resize(kFlashSize / 2 + kGuard);
        cycles_.assign(kFlashSize / 2, 0);
        lo_ = 0;
        hi_ = kFlashSize / 2;
    }
    const void* const lazy = labels_[index_of(Form::Lazy)];
    for (std::uint32_t i = lo_; i < hi_; ++i) entries_[i] = Entry{lazy};
    if (runs_ && lo_ < hi_)
        std::fill(runs_.get() + lo_, runs_.get() + hi_, CompiledRun{});
    for (std::size_t i = kFlashSize / 2; i < entries_.size(); ++i)
        entries_[i] = Entry{labels_[index_of(Form::Defer)]};
    lo_ = kFlashSize / 2;
    hi_ = 0;
    gen_ = bus_.flash_generation();
    ++resets_;
    loop_runs_.clear();
    uncounted_.clear();
    if (compiler_) compiler_->reset();  // no run is compiled any more
    full_ = false;
}


}  // namespace orvex
