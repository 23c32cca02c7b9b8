// The image's C++ names as a reader writes them.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <string>

namespace orvex::trace {

// "printk_putc(int, int*, PRINTK_INFO*)" for _ZL11printk_putciPiP11PRINTK_INFO; a C name as
// it is.
inline std::string demangled(const std::string& name) {
    if (name.rfind("_Z", 0) != 0) return name;
    int status = 0;
    char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || out == nullptr) return name;
    std::string text = out;
    std::free(out);
    return text;
}

// Up to the first '(' ("printk_putc"), which keeps a report's columns readable.
inline std::string readable(const std::string& name) {
    std::string text = demangled(name);
    const auto paren = text.find('(');
    return paren == std::string::npos ? text : text.substr(0, paren);
}

}  // namespace orvex::trace
