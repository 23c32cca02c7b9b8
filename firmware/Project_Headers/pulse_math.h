/*
 * The measurement arithmetic of the application and its float-to-integer
 * conversion, kept free of registers so that the host tests run the same code.
 * All arithmetic is IEEE 754 single precision.
 */
#ifndef PULSE_MATH_H_
#define PULSE_MATH_H_

#include "typedefs.h"

/*
 * float -> signed 32-bit: truncates toward zero; values at or above 2^31 (+inf
 * among them) give INT32 max, values at or below -2^31 give INT32 min, and a NaN
 * gives max or min by its sign bit. A plain cast of an out-of-range float is
 * undefined in C++, so the limits are compared as floats before the cast.
 */
inline INT32 float_to_int32(float value)
{
    UINT32 bits;
    __builtin_memcpy(&bits, &value, sizeof bits);
    const bool negative = (bits & 0x80000000u) != 0;
    const bool is_nan = (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0;
    if (is_nan) {
        return negative ? (INT32)(-2147483647 - 1) : (INT32)2147483647;
    }
    if (value >= 2147483648.0f) {
        return 2147483647;
    }
    if (value <= -2147483648.0f) {
        return -2147483647 - 1;
    }
    return (INT32)value;
}

/*
 * Frequency (Hz), period (ms) and ten times the fractional part of the frequency
 * from one pair of pulse widths in PWT counts. Each step is stored to its float
 * before the next one uses it. Both widths 0 give an infinite frequency (a
 * non-zero value divided by zero), period 0 and infinite decimals.
 */
inline void pulse_figures(UINT32 positive, UINT32 negative, float counts_per_second,
                          float &frequency, float &period, float &decimals)
{
    /* The sum is at most 2 * 65535 for widths from the PWT and converts exactly. */
    frequency = counts_per_second / (float)(positive + negative);
    period = 1.0f / frequency;
    period = period * 1000.0f;
    /* The truncated frequency goes back to float rounding to nearest:
     * 2147483647 becomes 2147483648.0. */
    decimals = frequency - (float)float_to_int32(frequency);
    decimals = decimals * 10.0f;
}

/* Report texts of the main loop, byte for byte. */
#define REPORT_HEADER       "\f********** Pulse Width Timer (PWT)**********\n\r"
#define REPORT_MEASUREMENT  "Received: %d.%d Hz , Period: %d ms \n\r"
#define REPORT_WIDTHS       "Positive Pulse: %d  , Negative Pulse: %d  \n\r"
#define REPORT_OVERFLOW     "PWT counter overflow\n\r"

/* Every this many ticks the main loop prints a report. */
#define REPORT_EVERY_TICKS  50u

/* A printf-like console front end. */
typedef int (*report_printer)(const char *fmt, ...);

/*
 * One report: the header, then either the measurement and widths lines or the
 * overflow line. The floats go through float_to_int32; the widths are printed
 * unchanged. The printer's results are ignored.
 */
inline void print_report(report_printer print, UINT8 overflow, float frequency, float decimals,
                         float period, UINT32 positive, UINT32 negative)
{
    if (overflow == 0u) {
        print(REPORT_HEADER);
        print(REPORT_MEASUREMENT, (int)float_to_int32(frequency), (int)float_to_int32(decimals),
              (int)float_to_int32(period));
        print(REPORT_WIDTHS, positive, negative);
    } else {
        print(REPORT_HEADER);
        print(REPORT_OVERFLOW);
    }
}

#endif /* PULSE_MATH_H_ */
