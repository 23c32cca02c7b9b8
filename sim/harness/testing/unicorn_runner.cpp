/*
 * Runs an image's functions on Unicorn so that their results can be compared with the simulated
 * core. The constructor maps the memories and copies in the bytes that a staging Bus received from
 * the image. call then sets up the planned frame, starts emulation and judges by the final PC
 * whether the function returned. Memory persists from call to call, while SP starts from the
 * image's initial value each time.
 */
#include "orvex/harness/unicorn_runner.hpp"
#include "orvex/common/hex.hpp"

#include <unicorn/unicorn.h>

#include <cstdio>
#include <string>

#include "orvex/bus/bus.hpp"

namespace orvex::testing {
namespace {

// Indexed by core register number, so 13, 14 and 15 are SP, LR and PC.
constexpr int kRegIds[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                             UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                             UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                             UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
constexpr std::uint32_t kWdogPage = 0x40052000;

// Compares sizes without forming addr + n, which could wrap. Four bytes before the end of a
// region, n = 4 passes and n = 8 fails. The range must lie within one region, and the watchdog
// page is not accepted.
bool in_memory(std::uint32_t addr, std::size_t n) {
    const auto inside = [&](std::uint32_t base, std::uint32_t size) {
        return addr >= base && addr - base <= size && n <= size - (addr - base);
    };
    return inside(kFlashBase, kFlashSize) || inside(kSramBase, kSramSize);
}

}  // namespace

void UnicornRunner::check(int err, const std::string& what) const {
    if (err == UC_ERR_OK) return;
    throw HarnessError("Unicorn: " + what + " failed: " + uc_strerror(static_cast<uc_err>(err)) +
                       "\ncheck that libunicorn2 supports Cortex-M (Unicorn 2.x)");
}

UnicornRunner::UnicornRunner(const Image& image) : image_(image) {
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_),
          "opening an ARM M-profile engine");
    // Unicorn accepts a CPU model only before the engine is first used, so this has to come ahead
    // of the mappings.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), "selecting the Cortex-M0 model");
    // Without write permission a store to flash by the firmware is an error. The host's
    // uc_mem_write below is not bound by it.
    check(uc_mem_map(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC), "mapping flash");
    check(uc_mem_map(uc_, kSramBase, kSramSize, UC_PROT_ALL), "mapping SRAM");
    check(uc_mem_map(uc_, kWdogPage, kPageSize, UC_PROT_READ | UC_PROT_WRITE),
          "mapping the watchdog page");

    // Load through a Bus so both machines start from exactly the same bytes.
    Bus staging;
    image_.load_into(staging);
    check(uc_mem_write(uc_, kFlashBase, staging.flash(), kFlashSize), "writing flash");
    check(uc_mem_write(uc_, kSramBase, staging.sram(), kSramSize), "writing SRAM");
    // The first word of the vector table is the initial stack pointer.
    std::memcpy(&initial_sp_, staging.flash(), 4);
}

UnicornRunner::~UnicornRunner() {
    if (uc_ != nullptr) uc_close(uc_);
}

void UnicornRunner::read_bytes(std::uint32_t addr, std::span<std::uint8_t> out) const {
    // An empty range succeeds at any address, even one outside memory.
    if (out.empty()) return;
    if (!in_memory(addr, out.size())) range_error("reading", addr, out.size());
    check(uc_mem_read(uc_, addr, out.data(), out.size()), "reading memory at " + hex(addr));
}

void UnicornRunner::write_bytes(std::uint32_t addr, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (!in_memory(addr, bytes.size())) range_error("writing", addr, bytes.size());
    check(uc_mem_write(uc_, addr, bytes.data(), bytes.size()), "writing memory at " + hex(addr));
}

std::uint32_t UnicornRunner::reg(unsigned n) const {
    std::uint32_t v = 0;
    // Masking keeps the index inside the 16-entry table.
    check(uc_reg_read(uc_, kRegIds[n & 15], &v), "reading a register");
    return v;
}

CallResult UnicornRunner::call(std::string_view function, std::initializer_list<std::uint32_t> args,
                               std::uint64_t max_instructions) {
    const Symbol& s = image_.symbol(function);
    return call(s.addr, std::span(args.begin(), args.size()), max_instructions, function);
}

// Sets only r0 to r3, SP and LR; the other registers keep what the previous call left, so a
// function must not depend on them.
CallResult UnicornRunner::call(std::uint32_t addr, std::span<const std::uint32_t> args,
                               std::uint64_t max_instructions, std::string_view label) {
    const std::string what =
        "call of " + (label.empty() ? image_.describe(addr) : std::string(label));
    const CallFrame f = plan_call(initial_sp_, args);
    for (std::size_t i = 0; i < f.stack_words.size(); ++i)
        write<std::uint32_t>(f.sp + static_cast<std::uint32_t>(4 * i), f.stack_words[i]);
    for (int i = 0; i < 4; ++i) check(uc_reg_write(uc_, kRegIds[i], &f.regs[i]), what);
    std::uint32_t sp = f.sp, lr = kReturnAddress | 1u;
    check(uc_reg_write(uc_, UC_ARM_REG_SP, &sp), what);
    check(uc_reg_write(uc_, UC_ARM_REG_LR, &lr), what);

    // Bit 0 of the start address selects Thumb state. The zero is Unicorn's time limit, meaning
    // none, so the instruction count is what bounds the run.
    const uc_err err = uc_emu_start(uc_, addr | 1u, kReturnAddress, 0, max_instructions);
    const std::uint32_t pc = reg(15);
    // The return address lies in the execute-never system region, so Unicorn stops either
    // at `until` or with an exception for the fetch from it; both are the return.
    const bool returned = (pc & ~1u) == kReturnAddress;
    if (err != UC_ERR_OK && !returned)
        throw HarnessError("Unicorn: " + what + ": " + uc_strerror(err) + " at pc " + hex(pc) +
                           " (" + image_.describe(pc) +
                           ")\nthe reference machine faulted; "
                           "compare with the harness's report for the same call");
    // Unicorn reports success when the instruction count runs out, so the PC is what tells this
    // case from a return.
    if (!returned)
        throw HarnessError("Unicorn: " + what + ": did not return within " +
                           std::to_string(max_instructions) + " instructions; pc " + hex(pc) +
                           " (" + image_.describe(pc) +
                           ")\nraise the instruction limit, or "
                           "check why the function does not return");
    // The zero fills the cycle count, for which Unicorn has no figure.
    return CallResult{reg(0), reg(1), 0};
}

}  // namespace orvex::testing
