/*
 * Searches console output for wanted text one byte at a time and renders that output as printable
 * text for messages. Whether a pattern holds a compiled expression decides which matcher each byte
 * goes to. Both matchers carry their progress from call to call, so bytes must be fed in arrival
 * order with none left out, until a restart drops that progress. Separately, the tail keeps the
 * latest bytes in a ring and splits them into lines only when a message asks for them.
 */
#include "orvex/scenario/console_match.hpp"

#include <cstdio>

namespace orvex::scenario {

std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        if (++i == text.size())
            throw std::invalid_argument("it ends in a lone backslash; write \\\\ for a backslash");
        switch (text[i]) {
        case 'r': out.push_back('\r'); break;
        case 'n': out.push_back('\n'); break;
        case 'f': out.push_back('\f'); break;
        case 't': out.push_back('\t'); break;
        case '\\': out.push_back('\\'); break;
        default:
            throw std::invalid_argument(std::string("unknown escape \\") + text[i] +
                                        "; the escapes are \\r \\n \\f \\t and \\\\");
        }
    }
    return out;
}

std::string visible(std::string_view bytes, bool backslashes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (const char ch : bytes) {
        // Unsigned, so that a byte such as 0xE9 stays 233 and prints as \xE9 instead of being
        // sign-extended where char is signed.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += backslashes ? "\\\\" : "\\"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02X", c);
                out += buf;
            } else {
                out.push_back(ch);
            }
        }
    }
    return out;
}

// ---- ConsolePattern ----

ConsolePattern ConsolePattern::text(std::string text) {
    // With an empty text feed_text would report a match at every byte.
    if (text.empty()) throw std::invalid_argument("the text is empty");
    ConsolePattern p;
    // For "abab" the borders come out as 0, 0, 1, 2: after "abab" the last two bytes can already
    // be the start of another "ab".
    p.border_.assign(text.size(), 0);
    for (std::size_t i = 1, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != text[k]) k = p.border_[k - 1];
        if (text[i] == text[k]) ++k;
        p.border_[i] = k;
    }
    p.source_ = std::move(text);
    return p;
}

ConsolePattern ConsolePattern::regex(std::string source) {
    if (source.empty()) throw std::invalid_argument("the regular expression is empty");
    ConsolePattern p;
    try {
        // Copies of the pattern share this one immutable expression, while each copy has its own
        // line and match position.
        p.re_ = std::make_shared<const std::regex>(source, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
        throw std::invalid_argument(std::string("it is not a valid regular expression: ") +
                                    e.what());
    }
    p.source_ = std::move(source);
    return p;
}

bool ConsolePattern::feed(char c) { return re_ ? feed_line(c) : feed_text(c); }

void ConsolePattern::restart() {
    state_ = 0;
    line_.clear();
    from_ = 0;
}

// On a mismatch the search falls back through shorter borders without rereading the stream. With
// "aab" and the input "aaab", the third 'a' drops the state from 2 to 1 and then raises it to 2
// again, so the 'b' completes the text.
bool ConsolePattern::feed_text(char c) {
    while (state_ > 0 && source_[state_] != c) state_ = border_[state_ - 1];
    if (source_[state_] == c) ++state_;
    if (state_ < source_.size()) return false;
    // This also keeps source_[state_] in range for the next byte. Matches cannot overlap: "aa" is
    // found once in "aaa".
    state_ = 0;  // the next occurrence starts after this one
    return true;
}

bool ConsolePattern::feed_line(char c) {
    using namespace std::regex_constants;
    const bool ends = c == '\n';
    if (!ends) {
        if (line_.size() == kMaxLine) {
            // Dropping the first byte shifts the rest down by one, so from_ moves with it to keep
            // pointing at the same text.
            line_.erase(0, 1);
            if (from_ > 0) --from_;
        }
        line_.push_back(c);
    }
    // Only text after the last match counts; the line before it still anchors ^ and \b.
    // While the line grows, its end is neither a line end nor a word end yet.
    auto flags = from_ > 0 ? match_prev_avail : match_default;
    if (!ends) flags |= match_not_eol | match_not_eow;
    const bool found = std::regex_search(line_.cbegin() + static_cast<std::ptrdiff_t>(from_),
                                         line_.cend(), *re_, flags);
    if (found) from_ = line_.size();
    // Only after the search, which still needs the finished line.
    if (ends) restart();
    return found;
}

// ---- ConsoleTail ----

void ConsoleTail::feed(char c) {
    ring_[next_] = c;
    next_ = (next_ + 1) % kBytes;
    if (size_ < kBytes) ++size_;
}

std::string ConsoleTail::lines(std::string_view indent) const {
    if (size_ == 0) return std::string(indent) + "(nothing)\n";
    std::string text;
    // Unroll the ring from its oldest byte. Adding kBytes before subtracting keeps the unsigned
    // index from wrapping below zero.
    text.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i)
        text.push_back(ring_[(next_ + kBytes - size_ + i) % kBytes]);
    // The start of the last kLines lines: after the (kLines)th LF from the end, not counting
    // the LF that ends the text.
    std::size_t start = 0, seen = 0;
    for (std::size_t i = text.size() - 1; i-- > 0;) {
        if (text[i] == '\n' && ++seen == kLines) {
            start = i + 1;
            break;
        }
    }
    std::string out;
    for (std::size_t from = start; from < text.size();) {
        // A last line still without its LF runs to the end of the text.
        std::size_t end = text.find('\n', from);
        end = end == std::string::npos ? text.size() : end + 1;
        out.append(indent)
            .append(visible(std::string_view(text).substr(from, end - from)))
            .push_back('\n');
        from = end;
    }
    return out;
}

}  // namespace orvex::scenario
