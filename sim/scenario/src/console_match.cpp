/*
 * Turns console bytes into matches and readable text. A ConsolePattern is built by text() or
 * regex(), and feed() then takes one byte at a time down one of two paths: a Knuth-Morris-Pratt
 * state for literals, or a bounded copy of the current line searched again by RE2 at each byte.
 * ConsoleTail keeps the latest bytes in a ring and formats them through visible(). The escaping
 * functions at the top keep no state.
 */
#include "orvex/scenario/console_match.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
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
        // Steps onto the character after the backslash, so an escaped backslash is consumed as a
        // pair: \\n gives a backslash and an n, not a line feed.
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
        // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and
        // miss the \xHH form.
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

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto escape = [&out](unsigned char c) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
        out += buf;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n') || c == 0x7F)
                escape(c);
            else
                out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // The length of a UTF-8 sequence from its first byte, and the least code point that
        // needs it (shorter forms are not UTF-8); then its continuation bytes.
        const std::size_t n = c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        bool ok = n > 0 && i + n <= text.size();
        std::uint32_t cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; ok && k < n; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            ok = (d & 0xC0) == 0x80;
            cp = cp << 6 | (d & 0x3F);
        }
        // Refuses what has the right shape but a wrong value: E0 80 80 gives 0 (overlong), ED A0
        // 80 gives 0xD800 (a surrogate), F4 90 80 80 gives 0x110000 (past the last code point).
        ok = ok && !(n == 3 && cp < 0x800) && !(n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
             !(cp >= 0xD800 && cp <= 0xDFFF);
        // Only the first byte is escaped and the scan resumes at the next one, so a broken
        // sequence cannot swallow valid text after it: E2 82 41 becomes \xE2\x82A.
        if (!ok) {
            escape(c);
            ++i;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

// ---- ConsolePattern ----

ConsolePattern ConsolePattern::text(std::string text) {
    if (text.empty()) throw std::invalid_argument("the text is empty");
    ConsolePattern p;
    p.border_.assign(text.size(), 0);
    // `k` is the border length of the prefix before `i`; on a mismatch it falls back to the next
    // shorter border. For "aab" the table is 0, 1, 0.
    for (std::size_t i = 1, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != text[k]) k = p.border_[k - 1];
        if (text[i] == text[k]) ++k;
        p.border_[i] = k;
    }
    p.source_ = std::move(text);
    return p;
}

namespace {

// Why RE2 refuses `source`, in words: what it does not have is named as such, so that the
// expression can be written without it.
std::string refusal(const re2::RE2& re) {
    const std::string arg = re.error_arg();
    const char* plain =
        " (the expressions are RE2's: Perl's syntax without lookaround or "
        "back-references, matched in time linear in the console's bytes)";
    // RE2's error argument is the offending piece of the expression; rfind(x, 0) == 0 tests
    // whether it starts with x.
    if (re.error_code() == re2::RE2::ErrorBadPerlOp) {
        if (arg.rfind("(?=", 0) == 0 || arg.rfind("(?!", 0) == 0)
            return "lookahead '" + arg + "' is not supported" + plain;
        if (arg.rfind("(?<=", 0) == 0 || arg.rfind("(?<!", 0) == 0 || arg == "(?<")
            return "lookbehind or a group named with '(?<' is not supported (a named group is "
                   "written (?P<name>...))" +
                   std::string(plain);
    }
    if (re.error_code() == re2::RE2::ErrorBadEscape && arg.size() == 2 &&
        std::isdigit(static_cast<unsigned char>(arg[1])) && arg[1] != '0')
        return "the back-reference '" + arg + "' is not supported" + plain;
    if (re.error_code() == re2::RE2::ErrorPatternTooLarge)
        return "it is too large to compile; split it, or match a shorter text";
    return "it is not a valid regular expression: " + re.error() + plain;
}

}  // namespace

ConsolePattern ConsolePattern::regex(std::string source) {
    if (source.empty()) throw std::invalid_argument("the regular expression is empty");
    if (source.size() > kMaxPattern)
        throw std::invalid_argument("the regular expression is " + std::to_string(source.size()) +
                                    " bytes long; at most " + std::to_string(kMaxPattern) +
                                    " are taken");
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);  // console bytes, not UTF-8
    // The reason goes into the exception's message instead of RE2's log.
    options.set_log_errors(false);
    // Shared and const: copies of a pattern use one compiled expression, while each has its own
    // line and position.
    auto re = std::make_shared<const re2::RE2>(source, options);
    if (!re->ok()) throw std::invalid_argument(refusal(*re));
    ConsolePattern p;
    p.re_ = std::move(re);
    p.source_ = std::move(source);
    p.line_.reserve(kMaxLine + 2);
    return p;
}

bool ConsolePattern::feed(char c) { return re_ ? feed_line(c) : feed_text(c); }

void ConsolePattern::restart() {
    state_ = 0;
    line_.clear();
    from_ = 0;
    cut_ = false;
}

// state_ is below the text's length between calls, so source_[state_] is valid. With "aab" and the
// stream "aaab", the third 'a' falls back from 2 to 1 and advances to 2 again, and the 'b'
// completes the match.
bool ConsolePattern::feed_text(char c) {
    while (state_ > 0 && source_[state_] != c) state_ = border_[state_ - 1];
    if (source_[state_] == c) ++state_;
    if (state_ < source_.size()) return false;
    // Occurrences do not overlap: "aa" is found once in "aaa" and twice in "aaaa".
    state_ = 0;  // the next occurrence starts after this one
    return true;
}

bool ConsolePattern::feed_line(char c) {
    const bool ends = c == '\n';
    if (!ends) {
        line_.push_back(c);
        // The first cut happens at byte 257 and drops nothing: line_[0] merely becomes context.
        // From then on each new byte pushes one out, and from_ moves down with the text it points
        // into.
        if (line_.size() > kMaxLine + (cut_ ? 1 : 0)) {
            if (cut_) {  // the oldest kept byte becomes the context, the context goes
                line_.erase(0, 1);
                if (from_ > 0) --from_;
            }
            cut_ = true;
        }
    }
    // Only text after the last match counts; the bytes before it still anchor ^ and \b.
    const std::size_t start = std::max<std::size_t>(from_, cut_ ? 1 : 0);
    const std::size_t end = line_.size();
    bool found;
    if (ends) {
        // The LF was not added, so the range ends where the text ends and `$` can match. For `ok$`
        // the match thus comes with the LF, not with the 'k'; an empty line can match `^$`.
        found = re_->Match(line_, start, end, re2::RE2::UNANCHORED, nullptr, 0);
    } else {
        // While the line grows, the byte after its end is unknown: a copy of its last byte
        // stands for it, outside the searched range, so that neither $ nor \b matches there.
        line_.push_back(line_.back());
        found = re_->Match(line_, start, end, re2::RE2::UNANCHORED, nullptr, 0);
        line_.pop_back();
    }
    if (found) from_ = end;
    // Comes after the search, as it drops the line and its match position; the next line starts
    // uncut.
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
    text.reserve(size_);
    // The oldest byte sits size_ places before next_; adding kBytes first keeps the unsigned
    // subtraction from wrapping.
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
        std::size_t end = text.find('\n', from);
        // A line keeps its LF, which visible() shows as \n, and the real line feed is added after
        // it. An unfinished last line runs to the end of the text.
        end = end == std::string::npos ? text.size() : end + 1;
        out.append(indent)
            .append(visible(std::string_view(text).substr(from, end - from)))
            .push_back('\n');
        from = end;
    }
    return out;
}

}  // namespace orvex::scenario
