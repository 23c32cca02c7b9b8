/* Clock set-up: trims the internal clock source to a 20 MHz bus clock. */
#ifndef CLK_H_
#define CLK_H_

/* The trimmed clock source and the divider Clk_Init programs (ICS_C2 BDIV): the bus clock
 * that the serial divisor, the tick prescaler and the PWT count rate are tuned for. */
#define CLK_TRIMMED_HZ  40000000u
#define CLK_BDIV        1
#define CLK_BUS_HZ      (CLK_TRIMMED_HZ >> CLK_BDIV)

extern "C" {

void Clk_Init(void);

}

#endif /* CLK_H_ */
