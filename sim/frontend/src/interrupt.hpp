// Ctrl-C during a run: the core stops at the next instruction boundary, and the run still
// flushes its output and prints the summary.
#pragma once

#include "orvex/core/cpu.hpp"

namespace orvex {

// Installs the SIGINT handler for as long as it lives; the handler asks `cpu` to halt.
class InterruptGuard {
public:
    explicit InterruptGuard(Cpu& cpu);
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // Whether SIGINT arrived since the guard was made.
    static bool interrupted();

private:
    void (*previous_)(int);
};

}  // namespace orvex
