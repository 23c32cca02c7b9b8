/* Clock set-up: trims the internal clock source to a 20 MHz bus clock. */
#ifndef CLK_H_
#define CLK_H_

extern "C" {

void Clk_Init(void);

}

#endif /* CLK_H_ */
