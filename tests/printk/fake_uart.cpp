#include "fake_uart.hpp"

#include "UART.h"

#include <cstdio>
#include <cstdlib>
#include <deque>

namespace fake_uart {
namespace {
std::string g_sent;
std::deque<char> g_input;
}  // namespace

std::string& sent() { return g_sent; }

void queue_input(const std::string& bytes) {
    g_input.insert(g_input.end(), bytes.begin(), bytes.end());
}

void reset() {
    g_sent.clear();
    g_input.clear();
}

}  // namespace fake_uart

void Uart_SendChar(UINT8 send) { fake_uart::g_sent.push_back(static_cast<char>(send)); }

UINT8 Uart_GetChar(void) {
    if (fake_uart::g_input.empty()) {
        std::fprintf(stderr,
                     "fake UART: Uart_GetChar called with no byte queued; "
                     "queue one with fake_uart::queue_input first\n");
        std::abort();
    }
    char c = fake_uart::g_input.front();
    fake_uart::g_input.pop_front();
    return static_cast<UINT8>(c);
}
