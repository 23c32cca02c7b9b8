/*
 * A delay loop that polls RTC_CNT: the counter runs from the bus clock divided by 128 and
 * wraps every 1000 counts (6.4 ms at 20 MHz); LED0 toggles when it passes 500 and again when
 * it wraps. Every read of the counter can differ from the last, so nothing is skipped; the
 * RTC's ticks (RTIF, no interrupt) are events all the same.
 */
#include "board.h"

volatile UINT32 half_periods;

extern "C" void program_main(void)
{
    SIM_SCGC |= SIM_SCGC_RTC_MASK;
    RTC_MOD = 999u;
    RTC_SC = RTC_SC_RTCLKS(3) | RTC_SC_RTCPS(1);
    for (;;) {
        while (RTC_CNT < 500u) {
        }
        led0_toggle();
        while (RTC_CNT >= 500u) {
        }
        led0_toggle();
        half_periods = half_periods + 2u;
    }
}
