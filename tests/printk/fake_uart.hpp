// A stand-in for the serial port driver under the host build of printk: bytes
// sent are collected, bytes to receive are queued.
#pragma once

#include <string>

namespace fake_uart {

// Every byte Uart_SendChar was given since the last reset().
std::string& sent();
// Bytes Uart_GetChar returns next, first to last.
void queue_input(const std::string& bytes);
void reset();

}  // namespace fake_uart
