// The block executor: flash code, decoded (block_cache.hpp), a basic block at a time.
//
// A block runs from where control arrives to the next instruction that changes the flow.
// Each entry carries the cycles and the instructions from its start to the start of the last
// instruction of its block, so where a block is entered one sum gives the cycle its last
// instruction starts at: when that is before the run's limit (the next event) the whole block
// runs with no check and no count of its own (the exact time and count at any instruction are
// that sum less its own distance), and events still fire at the very instruction boundary
// they would fire at one instruction at a time.
//
// Every form runs its instruction's statement (insns.hpp) with this executor's words (InBlock,
// below): nothing here says again what an instruction does. The forms (forms.hpp) differ in
// what the decoder knew. Nothing can look at the flags inside a block, only where it ends or
// may be left (a memory access, which can fault or reach a device or a watchpoint). So an
// instruction whose flags are all set again before such a point runs without working them out
// (its Nf form), and a CMP run with its B<cond> decides the branch from its operands and keeps
// them: C and V are worked out from them only when read or when the members get the flags.
// A B<cond> a few instructions forward over register forms runs as a predicate on what it
// skips, which keeps the old values when it is taken, with no branch of the host's to
// mispredict (restoring division, normalising and rounding in soft float skip one or two
// operations on the data's bits).
//
// Where a run compiled to host code begins (jit.hpp), its Run form calls it in place of the
// instruction's own, when the executor could take its fast way there (no bus hook, no
// recording, the instruction not skipped), and the executor goes on wherever the run returns.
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

// Each condition's number, by its B<cond>'s name (conditions.hpp).
#define ORVEX_COND_NUMBER(name, cond) [[maybe_unused]] constexpr unsigned kCondOf##name = cond;
ORVEX_BCONDS(ORVEX_COND_NUMBER)
#undef ORVEX_COND_NUMBER

}  // namespace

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
        return;  // (current_labels)
    }
    if (cache.stale(kLabels)) cache.reset(kLabels);
    // The execution counts' notes (exec_counts.hpp), by flash halfword.
    [[maybe_unused]] std::uint64_t* const begun = kCount ? counting->begun() : nullptr;
    [[maybe_unused]] std::uint64_t* const jumped = kCount ? counting->jumped() : nullptr;
    [[maybe_unused]] std::uint64_t* const left = kCount ? counting->left() : nullptr;

    Entry* const base = cache.entries();
    Entry* ip = base + (r[15] >> 1);
    Cycle last_start = cyc;  // the cycle the block's last instruction starts at
    std::uint64_t last_done = icount;  // and the instructions done then
    std::int64_t nz = nz_value(fn, fz);
    bool c = fc, v = fv;
    // SRAM and flash straight, while no bus hook watches and no recording logs (a hook added
    // by a hook comes through a call off the fast path, which looks again).
    bool plain = !bus.has_hooks() && !skip.recording();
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
            if (!skip.recording() || last_start >= rec_limit) ORVEX_LEAVE_HERE(); \
            skip.note_block(PC(), start_, done_, FLAG_N, FLAG_Z, FLAG_C, FLAG_V); \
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
        if (last_start >= limit && (!skip.recording() || last_start >= rec_limit)) [[unlikely]] \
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
        if ((branch).counts && skip.counts_loops() && skip.count_down(to_))         \
            skip.note_backward_branch(to_, static_cast<std::uint32_t>(ip - base));  \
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
        if (!plain && take_ && skip.recording()) [[unlikely]]                              \
            skip.note_join(std::uint32_t{p_.join} << 1, last_start - runs_from->cycles_to_last, \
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
        plain = !bus.has_hooks() && !skip.recording();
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
    cache.decode_block(PC(), kLabels);
    ORVEX_ENTER(last_start, last_done);  // (as it was entered: its distances were 0)
op_Run : {  // a compiled run (jit.hpp) from here, or this instruction as decoded
    const BlockCache::CompiledRun& run = cache.run_at(static_cast<std::size_t>(ip - base));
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
        cache.give_up_run(static_cast<std::uint32_t>(ip - base));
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

}  // namespace orvex
