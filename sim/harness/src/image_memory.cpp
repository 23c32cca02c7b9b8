/*
 * Supplies the checks and error messages for reading strings, looking up variables and reporting
 * bad ranges in an image's memory, whichever machine implements the actual access.
 */
#include "orvex/harness/image_memory.hpp"
#include "orvex/common/hex.hpp"

#include <cstdio>

namespace orvex {

std::string ImageMemory::read_string(std::uint32_t addr, std::size_t max) const {
    std::string s;
    // Reads max + 1 bytes, so with max 3 the string "abc" still passes, its NUL being the fourth
    // byte. Going byte by byte avoids touching memory beyond the terminator.
    for (std::size_t i = 0; i <= max; ++i) {
        const auto c = read<char>(addr + static_cast<std::uint32_t>(i));
        if (c == '\0') return s;
        s.push_back(c);
    }
    const std::string at = hex(addr);
    throw HarnessError(std::string("reading a string at ") + at + ": no NUL within " +
                       std::to_string(max) + " characters (starts \"" + s.substr(0, 32) +
                       "\")\npass a larger limit, or check that the string is terminated");
}

std::uint32_t ImageMemory::variable_addr(std::string_view variable, std::size_t access_size) const {
    const Symbol& s = image().symbol(variable);
    const std::string what =
        "accessing variable '" + std::string(variable) + "' of '" + image().path() + "': ";
    if (s.type == Symbol::Type::Function)
        throw HarnessError(what + "it is a function, not a variable\nname a data object");
    // A size of 0 means the symbol table gives none, so the check is skipped. Accesses smaller
    // than the variable are allowed.
    if (s.size != 0 && access_size > s.size)
        throw HarnessError(what + "it is " + std::to_string(s.size) + " bytes, an access of " +
                           std::to_string(access_size) +
                           " bytes would run past it\nread it with a type of its own size");
    return s.addr;
}

// Always throws; callers use it after an access has been refused.
void ImageMemory::range_error(const char* op, std::uint32_t addr, std::size_t n) {
    const std::string at = hex(addr);
    throw HarnessError(std::string(op) + " " + std::to_string(n) + " bytes at " + at +
                       ": the range is not inside flash or SRAM\nuse an address of the "
                       "image's memory (flash 0x00000000-0x0001ffff, SRAM "
                       "0x1ffff000-0x20002fff)");
}

}  // namespace orvex
