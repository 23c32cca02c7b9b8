// The firmware's console reports read back: the texts it prints, as the format strings it
// prints them with, and a parser that turns a run's console bytes into one Reading per report.
//
// A report is the header, then either the measurement and the widths lines or the overflow
// line. The firmware's print engine sends every "\n" of a format as CR LF, so on the wire each
// line ends in CR LF CR; %d is a signed decimal number. The console of a whole run is a
// sequence of reports, the last of which the end of the run may cut short.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::sweep {

// The texts, byte for byte as the firmware's formats (pulse_math.h; a test holds them equal).
namespace report_text {
inline constexpr std::string_view kHeader = "\f********** Pulse Width Timer (PWT)**********\n\r";
inline constexpr std::string_view kMeasurement = "Received: %d.%d Hz , Period: %d ms \n\r";
inline constexpr std::string_view kWidths = "Positive Pulse: %d  , Negative Pulse: %d  \n\r";
inline constexpr std::string_view kOverflow = "PWT counter overflow\n\r";
}  // namespace report_text

// What one report shows.
struct Reading {
    bool overflow = false;  // "PWT counter overflow": none of the numbers below
    std::int64_t hz = 0, tenths = 0, period_ms = 0;
    std::int64_t positive = 0, negative = 0;  // the latched widths, PWT counts

    // The frequency as the report shows it: "125.0", "2147483647.2147483647".
    std::string hz_text() const;
    bool operator==(const Reading&) const = default;
};

struct Console {
    std::vector<Reading> reports;  // the complete reports, in order
    bool cut_short = false;        // the bytes end inside a report
    std::string error;             // not empty: bytes that are no report (where, what)
};

Console parse_console(std::string_view bytes);

}  // namespace orvex::sweep
