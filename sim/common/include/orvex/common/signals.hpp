// Board-level signals that traces and tests can observe: pins and interrupt lines, each change
// stamped with its simulated time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "orvex/common/clock.hpp"
#include "orvex/common/scheduler.hpp"

namespace orvex {

enum class Signal : std::uint8_t {
    PulseInput,  // the PWT's input channel 0, driven by the signal source
    Led0,
    Led1,
    Led2,
    Led3,      // lit = 1
    Uart2Tx,   // the console's transmit pin, idle high
    RtcOut,    // the RTC's output pin (toggles at every tick while routed)
    IrqRtc,    // NVIC line 20 as driven by the RTC
    IrqPwt,    // NVIC line 29 as driven by the PWT
    IrqUart2,  // NVIC line 14 as driven by UART2
    Count_
};

inline constexpr std::size_t kSignalCount = static_cast<std::size_t>(Signal::Count_);

inline constexpr std::array<std::string_view, kSignalCount> kSignalNames = {
    "pulse_in", "led0",    "led1",    "led2",    "led3",
    "uart2_tx", "rtc_out", "irq_rtc", "irq_pwt", "irq_uart2"};

inline constexpr std::string_view signal_name(Signal s) {
    return kSignalNames[static_cast<std::size_t>(s)];
}

// The NVIC line an interrupt-line signal shows; -1 for the pins.
inline constexpr int irq_line(Signal s) {
    switch (s) {
    case Signal::IrqRtc: return 20;
    case Signal::IrqPwt: return 29;
    case Signal::IrqUart2: return 14;
    default: return -1;
    }
}

struct SignalChange {
    Signal signal;
    bool level;
    Picos time;   // exact simulated time of the change
    Cycle cycle;  // bus cycle at (or first after) that time; for an interrupt line the cycle
                  // its device set the flag, which may lie before the instruction boundary at
                  // which the change is announced
};

using SignalListener = std::function<void(const SignalChange&)>;

}  // namespace orvex
