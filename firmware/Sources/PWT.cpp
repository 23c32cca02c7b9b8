/*
 * Pulse width timer driver. The handler latches each finished measurement, or a
 * counter overflow, into module variables that the application reads whenever
 * it likes. Every access to SIM_SCGC, PWT_R1 and PWT_R2 is a whole word.
 */
#include "derivative.h"
#include "PWT.h"

extern "C" {

/* Written only by PWT_IRQHandler; widths in PWT counts (0..65535). */
volatile UINT32 positive_pulse;
volatile UINT32 negative_pulse;
volatile UINT8 counter_overflow;

}

void PWT_Init(void)
{
    SIM_SCGC |= SIM_SCGC_PWT_MASK;
    PWT_R1 |= PWT_R1_POVIE_MASK;
    PWT_R1 |= PWT_R1_PRDYIE_MASK;
    PWT_R1 |= PWT_R1_PWTIE_MASK;
    /* The module runs from here on, before its prescaler and edge are set. */
    PWT_R1 |= PWT_R1_PWTEN_MASK;
    PWT_R1 |= PWT_R1_PRE(PWT_PRESCALER);  /* divide by 2^PWT_PRESCALER */
    PWT_R1 |= PWT_R1_EDGE(1);    /* a rising edge starts a measurement */
    /* PINSEL and PCLKS stay 0: input channel 0, default clock. */
    PWT_R1 = PWT_R1;
}

UINT32 Positive_pulse_measure(void)
{
    return positive_pulse;
}

UINT32 Negative_pulse_measure(void)
{
    return negative_pulse;
}

/*
 * The flags are cleared by XOR read-modify-writes: the flag read as 1 is written
 * back as 0, which clears it, and every other bit is written back as read. A flag
 * written back as 1 is unaffected, and a flag the hardware set after the read
 * is written as 0 without having been read as 1, which leaves it set.
 */
void PWT_IRQHandler(void)
{
    if (PWT_R1 & PWT_R1_PWTOV_MASK) {
        PWT_R1 ^= PWT_R1_PWTOV_MASK;
        positive_pulse = 0;
        negative_pulse = 0;
        counter_overflow = 1;
    }

    if (!(PWT_R1 & PWT_R1_PWTRDY_MASK)) {
        return;
    }
    (void)PWT_R1;
    counter_overflow = 0;
    PWT_R1 ^= PWT_R1_PWTRDY_MASK;
    positive_pulse = PWT_R1 >> PWT_R1_PPW_SHIFT;
    negative_pulse = PWT_R2 & PWT_R2_NPW_MASK;
    (void)PWT_R1;
    /* Clears a ready flag set again meanwhile; a 1 onto the cleared flag does nothing. */
    PWT_R1 ^= PWT_R1_PWTRDY_MASK;
}
