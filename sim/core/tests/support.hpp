// Test fixture for the core: a bus, a scheduler and a Cpu, plus code assembled at run time
// with arm-none-eabi-as so that test programs read as assembly.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "orvex/bus/bus.hpp"
#include "orvex/common/scheduler.hpp"
#include "orvex/core/cpu.hpp"

namespace orvex::test {

// Assembles Thumb code for a Cortex-M0+ (unified syntax) placed at `base`; returns the bytes
// of .text. Throws std::runtime_error with the assembler's messages on failure.
std::vector<std::uint8_t> assemble(const std::string& source, std::uint32_t base = 0);

// A register dump and the disassembly around PC, for failing tests.
std::string describe(Cpu& cpu);

struct Machine {
    Scheduler sched;
    Bus bus;
    Cpu cpu{bus, sched};

    // Loads code at `addr` (flash or SRAM); aborts the test on failure.
    void load(std::uint32_t addr, const std::vector<std::uint8_t>& bytes);
    void load_words(std::uint32_t addr, const std::vector<std::uint32_t>& words);
    std::uint32_t word(std::uint32_t addr) const;
    void set_word(std::uint32_t addr, std::uint32_t v);

    // Writes a vector table at 0 (SP, reset = code_base|1, every other vector = `handlers`
    // entries or the default), assembles `source` at code_base and resets the core.
    void boot(const std::string& source, std::uint32_t code_base = 0x100,
              std::uint32_t sp = 0x20003000);
};

inline constexpr std::uint32_t kSramTop = 0x20003000;

// The state at one point: cycles and instructions, registers, and SRAM (as a hash).
struct Snapshot {
    Cycle cycle;
    std::uint64_t instructions;
    std::uint32_t regs[16], xpsr;
    std::uint64_t sram;
    bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(Machine& m);
std::ostream& operator<<(std::ostream& os, const Snapshot& s);

}  // namespace orvex::test
