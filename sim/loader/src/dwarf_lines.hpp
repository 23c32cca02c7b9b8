// Where an image's code came from: its DWARF line table and subprograms (libdw).
#pragma once

#include <libelf.h>

#include <functional>

#include "orvex/loader/image.hpp"

namespace orvex {

// The line table's ranges and the subprograms with code, for the sequences and functions
// that `function_at` places in a function of the symbol table (the rest is code the link
// discarded). Like the types, debug information libdw cannot read gives less, never an error.
SourceInfo read_source_info(Elf* elf,
                            const std::function<const Symbol*(std::uint32_t)>& function_at);

}  // namespace orvex
