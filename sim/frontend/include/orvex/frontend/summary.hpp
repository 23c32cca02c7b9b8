// What a run reports at its end: one record, printed as the summary line on standard error
// and written as JSON for scripts (--summary-json).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "orvex/board/board.hpp"

namespace orvex {

struct RunSummary {
    double simulated_s = 0;  // simulated time at the end
    double wall_s = 0;       // wall time of the run itself (not of the set-up)
    double core_hz = 0;      // core clock at the end
    Cycle cycles = 0;
    std::uint64_t instructions = 0;
    std::uint64_t skipped_cycles = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t led_toggles[4] = {};
    unsigned watchdog_resets = 0;
    unsigned software_resets = 0;   // SYSRESETREQ
    std::uint64_t hard_faults = 0;  // HardFaults taken
    std::string first_fault;        // the fault behind the first HardFault ("" without one)
    // Other exceptions taken into the image's Default_Handler (no handler of their own), in
    // all and by name: "IRQ 5 (3 times), SysTick (once)".
    std::uint64_t unexpected_interrupts = 0;
    std::string unexpected;
    bool unexpected_counted = true;  // false: the image has no Default_Handler symbol
    // The stack's high-water mark (Board::stack_use) and the image's reservation for it
    // (__stack_size; 0 when the image does not say).
    bool stack_measured = false;
    std::uint32_t stack_top = 0;
    std::uint32_t stack_deepest = 0;
    std::uint32_t stack_reserved = 0;
    // The checks of a run that had them (--scenario, --expect-text, --fail-text): how they
    // ended ("passed", "failed", "invalid", "lockup", "interrupted", "stopped"), the step they
    // ended in with what it said, and the console's last lines then (made visible).
    struct Checks {
        std::string result, step, message, console;
        double simulated_s = 0;
    };
    std::optional<Checks> checks;
    // How the run ended: the exit code, and "time-up", "checks-met" (the checks ended it,
    // all met), "check-failed", "bad-input", "lockup", "interrupted" or the core's stop reason
    // (to_string(StopReason)); for a lock-up, where and why (Cpu::lockup()).
    int exit_code = 0;
    std::string exit_reason;
    bool locked_up = false;
    LockupInfo lockup;
};

// The figures of `board` after a run that took `wall_s` seconds.
RunSummary summarise(Board& board, double wall_s);

// "orvex-sim: 11.000 s simulated in 0.080 s wall (138x real time); core clock ..."
void print_summary(std::ostream& err, const RunSummary& s);

// Every field above as one JSON object (summary_json.cpp lists the keys).
void write_summary_json(std::ostream& out, const RunSummary& s);

}  // namespace orvex
