// What a sweep says in one screen: per duty cycle (and for explicit pulses), the range of
// input frequencies without overflow, within 1 % and within 0.1 %; the worst errors and where
// they occur; whether the latched widths are those the board model implies.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "orvex/sweep/row.hpp"

namespace orvex::sweep {

// The longest run of neighbouring grid frequencies that pass a test (all inputs at each).
struct Span {
    double lo = 0, hi = 0;
    std::size_t points = 0;     // frequencies in it
    std::size_t elsewhere = 0;  // frequencies that pass outside it
};

struct Group {
    std::string name;  // "duty 25 %", "pulses", "all"
    std::size_t inputs = 0;
    std::optional<Span> no_overflow, within_1pct, within_01pct;
};

struct Worst {
    double error = 0;       // relative, signed
    std::size_t count = 0;  // inputs with this same error
    Row first;              // the one of them with the lowest frequency
};

struct Summary {
    std::size_t inputs = 0, measured = 0, overflowed = 0, no_reading = 0, failed = 0;
    std::size_t widths_checked = 0, widths_as_model = 0;
    std::size_t changing = 0;  // inputs whose reports after the first differ
    double seconds = 0;
    std::vector<Group> groups;  // per duty, pulses, then all (when more than one group)
    std::optional<Worst> worst_freq, worst_period;
};

Summary summarise(const std::vector<Row>& rows);

// "2.36 Hz .. 100 kHz (+2)" (two more frequencies pass outside), "none".
std::string span_text(const std::optional<Span>& s);

void print_summary(std::ostream& out, const std::string& grid, const Summary& s);

// "1 input", "3 inputs".
std::string count(std::size_t n, const char* what);

}  // namespace orvex::sweep
