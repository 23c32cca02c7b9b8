/*
 * Real-time counter as the periodic tick: bus clock, prescaler selection 7 and
 * modulo 2000; each tick calls the registered callback.
 */
#include "derivative.h"
#include "RTC.h"

extern "C" {

pt2Func volatile RTC_Callback;

}

void RTC_Init(void)
{
    SIM_SCGC |= SIM_SCGC_RTC_MASK;
    RTC_SC |= RTC_SC_RTCLKS(3);
    RTC_SC |= RTC_SC_RTCPS(7);
    RTC_SC |= RTC_SC_RTIE_MASK;
    RTC_SC |= RTC_SC_RTCO_MASK;
    SIM_PINSEL0 |= SIM_PINSEL_RTCPS_MASK;
    RTC_MOD = 2000;
}

void RTC_SetCallback(pt2Func ptr)
{
    RTC_Callback = ptr;
}

/*
 * RTIF is write-one-to-clear and the only such bit of RTC_SC, so the OR clears
 * it and leaves every other field as it was. Bring-up registers the callback
 * before it opens the line; should a tick come without one, it is only cleared.
 */
void RTC_IRQHandler(void)
{
    RTC_SC |= RTC_SC_RTIF_MASK;
    pt2Func callback = RTC_Callback;
    if (callback != nullptr) {
        callback();
    }
}
