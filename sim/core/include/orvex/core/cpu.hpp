// The ARMv6-M core (Cortex-M0+ timing) with its NVIC, SCB and SysTick.
//
// This header is the contract the board, the debugger and the tools build on. The core owns
// its implementation and may add to it; what is declared here keeps its meaning.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvex/bus/bus.hpp"
#include "orvex/common/scheduler.hpp"

namespace orvex {

class StateWriter;
class StateReader;

enum class StopReason : std::uint8_t {
    UntilReached,    // run(until): the cycle limit was reached
    StepDone,        // step(): one instruction (or exception entry) done
    HaltRequested,   // request_halt() was called (debugger Ctrl-C, front end)
    Breakpoint,      // PC reached an address set with add_breakpoint()
    Bkpt,            // BKPT executed while a debugger is attached; PC is at the BKPT
    Watchpoint,      // a hook called stop_after_instruction() (watchpoints)
    Lockup,          // fault or BKPT while HardFault is active; see lockup()
    ResetRequested,  // AIRCR.SYSRESETREQ written; the board resets the chip and calls reset()
    Returned,        // PC reached kReturnAddress: a function called by the harness returned
    SleepForever,    // WFI/WFE with nothing scheduled that could wake the core, in run(kNever)
};

// Calling a firmware function from the host: set r0-r3, SP, LR = kReturnAddress | 1 and
// PC = the function, then run(). When the function returns (BX LR, POP {pc}) the core fetches
// from kReturnAddress, which no memory answers, and run() returns StopReason::Returned with
// PC = kReturnAddress and the result in r0. In Thread mode only (in Handler mode a return
// address of 0xFxxxxxxx would be an exception return; this one is not).
inline constexpr std::uint32_t kReturnAddress = 0xEFFFFFFEu;

// The name of a stop reason, for messages ("until-reached", "lockup", ...).
const char* to_string(StopReason r);

// Why an access faulted.
enum class AccessFault : std::uint8_t {
    None,             // not an access fault
    Misaligned,       // a halfword or word access at an address that is not a multiple of it
    FlashWrite,       // flash is read-only to the core
    Unmapped,         // no memory or device answers the address (an unclaimed peripheral page too)
    GatedPeripheral,  // the device's clock gate is off
    Refused,          // the device answered with a fault for a reason of its own
};

// A fault as the core raised it: the instruction, the access and the reason.
struct FaultInfo {
    std::uint32_t pc = 0;    // the instruction that faulted (or whose exception entry did)
    unsigned exception = 0;  // exception active then: 0 Thread mode, 3 HardFault, 16 + n IRQ n
    std::string cause;       // the whole cause in words, e.g. "bus fault writing 0x... (4 bytes)"
    // For a data access, an instruction fetch, a stacking or a vector read:
    bool access = false;
    AccessKind kind = AccessKind::Read;
    std::uint32_t addr = 0;
    std::uint8_t size = 0;  // 1, 2 or 4
    AccessFault why = AccessFault::None;
    std::string device;  // the device at addr (GatedPeripheral, Refused)
};

struct LockupInfo {
    std::uint32_t pc = 0;    // address of the instruction that could not be handled
    unsigned exception = 0;  // exception number active at the time (3 = HardFault)
    std::string cause;       // "bus fault reading 0x...", "BKPT", "undefined instruction" ...
    FaultInfo fault;         // the fault that locked the core up (cause and pc as above)
    // The fault that entered the HardFault active at the lock-up, or that was being escalated
    // to HardFault when entering it failed (a fault while stacking or reading the vector):
    // where the escalation started. has_origin is false for a fault in NMI.
    bool has_origin = false;
    FaultInfo origin;
    bool in_hardfault = false;            // HardFault was active: its handler had been reached
    std::uint32_t hardfault_handler = 0;  // where (in_hardfault only)
};

// Exceptions entered, counted since the core was made (a reset does not clear them).
struct ExceptionCounts {
    static constexpr unsigned kExceptions = 48;  // 16 system exceptions, 32 interrupt lines
    std::uint64_t taken[kExceptions] = {};       // by exception number
    // Of those, the entries whose vector pointed at the catch-all handler (set_catch_all_handler)
    std::uint64_t into_catch_all[kExceptions] = {};
    bool has_first_fault = false;
    FaultInfo first_fault;  // the first fault that was taken as a HardFault
};

// Exception entry/return observation, for the profiler.
struct ExceptionEvent {
    unsigned exception;  // exception number (16 + line for interrupts)
    Cycle pended_at;     // cycle at which it became pending
    Cycle taken_at;      // cycle at which entry began
};

// Watching every instruction of a run while skip-ahead stays on (Cpu::set_exec_observer).
//
// The observer is shown every instruction of the run in order, exactly those a run without
// skip-ahead would run, at the same cycles and with the same stack pointer. The instructions
// the core runs are shown one at a time, before each runs (the core then takes its slow path,
// an instruction at a time, as for an exec hook). A stretch that skip-ahead passes over is
// shown in one call, as passes of a loop that the core recorded while the observer watched:
// the skipped instructions are those of the recorded pass, repeated (skip-ahead's proof is
// that every pass from the same state takes the same path with the same registers).
//
// A recorded pass: instruction k begins start[k] cycles after the pass (start[0] == 0), at
// address pc[k], with SP (r13) sp[k]; the next pass begins `length` cycles after this one.
// Two passes with the same id are the same (path, cycles, stack pointers); the spans stay
// valid for the call they are shown in only.
struct LoopPass {
    std::uint64_t id;
    Cycle length;
    std::span<const std::uint32_t> pc, start, sp;
};

// A stretch skip-ahead passed over: passes of `pass`, the first of them (pass 0) beginning at
// cycle `begin` and pass j at begin + j * pass.length. It holds instructions `from` to the end
// of pass 0, the whole passes 1 to passes - 1 and instructions 0 to `to` (not included) of
// pass `passes`; with passes == 0, instructions `from` to `to` (not included) of pass 0. It is
// never empty. The instruction after it (shown next, or skipped next) begins at instruction
// `to` of pass `passes`; events due at that boundary fire after the stretch was shown, as
// they fire before the instruction at a boundary runs.
struct SkippedRun {
    const LoopPass& pass;
    Cycle begin;
    std::uint32_t from;
    std::uint64_t passes;
    std::uint32_t to;
};

// Exact execution counts (Cpu::set_exec_counting), for line and branch coverage and a cheap
// profile: how many times each instruction retired, and each conditional branch went each way.
//
// While counting is on, every instruction that retires counts once at its address, whichever
// executor runs it (one at a time, a predecoded block, compiled code), in Thread and Handler
// mode alike, skip-ahead left as it is: a stretch it passes over counts every instruction of
// the passes it stands for (those an ExecObserver is shown in on_skipped), exactly as if they
// had run. So with counting on from a core's reset, the counts add up to instructions().
// An instruction that faults did not retire and does not count (an ExecObserver is shown it;
// the handler's return runs it again, and that one counts). An exception entry is not an
// instruction. A B<cond> retires whether it is taken or not: `taken` says how many of its
// `retired` went to the target (a B<cond> to the very next instruction goes on there either
// way and counts as never taken); a stretch the block executor runs as a predicate (a short
// forward branch over a few operations, run without a branch) counts each path exactly, as
// the branch would have.
struct InstructionCount {
    std::uint32_t addr;
    std::uint64_t retired;
    bool conditional;     // a B<cond>
    std::uint64_t taken;  // of `retired`, to its target (conditional only, else 0)
    std::uint64_t not_taken() const { return retired - taken; }
};

class ExecObserver {
public:
    // The instruction at `pc` is about to run, at `cycle`, with SP `sp`.
    virtual void on_instruction(std::uint32_t pc, Cycle cycle, std::uint32_t sp) = 0;
    // A stretch of instructions that skip-ahead passed over, in its place among the others.
    virtual void on_skipped(const SkippedRun& run) = 0;

protected:
    ~ExecObserver() = default;
};

class Cpu {
public:
    Cpu(Bus& bus, Scheduler& sched);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Core reset: registers and SCS to reset values, MSP and PC from the vector table at 0.
    void reset();

    // Runs until Scheduler::now() >= until or a stop. Due events fire at instruction
    // boundaries; pending interrupts are taken as the architecture says.
    StopReason run(Cycle until);
    // Exactly one instruction (or one exception entry, when one is due).
    StopReason step();

    // Registers. n = 0..15 (13 = SP of the current mode, 14 = LR, 15 = PC).
    std::uint32_t reg(unsigned n) const;
    void set_reg(unsigned n, std::uint32_t v);
    std::uint32_t xpsr() const;
    void set_xpsr(std::uint32_t v);
    std::uint32_t msp() const;
    std::uint32_t psp() const;
    void set_msp(std::uint32_t v);
    void set_psp(std::uint32_t v);
    bool primask() const;
    void set_primask(bool v);
    std::uint32_t control() const;
    void set_control(std::uint32_t v);

    // Interrupt lines 0..31, level-sensitive, for the devices.
    IrqSink& irq();

    // Debugging.
    void set_debugger_attached(bool attached);  // BKPT halts instead of faulting
    void add_breakpoint(std::uint32_t addr);
    void remove_breakpoint(std::uint32_t addr);
    void request_halt();            // thread-safe; run() returns HaltRequested soon
    void stop_after_instruction();  // from a bus hook: stop once this instruction is done
    const LockupInfo& lockup() const;

    // Exceptions and faults so far. `handler` is the firmware's catch-all handler (its
    // Default_Handler): an exception whose vector points there has no handler of its own.
    const ExceptionCounts& exception_counts() const;
    void set_catch_all_handler(std::optional<std::uint32_t> handler);

    // Observation (slow paths, active only while set).
    // An exec hook sees each instruction before it runs and turns skip-ahead off.
    void set_exec_hook(std::function<void(std::uint32_t pc, Cycle cycle)> fn);
    // An observer sees every instruction too (see ExecObserver), with skip-ahead left as it
    // is; nullptr removes it. Loops proved before it was set are recorded again before they
    // are skipped (their recordings were not watched). It must outlive its use by the core.
    // Without an observer skip-ahead costs what it did: the core checks for one where it
    // records a pass, where it skips, and once per step of its run loop.
    void set_exec_observer(ExecObserver* observer);
    // Exact execution counts (InstructionCount), kept while on; they cost little in every
    // executor (a few increments per jump taken, none per instruction) and nothing while off.
    // Turning counting on starts it from nothing; off drops the counts. Counts belong to
    // addresses: a reset keeps them, and code loaded anew over counted code adds to them.
    void set_exec_counting(bool on);
    bool exec_counting() const;
    // The counts so far: every instruction that retired at least once, by ascending address
    // (empty while counting is off).
    std::vector<InstructionCount> exec_counts() const;
    void clear_exec_counts();
    // on_entry once the entry is done (its 15 cycles counted; taken_at is where it began),
    // before the handler's first instruction; on_return with the cycle at which the return's
    // unstacking is done, the first cycle of the code returned to.
    void set_exception_hooks(std::function<void(const ExceptionEvent&)> on_entry,
                             std::function<void(unsigned exception, Cycle)> on_return);

    // Skip-ahead over loops that provably change nothing until the next event.
    void set_skip_enabled(bool on);
    // How long a loop that keeps failing is left alone before skip-ahead looks at it again
    // (cycles; 2^26 unless set); for tests of that.
    void set_skip_retirement(std::uint64_t cycles);
    std::uint64_t skipped_cycles() const;
    // Runs of flash instructions compiled to host code (register forms, loads, stores, PUSH,
    // POP and the branch that ends them; on by default where the host has a compiler and lets
    // memory be made executable; the same results, cycles and counts as without). No page of the compiled code is writable and executable at once.
    void set_compiled_runs(bool on);
    // The bytes of host code the core keeps at most (when full, it decodes and compiles
    // again from nothing); for tests of that.
    void set_compiled_region(std::size_t bytes);
    static bool compiled_runs_available();
    // Runs compiled since construction, and runs the compiler refused (0 unless it is at
    // fault: those run in the block executor).
    struct CompiledRunCounts {
        std::uint64_t compiled = 0, refused = 0;
    };
    CompiledRunCounts compiled_run_counts() const;

    std::uint64_t instructions() const;  // retired instructions, skipped ones included
    Cycle cycles() const;                // == scheduler().now()

    Bus& bus();
    Scheduler& scheduler();

    // Saved state (orvex/common/state.hpp), at an instruction boundary outside run() and
    // step(): the registers, NVIC, SCB and SysTick (its event restored at its saved place),
    // pending faults, the lock-up, the counts and the time. Skip-ahead's proofs and the
    // decoded and compiled code are not state: a load drops them and they are made again.
    // Debugging (breakpoints, hooks, the observer) stays as it is.
    void save_state(StateWriter& w) const;
    void load_state(StateReader& r);

    // The core's own parts (src/core_impl.hpp), complete only inside the core.
    struct Impl;

private:
    Impl* impl_;
};

// One instruction as text, e.g. "ldr r3, [pc, #20]" ("; -> 0x00000a40" may follow).
// `hw2` is only used for 32-bit encodings.
std::string disassemble(std::uint32_t addr, std::uint16_t hw1, std::uint16_t hw2);
// 2 or 4: the length of the instruction whose first halfword is hw1.
unsigned instruction_size(std::uint16_t hw1);

}  // namespace orvex
