/*
 * Compute only: the measurement arithmetic over ever new widths, a running sum in SRAM and
 * LED0 toggled every 1024 passes. No pass repeats the one before it, so skip-ahead can find
 * nothing to skip here and must cost nothing.
 */
#include "board.h"
#include "pulse_math.h"

volatile UINT32 passes;
volatile float frequency_sum;

extern "C" void program_main(void)
{
    for (UINT32 i = 0;; ++i) {
        float frequency, period, decimals;
        pulse_figures(100u + (i & 1023u), 200u, 156250.0f, frequency, period, decimals);
        frequency_sum = frequency_sum + frequency + period + decimals;
        passes = i;
        if ((i & 1023u) == 0u) {
            led0_toggle();
        }
    }
}
