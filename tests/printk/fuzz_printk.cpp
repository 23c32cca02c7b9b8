// libFuzzer target over arbitrary formats and arguments. The format sits at the
// end of an exactly sized heap buffer, so a read past its terminator is an
// AddressSanitizer report; every run must return the number of characters it
// emitted, agree between the console and a memory buffer of exactly that size,
// and emit nothing into an unknown destination.
//
// Arguments are given safely: the harness scans the format with its own reading
// of the grammar and passes, per conversion, an int, a string or an int pointer.
#include "printk_host.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMaxArgs = 6;
constexpr long kMaxWidth = 4096;  // keeps each run short; larger widths are rejected

enum class Kind { Int, String, Count };

struct Arg {
    Kind kind;
    int value;
    const char* string;
    int* count;
};

// Reads the format as the engine documents it; stops before the first conversion
// that would need more than kMaxArgs arguments. Returns false for inputs to skip.
bool scan(const std::string& fmt, std::vector<Kind>& kinds, std::size_t& usable_length) {
    usable_length = fmt.size();
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            continue;
        }
        std::size_t start = i++;
        while (i < fmt.size() && std::strchr("-+ 0#", fmt[i]) != nullptr) {
            ++i;
        }
        long width = 0;
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
            width = width * 10 + (fmt[i] - '0');
            if (width > kMaxWidth) {
                return false;
            }
            ++i;
        }
        if (i < fmt.size() && fmt[i] == '.') {
            for (++i; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; ++i) {
            }
        }
        if (i < fmt.size() && std::strchr("hlL", fmt[i]) != nullptr) {
            ++i;
        }
        if (i >= fmt.size()) {
            return true;
        }
        char conversion = fmt[i];
        Kind kind;
        if (std::strchr("diuoxXbpc", conversion) != nullptr) {
            kind = Kind::Int;
        } else if (conversion == 's') {
            kind = Kind::String;
        } else if (conversion == 'n') {
            kind = Kind::Count;
        } else {
            continue;
        }
        if (kinds.size() == kMaxArgs) {
            usable_length = start;
            return true;
        }
        kinds.push_back(kind);
    }
    return true;
}

int call(PRINTK_INFO* info, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int count = printk(info, fmt, ap);
    va_end(ap);
    return count;
}

// Passes args[0..n) with their own types: one instantiation per prefix of kinds.
template <std::size_t Depth, typename... Passed>
int dispatch(PRINTK_INFO* info, const char* fmt, const std::vector<Arg>& args, Passed... passed) {
    if constexpr (Depth == kMaxArgs) {
        return call(info, fmt, passed...);
    } else {
        if (args.size() == Depth) {
            return call(info, fmt, passed...);
        }
        const Arg& a = args[Depth];
        switch (a.kind) {
        case Kind::Int: return dispatch<Depth + 1>(info, fmt, args, passed..., a.value);
        case Kind::String: return dispatch<Depth + 1>(info, fmt, args, passed..., a.string);
        case Kind::Count:
        default: return dispatch<Depth + 1>(info, fmt, args, passed..., a.count);
        }
    }
}

std::string g_console;
void console_sink(char c) { g_console.push_back(c); }
void forbidden_sink(char) {
    std::fprintf(stderr, "printk called the sink of an unknown destination\n");
    std::abort();
}

void fail(const char* what) {
    std::fprintf(stderr, "printk fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    int values[kMaxArgs];
    for (int& v : values) {
        v = input.ConsumeIntegral<int>();
    }
    // Strings in exactly sized heap buffers, as the format is.
    std::unique_ptr<char[]> strings[2];
    for (auto& s : strings) {
        std::string text = input.ConsumeRandomLengthString(64);
        text = text.substr(0, std::strlen(text.c_str()));
        s.reset(new char[text.size() + 1]);
        std::memcpy(s.get(), text.c_str(), text.size() + 1);
    }
    const bool null_string = input.ConsumeBool();

    std::string fmt = input.ConsumeRemainingBytesAsString();
    fmt = fmt.substr(0, std::strlen(fmt.c_str()));
    std::vector<Kind> kinds;
    std::size_t length = 0;
    if (!scan(fmt, kinds, length)) {
        return -1;
    }
    std::unique_ptr<char[]> format(new char[length + 1]);
    std::memcpy(format.get(), fmt.data(), length);
    format[length] = '\0';

    int counts[kMaxArgs] = {};
    std::vector<Arg> args;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const char* string = (null_string && i == 0) ? nullptr : strings[i % 2].get();
        args.push_back({kinds[i], values[i], string, &counts[i]});
    }

    g_console.clear();
    PRINTK_INFO console{DEST_CONSOLE, console_sink, nullptr};
    int count = dispatch<0>(&console, format.get(), args);
    if (count != static_cast<int>(g_console.size())) {
        fail("the console result differs from the number of characters sent");
    }
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i] == Kind::Count && (counts[i] < 0 || counts[i] > count)) {
            fail("%n stored a count outside 0..result");
        }
    }

    std::unique_ptr<char[]> buffer(new char[g_console.size()]);
    PRINTK_INFO memory{DEST_STRING, nullptr, buffer.get()};
    if (dispatch<0>(&memory, format.get(), args) != count) {
        fail("the memory-buffer result differs from the console result");
    }
    if (memory.loc != buffer.get() + g_console.size() ||
        std::memcmp(buffer.get(), g_console.data(), g_console.size()) != 0) {
        fail("the memory buffer differs from the console output");
    }

    PRINTK_INFO nowhere{0, forbidden_sink, nullptr};
    if (dispatch<0>(&nowhere, format.get(), args) != count) {
        fail("an unknown destination changed the result");
    }
    return 0;
}
