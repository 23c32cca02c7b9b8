// Console text for expectations: literal texts and regular expressions found in the console's
// bytes as they arrive, the escapes of the command line, and the console lines a message
// shows. Each of these keeps a bounded amount of text, however long the run.
#pragma once

#include <cstddef>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::scenario {

// The command line's escapes: \r \n \f \t and \\ become CR, LF, FF, TAB and a backslash.
// Throws std::invalid_argument for any other escape or a backslash at the end.
std::string unescape(std::string_view text);

// Bytes as a message shows them: CR, LF, FF and TAB as \r \n \f \t, a backslash as \\, other
// control and non-ASCII bytes as \xHH. A regular expression keeps its backslashes as written
// (`backslashes` false): there \. and \d are the expression's own.
std::string visible(std::string_view bytes, bool backslashes = true);

// What to look for on the console: a literal text, or an ECMAScript regular expression
// searched in each console line as the line grows.
//
// Lines end at LF, which belongs to no line; CR and FF belong to the line they are in (the
// firmware's lines end "\r\n\r", so the next line starts with a CR). While a line is still
// arriving, `$` does not match at its end; the LF that ends it gives `$` its last chance. A
// line longer than kMaxLine bytes keeps only its last kMaxLine bytes.
class ConsolePattern {
public:
    static constexpr std::size_t kMaxLine = 256;

    // A literal text (not empty). Throws std::invalid_argument when it is empty.
    static ConsolePattern text(std::string text);
    // A regular expression. Throws std::invalid_argument (with std::regex's reason) when it
    // does not compile or is empty.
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
    std::shared_ptr<const std::regex> re_;
    std::string line_;
    std::size_t from_ = 0;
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
