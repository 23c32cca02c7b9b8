// What a run reports at its end: one record, printed as the summary line on standard error
// (and by whoever wants it in another form).
#pragma once

#include <cstdint>
#include <iosfwd>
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
    unsigned software_resets = 0;     // SYSRESETREQ
    std::uint64_t hard_faults = 0;    // HardFaults taken
    std::string first_fault;          // the fault behind the first HardFault ("" without one)
    // Other exceptions taken into the image's Default_Handler (no handler of their own), in
    // all and by name: "IRQ 5 (3 times), SysTick (once)".
    std::uint64_t unexpected_interrupts = 0;
    std::string unexpected;
};

// The figures of `board` after a run that took `wall_s` seconds.
RunSummary summarise(Board& board, double wall_s);

// "orvex-sim: 11.000 s simulated in 0.080 s wall (138x real time); core clock ..."
void print_summary(std::ostream& err, const RunSummary& s);

}  // namespace orvex
