/*
 * Builds small Thumb programs with the external GNU Arm tools, puts them in the simulated
 * machine's memory and reports the machine's state. Source text goes through assembler, linker and
 * objcopy in a temporary directory, and the raw bytes come back to be poked onto the bus. Booting
 * writes the vector table and code before it resets the core. Snapshots and dumps then read the
 * same core and bus, so tests can compare runs or explain a failure.
 */
#include "support.hpp"
#include "orvex/common/hex.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvex::test {

namespace {

// Merges stderr into the returned text so that tool errors reach the caller's exception. `status`
// is the raw pclose result, and zero means the command exited successfully.
std::string run_capture(const std::string& cmd, int& status) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) throw std::runtime_error("cannot run: " + cmd);
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    status = pclose(p);
    return out;
}

}  // namespace

std::vector<std::uint8_t> assemble(const std::string& source, std::uint32_t base) {
    char dir[] = "/tmp/orvex-core-asm-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("assemble: cannot create a temporary directory");
    const std::string d = dir;
    {
        // The inner scope closes the stream, so the source is flushed to disk before the assembler
        // opens it.
        std::ofstream s(d + "/t.s");
        s << ".syntax unified\n.cpu cortex-m0plus\n.thumb\n.text\n" << source << "\n";
    }
    int st = 0;
    std::string msg = run_capture("arm-none-eabi-as -o " + d + "/t.o " + d + "/t.s", st);
    // Linking at `base` resolves absolute addresses in the code. Each later tool runs only if the
    // one before succeeded, and `msg` gathers the output of them all.
    if (st == 0)
        msg += run_capture(
            "arm-none-eabi-ld -Ttext=" + hex(base, 1) + " -e 0 -o " + d + "/t.elf " + d + "/t.o",
            st);
    if (st == 0)
        msg += run_capture(
            "arm-none-eabi-objcopy -O binary -j .text " + d + "/t.elf " + d + "/t.bin", st);
    std::vector<std::uint8_t> bytes;
    if (st == 0) {
        std::ifstream b(d + "/t.bin", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(b), {});
    }
    // Removed before the throw below, so a failed build leaves no directory behind either.
    std::system(("rm -rf " + d).c_str());
    if (st != 0)
        throw std::runtime_error(
            "assemble: arm-none-eabi-as/ld failed (is binutils-arm-none-eabi "
            "installed?):\n" +
            msg + "source:\n" + source);
    return bytes;
}

std::string describe(Cpu& cpu) {
    std::ostringstream o;
    char b[64];
    for (unsigned i = 0; i < 16; ++i) {
        std::snprintf(b, sizeof b, "r%-2u=%08x%s", i, cpu.reg(i), i % 4 == 3 ? "\n" : "  ");
        o << b;
    }
    std::snprintf(b, sizeof b, "xpsr=%08x msp=%08x psp=%08x primask=%d control=%x\n", cpu.xpsr(),
                  cpu.msp(), cpu.psp(), cpu.primask(), cpu.control());
    o << b;
    const std::uint32_t pc = cpu.reg(15);
    // With pc = 0x108 this covers 0x100 to 0x110. Every halfword is decoded as if an instruction
    // began there, so the second half of a 32-bit instruction gets a line of its own.
    for (std::uint32_t a = pc >= 8 ? pc - 8 : 0; a <= pc + 8; a += 2) {
        std::uint8_t raw[4] = {};
        if (!cpu.bus().peek(a, raw)) continue;
        const auto h1 = static_cast<std::uint16_t>(raw[0] | raw[1] << 8);
        const auto h2 = static_cast<std::uint16_t>(raw[2] | raw[3] << 8);
        std::snprintf(b, sizeof b, "%s %08x: ", a == pc ? "=>" : "  ", a);
        o << b << disassemble(a, h1, h2) << "\n";
    }
    return o.str();
}

void Machine::load(std::uint32_t addr, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(bus.poke(addr, bytes)) << "cannot load " << bytes.size() << " bytes at " << addr;
}

void Machine::load_words(std::uint32_t addr, const std::vector<std::uint32_t>& words) {
    std::vector<std::uint8_t> bytes;
    // Little-endian: 0x12345678 is stored as 78 56 34 12.
    for (std::uint32_t w : words)
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    load(addr, bytes);
}

std::uint32_t Machine::word(std::uint32_t addr) const {
    std::uint8_t b[4] = {};
    EXPECT_TRUE(bus.peek(addr, b)) << "cannot read " << addr;
    // The top byte is widened to unsigned first, as shifting it as an int could reach the sign
    // bit.
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

void Machine::set_word(std::uint32_t addr, std::uint32_t v) { load_words(addr, {v}); }

void Machine::boot(const std::string& source, std::uint32_t code_base, std::uint32_t sp) {
    // 48 words take 0xC0 bytes, which end below the default code base of 0x100.
    std::vector<std::uint32_t> vt(48, 0);
    vt[0] = sp;
    vt[1] = code_base | 1;
    load_words(0, vt);
    load(code_base, assemble(source, code_base));
    // Reset comes last because the core takes its initial SP and PC from the table written above.
    cpu.reset();
}

Snapshot snapshot(Machine& m) {
    Snapshot s{m.cpu.cycles(), m.cpu.instructions(), {}, m.cpu.xpsr(), 1469598103934665603ull};
    for (unsigned i = 0; i < 16; ++i) s.regs[i] = m.cpu.reg(i);
    // XOR then multiply makes the hash depend on each byte's position as well as its value.
    for (std::uint32_t i = 0; i < kSramSize; ++i)
        s.sram = (s.sram ^ m.bus.sram()[i]) * 1099511628211ull;
    return s;
}

std::ostream& operator<<(std::ostream& os, const Snapshot& s) {
    os << "cycle " << s.cycle << ", instruction " << s.instructions << ", pc 0x" << std::hex
       << s.regs[15] << ", xpsr 0x" << s.xpsr << ", sram hash " << s.sram << std::dec;
    return os;
}

}  // namespace orvex::test
