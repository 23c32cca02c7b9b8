#include "dwarf_types.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>

#include <memory>
#include <string>

namespace orvex {
namespace {

struct DwarfCloser {
    void operator()(Dwarf* d) const { dwarf_end(d); }
};

std::string die_name(Dwarf_Die* die) {
    const char* n = dwarf_diename(die);
    return n ? n : "";
}

bool referenced_type(Dwarf_Die* die, Dwarf_Die* out) {
    Dwarf_Attribute attr;
    return dwarf_attr_integrate(die, DW_AT_type, &attr) != nullptr &&
           dwarf_formref_die(&attr, out) != nullptr;
}

// Follows typedefs and qualifiers down to the type that says how the bytes read. The name
// keeps what the declaration wrote: "volatile UINT32 (unsigned int)".
ValueType describe_type(Dwarf_Die type) {
    std::string qualifiers, alias;
    for (int depth = 0; depth < 16; ++depth) {
        const int tag = dwarf_tag(&type);
        const char* qualifier = tag == DW_TAG_const_type      ? "const "
                                : tag == DW_TAG_volatile_type ? "volatile "
                                : tag == DW_TAG_restrict_type ? "restrict "
                                : tag == DW_TAG_atomic_type   ? "_Atomic "
                                                              : nullptr;
        if (qualifier == nullptr && tag != DW_TAG_typedef) break;
        if (qualifier) qualifiers += qualifier;
        if (tag == DW_TAG_typedef && alias.empty()) alias = die_name(&type);
        Dwarf_Die next;
        if (!referenced_type(&type, &next)) return {ValueType::Kind::Other, 0, qualifiers + "void"};
        type = next;
    }
    ValueType v{ValueType::Kind::Other, 0, {}};
    const int tag = dwarf_tag(&type);
    const int size = dwarf_bytesize(&type);
    v.size = size > 0 ? static_cast<std::uint32_t>(size) : 0;
    std::string base = die_name(&type);
    if (tag == DW_TAG_base_type) {
        Dwarf_Attribute attr;
        Dwarf_Word enc = 0;
        if (dwarf_attr(&type, DW_AT_encoding, &attr)) dwarf_formudata(&attr, &enc);
        switch (enc) {
        case DW_ATE_float: v.kind = ValueType::Kind::Float; break;
        case DW_ATE_signed:
        case DW_ATE_signed_char: v.kind = ValueType::Kind::Signed; break;
        case DW_ATE_unsigned:
        case DW_ATE_unsigned_char:
        case DW_ATE_UTF: v.kind = ValueType::Kind::Unsigned; break;
        case DW_ATE_boolean: v.kind = ValueType::Kind::Bool; break;
        default: break;
        }
    } else if (tag == DW_TAG_enumeration_type) {
        Dwarf_Die under;
        v.kind = ValueType::Kind::Unsigned;
        if (referenced_type(&type, &under) && describe_type(under).kind == ValueType::Kind::Signed)
            v.kind = ValueType::Kind::Signed;
        base = "enum " + base;
    } else if (tag == DW_TAG_pointer_type) {
        v.kind = ValueType::Kind::Unsigned;
        if (v.size == 0) v.size = 4;
        base = "pointer";
    } else {
        Dwarf_Word agg = 0;
        if (v.size == 0 && dwarf_aggregate_size(&type, &agg) == 0)
            v.size = static_cast<std::uint32_t>(agg);
        base = tag == DW_TAG_structure_type ? "struct " + base
               : tag == DW_TAG_union_type   ? "union " + base
               : tag == DW_TAG_array_type   ? "array"
               : tag == DW_TAG_class_type   ? "class " + base
                                            : "aggregate";
    }
    v.name = qualifiers + (alias.empty() ? base : alias + " (" + base + ")");
    return v;
}

// The fixed address of a variable: a location of exactly one DW_OP_addr.
bool fixed_address(Dwarf_Die* var, std::uint32_t& addr) {
    Dwarf_Attribute attr;
    if (dwarf_attr(var, DW_AT_location, &attr) == nullptr) return false;
    Dwarf_Op* ops = nullptr;
    std::size_t n = 0;
    if (dwarf_getlocation(&attr, &ops, &n) != 0 || n != 1 || ops[0].atom != DW_OP_addr)
        return false;
    addr = static_cast<std::uint32_t>(ops[0].number);
    return true;
}

void collect(Dwarf_Die* parent, std::unordered_map<std::uint32_t, ValueType>& out, int depth) {
    Dwarf_Die child;
    if (depth > 32 || dwarf_child(parent, &child) != 0) return;
    do {
        switch (dwarf_tag(&child)) {
        case DW_TAG_variable: {
            std::uint32_t addr = 0;
            Dwarf_Die type;
            if (fixed_address(&child, addr) && referenced_type(&child, &type))
                out.try_emplace(addr, describe_type(type));
            break;
        }
        case DW_TAG_namespace:
        case DW_TAG_subprogram:
        case DW_TAG_lexical_block: collect(&child, out, depth + 1); break;
        default: break;
        }
    } while (dwarf_siblingof(&child, &child) == 0);
}

}  // namespace

std::unordered_map<std::uint32_t, ValueType> read_variable_types(Elf* elf) {
    std::unordered_map<std::uint32_t, ValueType> out;
    std::unique_ptr<Dwarf, DwarfCloser> dw(dwarf_begin_elf(elf, DWARF_C_READ, nullptr));
    if (!dw) return out;  // no debug information
    Dwarf_CU* cu = nullptr;
    Dwarf_Die cudie;
    while (dwarf_get_units(dw.get(), cu, &cu, nullptr, nullptr, &cudie, nullptr) == 0)
        collect(&cudie, out, 0);
    return out;
}

}  // namespace orvex
