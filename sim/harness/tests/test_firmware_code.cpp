// The firmware image's own code on our core and on Unicorn: libgcc's soft-float and integer
// division, the measurement arithmetic, the float-to-integer conversion and printk into a
// memory buffer. Each result must match Unicorn bit for bit and the host's IEEE single
// precision arithmetic (x86-64 SSE rounds exactly as IEEE 754 says).
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orvex/harness/harness.hpp"
#include "orvex/harness/unicorn_runner.hpp"

namespace orvex {
namespace {

using testing::UnicornRunner;

const std::string kFirmware = ORVEX_FIRMWARE_DIR "/pulsemeter.elf";
// Fixed, so a failure repeats on the next run. The tests add different offsets to it and so draw
// different sequences.
constexpr std::uint32_t kSeed = 20240611;
constexpr int kRandomCases = 3000;
constexpr int kMaxReported = 5;  // mismatches shown per function before giving up

// Bit equality, except that any NaN matches any other, since sign and payload may differ between
// implementations. The zeros stay distinct: 0x00000000 and 0x80000000 are not the same here.
bool same_float(std::uint32_t a, std::uint32_t b) {
    return a == b || (std::isnan(bits_float(a)) && std::isnan(bits_float(b)));
}

// Loads the image once per suite but builds both machines anew for each test, so memory changed by
// one test cannot affect another. Most tests go through both, which compares the two machines, and
// then check the result against the host.
class FirmwareCode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves image_ null if the file is absent, which SetUp takes as the sign to skip.
        if (std::filesystem::exists(kFirmware)) image_ = std::make_unique<Image>(kFirmware);
    }
    static void TearDownTestSuite() { image_.reset(); }

    void SetUp() override {
        // Returns from SetUp, leaving both machine pointers null; the test body does not run after
        // a skip.
        if (!image_) GTEST_SKIP() << kFirmware << " is absent; build it with `make firmware`";
        m_ = std::make_unique<BareMachine>(*image_);
        uc_ = std::make_unique<UnicornRunner>(*image_);
    }

    // Calls `fn` on both machines; a difference between them is a failure here.
    CallResult both(const char* fn, std::vector<std::uint32_t> args) {
        // Memory the function reads must already be equal on both machines. At least one argument
        // is required, because the failure message reads args.at(0).
        const std::uint32_t addr = image_->symbol(fn).addr;
        const CallResult ours = m_->harness().call(addr, args, kDefaultCallBudget, fn);
        const CallResult ref = uc_->call(addr, args);
        // r1 is compared even for functions whose result is in r0 alone, so the cores must also
        // agree on what is left in it.
        if (ours.r0 != ref.r0 || ours.r1 != ref.r1) {
            ADD_FAILURE() << fn << std::hex << "(0x" << args.at(0)
                          << (args.size() > 1 ? ", 0x" + hex(args[1]) : "") << "): ours r0 0x"
                          << ours.r0 << " r1 0x" << ours.r1 << ", Unicorn r0 0x" << ref.r0
                          << " r1 0x" << ref.r1;
            ++mismatches_;
        }
        // Returned after a mismatch too, so the caller's comparison with the host still takes
        // place.
        return ours;
    }
    static std::string hex(std::uint32_t v) {
        // Eight hex digits and the NUL fit with room to spare.
        char b[12];
        std::snprintf(b, sizeof b, "%x", v);
        return b;
    }
    // The scratch area the harness filled, copied to Unicorn so both see the same data.
    void mirror_scratch() {
        // Copies the entire region, so it has to run after the last placement and before the call.
        Harness& h = m_->harness();
        uc_->write_bytes(h.scratch_begin(),
                         h.read_bytes(h.scratch_begin(), h.scratch_end() - h.scratch_begin()));
    }
    // Counts the mismatches added by hand; a failed EXPECT does not raise the number. It serves to
    // end loops early so that one defect does not print thousands of lines.
    bool too_many() const { return mismatches_ >= kMaxReported; }

    static std::unique_ptr<Image> image_;
    std::unique_ptr<BareMachine> m_;
    std::unique_ptr<UnicornRunner> uc_;
    int mismatches_ = 0;
};

std::unique_ptr<Image> FirmwareCode::image_;

// Operands that exercise rounding, signed zeros, subnormals, infinities and NaN.
const float kSpecial[] = {0.0f,        -0.0f,     1.0f,      -1.0f,    0.1f,
                          1.0f / 3.0f, 156250.0f, 1250.0f,   65535.0f, FLT_MAX,
                          -FLT_MAX,    FLT_MIN,   1e-45f,    -1e-45f,  5.877e-39f,
                          16777217.0f, INFINITY,  -INFINITY, NAN,      2147483648.0f};

// Even positions take raw 32-bit patterns, which include NaNs, infinities and subnormals. Odd
// positions take a random sign and a magnitude between 2^-40 and 2^40, so that many results stay
// finite and depend on rounding.
std::vector<std::uint32_t> random_float_bits(std::mt19937& rng, int n) {
    std::vector<std::uint32_t> out;
    std::uniform_real_distribution<float> exp(-40.0f, 40.0f);
    for (int i = 0; i < n; ++i) {
        if (i % 2 == 0)
            out.push_back(static_cast<std::uint32_t>(rng()));  // any pattern
        else
            out.push_back(float_bits((rng() & 1 ? -1.0f : 1.0f) * std::pow(2.0f, exp(rng))));
    }
    return out;
}

TEST_F(FirmwareCode, SoftFloatArithmeticIsIeeeSinglePrecision) {
    struct Op {
        const char* fn;
        float (*host)(float, float);
    };
    const Op ops[] = {
        {"__aeabi_fdiv", [](float a, float b) { return a / b; }},
        {"__aeabi_fmul", [](float a, float b) { return a * b; }},
        {"__aeabi_fsub", [](float a, float b) { return a - b; }},
    };
    std::mt19937 rng(kSeed);
    // The 20 special values paired with each other give 400 pairs, and the random ones bring the
    // total to 3400 for each operation.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> operands;
    for (float a : kSpecial)
        for (float b : kSpecial) operands.emplace_back(float_bits(a), float_bits(b));
    const auto xs = random_float_bits(rng, kRandomCases), ys = random_float_bits(rng, kRandomCases);
    for (int i = 0; i < kRandomCases; ++i) operands.emplace_back(xs[i], ys[i]);

    for (const Op& op : ops) {
        // Starts afresh for each operation, so a faulty one does not cut the next one short; the
        // break below leaves just the inner loop.
        mismatches_ = 0;
        for (const auto& [a, b] : operands) {
            const std::uint32_t got = both(op.fn, {a, b}).r0;
            // volatile makes the host compute at run time from single-precision values, where the
            // compiler might otherwise fold the expression.
            volatile float fa = bits_float(a), fb = bits_float(b);
            const std::uint32_t want = float_bits(op.host(fa, fb));
            if (!same_float(got, want)) {
                ADD_FAILURE() << op.fn << "(" << bits_float(a) << " [0x" << hex(a) << "], "
                              << bits_float(b) << " [0x" << hex(b) << "]) = 0x" << hex(got)
                              << ", IEEE says 0x" << hex(want);
                ++mismatches_;
            }
            if (too_many()) break;
        }
    }
}

TEST_F(FirmwareCode, IntegerToFloatConversionsRoundToNearestEven) {
    std::mt19937 rng(kSeed + 1);
    // Chosen around the 24-bit precision of a float. 16777217 lies halfway between 16777216 and
    // 16777218 and goes to the even 16777216; 16777219 lies halfway too and goes up to 16777220.
    // 0xFFFFFF80 is a tie that rounds up to 2^32.
    std::vector<std::uint32_t> ints = {0,          1,          2,          16777216,   16777217,
                                       16777218,   16777219,   0x7FFFFFFF, 0x80000000, 0x80000001,
                                       0xFFFFFF80, 0xFFFFFFFF, 0xFFFFFFC0, 33554435,   625};
    // The shift by 0 to 31 spreads the bit lengths, so small exact values appear as well as large
    // rounded ones.
    for (int i = 0; i < kRandomCases; ++i)
        ints.push_back(static_cast<std::uint32_t>(rng()) >> (rng() % 32));
    for (std::uint32_t v : ints) {
        EXPECT_EQ(both("__aeabi_ui2f", {v}).r0, float_bits(static_cast<float>(v))) << "ui2f " << v;
        // The same bits read as signed: 0xFFFFFFFF is 4294967295 for ui2f and -1 for i2f.
        const auto s = static_cast<std::int32_t>(v);
        EXPECT_EQ(both("__aeabi_i2f", {v}).r0, float_bits(static_cast<float>(s))) << "i2f " << s;
        if (too_many()) break;
    }
}

TEST_F(FirmwareCode, FloatToIntegerTruncatesInRangeAndTheFirmwareSaturates) {
    // libgcc's conversion, where C++ defines the result (|f| < 2^31).
    std::mt19937 rng(kSeed + 2);
    std::vector<std::uint32_t> fs;
    for (float f : kSpecial) fs.push_back(float_bits(f));
    for (std::uint32_t b : random_float_bits(rng, kRandomCases)) fs.push_back(b);
    for (std::uint32_t b : fs) {
        const float f = bits_float(b);
        // Called for out-of-range values and NaN as well: the two machines must agree there,
        // though the host has no defined result to compare with.
        const std::uint32_t got = both("__aeabi_f2iz", {b}).r0;
        if (std::isfinite(f) && std::fabs(f) < 2147483648.0f) {
            EXPECT_EQ(static_cast<std::int32_t>(got), static_cast<std::int32_t>(f)) << f;
        }
        if (too_many()) break;
    }

    // The firmware's own conversion: truncation, saturation at the limits, NaN by its sign.
    struct Case {
        // Kept as bits and not as a float, so the signalling NaN gets to the firmware unchanged.
        std::uint32_t bits;
        std::int32_t want;
    };
    // Floats just below 2^31 are 128 apart, which makes 2147483520 the last one that fits.
    // 2147483648.0f is already out of range and saturates, while -2147483648.0f is exactly
    // INT32_MIN.
    const Case cases[] = {
        {float_bits(2.9f), 2},
        {float_bits(-2.9f), -2},
        {float_bits(-0.0f), 0},
        {float_bits(2147483520.0f), 2147483520},  // the largest float below 2^31
        {float_bits(2147483648.0f), INT32_MAX},
        {float_bits(INFINITY), INT32_MAX},
        {float_bits(-2147483648.0f), INT32_MIN},
        {float_bits(-3e9f), INT32_MIN},
        {float_bits(-INFINITY), INT32_MIN},
        {0x7FC00000u, INT32_MAX},  // NaN, sign clear
        {0xFFC00000u, INT32_MIN},  // NaN, sign set
        {0x7F800001u, INT32_MAX},  // signalling NaN
    };
    // The symbol is the mangled C++ name. The argument goes in as a plain word because the
    // soft-float convention passes floats in core registers.
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<std::int32_t>(both("_Z14float_to_int32f", {c.bits}).r0), c.want)
            << bits_float(c.bits) << " [0x" << hex(c.bits) << "]";
}

TEST_F(FirmwareCode, IntegerDivisionMatchesTheHost) {
    std::mt19937 rng(kSeed + 3);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
        {0, 1},    {7, 2},  {0xFFFFFFFF, 1}, {0xFFFFFFFF, 0xFFFFFFFF}, {0x80000000, 0xFFFFFFFF},
        {100, 10}, {9, 10}, {0xFFFFFFFF, 16}};
    for (int i = 0; i < kRandomCases; ++i) {
        // Shifting the divisor by 0 to 31 gives both small and large quotients. A zero is replaced
        // by 1 below, since the host's own division by zero is undefined.
        const std::uint32_t d = static_cast<std::uint32_t>(rng()) >> (rng() % 32);
        cases.emplace_back(static_cast<std::uint32_t>(rng()), d == 0 ? 1 : d);
    }
    for (const auto& [n, d] : cases) {
        // The helper returns the quotient in r0 and the remainder in r1.
        const CallResult u = both("__aeabi_uidivmod", {n, d});
        EXPECT_EQ(u.r0, n / d) << n << " / " << d;
        EXPECT_EQ(u.r1, n % d) << n << " % " << d;
        const auto sn = static_cast<std::int32_t>(n), sd = static_cast<std::int32_t>(d);
        const CallResult s = both("__aeabi_idivmod", {n, d});
        // 2^31 does not fit in an int32_t, so this division is undefined on the host and the
        // expected words are written out. The pair 0x80000000, 0xFFFFFFFF in the table leads here.
        if (sn == INT32_MIN && sd == -1) {
            EXPECT_EQ(s.r0, 0x80000000u) << "the quotient wraps";
            EXPECT_EQ(s.r1, 0u);
        } else {
            // C++ and the helper both truncate toward zero: -7 / 2 gives -3 with remainder -1.
            EXPECT_EQ(static_cast<std::int32_t>(s.r0), sn / sd) << sn << " / " << sd;
            EXPECT_EQ(static_cast<std::int32_t>(s.r1), sn % sd) << sn << " % " << sd;
        }
        if (too_many()) break;
    }
}

// What the measurement arithmetic gives on an IEEE single-precision machine, step by step.
struct Figures {
    float frequency, period, decimals;
};
// For widths 625 and 625 the sum is 1250, f is 156250 / 1250 = 125, p is 8, and d is 0 as nothing
// is left after the whole part. For 100 and 200, f is about 520.83, whole is 520 and d about 8.33;
// d is not cut to a digit.
Figures host_figures(std::uint32_t positive, std::uint32_t negative) {
    // volatile forces each intermediate result to be stored as a single-precision float, so the
    // steps are not fused or folded. The widths are added as integers first; with 16-bit values
    // the sum is at most 131070 and converts exactly.
    volatile float f = 156250.0f / static_cast<float>(positive + negative);
    volatile float p = 1.0f / f;
    p = p * 1000.0f;
    const float fv = f;
    // Saturates by the same rules as the firmware's conversion, tested above, because casting such
    // a value directly is undefined in C++. Two zero widths get here with f infinite: whole
    // becomes INT32_MAX and d stays infinite.
    std::int32_t whole;
    if (std::isnan(fv))
        whole = std::signbit(fv) ? INT32_MIN : INT32_MAX;
    else if (fv >= 2147483648.0f)
        whole = INT32_MAX;
    else if (fv <= -2147483648.0f)
        whole = INT32_MIN;
    else
        whole = static_cast<std::int32_t>(fv);
    volatile float d = fv - static_cast<float>(whole);
    d = d * 10.0f;
    return {f, p, d};
}

TEST_F(FirmwareCode, PulseMeasurementComputesTheReportFigures) {
    struct Case {
        std::uint32_t positive, negative;
        float frequency, period, decimals;  // NAN: only compared with the host
    };
    // Zero widths make the frequency infinite and the period 0. NAN marks figures with no short
    // exact value to write down, such as 156250 / 300.
    const Case known[] = {
        {625, 625, 125.0f, 8.0f, 0.0f},   {100, 200, NAN, NAN, NAN},
        {0, 0, INFINITY, 0.0f, INFINITY}, {1, 0, 156250.0f, NAN, 0.0f},
        {65535, 65535, NAN, NAN, NAN},
    };
    // The known cases go in first, so that index i below refers to the same case in both lists.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> widths;
    for (const Case& c : known) widths.emplace_back(c.positive, c.negative);
    std::mt19937 rng(kSeed + 4);
    for (int i = 0; i < kRandomCases; ++i) widths.emplace_back(rng() % 65536, rng() % 65536);

    Harness& h = m_->harness();
    const std::uint32_t fn = image_->symbol("Pulse_Measurement").addr;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        const auto [pos, neg] = widths[i];
        // The function takes its inputs from globals and leaves its results in globals, so both
        // machines are prepared and read by name here instead of going through both.
        h.write<std::uint32_t>("positive_pulse", pos);
        h.write<std::uint32_t>("negative_pulse", neg);
        uc_->write<std::uint32_t>("positive_pulse", pos);
        uc_->write<std::uint32_t>("negative_pulse", neg);
        h.call(fn, {}, kDefaultCallBudget, "Pulse_Measurement");
        uc_->call(fn, {});

        const Figures want = host_figures(pos, neg);
        const char* names[] = {"frequency", "period", "decimals"};
        const float wants[] = {want.frequency, want.period, want.decimals};
        for (int k = 0; k < 3; ++k) {
            const auto ours = h.read<std::uint32_t>(names[k]);
            const auto ref = uc_->read<std::uint32_t>(names[k]);
            // Against Unicorn the bits must be identical; against the host, any NaN is accepted
            // for a NaN.
            if (ours != ref || !same_float(ours, float_bits(wants[k]))) {
                ADD_FAILURE() << "widths " << pos << "/" << neg << ": " << names[k] << " ours "
                              << bits_float(ours) << ", Unicorn " << bits_float(ref) << ", IEEE "
                              << wants[k];
                ++mismatches_;
            }
        }
        EXPECT_EQ(h.read<std::uint32_t>("positive_measure"), pos);
        EXPECT_EQ(h.read<std::uint32_t>("negative_measure"), neg);
        if (i < std::size(known)) {
            const Case& c = known[i];
            const float got[] = {h.read<float>("frequency"), h.read<float>("period"),
                                 h.read<float>("decimals")};
            const float expect[] = {c.frequency, c.period, c.decimals};
            for (int k = 0; k < 3; ++k)
                if (!std::isnan(expect[k])) {
                    EXPECT_EQ(got[k], expect[k]) << names[k] << " for " << pos << "/" << neg;
                }
        }
        if (too_many()) break;
    }
}

// printk into a memory buffer, with a PRINTK_INFO and a va_list (a pointer to the argument
// words, as the AAPCS va_list is) built in RAM.
class Printk : public FirmwareCode {
protected:
    // The dest value that makes printk store characters through loc; the tests pass 3 as an
    // unknown destination.
    static constexpr std::uint32_t kDestString = 2;
    struct Out {
        std::int32_t count;
        std::string text;                  // the `count` bytes written
        std::uint32_t advance;             // how far loc moved
        std::uint8_t after;                // the byte after the text (must stay 0xAA)
        std::vector<std::int32_t> stored;  // what %n wrote into each int slot
    };
    // Arguments: integers as given; strings are placed in RAM and passed by address.
    struct Arg {
        // Implicit, so a case can list plain values. The literal's type picks the constructor: 5u
        // is unsigned, -5 and 0 are int, and a null string needs a cast to const char*.
        Arg(std::uint32_t v) : word(v) {}  // NOLINT: integer arguments read naturally
        Arg(std::int32_t v) : word(static_cast<std::uint32_t>(v)) {}  // NOLINT
        Arg(const char* s) : str(s), is_str(true) {}                  // NOLINT
        static Arg int_slot() {  // an int in RAM for %n, passed by address
            Arg a(0u);
            a.is_slot = true;
            return a;
        }
        std::uint32_t word = 0;
        const char* str = nullptr;
        bool is_str = false, is_slot = false;
    };

    // Builds printk's inputs in scratch RAM, copies them to Unicorn, makes the call on both
    // machines and collects what was written. The order matters: slots and strings are placed
    // first because the argument words hold their addresses, and the buffer before the info block
    // that points to it.
    Out run(const std::string& fmt, std::vector<Arg> args, std::uint32_t dest = kDestString) {
        Harness& h = m_->harness();
        // Each run starts with the whole region, so a long case table does not use it up.
        // Addresses from an earlier run are no longer valid.
        h.clear_scratch();
        std::vector<std::uint32_t> words, slots;
        for (const Arg& a : args) {
            if (a.is_slot) {
                // Filled with 0xFF, the slot reads as -1 if %n stored nothing.
                slots.push_back(h.reserve(4, 0xFF));
                words.push_back(slots.back());
            } else {
                words.push_back(a.is_str ? (a.str ? h.place_string(a.str) : 0u) : a.word);
            }
        }
        words.push_back(0xDEADBEEF);  // a surplus word: an extra argument taken shows
        std::vector<std::uint8_t> raw(words.size() * 4);
        std::memcpy(raw.data(), words.data(), raw.size());
        const std::uint32_t ap = h.place(raw);
        // The 0xAA filling shows how far the output went, since bytes that were not written keep
        // it.
        const std::uint32_t buf = h.reserve(96, 0xAA);
        // The third word is loc, the write position. printk advances it in place, and it is read
        // back from info + 8 after the call.
        const std::uint32_t info_words[3] = {dest, 0, buf};
        const std::uint32_t info =
            h.place(std::span(reinterpret_cast<const std::uint8_t*>(info_words), 12));
        // The extra byte is the NUL that std::string keeps after its characters.
        const std::uint32_t f =
            h.place(std::span(reinterpret_cast<const std::uint8_t*>(fmt.data()), fmt.size() + 1));
        mirror_scratch();

        const CallResult r = both("printk", {info, f, ap});
        const auto count = static_cast<std::int32_t>(r.r0);
        // Covers all 96 bytes, so a stray write beyond the text shows up as well if the machines
        // disagree about it.
        EXPECT_EQ(h.read_bytes(buf, 96), uc_->read_bytes(buf, 96)) << "buffers differ: " << fmt;
        const std::uint32_t loc = h.read<std::uint32_t>(info + 8);
        // Limits the count to 0 through 95, so that the byte after the text is still inside the
        // 96-byte buffer. A count of 4 reads 5 bytes: four of text and the one kept in after.
        const std::size_t shown =
            std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), 95);
        const auto bytes = h.read_bytes(buf, shown + 1);
        Out out{count,
                std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(shown)),
                loc - buf,
                bytes[shown],
                {}};
        for (std::uint32_t slot : slots) {
            out.stored.push_back(h.read<std::int32_t>(slot));
            EXPECT_EQ(out.stored.back(), uc_->read<std::int32_t>(slot)) << "%n slot: " << fmt;
        }
        return out;
    }
};

TEST_F(Printk, FormatsIntoAMemoryBufferWithoutATerminator) {
    struct Case {
        const char* fmt;
        std::vector<Arg> args;
        std::string want;
    };
    // The expected texts are this printk's own and differ from standard C in places. Hex digits
    // are upper case, %.1s does not shorten the string, and %-05d still pads with zeros on the
    // left. In %#06x the zeros fill six digits after the 0x, but in %#6x the width includes it. A
    // null string prints nothing, even with a width. Unsupported conversions print their letters,
    // and a newline straight after a lone % gets no CR.
    const Case cases[] = {
        {"%4d", {-5}, "  -5"},
        {"%04d", {-5}, "-005"},
        {"%-4d", {-5}, "-5  "},
        {"%-05d", {3}, "00003"},
        {"%d", {INT32_MIN}, "-2147483648"},
        {"%+d|% d|%+ d", {7, 7, 7}, "+7| 7|+7"},
        {"%x|%#x|%#06x|%#03x|%#6x|%+x",
         {255u, 255u, 255u, 255u, 255u, 255u},
         "FF|0xFF|0x0000FF|0x0FF|  0xFF|FF"},
        {"%08p|%#p", {2748u, 2748u}, "00000ABC|ABC"},
        {"%b %o %u", {5u, 8u, 0xFFFFFFFFu}, "101 10 4294967295"},
        {"%5s|%.1s|%-5s|", {"abc", "abc", "abc"}, "  abc|abc|abc  |"},
        {"[%5s]", {Arg(static_cast<const char*>(nullptr))}, "[]"},
        {"%%|%f|%lld", {}, "%|f|ld"},
        {"a\nb", {}, "a\r\nb"},
        {"\r\n", {}, "\r\r\n"},
        {"100%\n", {}, "100\n"},
        {"%*d", {}, "*d"},
        {"Received: %d.%d Hz , Period: %d ms \n\r",
         {125, 0, 8},
         "Received: 125.0 Hz , Period: 8 ms \r\n\r"},
    };
    for (const Case& c : cases) {
        const Out o = run(c.fmt, c.args);
        EXPECT_EQ(o.text, c.want) << "format \"" << c.fmt << "\"";
        // The count includes the CR added before a newline: "a\nb" comes out as four characters.
        EXPECT_EQ(o.count, static_cast<std::int32_t>(c.want.size())) << c.fmt;
        EXPECT_EQ(o.advance, c.want.size()) << "loc after \"" << c.fmt << "\"";
        EXPECT_EQ(o.after, 0xAA) << "a byte past the output was written for \"" << c.fmt << "\"";
        if (too_many()) break;
    }
}

TEST_F(Printk, CountsWhatItEmitsWhateverTheDestination) {
    const Out nul = run("%c", {0u});
    EXPECT_EQ(nul.count, 1);
    // Built with an explicit length, because a literal would end at the NUL and compare as empty.
    EXPECT_EQ(nul.text, std::string(1, '\0'));

    // %n stores the count so far, the added CR included, and emits nothing.
    for (const auto& [fmt, want] : {std::pair{"abc%n", 3}, std::pair{"a\n%n", 3}}) {
        const Out o = run(fmt, {Arg::int_slot()});
        // ASSERT and not EXPECT, as the next line reads the first element.
        ASSERT_EQ(o.stored.size(), 1u);
        EXPECT_EQ(o.stored[0], want) << fmt;
        EXPECT_EQ(o.count, want) << fmt;
    }

    // Three letters, two digits, CR and LF make 7, although loc does not move.
    const Out none = run("abc%d\n", {42}, 3);
    EXPECT_EQ(none.count, 7) << "every character counts, the CR too";
    EXPECT_EQ(none.advance, 0u);
    EXPECT_EQ(none.after, 0xAA) << "nothing is emitted for an unknown destination";
}

TEST_F(FirmwareCode, BootsToMainOnTheBareMachine) {
    Harness& h = m_->harness();
    // The first run on this machine, so run_to resets the core and the start-up code executes from
    // the reset vector.
    const Cycle used = h.run_to("main", 100'000);
    EXPECT_LT(used, 100'000u);
    // The AAPCS requires this alignment at public function entry.
    EXPECT_EQ(h.reg(13) & 7u, 0u) << "main is entered with an 8-byte aligned stack";
    for (const char* v : {"frequency", "period", "decimals", "timer_counter", "positive_pulse"})
        EXPECT_EQ(h.read<std::uint32_t>(v), 0u) << v << " after the start-up's zero fill";
    // The start-up turned the watchdog off through the stub page: CS1 = 0x23.
    std::uint32_t cs1 = 0;
    // Reads through the bus, which reaches the stub page; it returns the last byte the start-up
    // stored at offset 0.
    ASSERT_TRUE(m_->bus().read(BareMachine::kWdogPage, 1, cs1));
    EXPECT_EQ(cs1, 0x23u);
}

}  // namespace
}  // namespace orvex
