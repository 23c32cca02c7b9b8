// How a test calls a function of the image, shared by the harness (on our core) and the
// Unicorn runner (the reference), so that both machines see exactly the same call.
//
// The return address is the core's kReturnAddress (cpu.hpp) with the Thumb bit set in LR:
// an address no memory answers, so the function's return is caught by both machines
// without a byte of the image's memory being changed.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "orvex/core/cpu.hpp"  // kReturnAddress

namespace orvex {

// Where the AAPCS puts a call's 32-bit argument words: the first four in r0-r3, the rest on
// the stack from the new SP upwards, SP 8-byte aligned at the call. A 64-bit argument is two
// words, low first, starting in an even register or at an 8-byte aligned stack slot; the
// caller lays out such words itself. Shared with the Unicorn runner so that both machines
// are called the same way.
struct CallFrame {
    std::uint32_t regs[4] = {};              // r0-r3
    std::uint32_t sp = 0;                    // SP at the call
    std::vector<std::uint32_t> stack_words;  // stored at sp, sp + 4, ...
};
inline CallFrame plan_call(std::uint32_t sp_before, std::span<const std::uint32_t> args) {
    CallFrame f;
    for (std::size_t i = 0; i < args.size() && i < 4; ++i) f.regs[i] = args[i];
    if (args.size() > 4) f.stack_words.assign(args.begin() + 4, args.end());
    const auto stack_bytes = static_cast<std::uint32_t>(f.stack_words.size() * 4);
    f.sp = (sp_before - stack_bytes) & ~7u;
    return f;
}

// The bits of a float as the soft-float ABI passes them, and back.
inline std::uint32_t float_bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
inline float bits_float(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

struct CallResult {
    std::uint32_t r0 = 0, r1 = 0;
    std::uint64_t cycles = 0;  // from the call to the return; 0 from the Unicorn runner
    std::int32_t i32() const { return static_cast<std::int32_t>(r0); }
    std::uint64_t u64() const { return std::uint64_t{r1} << 32 | r0; }
    float f32() const { return bits_float(r0); }
};

}  // namespace orvex
