/*
 * Copies a run's counters from the board into a RunSummary and prints that as a line of text, with
 * further lines for a first HardFault and for interrupts that reached the catch-all. Printing
 * needs only the record, not the board. summarise() leaves the exit, lock-up and checks fields
 * alone, so they have to be filled in by its callers.
 */
#include "orvex/frontend/summary.hpp"

#include <cstdio>
#include <ostream>

namespace orvex {

namespace {

// Arguments the format does not use are ignored, so one helper serves one to three numbers. Text
// beyond 127 characters is cut off.
std::string format(const char* fmt, double a, double b = 0, double c = 0) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

// "138x", "2.5x", "0.4x", "0.012x": two significant digits below 10, so that a run slower
// than real time does not read as 0x.
std::string speed_text(double ratio) { return format(ratio >= 10 ? "%.0fx" : "%.2gx", ratio); }

// "1 HardFault", "0 HardFaults", "3 HardFaults".
std::string count(std::uint64_t n, const char* thing) {
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

}  // namespace

RunSummary summarise(Board& board, double wall_s) {
    RunSummary s;
    // Picoseconds to seconds: 11,000,000,000,000 becomes 11.0.
    s.simulated_s = static_cast<double>(board.clock().now_ps()) / 1e12;
    s.wall_s = wall_s;
    s.core_hz = board.clock().hz();
    s.cycles = board.scheduler().now();
    s.instructions = board.cpu().instructions();
    s.skipped_cycles = board.cpu().skipped_cycles();
    s.bytes_sent = board.console_bytes();
    for (unsigned i = 0; i < 4; ++i) s.led_toggles[i] = board.led_toggles(i);
    s.watchdog_resets = board.watchdog_resets();
    s.software_resets = board.software_resets();
    const StackUse stack = board.stack_use();
    s.stack_measured = stack.measured();
    s.stack_top = stack.top;
    s.stack_deepest = stack.deepest;
    // The symbol's address is itself the size in bytes, not a place to read it from. Without an
    // image or the symbol, stack_reserved keeps its default.
    if (const Image* image = board.image())
        if (const Symbol* reserved = image->find("__stack_size")) s.stack_reserved = reserved->addr;
    s.unexpected_counted = board.counts_unexpected();
    const ExceptionCounts& exc = board.cpu().exception_counts();
    // Exception number 3 is HardFault on Cortex-M.
    s.hard_faults = exc.taken[3];
    if (exc.has_first_fault) s.first_fault = board.describe_fault(exc.first_fault);
    // Number 0 means no exception, and 3 is already counted as a HardFault. Two handlers reached
    // once and 13 times add 14 to the total and read "A (once), B (13 times)".
    for (unsigned n = 1; n < ExceptionCounts::kExceptions; ++n) {
        const std::uint64_t k = exc.into_catch_all[n];
        if (n == 3 || k == 0) continue;
        s.unexpected_interrupts += k;
        s.unexpected += (s.unexpected.empty() ? "" : ", ") + exception_name(n) +
                        (k == 1 ? " (once)" : " (" + std::to_string(k) + " times)");
    }
    return s;
}

// The speed is left out when no wall time was measured, which avoids dividing by zero. 11 s
// simulated in 0.08 s is 137.5, shown as 138x.
void print_summary(std::ostream& err, const RunSummary& s) {
    err << "orvex-sim: " << format("%.3f s simulated in %.3f s wall", s.simulated_s, s.wall_s)
        << (s.wall_s > 0 ? " (" + speed_text(s.simulated_s / s.wall_s) + " real time)"
                         : std::string())
        << format("; core clock %.3f MHz", s.core_hz / 1e6) << "; " << count(s.bytes_sent, "byte")
        << " sent; LED0 toggled " << count(s.led_toggles[0], "time") << "; "
        << count(s.watchdog_resets, "watchdog reset") << ", "
        << count(s.software_resets, "software reset") << "; " << count(s.hard_faults, "HardFault")
        << ", "
        << (s.unexpected_counted ? count(s.unexpected_interrupts, "unexpected interrupt")
                                 : "unexpected interrupts not counted (no symbols)");
    if (s.stack_measured) {
        err << "; deepest stack " << s.stack_deepest << " bytes";
        // Using exactly the reservation is not OVER: 256 of 256 prints plainly, 300 of 256 is
        // marked. A reservation of 0 means unknown and prints no brackets.
        if (s.stack_reserved)
            err << (s.stack_deepest > s.stack_reserved ? " (OVER the " : " (") << s.stack_reserved
                << " reserved)";
    }
    err << '\n';
    if (!s.first_fault.empty()) err << "orvex-sim: the first HardFault: " << s.first_fault << '\n';
    if (!s.unexpected.empty())
        err << "orvex-sim: interrupts without a handler of their own (they reached "
               "Default_Handler): "
            << s.unexpected << '\n';
}

}  // namespace orvex
