// The simulated core as a debug target.
//
//   orvex::gdb::CpuTarget target(board.cpu(), board.bus(), &board.clock(),
//                                [&] { board.reset(); },
//                                [&](orvex::Cycle c) { return board.run_until(c); });
//
// Breakpoints are the core's; watchpoints are a bus hook that asks the core to stop after the
// instruction that made the access (installed only while a watchpoint exists, so the core
// keeps its fast paths otherwise).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "orvex/bus/bus.hpp"
#include "orvex/common/clock.hpp"
#include "orvex/core/cpu.hpp"
#include "orvex/gdb/target.hpp"

namespace orvex::gdb {

class CpuTarget final : public GdbTarget {
public:
    // `chip_reset` resets the whole chip (devices and core), as the board does for a reset
    // request; without it only the core is reset. `run` runs the chip up to a cycle (the
    // board's run loop, which also handles watchdog and software resets); without it the core
    // runs alone. `clock` may be null (no time in ps).
    using RunFn = std::function<StopReason(Cycle until)>;
    CpuTarget(Cpu& cpu, Bus& bus, const Clock* clock = nullptr,
              std::function<void()> chip_reset = {}, RunFn run = {});
    ~CpuTarget() override;

    std::uint32_t read_register(unsigned n) override;
    void write_register(unsigned n, std::uint32_t v) override;
    bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) override;
    bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) override;
    // Flash in blocks of kFlashBlockSize, SRAM, the peripheral pages and the system control
    // space: the board's memory map.
    std::vector<MemoryRegion> memory_map() const override;
    static constexpr std::uint32_t kFlashBlockSize = 0x400;
    StopInfo step() override;
    StopInfo run_slice(std::uint64_t max_cycles) override;
    bool add_breakpoint(std::uint32_t addr) override;
    bool remove_breakpoint(std::uint32_t addr) override;
    bool add_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t len) override;
    bool remove_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t len) override;
    void set_attached(bool attached) override;
    void reset() override;
    SimTime time() const override;
    std::uint64_t cycles_until(std::uint64_t picos) const override;

    // Whether [addr, addr + len) lies in flash or in SRAM (read and written as memory, not
    // as devices).
    static bool in_memory(std::uint32_t addr, std::size_t len);

    // Why the core could not go on, after run_slice() answered Kind::Exited.
    StopReason exit_reason() const { return exit_reason_; }
    // Told of every write of the debugger's that reached memory (the board keeps it out of
    // the stack's measure).
    void on_memory_write(std::function<void(std::uint32_t addr, std::size_t len)> fn) {
        on_write_ = std::move(fn);
    }

    // While quiet, breakpoints and watchpoints stop nothing (the breakpoints leave the core,
    // so that it runs at full speed): for runs that replay history only to move the board.
    void set_quiet(bool quiet);
    bool has_breakpoint(std::uint32_t addr) const;

private:
    struct Watch {
        WatchKind kind;
        std::uint32_t addr, len;
    };
    void on_access(const BusAccess& a);
    bool step_over_bkpt();
    StopInfo translate(StopReason why);
    void chip_reset();

    Cpu& cpu_;
    Bus& bus_;
    std::function<void(std::uint32_t, std::size_t)> on_write_;
    const Clock* clock_;
    std::function<void()> chip_reset_;
    RunFn run_;
    std::vector<std::uint32_t> breakpoints_;
    std::vector<Watch> watches_;
    std::optional<std::size_t> hook_;
    std::optional<StopInfo> watch_hit_;
    bool debugger_access_ = false;          // the debugger's own device accesses trigger nothing
    bool quiet_ = false;
    std::optional<std::uint32_t> bkpt_pc_;  // PC of the BKPT the core last stopped on
    StopReason exit_reason_ = StopReason::Returned;
};

}  // namespace orvex::gdb
