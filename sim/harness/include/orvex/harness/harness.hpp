// Driving a firmware image from tests: boot it, run it to a symbol, call its functions with
// AAPCS arguments, and read or place data in its memory.
//
// The Harness works on a Cpu, Bus and Scheduler that someone else owns (the board in
// end-to-end tests); BareMachine owns a minimal set of them for core-only tests.
//
// How a call returns: LR holds the core's kReturnAddress (Thumb bit set); the function's
// return lands there and the core's run() answers StopReason::Returned. Calls are made in
// Thread mode only (there an LR of 0xE... is no exception return).
//
// How faults show: while catch_faults() is on (the default), the harness also breaks on the
// HardFault handler's address, so a fault in the code under test stops at once and the
// error shows the faulting instruction from the exception frame, not a lock-up much later.
//
// Scratch memory for data the tests place: from the end of the image's last RAM segment (its
// heap and stack reservation, which nothing in the firmware allocates from) up to
// kStackAllowance bytes below the initial stack pointer. Calls run on the stack the core has
// at the time (the initial one after a reset), below whatever frame is live.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvex/bus/bus.hpp"
#include "orvex/common/scheduler.hpp"
#include "orvex/core/cpu.hpp"
#include "orvex/harness/call_frame.hpp"
#include "orvex/harness/image_memory.hpp"
#include "orvex/loader/image.hpp"

namespace orvex {

inline constexpr std::uint32_t kStackAllowance = 4096;
inline constexpr Cycle kDefaultCallBudget = 1'000'000;

class Harness : public ImageMemory {
public:
    Harness(Cpu& cpu, Bus& bus, Scheduler& sched, const Image& image);
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    const Image& image() const override { return image_; }
    Cpu& cpu() { return cpu_; }
    Bus& bus() { return bus_; }
    Scheduler& scheduler() { return sched_; }

    // Puts the image's segments into memory (Image::load_into).
    void load();
    // Core reset through the vector table (MSP and PC from words 0 and 1). Calls made before
    // any reset do one first. Devices and the scheduler are the owner's to reset (the board
    // does both on a chip reset).
    void reset();

    // The harness sets its breakpoints for one run and removes them afterwards, so a
    // breakpoint set by someone else on the same address does not survive the run.
    //
    // Runs until the function or label `symbol` is about to execute. Returns the cycles it
    // took. Throws HarnessError when the budget runs out, the core faults or locks up, or it
    // stops for another reason; the message shows the PC, the code around it and registers.
    Cycle run_to(std::string_view symbol, Cycle budget);
    Cycle run_to(std::uint32_t addr, Cycle budget);
    // Runs `cycles` cycles. Throws HarnessError, as run_to() does, when anything stops the
    // core before that (a fault, a lock-up, a breakpoint, a reset request).
    void run_cycles(Cycle cycles);

    // Calls a function of the image with 32-bit argument words (integers, pointers, float
    // bits) and returns r0/r1. Every register is restored afterwards, so a call can be made
    // while the program is paused anywhere and the program continues as if nothing happened
    // (apart from what the function itself changed in memory).
    CallResult call(std::string_view function, std::initializer_list<std::uint32_t> args = {},
                    Cycle budget = kDefaultCallBudget);
    CallResult call(std::uint32_t addr, std::span<const std::uint32_t> args,
                    Cycle budget = kDefaultCallBudget, std::string_view label = {});

    // ---- Memory: flash and SRAM only, no hooks, no device side effects; the typed and
    // by-name accessors come from ImageMemory ----
    using ImageMemory::read_bytes;
    void read_bytes(std::uint32_t addr, std::span<std::uint8_t> out) const override;
    void write_bytes(std::uint32_t addr, std::span<const std::uint8_t> bytes) override;

    // ---- Scratch data in simulated RAM (see the top of this file) ----
    std::uint32_t place(std::span<const std::uint8_t> bytes);  // 8-byte aligned
    std::uint32_t place_string(std::string_view s);            // NUL added
    std::uint32_t reserve(std::size_t n, std::uint8_t fill = 0);
    void clear_scratch();
    std::uint32_t scratch_begin() const { return scratch_begin_; }
    std::uint32_t scratch_end() const { return scratch_end_; }

    // ---- Registers and diagnostics ----
    std::uint32_t reg(unsigned n) const { return cpu_.reg(n); }
    void set_catch_faults(bool on) { catch_faults_ = on; }
    bool catch_faults() const { return catch_faults_; }
    // The PC with its symbol, the instructions around `pc` and the registers.
    std::string state_report(std::uint32_t pc) const;

private:
    enum class Stop : std::uint8_t { Target, Budget };
    Stop run_until_target(std::uint32_t target, Cycle budget,
                          const std::function<std::string()>& describe);
    [[noreturn]] static void fail(const std::string& what, const std::string& problem,
                                  const std::string& todo);
    std::string disassembly_around(std::uint32_t pc) const;
    std::uint32_t fault_handler() const;

    Cpu& cpu_;
    Bus& bus_;
    Scheduler& sched_;
    const Image& image_;
    bool reset_done_ = false;
    bool catch_faults_ = true;
    std::uint32_t scratch_begin_ = 0, scratch_end_ = 0, scratch_next_ = 0;
};

// Scheduler, bus, core and the image, with a stub page for the watchdog (0x40052000) that
// accepts the start-up code's writes and reads back what was written. Nothing else is on
// the bus: for running the image's code without the board's peripherals.
class BareMachine {
public:
    explicit BareMachine(const std::string& elf_path);
    explicit BareMachine(const Image& image);  // the image must outlive the machine
    ~BareMachine();

    Scheduler& scheduler() { return sched_; }
    Bus& bus() { return bus_; }
    Cpu& cpu() { return *cpu_; }
    Harness& harness() { return *harness_; }
    Harness* operator->() { return harness_.get(); }

    static constexpr std::uint32_t kWdogPage = 0x40052000;

private:
    class StubPage;
    BareMachine(std::unique_ptr<Image> owned, const Image* image);
    std::unique_ptr<Image> owned_image_;
    Scheduler sched_;
    Bus bus_;
    std::unique_ptr<StubPage> wdog_;
    std::unique_ptr<Cpu> cpu_;
    std::unique_ptr<Harness> harness_;
};

}  // namespace orvex
