// The types of an image's variables from its DWARF debug information (libdw).
#pragma once

#include <libelf.h>

#include <cstdint>
#include <unordered_map>

#include "orvex/loader/image.hpp"

namespace orvex {

// Every variable with a fixed address (DW_OP_addr) in the debug information of `elf`, by
// address: globals, namespace members and function-static locals. An image without debug
// information, or with parts libdw cannot read, gives fewer entries, never an error: the
// types only add to what the symbol table says.
std::unordered_map<std::uint32_t, ValueType> read_variable_types(Elf* elf);

}  // namespace orvex
