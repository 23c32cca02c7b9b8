// What the GDB server needs from the thing it debugs. The server speaks the protocol; a target
// executes. CpuTarget (cpu_target.hpp) drives the simulated core; tests use small fakes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvex::gdb {

// Register numbers as the server's target description gives them to the debugger.
enum Reg : unsigned {
    kR0 = 0,
    kSp = 13,
    kLr = 14,
    kPc = 15,
    kXpsr = 16,
    kMsp = 17,
    kPsp = 18,
    kPrimask = 19,
    kControl = 20,
    kRegCount = 21,
};

enum class WatchKind : std::uint8_t { Write, Read, Access };  // Z2, Z3, Z4

struct StopInfo {
    enum class Kind : std::uint8_t {
        None,        // the slice ended and nothing stopped the target: keep running
        Halted,      // a halt request (Ctrl-C) was honoured
        Step,        // a single step finished
        Breakpoint,  // a breakpoint address was reached
        Bkpt,        // the program executed BKPT
        Watchpoint,  // a watched access happened; `addr` and `watch` say which
        Lockup,      // the core locked up; `message` says why
        Exited,      // the target cannot go on (e.g. it was killed); `message` says why
        TimeUp,      // the run's time limit is reached; `message` says when
        Ended,       // the run is being ended from outside; `signal` says by which signal
        HistoryBegin,  // a reverse run reached the beginning of the target's history
    };
    Kind kind = Kind::None;
    WatchKind watch = WatchKind::Write;
    std::uint32_t addr = 0;
    std::string message;
    int signal = 0;  // Ended: the host signal (SIGINT, SIGTERM)
};

// A region of the target's memory as the debugger is told it (qXfer:memory-map:read).
struct MemoryRegion {
    enum class Kind : std::uint8_t { Ram, Rom, Flash };
    Kind kind = Kind::Ram;
    std::uint32_t start = 0, length = 0;
    std::uint32_t block_size = 0;  // Flash: what one erase clears
};

struct SimTime {
    std::uint64_t cycles = 0;
    std::uint64_t picos = 0;
    double hz = 0;  // core clock at present
};

class GdbTarget {
public:
    virtual ~GdbTarget() = default;

    virtual std::uint32_t read_register(unsigned n) = 0;  // n < kRegCount
    virtual void write_register(unsigned n, std::uint32_t v) = 0;

    // Whole transfer or nothing; false for an address outside the memory map.
    virtual bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) = 0;
    virtual bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) = 0;

    // Executes one instruction (or one exception entry).
    virtual StopInfo step() = 0;
    // Runs for at most `max_cycles` simulated cycles; Kind::None when nothing stopped it. The
    // server calls this in slices and looks for a Ctrl-C from the debugger in between.
    virtual StopInfo run_slice(std::uint64_t max_cycles) = 0;

    virtual bool add_breakpoint(std::uint32_t addr) = 0;
    virtual bool remove_breakpoint(std::uint32_t addr) = 0;
    virtual bool add_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t len) = 0;
    virtual bool remove_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t len) = 0;

    // The memory map the debugger is given. Empty: none, and the debugger takes all memory for
    // RAM; with flash in it, the debugger programs flash with vFlash packets and sets
    // hardware breakpoints there.
    virtual std::vector<MemoryRegion> memory_map() const { return {}; }

    // Debugger present: BKPT halts instead of escalating to HardFault.
    virtual void set_attached(bool attached) = 0;
    // Chip reset, as the reset pin would do; the core stops at the reset vector.
    virtual void reset() = 0;
    virtual SimTime time() const = 0;
    // The cycles from now to the first cycle that starts at or after simulated time `picos`
    // (0 when that has passed), at the present clock. This default rounds through time().hz;
    // a target with an exact clock answers exactly, so that a time limit ends a run on the
    // cycle it would end on without a debugger.
    virtual std::uint64_t cycles_until(std::uint64_t picos) const;

    // Reverse execution, for a target that keeps a history (ReverseTarget): one step back,
    // the one a step forward from there would undo; and back to the last stop of a
    // breakpoint or watchpoint before where the target stands. Kind::HistoryBegin when the
    // history reaches no further back (the target stands at its beginning).
    virtual bool can_reverse() const { return false; }
    virtual StopInfo reverse_step() { return {StopInfo::Kind::HistoryBegin, {}, 0, {}, 0}; }
    virtual StopInfo reverse_continue() { return {StopInfo::Kind::HistoryBegin, {}, 0, {}, 0}; }
};

}  // namespace orvex::gdb
