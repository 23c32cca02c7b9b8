// A device's registers as a debugger shows them (`monitor regs PWT`): each register's name,
// address and value, and its set fields by the names the bus trace uses
// (BusTracer::describe_fields), e.g.
//   PWT at 0x40033000
//     PWT_R1     0x40033000  0x02710FF0  PPW(625)|EDGE(1)|PRE(7)|PWTEN|PWTIE|PRDYIE|POVIE
//     PWT_R2     0x40033004  0x00000271  NPW(625)
//
// The values are read with Device::peek, which changes nothing in the device: no flag counts
// as seen, nothing is cleared, nothing is reported.
#pragma once

#include <string>
#include <string_view>

#include "orvex/bus/bus.hpp"

namespace orvex::trace {

// `device` is a peripheral's name (PWT, UART2, ...; case does not matter). Throws
// std::invalid_argument for a name that no peripheral on `bus` has, listing the ones it has,
// and std::runtime_error when the device cannot be read without side effects (a peripheral
// whose clock gate is closed; the core's system control space).
std::string describe_registers(const Bus& bus, std::string_view device);

}  // namespace orvex::trace
