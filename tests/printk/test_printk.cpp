// The printk engine built for the host: conversions, flags and widths where this
// engine differs from a C library's printf, the LF rule, %n, the destination codes
// and the memory-buffer rule, and the console front ends.
#include "printk_host.h"

#include "fake_uart.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <string>
#include <vector>

namespace {

struct Output {
    std::string text;
    int count;
};

std::string g_console;
void console_sink(char c) { g_console.push_back(c); }

// Runs printk twice, to the console and into a memory buffer with guard bytes, and
// checks that both destinations receive the same characters, that the result counts
// them, and that the buffer gets no terminator and nothing past them.
Output format(const char* fmt, ...) {
    va_list ap;
    va_list again;
    va_start(ap, fmt);
    va_copy(again, ap);

    g_console.clear();
    PRINTK_INFO console{DEST_CONSOLE, console_sink, nullptr};
    int count = printk(&console, fmt, ap);
    va_end(ap);

    constexpr char kGuard = '\x7E';
    std::vector<char> buffer(g_console.size() + 8, kGuard);
    PRINTK_INFO memory{DEST_STRING, nullptr, buffer.data()};
    int memory_count = printk(&memory, fmt, again);
    va_end(again);

    EXPECT_EQ(count, static_cast<int>(g_console.size())) << "format \"" << fmt << "\"";
    EXPECT_EQ(memory_count, count) << "format \"" << fmt << "\"";
    EXPECT_EQ(memory.loc, buffer.data() + g_console.size()) << "format \"" << fmt << "\"";
    EXPECT_EQ(std::string(buffer.data(), g_console.size()), g_console)
        << "format \"" << fmt << "\"";
    for (std::size_t i = g_console.size(); i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], kGuard) << "format \"" << fmt << "\" wrote past its output";
    }
    return {g_console, count};
}

struct Case {
    const char* what;
    Output got;
    std::string expected;
};

void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.text, c.expected) << c.what;
        EXPECT_EQ(c.got.count, static_cast<int>(c.expected.size())) << c.what;
    }
}

TEST(PrintkSigned, SignWidthAndPaddingOrder) {
    check({
        {"width 4", format("%4d", -5), "  -5"},
        {"zero flag: sign before the zeros", format("%04d", -5), "-005"},
        {"minus flag", format("%-4d", -5), "-5  "},
        {"zero flag wins over minus", format("%-05d", 3), "00003"},
        {"zero and minus, either order", format("%0-5d", 3), "00003"},
        {"INT_MIN is not negated", format("%d", INT_MIN), "-2147483648"},
        {"INT_MIN zero-padded", format("%012d", INT_MIN), "-02147483648"},
        {"plus flag", format("%+d", 7), "+7"},
        {"space flag", format("% d", 7), " 7"},
        {"plus wins over space", format("%+ d", 7), "+7"},
        {"plus counted in the width", format("%+4d", 7), "  +7"},
        {"plus with zero padding", format("%+04d", 7), "+007"},
        {"pound has no effect", format("%#d", 7), "7"},
        {"zero", format("%d", 0), "0"},
        {"wider than the width", format("%3d", 123456), "123456"},
        {"i is d", format("%i", -42), "-42"},
    });
}

TEST(PrintkHex, UpperCaseDigitsAndAPrefixOutsideTheZeroWidth) {
    check({
        {"lower-case x gives upper-case digits", format("%x", 255), "FF"},
        {"X", format("%X", 0xDEADBEEFu), "DEADBEEF"},
        {"pound: lower-case prefix", format("%#X", 255), "0xFF"},
        {"pound, zero, width 6: prefix outside", format("%#06x", 255), "0x0000FF"},
        {"pound, zero, width 3", format("%#03x", 255), "0x0FF"},
        {"pound, width 6: prefix inside", format("%#6x", 255), "  0xFF"},
        {"pound, minus, width 6", format("%-#6x", 255), "0xFF  "},
        {"plus and space ignored", format("%+ x", 255), "FF"},
        {"zero value", format("%#x", 0), "0x0"},
        {"all bits", format("%x", 0xFFFFFFFFu), "FFFFFFFF"},
    });
}

TEST(PrintkUnsigned, BasesAndPadding) {
    check({
        {"p: upper case, zero-padded", format("%08p", 2748), "00000ABC"},
        {"p: pound adds no prefix", format("%#p", 2748), "ABC"},
        {"b", format("%b", 5), "101"},
        {"b of all bits fills the digit buffer", format("%b", 0xFFFFFFFFu), std::string(32, '1')},
        {"o", format("%o", 8), "10"},
        {"u of -1", format("%u", -1), "4294967295"},
        {"u width", format("%5u", 42), "   42"},
        {"u minus", format("%-5u|", 42), "42   |"},
        {"u zero wins over minus", format("%-05u", 42), "00042"},
        {"u plus, space, pound ignored", format("%+ #u", 42), "42"},
        {"o zero value", format("%o", 0), "0"},
    });
}

TEST(PrintkCharsAndStrings, NeverTranslatedAndPaddedBySpacesOnly) {
    check({
        {"c takes the low byte", format("%c", 0x141), "A"},
        {"c ignores width and flags", format("%-5c|", 'x'), "x|"},
        {"c of 0 emits and counts a NUL", format("%c", 0), std::string(1, '\0')},
        {"c of LF is not expanded", format("%c", '\n'), "\n"},
        {"s width", format("%5s", "abc"), "  abc"},
        {"s minus", format("%-5s|", "abc"), "abc  |"},
        {"s precision has no effect", format("%.1s", "abc"), "abc"},
        {"s zero flag has no effect", format("%05s", "abc"), "  abc"},
        {"null s prints nothing, even with a width", format("[%5s]", nullptr), "[]"},
        {"s with LF is not expanded", format("%s", "a\nb"), "a\nb"},
        {"s shorter than nothing", format("%s", ""), ""},
    });
}

TEST(PrintkConversions, UnknownConversionsAndModifiers) {
    check({
        {"%% prints one %", format("%%"), "%"},
        {"flags and width ignored before %", format("%-5%"), "%"},
        {"f prints itself and takes no argument", format("%f%d", 7), "f7"},
        {"one length modifier is skipped", format("%hd %ld %Ld", 1, 2, 3), "1 2 3"},
        {"ll: the second l is the conversion", format("%lld%d", 7), "ld7"},
        {"* is not a width", format("%*d"), "*d"},
        {"precision digits skipped", format("%8.3d", 5), "       5"},
        {"LF as the conversion is emitted alone", format("100%\n"), "100\n"},
        {"cut short: lone %", format("ab%"), "ab"},
        {"cut short after flags and width", format("ab%-08"), "ab"},
        {"cut short after precision", format("ab%5."), "ab"},
        {"cut short after a length modifier", format("ab%l"), "ab"},
    });
}

TEST(PrintkLineFeeds, OnlyOrdinaryLfBecomesCrLf) {
    check({
        {"a LF b", format("a\nb"), "a\r\nb"},
        {"CR is not special", format("\r\n"), "\r\r\n"},
        {"report line ending", format("x \n\r"), "x \r\n\r"},
        {"empty format", format(""), ""},
    });
}

TEST(PrintkCountConversion, StoresTheCountSoFarIncludingAddedCrs) {
    int after_three = -1;
    int after_lf = -1;
    int after_padding = -1;
    Output got = format("abc%n|a\n%n|%5d%n", &after_three, &after_lf, 1, &after_padding);
    EXPECT_EQ(got.text, "abc|a\r\n|    1");
    EXPECT_EQ(after_three, 3);
    EXPECT_EQ(after_lf, 7);
    EXPECT_EQ(after_padding, 13);
}

TEST(PrintkDestinations, UnknownCodeEmitsNothingButCountsEverything) {
    for (int dest : {0, 3, -1}) {
        g_console.clear();
        PRINTK_INFO info{dest, console_sink, nullptr};
        va_list none{};
        int count = printk(&info, "a\nb", none);
        EXPECT_EQ(count, 4) << "dest " << dest;
        EXPECT_TRUE(g_console.empty()) << "dest " << dest << " called the sink";
    }
}

TEST(PrintkDestinations, MemoryBufferGetsNoTerminator) {
    char buffer[4] = {'x', 'x', 'x', 'x'};
    PRINTK_INFO info{DEST_STRING, nullptr, buffer};
    va_list none{};
    EXPECT_EQ(printk(&info, "abc", none), 3);
    EXPECT_EQ(info.loc, buffer + 3);
    EXPECT_EQ(std::string(buffer, 4), "abcx");
}

TEST(PrintkDestinations, HugeWidthSaturatesInsteadOfOverflowing) {
    // A width past INT_MAX must neither overflow (undefined) nor wrap to a small or
    // negative width; into an unknown destination it costs no memory.
    PRINTK_INFO info{0, nullptr, nullptr};
    va_list none{};
    int count = printk(&info, "%99999999999999999999%", none);
    EXPECT_EQ(count, 1);
}

class FrontEnds : public ::testing::Test {
protected:
    void SetUp() override { fake_uart::reset(); }
};

TEST_F(FrontEnds, PrintfSendsEveryByteToTheSerialPort) {
    int count = host_printf("x=%d\n", 5);
    EXPECT_EQ(fake_uart::sent(), "x=5\r\n");
    EXPECT_EQ(count, 5);
}

TEST_F(FrontEnds, SprintfTerminatesTheBufferOutsideTheCount) {
    char buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), '#');
    int count = host_sprintf(buffer, "%d-%s", 12, "ab");
    EXPECT_EQ(count, 5);
    EXPECT_STREQ(buffer, "12-ab");
    EXPECT_EQ(buffer[6], '#');
    EXPECT_TRUE(fake_uart::sent().empty());
}

TEST_F(FrontEnds, PutsSendsTheStringUnchangedThenCrLf) {
    int count = host_puts("a\nb");
    EXPECT_EQ(fake_uart::sent(), "a\nb\r\n");
    EXPECT_EQ(count, 5);
}

TEST_F(FrontEnds, InCharReturnsTheNextReceivedByte) {
    fake_uart::queue_input("\xA5z");
    EXPECT_EQ(in_char(), '\xA5');
    EXPECT_EQ(in_char(), 'z');
}

}  // namespace
