#include "symbols.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace orvex::scenario {
namespace {

std::string quote(const std::string& s) { return "'" + s + "'"; }

const char* kind_word(ValueType::Kind k) {
    switch (k) {
    case ValueType::Kind::Signed: return "a signed integer";
    case ValueType::Kind::Unsigned: return "an unsigned integer";
    case ValueType::Kind::Bool: return "a bool";
    case ValueType::Kind::Float: return "a float";
    case ValueType::Kind::Other: return "not a number";
    }
    return "";
}

// Binds one expect-symbol step to its variable, or throws.
void bind_one(ExpectSymbol& x, const Image& image) {
    if (const std::string lacks = image.lacks_symbols("expect-symbol"); !lacks.empty())
        throw ScenarioError(x.name_at, lacks);
    const Symbol* sym = image.find(x.name);
    if (sym == nullptr || sym->type != Symbol::Type::Object) {
        std::string what = sym && sym->type == Symbol::Type::Function
                               ? quote(x.name) + " is a function, not a variable"
                               : "the image has no variable " + quote(x.name);
        const auto near = image.similar_names(x.name, Symbol::Type::Object);
        std::string names;
        for (std::size_t i = 0; i < near.size(); ++i) names += (i ? ", " : "") + quote(near[i]);
        throw ScenarioError(x.name_at, "expect-symbol: " + what +
                                           (names.empty() ? "; arm-none-eabi-nm lists its symbols"
                                                          : "; did you mean " + names + "?"));
    }
    Variable v;
    v.name = x.name;
    v.addr = sym->addr;
    v.size = sym->size;
    const std::string at = quote(x.name);
    if (const ValueType* t = image.variable_type(sym->addr)) {
        v.kind = t->kind;
        v.type = t->name;
        const auto ends = [&t](std::string_view tail) {
            return t->name.size() >= tail.size() &&
                   t->name.compare(t->name.size() - tail.size(), tail.size(), tail) == 0;
        };
        v.pointer = t->name == "pointer" || ends(" pointer") || ends("(pointer)");
        if (t->kind == ValueType::Kind::Other)
            throw ScenarioError(x.name_at, "expect-symbol: " + at + " is " + t->name + " of " +
                                               std::to_string(sym->size) +
                                               " bytes; expect-symbol reads integers, bools "
                                               "and floats");
        if (t->size != sym->size)
            throw ScenarioError(x.name_at, "expect-symbol: " + at + " takes " +
                                               std::to_string(sym->size) +
                                               " bytes in the symbol table but its type " +
                                               t->name + " has " + std::to_string(t->size) +
                                               "; the image's symbols and debug information "
                                               "disagree: rebuild it");
    } else {
        v.kind = ValueType::Kind::Unsigned;
        v.type =
            "of unknown type (the image has no debug information for it), read as an "
            "unsigned integer";
        if (!x.equals.integer)
            throw ScenarioError(x.equals_at, "expect-symbol: " + at +
                                                 " has no type in the "
                                                 "image's debug information, so it cannot be "
                                                 "compared with " +
                                                 x.equals.text + "; build the image with -g");
    }
    const bool is_float = v.kind == ValueType::Kind::Float;
    if (x.equals.boolean && (is_float || v.pointer))
        throw ScenarioError(x.equals_at, "expect-symbol: " + x.equals.text +
                                             " is for bools and integers used as flags; " + at +
                                             " is " + v.type);
    const bool size_fits = is_float ? (v.size == 4 || v.size == 8)
                                    : (v.size == 1 || v.size == 2 || v.size == 4 || v.size == 8);
    if (!size_fits)
        throw ScenarioError(x.name_at, "expect-symbol: " + at + " is " + std::to_string(v.size) +
                                           " bytes, a size that does not fit " + kind_word(v.kind) +
                                           " (1, 2, 4 or 8 bytes; floats 4 or 8)");
    if (!is_float) {
        if (x.tolerance)
            throw ScenarioError(x.tolerance_at,
                                "expect-symbol: tolerance is for float "
                                "variables; " +
                                    at + " is " + v.type);
        const std::string in = " does not fit " + at + " (" + v.type + ", " +
                               std::to_string(v.size) + (v.size == 1 ? " byte)" : " bytes)");
        if (!x.equals.integer)
            throw ScenarioError(x.equals_at, "expect-symbol: " + x.equals.text +
                                                 " is not a whole number, and " + at + " is " +
                                                 v.type);
        const unsigned bits = v.size * 8;
        const std::uint64_t top = bits == 64 ? ~0ull : (1ull << bits) - 1;
        bool fits = true;
        if (v.kind == ValueType::Kind::Signed)
            fits = x.equals.magnitude <= (x.equals.negative ? top / 2 + 1 : top / 2);
        else if (v.kind == ValueType::Kind::Bool)
            fits = !x.equals.negative && x.equals.magnitude <= 1;
        else
            fits = !x.equals.negative && x.equals.magnitude <= top;
        if (!fits) throw ScenarioError(x.equals_at, "expect-symbol: " + x.equals.text + in);
    }
    x.var = std::move(v);
}

}  // namespace

void bind(Scenario& s, const Image& image) {
    for (Step& st : s.steps)
        if (auto* x = std::get_if<ExpectSymbol>(&st.action)) bind_one(*x, image);
}

Reading read_symbol(const ExpectSymbol& x, const Bus& bus, const Image* image) {
    const Variable& v = x.var;
    std::uint8_t bytes[8] = {};
    if (!bus.peek(v.addr, std::span<std::uint8_t>(bytes, v.size)))
        return {"unreadable (no memory at its address)", false};
    std::uint64_t raw = 0;
    for (std::uint32_t i = 0; i < v.size; ++i) raw |= std::uint64_t{bytes[i]} << (8 * i);
    char buf[48];
    if (v.kind == ValueType::Kind::Float) {
        double value = 0, want = x.equals.real;
        if (v.size == 4) {
            float f;
            const auto w = static_cast<std::uint32_t>(raw);
            std::memcpy(&f, &w, 4);
            value = f;
            want = static_cast<float>(want);  // the value as the variable would hold it
        } else {
            std::memcpy(&value, &raw, 8);
        }
        std::snprintf(buf, sizeof buf, "%.9g", value);
        const bool equal = value == want || (std::isnan(value) && std::isnan(want)) ||
                           std::fabs(value - want) <= x.tolerance.value_or(0);
        return {buf, equal};
    }
    bool negative = false;
    std::uint64_t magnitude = raw;
    if (v.kind == ValueType::Kind::Signed) {
        const std::uint64_t sign = 1ull << (v.size * 8 - 1);
        if (raw & sign) {
            negative = true;
            magnitude = ~(raw | ~((sign << 1) - 1)) + 1;  // sign-extend, negate
        }
    }
    const bool equal = negative == x.equals.negative && magnitude == x.equals.magnitude;
    if (v.pointer) {
        std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(raw));
        std::string shown = buf;
        if (raw == 0)
            shown += " (null)";
        else if (image && (image->object_at(static_cast<std::uint32_t>(raw)) ||
                           image->function_at(static_cast<std::uint32_t>(raw))))
            shown += " (" + image->describe(static_cast<std::uint32_t>(raw)) + ")";
        return {shown, equal};
    }
    if (x.equals.boolean && v.kind == ValueType::Kind::Bool) return {raw ? "true" : "false", equal};
    std::snprintf(buf, sizeof buf, "%s%llu", negative ? "-" : "",
                  static_cast<unsigned long long>(magnitude));
    return {buf, equal};
}

}  // namespace orvex::scenario
