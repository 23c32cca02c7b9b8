// The image's code on Unicorn (a Cortex-M0 model), as a reference for our core: the same
// memory map (flash read/execute, SRAM, a watchdog page that takes writes), the image loaded
// the same way, and functions called exactly as the harness calls them (call_frame.hpp).
// For tests only; Unicorn counts no cycles, so budgets here are instruction counts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "orvex/harness/call_frame.hpp"
#include "orvex/harness/image_memory.hpp"
#include "orvex/loader/image.hpp"

struct uc_struct;

namespace orvex::testing {

class UnicornRunner : public ImageMemory {
public:
    // Maps the memories and loads `image` (which must outlive the runner). Throws
    // HarnessError if Unicorn cannot be set up.
    explicit UnicornRunner(const Image& image);
    ~UnicornRunner() override;
    UnicornRunner(const UnicornRunner&) = delete;
    UnicornRunner& operator=(const UnicornRunner&) = delete;

    const Image& image() const override { return image_; }
    using ImageMemory::read_bytes;
    void read_bytes(std::uint32_t addr, std::span<std::uint8_t> out) const override;
    void write_bytes(std::uint32_t addr, std::span<const std::uint8_t> bytes) override;

    // Calls `function` with 32-bit argument words on a fresh stack (the image's initial SP)
    // and returns r0/r1. Throws HarnessError when it does not return within
    // `max_instructions` or Unicorn reports an error (an unmapped access, a write to flash,
    // an undefined instruction), naming the PC.
    CallResult call(std::string_view function, std::initializer_list<std::uint32_t> args = {},
                    std::uint64_t max_instructions = 10'000'000);
    CallResult call(std::uint32_t addr, std::span<const std::uint32_t> args,
                    std::uint64_t max_instructions = 10'000'000, std::string_view label = {});

    std::uint32_t reg(unsigned n) const;  // 0..15 as on the core
    std::uint32_t initial_sp() const { return initial_sp_; }

private:
    void check(int err, const std::string& what) const;

    const Image& image_;
    uc_struct* uc_ = nullptr;
    std::uint32_t initial_sp_ = 0;
};

}  // namespace orvex::testing
