#include "interrupt.hpp"

#include <unistd.h>

#include <atomic>

#include "orvex/host/end_request.hpp"

namespace orvex {

namespace {

std::atomic<Cpu*> g_interrupt_target{nullptr};

extern "C" void on_end_signal(int signo) {
    // A second one while the first is being acted on: the run is stuck somewhere the request
    // does not reach (a write to a pipe whose reader stopped reading); end it now. One signal
    // often arrives twice at once (`timeout` sends it to the command and to its group), so
    // only one that comes later than that counts.
    if (host::end_requested() && host::end_requested_for_a_while()) {
        static constexpr char kNow[] =
            "\norvex-sim: a second signal: ending at once, without the summary\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kNow, sizeof kNow - 1);
        ::_exit(128 + host::end_requested());
    }
    host::request_end(signo);
    if (Cpu* cpu = g_interrupt_target.load()) cpu->request_halt();
}

}  // namespace

InterruptGuard::InterruptGuard(Cpu& cpu) {
    // Cleared before the handlers go in: a request left by an earlier run would end this one at
    // once.
    host::clear_end_request();
    g_interrupt_target = &cpu;
    struct sigaction sa {};
    sa.sa_handler = on_end_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // the waits notice through the end request, not through EINTR
    sigaction(SIGINT, &sa, &previous_int_);
    sigaction(SIGTERM, &sa, &previous_term_);
}

InterruptGuard::~InterruptGuard() {
    // The old handlers come back before the target is dropped.
    sigaction(SIGINT, &previous_int_, nullptr);
    sigaction(SIGTERM, &previous_term_, nullptr);
    g_interrupt_target = nullptr;
}

bool InterruptGuard::interrupted() { return host::end_requested() != 0; }

int InterruptGuard::exit_code() { return 128 + host::end_requested(); }

std::string InterruptGuard::what() {
    return std::string(host::end_requested() == SIGTERM ? "terminated" : "interrupted") + " by " +
           host::signal_name(host::end_requested());
}

}  // namespace orvex
