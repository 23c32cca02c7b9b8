// The measurement arithmetic, the float-to-integer conversion and the report, on the
// code the image uses (pulse_math.h), printed through the host build of printk.
#include "printk_host.h"
#include "pulse_math.h"

#include "fake_uart.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

constexpr float kPwtClock = 156250.0f;  // the image's pwt_clock

float from_bits(UINT32 bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

TEST(FloatToInt32, TruncatesTowardZeroAndSaturates) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        float value;
        INT32 expected;
    };
    const Case cases[] = {
        {"zero", 0.0f, 0},
        {"negative zero", -0.0f, 0},
        {"positive fraction", 1.9f, 1},
        {"negative fraction", -1.9f, -1},
        {"subnormal", from_bits(0x00000001u), 0},
        {"largest float below 2^31", 2147483520.0f, 2147483520},
        {"2^31", 2147483648.0f, INT32_MAX},
        {"+inf", inf, INT32_MAX},
        {"largest float", std::numeric_limits<float>::max(), INT32_MAX},
        {"-2^31 exactly", -2147483648.0f, INT32_MIN},
        {"below -2^31", -2147483904.0f, INT32_MIN},
        {"-inf", -inf, INT32_MIN},
        {"quiet NaN, sign clear", from_bits(0x7FC00000u), INT32_MAX},
        {"quiet NaN, sign set", from_bits(0xFFC00000u), INT32_MIN},
        {"signalling NaN, sign clear", from_bits(0x7F800001u), INT32_MAX},
        {"NaN with all payload bits, sign set", from_bits(0xFFFFFFFFu), INT32_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float_to_int32(c.value), c.expected) << c.what;
    }
}

std::string report(UINT8 overflow, float frequency, float decimals, float period, UINT32 positive,
                   UINT32 negative) {
    fake_uart::reset();
    print_report(host_printf, overflow, frequency, decimals, period, positive, negative);
    return fake_uart::sent();
}

const std::string kHeader = "\f********** Pulse Width Timer (PWT)**********\r\n\r";

TEST(PulseFigures, WidthsGiveTheReportedFrequencyAndPeriod) {
    struct Case {
        UINT32 positive, negative;
        float frequency, period, decimals;  // expected, within kTolerance (relative)
        const char* measurement_line;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {625, 625, 125.0f, 8.0f, 0.0f, "Received: 125.0 Hz , Period: 8 ms \r\n\r"},
        // The period is truncated, not rounded.
        {100, 200, 520.8333f, 1.92f, 8.333f, "Received: 520.8 Hz , Period: 1 ms \r\n\r"},
        // No measurement yet, or after an overflow: infinite frequency.
        {0, 0, inf, 0.0f, inf, "Received: 2147483647.2147483647 Hz , Period: 0 ms \r\n\r"},
        {1, 0, 156250.0f, 0.0064f, 0.0f, "Received: 156250.0 Hz , Period: 0 ms \r\n\r"},
        {65535, 65535, 1.19211f, 838.848f, 1.9211f, "Received: 1.1 Hz , Period: 838 ms \r\n\r"},
    };
    for (const auto& c : cases) {
        float frequency = -1.0f, period = -1.0f, decimals = -1.0f;
        pulse_figures(c.positive, c.negative, kPwtClock, frequency, period, decimals);
        auto near = [](float got, float want) {
            return std::isinf(want) ? got == want : std::fabs(got - want) <= 1e-4f * (1 + want);
        };
        EXPECT_TRUE(near(frequency, c.frequency))
            << c.positive << "/" << c.negative << " frequency " << frequency;
        EXPECT_TRUE(near(period, c.period))
            << c.positive << "/" << c.negative << " period " << period;
        EXPECT_TRUE(near(decimals, c.decimals))
            << c.positive << "/" << c.negative << " decimals " << decimals;

        std::string widths = "Positive Pulse: " + std::to_string(c.positive) +
                             "  , Negative Pulse: " + std::to_string(c.negative) + "  \r\n\r";
        EXPECT_EQ(report(0, frequency, decimals, period, c.positive, c.negative),
                  kHeader + c.measurement_line + widths)
            << c.positive << "/" << c.negative;
    }
}

TEST(PulseFigures, ExactValuesWhereTheArithmeticIsExact) {
    float frequency, period, decimals;
    pulse_figures(625, 625, kPwtClock, frequency, period, decimals);
    EXPECT_EQ(frequency, 125.0f);
    EXPECT_EQ(period, 8.0f);
    EXPECT_EQ(decimals, 0.0f);
    // 2147483647 converts back to 2147483648.0, so infinity minus it stays infinite
    // and the tenths read as INT32 max, not as garbage from an out-of-range cast.
    pulse_figures(0, 0, kPwtClock, frequency, period, decimals);
    EXPECT_TRUE(std::isinf(frequency) && frequency > 0);
    EXPECT_EQ(period, 0.0f);
    EXPECT_FALSE(std::signbit(period));
    EXPECT_TRUE(std::isinf(decimals) && decimals > 0);
}

TEST(Report, InitialValuesPrintZeros) {
    // The first pass prints before any measurement: every value still 0.
    EXPECT_EQ(report(0, 0.0f, 0.0f, 0.0f, 0, 0),
              kHeader + "Received: 0.0 Hz , Period: 0 ms \r\n\r" +
                  "Positive Pulse: 0  , Negative Pulse: 0  \r\n\r");
}

TEST(Report, OverflowPrintsTheNoticeAndNoMeasurement) {
    EXPECT_EQ(report(1, 125.0f, 0.0f, 8.0f, 625, 625), kHeader + "PWT counter overflow\r\n\r");
}

TEST(Report, WidthsAreThePulseCountsUnchanged) {
    std::string wire = report(0, 1.0f, 0.0f, 1.0f, 65535, 1);
    EXPECT_NE(wire.find("Positive Pulse: 65535  , Negative Pulse: 1  \r\n\r"), std::string::npos)
        << wire;
}

}  // namespace
