// Console expectations: the command line's escapes, what messages show, and texts and
// regular expressions found in a byte stream at the byte that completes them.
#include <gtest/gtest.h>

#include "orvex/scenario/console_match.hpp"

namespace orvex::scenario {
namespace {

TEST(Escapes, DecodedAndRefused) {
    struct Case {
        const char* in;
        std::string out;
    };
    const Case good[] = {
        {"Received: 125.0 Hz", "Received: 125.0 Hz"},
        {"ms \\r\\n\\r", "ms \r\n\r"},
        {"\\f\\t\\\\n", "\f\t\\n"},  // an escaped backslash, then a plain n
    };
    for (const auto& c : good) EXPECT_EQ(unescape(c.in), c.out) << c.in;
    struct Bad {
        const char* in;
        const char* says;
    };
    const Bad bad[] = {{"a\\qb", "unknown escape \\q"},
                       {"end\\", "lone backslash"},
                       {"\\x41", "unknown escape \\x"}};
    for (const auto& c : bad) {
        try {
            (void)unescape(c.in);
            ADD_FAILURE() << c.in << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(Escapes, VisibleBytesReadBackAsTheyWereSent) {
    EXPECT_EQ(visible("\f**\r\n\rA\tb\\"), "\\f**\\r\\n\\rA\\tb\\\\");
    EXPECT_EQ(visible(std::string("\x01\x7F\xC3\xA9", 4)), "\\x01\\x7F\\xC3\\xA9");
    EXPECT_EQ(visible("[0-9]+\\.5\r", false), "[0-9]+\\.5\\r") << "a regex keeps its own escapes";
    // What the command line decodes, visible() gives back.
    const std::string text = "\f\r\n\t\\";
    EXPECT_EQ(unescape(visible(text)), text);
}

// Where in `stream` the pattern is found: the index of each completing byte.
std::vector<std::size_t> found(ConsolePattern p, const std::string& stream) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < stream.size(); ++i)
        if (p.feed(stream[i])) at.push_back(i);
    return at;
}

TEST(ConsolePattern, FoundAtTheByteThatCompletesIt) {
    struct Case {
        const char* what;
        ConsolePattern pattern;
        std::string stream;
        std::vector<std::size_t> at;
    };
    const std::string report = "\rReceived: 125.0 Hz , Period: 8 ms \r\n\rPositive";
    const Case cases[] = {
        {"a text after a false start that shares its prefix",
         ConsolePattern::text("aab"),
         "aaab",
         {3}},
        {"a text inside a longer one", ConsolePattern::text("abcabd"), "abcabcabd", {8}},
        {"occurrences one after another, not overlapping",
         ConsolePattern::text("abab"),
         "ababab abab",
         {3, 10}},
        {"a line end in a text", ConsolePattern::text("8 ms \r\n\r"), report, {37}},
        {"a regex, as soon as it matches",
         ConsolePattern::regex("[0-9]+\\.[0-9] Hz"),
         report,
         {18}},
        {"$ only at the line's end, the LF", ConsolePattern::regex("ms \\r$"), report, {36}},
        {"\\b not at the end of a line still coming", ConsolePattern::regex("Hz\\b"), report, {19}},
        {"^ at the start of each line, a CR belongs to the line",
         ConsolePattern::regex("^\\rPos"),
         report,
         {40}},
        {"the next match after the first", ConsolePattern::regex("[0-9]"), "a1b22", {1, 3, 4}},
        {"a regex never across lines", ConsolePattern::regex("Hz.*Period"), "Hz\nPeriod", {}},
        {". takes a CR, which belongs to the line", ConsolePattern::regex("ms .$"), report, {36}},
        {"bytes, not UTF-8: . is one byte", ConsolePattern::regex("^..$"), "\xC3\xA9\n", {2}},
    };
    for (const auto& c : cases) EXPECT_EQ(found(c.pattern, c.stream), c.at) << c.what;
}

TEST(ConsolePattern, BoundedLinesAndRestart) {
    // A line far longer than kept still matches at its end.
    ConsolePattern p = ConsolePattern::regex("xEND$");
    const std::string long_line = std::string(3 * ConsolePattern::kMaxLine, 'x') + "END\n";
    EXPECT_EQ(found(p, long_line), std::vector<std::size_t>{long_line.size() - 1});

    ConsolePattern t = ConsolePattern::text("abc");
    t.feed('a');
    t.feed('b');
    t.restart();
    EXPECT_FALSE(t.feed('c')) << "restart forgets the partial match";

    EXPECT_THROW(ConsolePattern::text(""), std::invalid_argument);
    EXPECT_THROW(ConsolePattern::regex(""), std::invalid_argument);
}

TEST(ConsolePattern, ACutLineHasNoStartForCaret) {
    // A line longer than kept: its kept bytes do not start a line.
    const std::string line = "a" + std::string(2 * ConsolePattern::kMaxLine, 'y');
    EXPECT_EQ(found(ConsolePattern::regex("^y"), line), std::vector<std::size_t>{});
    EXPECT_EQ(found(ConsolePattern::regex("^a"), line), std::vector<std::size_t>{0});
    // The context byte before the kept ones is not searched, but bounds a word.
    const std::string words = std::string(ConsolePattern::kMaxLine, 'w') + " end";
    EXPECT_EQ(found(ConsolePattern::regex("\\bend"), words + "\n"),
              std::vector<std::size_t>{words.size() - 1});
}

// Patterns that take a backtracking engine exponential time in the line's length, and one
// whose nesting overflowed its compiler's stack: each either runs in linear time over a long
// console or is refused, saying what it does not support.
TEST(ConsolePattern, HostilePatternsRunInLinearTimeOrAreRefused) {
    std::string console;
    for (int i = 0; i < 2000; ++i) console += std::string(200, 'a') + "\r\n";
    console += "aaZ\n";
    for (const char* p : {"(.|.)*Z", "^(.*)*Z$", "((.*)*)*Z", "(a|aa)*Z", "(a*)*b"}) {
        ConsolePattern re = ConsolePattern::regex(p);
        std::size_t hits = 0;
        for (const char c : console) hits += re.feed(c) ? 1 : 0;
        EXPECT_EQ(hits, std::string(p) == "(a*)*b" ? 0u : 1u) << p;
    }
    struct Refused {
        std::string pattern;
        const char* says;
    };
    const Refused refused[] = {
        {"(?=(.*)*Z)", "lookahead '(?=' is not supported"},
        {"a(?!b)", "lookahead '(?!' is not supported"},
        {"(?<=a)b", "lookbehind"},
        {"(a)\\1", "the back-reference '\\1' is not supported"},
        {std::string(20000, '(') + "a" + std::string(20000, ')'), "at most 4096"},
        {"Rec(eived", "not a valid regular expression: missing ): Rec(eived"},
    };
    for (const auto& r : refused) {
        try {
            ConsolePattern::regex(r.pattern);
            ADD_FAILURE() << r.pattern.substr(0, 40) << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos) << e.what();
        }
    }
    // Deep nesting within the bound compiles and matches.
    const std::string deep = std::string(2000, '(') + "Z" + std::string(2000, ')');
    EXPECT_EQ(found(ConsolePattern::regex(deep), "aaZ"), std::vector<std::size_t>{2});
}

TEST(ConsoleTail, TheLastLinesMadeVisible) {
    ConsoleTail tail;
    EXPECT_EQ(tail.lines("| "), "| (nothing)\n");
    std::string text;
    for (int i = 0; i < 9; ++i) text += "line " + std::to_string(i) + "\r\n";
    text += "\fpart";
    for (const char c : text) tail.feed(c);
    EXPECT_EQ(tail.lines("| "),
              "| line 4\\r\\n\n| line 5\\r\\n\n| line 6\\r\\n\n| line 7\\r\\n\n"
              "| line 8\\r\\n\n| \\fpart\n");
    // Only the last kilobyte is kept.
    ConsoleTail one;
    for (std::size_t i = 0; i < 5000; ++i) one.feed('y');
    one.feed('\n');
    EXPECT_EQ(one.lines(""), std::string(ConsoleTail::kBytes - 1, 'y') + "\\n\n");
}

}  // namespace
}  // namespace orvex::scenario
