// One way to write a number in hexadecimal in every message, trace and report of the
// simulator: "0x0000a40c" (at least `digits` digits, lower case, as objdump and gdb write them).
#pragma once

#include <cstdint>
#include <string>

namespace orvex {

inline std::string hex(std::uint64_t v, int digits = 8) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char rev[16];
    int n = 0;
    do {
        rev[n++] = kDigits[v & 15];
        v >>= 4;
    } while (v);
    std::string s = "0x";
    for (int i = n; i < digits; ++i) s += '0';
    while (n) s += rev[--n];
    return s;
}

}  // namespace orvex
