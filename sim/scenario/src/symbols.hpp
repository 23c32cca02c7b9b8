// expect-symbol: a variable of the image read from memory and compared with its value.
#pragma once

#include <optional>
#include <string>

#include "orvex/bus/bus.hpp"
#include "orvex/scenario/scenario.hpp"

namespace orvex::scenario {

// The variable's value now, as text ("99", "125", "inf"; a pointer "0x1ffff004 (counter)",
// with what `image` has at that address), and whether it equals the step's value (within its
// tolerance, for floats).
struct Reading {
    std::string value;
    bool equal = false;
};
Reading read_symbol(const ExpectSymbol& x, const Bus& bus, const Image* image);

}  // namespace orvex::scenario
