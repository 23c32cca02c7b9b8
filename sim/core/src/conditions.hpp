// The conditions of B<cond>, stated once: what each reads and when it holds.
//
// As the architecture's ConditionHolds() has it, bits 3:1 of a condition pick one of seven
// tests on the flags and bit 0 inverts it (14 and 15 are not conditions: B<cond> with them is
// UDF and SVC). Each test is its terms, all of which must hold: a flag set, a flag clear, or N
// equal to V. Every executor evaluates a condition from this table: the instruction executor
// and the block executor on the flags as they keep them, the compiler by emitting a test of
// each term (jit.cpp), and the block executor's liveness of the flags from the flags the terms
// read. After a compare (CMP x, y, whose flags are those of x - y) a test is also a relation
// between x and y; the table numbers it as x86 numbers its condition codes, so that the
// compiler jumps on it after its own `cmp x, y`, and the block executor evaluates it from the
// operands; a check at compile time holds each relation to its test on the flags of x - y.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace orvex::thumb {

// The flags, as sets of them.
enum FlagSet : unsigned { kFlagN = 1, kFlagZ = 2, kFlagC = 4, kFlagV = 8 };

struct Term {
    enum Kind : std::uint8_t { Set, Clear, NEqualsV } kind;
    FlagSet flag;  // Set, Clear: which
};

// A relation between the operands of a compare, numbered as x86's condition codes (0 to 15;
// bit 0 inverts): the condition code that holds after x86's `cmp x, y` exactly where it holds.
enum class Relation : std::uint8_t {
    Overflow = 0x0,      // x - y overflows, signed
    HigherOrSame = 0x3,  // x >= y, unsigned
    Equal = 0x4,         // x == y
    Higher = 0x7,        // x > y, unsigned
    Negative = 0x8,      // x - y is negative, signed
    GreaterOrEqual = 0xD,  // x >= y, signed
    Greater = 0xF,       // x > y, signed
};

struct Test {
    const char* name;          // the condition with bit 0 clear, as the assembler spells it
    const char* inverse_name;  // with bit 0 set
    Term terms[2];
    unsigned term_count;
    Relation after_compare;
};

// clang-format off
inline constexpr Test kTests[7] = {
    //  holds            inverted  terms (all hold)                             after CMP x, y
    {"eq", "ne", {{Term::Set, kFlagZ}},                          1, Relation::Equal},
    {"cs", "cc", {{Term::Set, kFlagC}},                          1, Relation::HigherOrSame},
    {"mi", "pl", {{Term::Set, kFlagN}},                          1, Relation::Negative},
    {"vs", "vc", {{Term::Set, kFlagV}},                          1, Relation::Overflow},
    {"hi", "ls", {{Term::Set, kFlagC}, {Term::Clear, kFlagZ}},   2, Relation::Higher},
    {"ge", "lt", {{Term::NEqualsV, kFlagN}},                     1, Relation::GreaterOrEqual},
    {"gt", "le", {{Term::NEqualsV, kFlagN}, {Term::Clear, kFlagZ}}, 2, Relation::Greater},
};
// clang-format on

inline constexpr unsigned kConditions = 14;
constexpr const Test& test_of(unsigned cond) { return kTests[cond >> 1]; }
constexpr bool inverted(unsigned cond) { return cond & 1; }
constexpr const char* name_of(unsigned cond) {
    return inverted(cond) ? test_of(cond).inverse_name : test_of(cond).name;
}

// The flags a condition reads.
constexpr unsigned reads(unsigned cond) {
    unsigned f = 0;
    for (unsigned i = 0; i < test_of(cond).term_count; ++i) {
        const Term& t = test_of(cond).terms[i];
        f |= t.kind == Term::NEqualsV ? kFlagN | kFlagV : t.flag;
    }
    return f;
}

// Whether condition `kCond` holds on the flags. An executor that works a flag out late passes
// it only where the condition reads it (reads()), and false otherwise.
template <unsigned kCond>
constexpr bool holds(bool n, bool z, bool c, bool v) {
    static_assert(kCond < kConditions);
    constexpr Test t = test_of(kCond);
    const auto flag = [&](FlagSet which) {
        return which == kFlagN ? n : which == kFlagZ ? z : which == kFlagC ? c : v;
    };
    const auto term = [&](const Term& m) {
        return m.kind == Term::Set     ? flag(m.flag)
               : m.kind == Term::Clear ? !flag(m.flag)
                                       : n == v;
    };
    bool all = term(t.terms[0]);
    if constexpr (t.term_count > 1) all = all && term(t.terms[1]);
    return all != inverted(kCond);
}

// The same for an executor that knows the condition only as it runs: a look-up, by the
// flags, in a table made from holds<>() for every condition.
namespace detail {
template <unsigned... kConds>
constexpr std::array<std::uint16_t, kConditions> holds_table(std::integer_sequence<unsigned, kConds...>) {
    const auto row = [](auto cond) {
        std::uint16_t bits = 0;
        for (unsigned f = 0; f < 16; ++f)
            if (holds<decltype(cond)::value>(f & 8, f & 4, f & 2, f & 1)) bits |= 1u << f;
        return bits;
    };
    return {row(std::integral_constant<unsigned, kConds>{})...};
}
}  // namespace detail
inline constexpr std::array<std::uint16_t, kConditions> kHoldsOn =
    detail::holds_table(std::make_integer_sequence<unsigned, kConditions>{});
constexpr bool holds(unsigned cond, bool n, bool z, bool c, bool v) {
    return (kHoldsOn[cond] >> ((n << 3) | (z << 2) | (c << 1) | v)) & 1;
}

// Whether relation `kRelation` holds between x and y: what x86's condition code says after
// `cmp x, y` (the parity codes, 0xA and 0xB, say nothing of x and y: never asked for).
template <unsigned kRelation>
constexpr bool related(std::uint32_t x, std::uint32_t y) {
    const auto sx = static_cast<std::int32_t>(x), sy = static_cast<std::int32_t>(y);
    if constexpr (kRelation <= 0x1)
        return (((x ^ y) & (x ^ (x - y))) >> 31) != kRelation;  // (no) overflow
    else if constexpr (kRelation == 0x2)
        return x < y;
    else if constexpr (kRelation == 0x3)
        return x >= y;
    else if constexpr (kRelation == 0x4)
        return x == y;
    else if constexpr (kRelation == 0x5)
        return x != y;
    else if constexpr (kRelation == 0x6)
        return x <= y;
    else if constexpr (kRelation == 0x7)
        return x > y;
    else if constexpr (kRelation == 0x8)
        return static_cast<std::int32_t>(x - y) < 0;
    else if constexpr (kRelation == 0x9)
        return static_cast<std::int32_t>(x - y) >= 0;
    else if constexpr (kRelation == 0xC)
        return sx < sy;
    else if constexpr (kRelation == 0xD)
        return sx >= sy;
    else if constexpr (kRelation == 0xE)
        return sx <= sy;
    else {
        static_assert(kRelation == 0xF, "no such relation");
        return sx > sy;
    }
}

// The relation that holds after CMP x, y exactly where condition `cond` holds.
constexpr unsigned relation_of(unsigned cond) {
    return static_cast<unsigned>(test_of(cond).after_compare) ^ (inverted(cond) ? 1u : 0u);
}
// Whether condition `kCond` holds after CMP x, y.
template <unsigned kCond>
constexpr bool holds_after_compare(std::uint32_t x, std::uint32_t y) {
    return related<relation_of(kCond)>(x, y);
}

namespace check {
// The flags of x - y, as CMP x, y sets them.
struct CompareFlags {
    std::uint32_t x, y;
    constexpr bool n() const { return (x - y) >> 31; }
    constexpr bool z() const { return x == y; }
    constexpr bool c() const { return x >= y; }
    constexpr bool v() const { return ((x ^ y) & (x ^ (x - y))) >> 31; }
};
template <unsigned kCond>
constexpr bool relation_is_the_test() {
    constexpr std::uint32_t kEdges[] = {0,          1,          2,          0x7FFFFFFE, 0x7FFFFFFF,
                                        0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 0x1234};
    for (const std::uint32_t x : kEdges)
        for (const std::uint32_t y : kEdges) {
            const CompareFlags f{x, y};
            if (holds<kCond>(f.n(), f.z(), f.c(), f.v()) != related<relation_of(kCond)>(x, y))
                return false;
        }
    return true;
}
template <unsigned... kConds>
constexpr bool every_relation_is_its_test(std::integer_sequence<unsigned, kConds...>) {
    return (relation_is_the_test<kConds>() && ...);
}
}  // namespace check
static_assert(check::every_relation_is_its_test(std::make_integer_sequence<unsigned, kConditions>{}),
              "a condition's relation after a compare is not its test on the compare's flags");

// B<cond>'s operation names, in the order of the conditions' encoding.
// clang-format off
#define ORVEX_BCONDS(X) \
    X(Beq, 0) X(Bne, 1) X(Bcs, 2) X(Bcc, 3) X(Bmi, 4) X(Bpl, 5) X(Bvs, 6) X(Bvc, 7) \
    X(Bhi, 8) X(Bls, 9) X(Bge, 10) X(Blt, 11) X(Bgt, 12) X(Ble, 13)
// clang-format on

}  // namespace orvex::thumb
