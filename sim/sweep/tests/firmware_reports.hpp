// Console bytes as the firmware prints them: its arithmetic (pulse_math.h) and its print
// engine (the host build of printk) on chosen snapshots of the PWT widths.
#pragma once

#include "printk_host.h"
#include "pulse_math.h"

#include <string>
#include <tuple>
#include <vector>

#include "fake_uart.hpp"
#include "orvex/sweep/report.hpp"

namespace orvex::sweep::testing {

struct Printed {
    std::string bytes;
    std::vector<Reading> readings;  // what each report shows
};

// One report per (overflow, positive, negative) snapshot.
inline Printed print(const std::vector<std::tuple<bool, UINT32, UINT32>>& snapshots) {
    Printed p;
    fake_uart::reset();
    for (const auto& [overflow, pos, neg] : snapshots) {
        float frequency = 0, period = 0, decimals = 0;
        pulse_figures(pos, neg, 156250.0f, frequency, period, decimals);
        print_report(host_printf, overflow ? 1 : 0, frequency, decimals, period, pos, neg);
        p.readings.push_back(overflow ? Reading{.overflow = true}
                                      : Reading{false, float_to_int32(frequency),
                                                float_to_int32(decimals), float_to_int32(period),
                                                pos, neg});
    }
    p.bytes = fake_uart::sent();
    return p;
}

}  // namespace orvex::sweep::testing
