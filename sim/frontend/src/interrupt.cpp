#include "interrupt.hpp"

#include <atomic>
#include <csignal>

namespace orvex {

namespace {

std::atomic<Cpu*> g_interrupt_target{nullptr};
std::atomic<bool> g_interrupted{false};

extern "C" void on_sigint(int) {
    g_interrupted.store(true);
    if (Cpu* cpu = g_interrupt_target.load()) cpu->request_halt();
}

}  // namespace

InterruptGuard::InterruptGuard(Cpu& cpu) {
    g_interrupted = false;
    g_interrupt_target = &cpu;
    previous_ = std::signal(SIGINT, on_sigint);
}

InterruptGuard::~InterruptGuard() {
    std::signal(SIGINT, previous_);
    g_interrupt_target = nullptr;
}

bool InterruptGuard::interrupted() { return g_interrupted.load(); }

}  // namespace orvex
