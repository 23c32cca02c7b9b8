/*
 * Turns the console bytes of a run into a list of readings by walking them once against fixed wire
 * formats. parse_console tries a header, then an overflow line, then a measurement with its
 * widths, while match advances one shared position and collects the numbers. A text that ends
 * while it still agrees with a format marks the result as cut short; a byte that disagrees ends
 * parsing with an error, and the reports read before it are kept.
 */
#include "orvex/sweep/report.hpp"

#include <cctype>
#include <charconv>

namespace orvex::sweep {

std::string Reading::hz_text() const { return std::to_string(hz) + "." + std::to_string(tenths); }

namespace {

enum class Match { Done, Short, Mismatch };

// Matches the format `fmt` as it appears on the wire at `pos` of `text`, moving `pos` past
// it: "\n" is CR LF, %d an optional '-' and digits (appended to `numbers`). Short: `text`
// ends before the format does (or inside a number).
Match match(std::string_view fmt, std::string_view text, std::size_t& pos,
            std::vector<std::int64_t>& numbers) {
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] == '%' && i + 1 < fmt.size() && fmt[i + 1] == 'd') {
            ++i;
            const std::size_t start = pos;
            if (pos < text.size() && text[pos] == '-') ++pos;
            const std::size_t digits = pos;
            while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
            // Digits that reach the end of the text may go on, so even "12" at the very end is
            // Short, not the number 12.
            if (pos == text.size()) return Match::Short;
            std::int64_t v = 0;
            // A lone '-' has no digits, and 18 digits are the most let through, which fits in 64
            // bits.
            if (pos == digits || pos - digits > 18 ||
                std::from_chars(text.data() + start, text.data() + pos, v).ec != std::errc())
                return Match::Mismatch;
            numbers.push_back(v);
            continue;
        }
        const std::string_view want = fmt[i] == '\n' ? std::string_view("\r\n") : fmt.substr(i, 1);
        for (const char c : want) {
            if (pos == text.size()) return Match::Short;
            if (text[pos] != c) return Match::Mismatch;
            ++pos;
        }
    }
    return Match::Done;
}

// Up to 24 bytes from `pos`, control characters escaped, for messages.
std::string excerpt(std::string_view text, std::size_t pos) {
    std::string out;
    for (const char c : text.substr(pos, 24)) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\f')
            out += "\\f";
        else if (std::isprint(static_cast<unsigned char>(c)))
            out += c;
        else
            out += "\\x" + std::string(1, "0123456789abcdef"[(c >> 4) & 15]) +
                   "0123456789abcdef"[c & 15];
    }
    return out;
}

}  // namespace

Console parse_console(std::string_view bytes) {
    using namespace report_text;
    Console out;
    std::size_t pos = 0;
    std::vector<std::int64_t> n;
    auto fail = [&](std::string_view expected) {
        // pos stands where the match failed, so the message gives that offset and the bytes found
        // there.
        out.error = "byte " + std::to_string(pos) + ": expected " + std::string(expected) +
                    ", found '" + excerpt(bytes, pos) + "'";
        return out;
    };
    while (pos < bytes.size()) {
        Match m = match(kHeader, bytes, pos, n);
        if (m == Match::Mismatch) return fail("the report header");
        if (m == Match::Done) {
            const std::size_t body = pos;
            // If the text ends while it still agrees with the overflow line, m stays Short and
            // control falls through to cut_short.
            m = match(kOverflow, bytes, pos, n);
            if (m == Match::Done) {
                out.reports.push_back({.overflow = true});
                continue;
            }
            if (m == Match::Mismatch) {
                // The failed try has moved pos past the bytes it agreed with, so the second format
                // must start again from body.
                pos = body;
                n.clear();
                m = match(kMeasurement, bytes, pos, n);
                if (m == Match::Done) m = match(kWidths, bytes, pos, n);
                if (m == Match::Mismatch) return fail("a measurement or an overflow line");
                if (m == Match::Done) {
                    // Stored after both parts matched, so n holds the numbers of the two formats
                    // in order.
                    out.reports.push_back({.overflow = false,
                                           .hz = n[0],
                                           .tenths = n[1],
                                           .period_ms = n[2],
                                           .positive = n[3],
                                           .negative = n[4]});
                    n.clear();
                    continue;
                }
            }
        }
        out.cut_short = true;  // Short: the run ended inside this report
        break;
    }
    return out;
}

}  // namespace orvex::sweep
