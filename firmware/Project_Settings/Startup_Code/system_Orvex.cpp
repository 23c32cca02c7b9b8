/*
 * System initialisation: the vector table, the earliest hardware set-up and the
 * handler for every exception the firmware does not handle itself.
 */
#include "derivative.h"

#include <stdint.h>

extern "C" {

typedef void (*tIsrFunc)(void);

/* Vector 0 is the initial stack pointer, 1..47 the handlers by vector number. */
typedef struct {
    void *initial_stack_pointer;
    tIsrFunc handler[NUMBER_OF_INT_VECTORS - 1];
} InterruptVector;

/* Top of RAM (Project_Settings/Linker_Files/Orvex_flash.ld). */
extern char _estack[];

void __thumb_startup(void);
void __init_hardware(void);
void Default_Handler(void);

/* Handlers with their own module. */
void UART2_SCI2_IRQHandler(void);
void RTC_IRQHandler(void);
void PWT_IRQHandler(void);

/* Every other handler lands in Default_Handler unless a module defines its name. */
void NMI_Handler(void) __attribute__((weak, alias("Default_Handler")));
void HardFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SVC_Handler(void) __attribute__((weak, alias("Default_Handler")));
void PendSV_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SysTick_Handler(void) __attribute__((weak, alias("Default_Handler")));
void FTMRE_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void PMC_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void IRQ_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void I2C0_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void I2C1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SPI0_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SPI1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void UART0_SCI0_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void UART1_SCI1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void ADC0_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void ACMP0_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void FTM0_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void FTM1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void FTM2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void ACMP1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void PIT_CH0_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void PIT_CH1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void KBI0_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void KBI1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void ICS_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void WDG_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void MSCAN_Rx_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void MSCAN_Tx_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));

}

static_assert(sizeof(InterruptVector) == 4u * NUMBER_OF_INT_VECTORS,
              "system_Orvex.cpp: the vector table is 48 words");

extern "C" __attribute__((section(".interrupts"), used))
const InterruptVector __vector_table = {
    _estack,                  /*  0 INT_Initial_Stack_Pointer */
    {
        __thumb_startup,          /*  1 INT_Initial_Program_Counter */
        NMI_Handler,              /*  2 INT_NMI */
        HardFault_Handler,        /*  3 INT_Hard_Fault */
        nullptr,                  /*  4 INT_Reserved4 */
        nullptr,                  /*  5 INT_Reserved5 */
        nullptr,                  /*  6 INT_Reserved6 */
        nullptr,                  /*  7 INT_Reserved7 */
        nullptr,                  /*  8 INT_Reserved8 */
        nullptr,                  /*  9 INT_Reserved9 */
        nullptr,                  /* 10 INT_Reserved10 */
        SVC_Handler,              /* 11 INT_SVCall */
        nullptr,                  /* 12 INT_Reserved12 */
        nullptr,                  /* 13 INT_Reserved13 */
        PendSV_Handler,           /* 14 INT_PendableSrvReq */
        SysTick_Handler,          /* 15 INT_SysTick */
        Default_Handler,          /* 16 INT_Reserved16 */
        Default_Handler,          /* 17 INT_Reserved17 */
        Default_Handler,          /* 18 INT_Reserved18 */
        Default_Handler,          /* 19 INT_Reserved19 */
        Default_Handler,          /* 20 INT_Reserved20 */
        FTMRE_IRQHandler,         /* 21 INT_FTMRE */
        PMC_IRQHandler,           /* 22 INT_LVD_LVW */
        IRQ_IRQHandler,           /* 23 INT_IRQ */
        I2C0_IRQHandler,          /* 24 INT_I2C0 */
        I2C1_IRQHandler,          /* 25 INT_I2C1 */
        SPI0_IRQHandler,          /* 26 INT_SPI0 */
        SPI1_IRQHandler,          /* 27 INT_SPI1 */
        UART0_SCI0_IRQHandler,    /* 28 INT_UART0 */
        UART1_SCI1_IRQHandler,    /* 29 INT_UART1 */
        UART2_SCI2_IRQHandler,    /* 30 INT_UART2 */
        ADC0_IRQHandler,          /* 31 INT_ADC0 */
        ACMP0_IRQHandler,         /* 32 INT_ACMP0 */
        FTM0_IRQHandler,          /* 33 INT_FTM0 */
        FTM1_IRQHandler,          /* 34 INT_FTM1 */
        FTM2_IRQHandler,          /* 35 INT_FTM2 */
        RTC_IRQHandler,           /* 36 INT_RTC */
        ACMP1_IRQHandler,         /* 37 INT_ACMP1 */
        PIT_CH0_IRQHandler,       /* 38 INT_PIT_CH0 */
        PIT_CH1_IRQHandler,       /* 39 INT_PIT_CH1 */
        KBI0_IRQHandler,          /* 40 INT_KBI0 */
        KBI1_IRQHandler,          /* 41 INT_KBI1 */
        Default_Handler,          /* 42 INT_Reserved42 */
        ICS_IRQHandler,           /* 43 INT_ICS */
        WDG_IRQHandler,           /* 44 INT_Watchdog */
        PWT_IRQHandler,           /* 45 INT_PWT */
        MSCAN_Rx_IRQHandler,      /* 46 INT_MSCAN_RX */
        MSCAN_Tx_IRQHandler,      /* 47 INT_MSCAN_TX */
    }
};

void __init_hardware(void)
{
    SCB_VTOR = (UINT32)(uintptr_t)&__vector_table;
    /* Plain writes, CS1 last: it completes the new configuration. The 16-bit store
     * puts 0x03 in TOVALH (lower address) and 0xE8 in TOVALL, a time-out of 0x03E8. */
    WDOG_TOVAL = 0xE803u;
    WDOG_CS2 = WDOG_CS2_CLK(3);
    /* EN clear: the watchdog is off; UPDATE keeps it configurable. */
    WDOG_CS1 = WDOG_CS1_UPDATE_MASK | WDOG_CS1_WAIT_MASK | WDOG_CS1_STOP_MASK;
}

/*
 * A software breakpoint halts the core when a debugger is attached; resumed, the
 * handler returns from the exception. Without a debugger the core escalates the
 * breakpoint to a hard fault, whose vector is this handler too, and the second
 * breakpoint locks the core up.
 */
void Default_Handler(void)
{
    __asm volatile("bkpt #0");
}
