/* Pulse width timer driver: times the high and low phases of the PWT input. */
#ifndef PWT_H_
#define PWT_H_

#include "CLK.h"
#include "typedefs.h"

/* The prescaler PWT_Init programs (PWT_R1 PRE: the bus clock divided by 2^PWT_PRESCALER) and
 * the PWT counts per second that follow from it: the unit of every pulse width. */
#define PWT_PRESCALER          7
#define PWT_COUNTS_PER_SECOND  (CLK_BUS_HZ >> PWT_PRESCALER)

extern "C" {

/* 1 after a counter overflow, 0 after the next finished measurement (written by the handler). */
extern volatile UINT8 counter_overflow;

void   PWT_Init(void);
UINT32 Positive_pulse_measure(void);
UINT32 Negative_pulse_measure(void);
void   PWT_IRQHandler(void);

}

#endif /* PWT_H_ */
