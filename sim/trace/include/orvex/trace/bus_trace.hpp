// A line per device access: simulated time, cycle, PC, register name, width, direction,
// value and its named fields, e.g.
//   0.000123450 s  #2469  pc=0x0000091c  PWT  PWT_R1 w32 0x000000F0 PWTEN|PWTIE|PRDYIE|POVIE
//
//   orvex::trace::BusTracer tracer(std::cerr, board.bus(), "PWT,RTC", &board.clock());
//   board.bus().add_hook([&](const orvex::BusAccess& a) { tracer.on_access(a); });
#pragma once

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/bus/bus.hpp"
#include "orvex/common/clock.hpp"

namespace orvex::trace {

class BusTracer {
public:
    // `devices`: a comma list of names to trace; empty traces every device. A name is a
    // device's name (PWT, UART2, ...) or the prefix of its register names (NVIC, SCB, SYST
    // inside the core's system control space). Case does not matter. Throws
    // std::invalid_argument for a name that matches nothing on `bus`, listing the valid ones.
    // `clock` (optional) adds the simulated time to each line.
    BusTracer(std::ostream& out, const Bus& bus, std::string_view devices = {},
              const Clock* clock = nullptr);

    void on_access(const BusAccess& access);

    // The names a filter may use on this bus.
    static std::vector<std::string> known_names(const Bus& bus);

    // "PWTEN|PWTIE|PRE(7)": the set fields of `reg` in `value` (a whole-register value),
    // highest bit first; multi-bit fields as NAME(value). Empty when no field is set.
    static std::string describe_fields(const RegisterDesc& reg, std::uint32_t value,
                                       std::uint32_t only_mask = 0xFFFFFFFFu);

    std::uint64_t lines() const { return lines_; }
    // The output stream failed: lines from then on are not even formatted.
    bool failed() const;

private:
    bool wanted(const Device& dev, const RegisterDesc* reg) const;

    std::ostream& out_;
    const Clock* clock_;
    std::set<std::string> filter_;  // upper case; empty = everything
    std::uint64_t lines_ = 0;
};

}  // namespace orvex::trace
