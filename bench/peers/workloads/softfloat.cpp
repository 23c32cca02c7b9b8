// Soft float: the firmware's measurement arithmetic (pulse_figures: single-precision divisions,
// multiplications and a conversion, from the run-time library on the target) over pairs of
// pulse widths, the results' bits folded into the checksum. The build host computes the same
// IEEE 754 single-precision results in hardware.
// clang-format off
#include "workload.hpp"
#include "pulse_math.h"

extern const char workload_about[] = "the firmware's pulse arithmetic in soft float";

namespace {

uint32_t bits(float f)
{
    uint32_t b;
    __builtin_memcpy(&b, &f, sizeof b);
    return b;
}

}  // namespace

uint32_t workload_run(uint32_t passes)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < passes; ++i) {
        float frequency, period, decimals;
        /* Widths from 100 to 1123 counts: no two neighbouring passes divide alike. */
        pulse_figures(100u + (i & 1023u), 31249u, 156250.0f, frequency, period, decimals);
        sum = peer::mix(sum, bits(frequency) ^ bits(period) ^ (bits(decimals) << 1));
    }
    return sum;
}

bool workload_vectors()
{
    /* 156250 / (31249 + 1) = 5 Hz exactly: period 200 ms, no decimals. */
    float frequency, period, decimals;
    pulse_figures(1u, 31249u, 156250.0f, frequency, period, decimals);
    if (frequency != 5.0f || period != 200.0f || decimals != 0.0f) return false;
    /* 156250 / 125000 = 1.25 Hz: 800 ms, decimals 2.5. */
    pulse_figures(62500u, 62500u, 156250.0f, frequency, period, decimals);
    return frequency == 1.25f && period == 800.0f && decimals == 2.5f && float_to_int32(-3.9f) == -3;
}
