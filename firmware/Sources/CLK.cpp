/*
 * Clock set-up: trims the internal clock source to 40 MHz and divides it by 2
 * for a 20 MHz bus clock, the clock the serial divisor, the tick prescaler and
 * the PWT count rate are tuned for. All accesses are bytes.
 */
#include "derivative.h"
#include "CLK.h"

void Clk_Init(void)
{
    ICS_C1 |= ICS_C1_IRCLKEN_MASK;
    ICS_C3 = ICS_C3_SCTRIM(0x90);
    /* No time limit: without a lock the firmware cannot run at its intended clock. */
    while ((ICS_S & ICS_S_LOCK_MASK) == 0u) {
    }
    ICS_C2 |= ICS_C2_BDIV(CLK_BDIV);
    ICS_S |= ICS_S_LOCK_MASK;
}
