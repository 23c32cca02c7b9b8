/*
 * WFI and WFE that return at once: PRIMASK is set and the RTC's line stays pending (the
 * handler is never taken), so every WFI and WFE finds an interrupt that would wake it.
 * The RTC ticks every 6.4 ms; each of the first eight ticks is waited for in a WFI loop
 * that then reads RTC_SC, clears RTIF and toggles LED0, the next eight in the same loop with
 * WFE; then the core waits in WFI for good.
 */
#include "board.h"

volatile UINT32 ticks_seen;

static void wait_ticks(UINT32 count, bool with_wfe)
{
    for (UINT32 seen = 0; seen < count;) {
        if (with_wfe) {
            __asm volatile("wfe");
        } else {
            __asm volatile("wfi");
        }
        if (RTC_SC & RTC_SC_RTIF_MASK) {
            RTC_SC = RTC_SC; /* RTIF is write-one-to-clear: this write clears it */
            led0_toggle();
            ++seen;
            ticks_seen = ticks_seen + 1u;
        }
    }
}

extern "C" void program_main(void)
{
    __asm volatile("cpsid i");
    SIM_SCGC |= SIM_SCGC_RTC_MASK;
    RTC_MOD = 999u;
    RTC_SC = RTC_SC_RTCLKS(3) | RTC_SC_RTCPS(1) | RTC_SC_RTIE_MASK;
    NVIC_ISER = INT_LINE(INT_RTC);
    wait_ticks(8u, false);
    wait_ticks(8u, true);
    for (;;) {
        __asm volatile("wfi");
    }
}
