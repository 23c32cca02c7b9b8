// Console text for expectations: literal texts and regular expressions found in the console's
// bytes as they arrive, the escapes of the command line, and the console lines a message
// shows. Each of these keeps a bounded amount of text, however long the run.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace orvex::scenario {

// The command line's escapes: \r \n \f \t and \\ become CR, LF, FF, TAB and a backslash.
// Throws std::invalid_argument for any other escape or a backslash at the end.
std::string unescape(std::string_view text);

// Bytes as a message shows them: CR, LF, FF and TAB as \r \n \f \t, a backslash as \\, other
// control and non-ASCII bytes as \xHH. A regular expression keeps its backslashes as written
// (`backslashes` false): there \. and \d are the expression's own.
std::string visible(std::string_view bytes, bool backslashes = true);

// Text from outside (a file's words, a path) for a message on a terminal: valid UTF-8 and
// line feeds stay as they are; other control bytes and bytes that are not UTF-8 become \xHH.
std::string printable(std::string_view text);

// What to look for on the console: a literal text, or a regular expression searched in each
// console line as the line grows.
//
// The expressions are RE2's (Perl's syntax without lookaround or back-references), matched by
// an automaton in time linear in the line, however the expression is written: a console can
// hold a run up by no pattern. They match bytes (Latin-1), not UTF-8 characters; `.` matches
// any byte but LF, CR included.
//
// Lines end at LF, which belongs to no line; CR and FF belong to the line they are in (the
// firmware's lines end "\r\n\r", so the next line starts with a CR). While a line is still
// arriving, its end is neither a line end nor a word boundary: `$` and `\b` do not match
// there; the LF that ends it gives `$` its last chance. A line longer than kMaxLine bytes keeps
// only its last kMaxLine bytes, and `^` no longer matches at their start.
class ConsolePattern {
public:
    static constexpr std::size_t kMaxLine = 256;
    static constexpr std::size_t kMaxPattern = 4096;  // bytes of a regular expression

    // A literal text (not empty). Throws std::invalid_argument when it is empty.
    static ConsolePattern text(std::string text);
    // A regular expression. Throws std::invalid_argument when it is empty, longer than
    // kMaxPattern, uses what RE2 does not have (lookahead, lookbehind, back-references: the
    // message names it) or does not compile (with RE2's reason).
    static ConsolePattern regex(std::string source);

    // One more console byte; true when the text (a match of the regex) is complete with this
    // byte. Fed on, it finds the next occurrence after that one.
    bool feed(char c);
    // Forgets what it has seen: the search starts afresh with the next byte.
    void restart();

    bool is_regex() const { return re_ != nullptr; }
    const std::string& source() const { return source_; }

private:
    ConsolePattern() = default;
    bool feed_text(char c);
    bool feed_line(char c);

    std::string source_;
    // Literal text (Knuth-Morris-Pratt): border_[i] is the longest proper border of the
    // text's first i + 1 bytes; state_ is how much of the text the stream ends with.
    std::vector<std::size_t> border_;
    std::size_t state_ = 0;
    // Regular expression: the line so far, and where the text after its last match starts.
    // Once a line is cut, line_[0] is the byte before the kept ones: context for ^ and \b.
    std::shared_ptr<const re2::RE2> re_;
    std::string line_;
    std::size_t from_ = 0;
    bool cut_ = false;
};

// The end of the console, for messages: the last kBytes bytes.
class ConsoleTail {
public:
    static constexpr std::size_t kBytes = 1024;
    static constexpr std::size_t kLines = 6;

    void feed(char c);
    // The last kLines lines (a line ends after its LF), made visible, each on a line of its
    // own after `indent`; "(nothing)" when the console said nothing.
    std::string lines(std::string_view indent) const;

private:
    std::string ring_ = std::string(kBytes, '\0');
    std::size_t size_ = 0, next_ = 0;
};

}  // namespace orvex::scenario
