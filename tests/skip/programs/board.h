/*
 * What the small board programs share: the device header, the vector table, and a reset
 * path that zeroes .bss, switches the watchdog off, sets the 20 MHz bus clock and calls
 * program_main(). The programs have no initialised data (.data is discarded by program.ld).
 */
#ifndef SKIP_PROGRAM_BOARD_H_
#define SKIP_PROGRAM_BOARD_H_

#include "Orvex.h"

/* RTC_CNT: the counter the firmware never reads, so the device header leaves it out. */
#define RTC_CNT  ORVEX_REG32(RTC_BASE + 0x8u)
#define INT_LINE(vector) (1u << ((vector) - 16u))
#define LED0_BIT (1u << 16)

extern "C" {
extern UINT32 _estack, _sbss, _ebss;
void reset_handler(void);
void program_main(void);
void program_irq(void);
}

extern "C" void unexpected_exception(void)
{
    __asm volatile("bkpt 1");
}

/* Weak: a program that takes interrupts defines program_irq(). */
extern "C" __attribute__((weak)) void program_irq(void)
{
    unexpected_exception();
}

typedef void (*Vector)(void);
__attribute__((section(".vectors"), used)) const Vector vectors[NUMBER_OF_INT_VECTORS] = {
    reinterpret_cast<Vector>(&_estack), reset_handler, unexpected_exception, unexpected_exception,
    unexpected_exception, unexpected_exception, unexpected_exception, unexpected_exception,
    unexpected_exception, unexpected_exception, unexpected_exception, unexpected_exception,
    unexpected_exception, unexpected_exception, unexpected_exception, unexpected_exception,
    program_irq, program_irq, program_irq, program_irq, program_irq, program_irq, program_irq,
    program_irq, program_irq, program_irq, program_irq, program_irq, program_irq, program_irq,
    program_irq, program_irq, program_irq, program_irq, program_irq, program_irq, program_irq,
    program_irq, program_irq, program_irq, program_irq, program_irq, program_irq, program_irq,
    program_irq, program_irq, program_irq, program_irq,
};

static inline void led0_toggle(void)
{
    GPIOA_PTOR = LED0_BIT;
}

extern "C" __attribute__((noreturn)) void reset_handler(void)
{
    for (UINT32 *p = &_sbss; p < &_ebss; ++p) {
        *p = 0u;
    }
    WDOG_CS1 = 0u; /* EN 0, UPDATE 0: off until reset */
    ICS_C3 = ICS_C3_SCTRIM(0x90);
    while ((ICS_S & ICS_S_LOCK_MASK) == 0u) {
    }
    ICS_C2 = ICS_C2_BDIV(1);
    GPIOA_PDDR = LED0_BIT;
    program_main();
    for (;;) {
    }
}

#endif /* SKIP_PROGRAM_BOARD_H_ */
