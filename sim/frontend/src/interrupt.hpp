// Ctrl-C (SIGINT) and SIGTERM during a run: the run ends at once, whatever state it is in.
// The core stops at the next instruction boundary, every wait of the run's host::EventLoop
// returns (host::request_end), and the run still flushes its output, tells the debugger,
// prints the summary and exits 130 (SIGINT) or 143 (SIGTERM). A second signal before that is
// done ends the process at once with the first one's code, without the summary: the way out
// of a run that cannot get on (its console written to a pipe that nobody reads any more).
#pragma once

#include <csignal>
#include <string>

#include "orvex/core/cpu.hpp"

namespace orvex {

// Installs the SIGINT and SIGTERM handlers for as long as it lives; a handler asks `cpu` to
// halt and requests the end of the run.
class InterruptGuard {
public:
    explicit InterruptGuard(Cpu& cpu);
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // Whether SIGINT or SIGTERM arrived since the guard was made.
    static bool interrupted();
    // The run's exit code for it: 128 + the signal number (130, 143).
    static int exit_code();
    // "interrupted by Ctrl-C (SIGINT)", "terminated by SIGTERM".
    static std::string what();

private:
    struct sigaction previous_int_ {
    }, previous_term_{};
};

}  // namespace orvex
