/*
 * Orvex microcontroller: the registers this firmware touches.
 *
 * One macro per register, at its address and with its access width, then the
 * field masks of that register and, for multi-bit fields, a macro that places a
 * field value (FIELD(x)). Little-endian, memory-mapped peripherals.
 *
 * Hazard kept in mind by every driver: several status bits (PWT_R1 PWTOV/PWTRDY,
 * RTC_SC RTIF) are cleared by a write, so a read-modify-write of such a register
 * writes those bits back as read. Each driver says where it relies on that.
 */
#ifndef ORVEX_H_
#define ORVEX_H_

#include "typedefs.h"

#define ORVEX_REG8(addr)  (*(volatile UINT8 *)(addr))
#define ORVEX_REG16(addr) (*(volatile UINT16 *)(addr))
#define ORVEX_REG32(addr) (*(volatile UINT32 *)(addr))

/* ---------------------------------------------------------------------------
 * Interrupt vector numbers (position in the vector table); line = vector - 16.
 * ------------------------------------------------------------------------- */
#define INT_Initial_Stack_Pointer   0
#define INT_Initial_Program_Counter 1
#define INT_NMI                     2
#define INT_Hard_Fault              3
#define INT_SVCall                  11
#define INT_PendableSrvReq          14
#define INT_SysTick                 15
#define INT_FTMRE                   21
#define INT_LVD_LVW                 22
#define INT_IRQ                     23
#define INT_I2C0                    24
#define INT_I2C1                    25
#define INT_SPI0                    26
#define INT_SPI1                    27
#define INT_UART0                   28
#define INT_UART1                   29
#define INT_UART2                   30
#define INT_ADC0                    31
#define INT_ACMP0                   32
#define INT_FTM0                    33
#define INT_FTM1                    34
#define INT_FTM2                    35
#define INT_RTC                     36
#define INT_ACMP1                   37
#define INT_PIT_CH0                 38
#define INT_PIT_CH1                 39
#define INT_KBI0                    40
#define INT_KBI1                    41
#define INT_Reserved42              42
#define INT_ICS                     43
#define INT_Watchdog                44
#define INT_PWT                     45
#define INT_MSCAN_RX                46
#define INT_MSCAN_TX                47
#define NUMBER_OF_INT_VECTORS       48

/* ---------------------------------------------------------------------------
 * System control block and interrupt controller
 * ------------------------------------------------------------------------- */
#define SCB_VTOR    ORVEX_REG32(0xE000ED08u)  /* vector table offset, whole word */
#define NVIC_ISER   ORVEX_REG32(0xE000E100u)  /* write 1: enable line */
#define NVIC_ICPR   ORVEX_REG32(0xE000E280u)  /* write 1: clear pending request */

/* ---------------------------------------------------------------------------
 * WDOG: watchdog
 * ------------------------------------------------------------------------- */
#define WDOG_BASE   0x40052000u
#define WDOG_CS1    ORVEX_REG8(WDOG_BASE + 0x0u)
#define WDOG_CS2    ORVEX_REG8(WDOG_BASE + 0x1u)
/* TOVALH sits at the lower address: a 16-bit store of 0xLLHH writes HH to TOVALH. */
#define WDOG_TOVAL  ORVEX_REG16(WDOG_BASE + 0x4u)

#define WDOG_CS1_EN_MASK      0x80u
#define WDOG_CS1_UPDATE_MASK  0x20u
#define WDOG_CS1_WAIT_MASK    0x02u
#define WDOG_CS1_STOP_MASK    0x01u
#define WDOG_CS2_CLK_MASK     0x03u
#define WDOG_CS2_CLK(x)       ((UINT8)((x) & WDOG_CS2_CLK_MASK))

/* ---------------------------------------------------------------------------
 * SIM: system integration (clock gates, pin selection)
 * ------------------------------------------------------------------------- */
#define SIM_BASE     0x40048000u
#define SIM_PINSEL0  ORVEX_REG32(SIM_BASE + 0x0Cu)
#define SIM_SCGC     ORVEX_REG32(SIM_BASE + 0x14u)

#define SIM_PINSEL_RTCPS_MASK  0x10u        /* RTC output routed to its pin */
#define SIM_SCGC_RTC_MASK      0x1u
#define SIM_SCGC_PWT_MASK      0x10u
#define SIM_SCGC_UART2_MASK    0x400000u

/* ---------------------------------------------------------------------------
 * PWT: pulse width timer
 * ------------------------------------------------------------------------- */
#define PWT_BASE  0x40033000u
#define PWT_R1    ORVEX_REG32(PWT_BASE + 0x0u)
#define PWT_R2    ORVEX_REG32(PWT_BASE + 0x4u)

#define PWT_R1_PWTOV_MASK    0x1u        /* counter overflow; cleared by writing 0 after reading 1 */
#define PWT_R1_PWTRDY_MASK   0x2u        /* measurement ready; cleared like PWTOV */
#define PWT_R1_POVIE_MASK    0x10u
#define PWT_R1_PRDYIE_MASK   0x20u
#define PWT_R1_PWTIE_MASK    0x40u
#define PWT_R1_PWTEN_MASK    0x80u
#define PWT_R1_PRE_MASK      0x700u
#define PWT_R1_PRE_SHIFT     8
#define PWT_R1_PRE(x)        (((UINT32)(x) << PWT_R1_PRE_SHIFT) & PWT_R1_PRE_MASK)
#define PWT_R1_EDGE_MASK     0x1800u
#define PWT_R1_EDGE_SHIFT    11
#define PWT_R1_EDGE(x)       (((UINT32)(x) << PWT_R1_EDGE_SHIFT) & PWT_R1_EDGE_MASK)
#define PWT_R1_PINSEL_MASK   0x6000u
#define PWT_R1_PINSEL_SHIFT  13
#define PWT_R1_PINSEL(x)     (((UINT32)(x) << PWT_R1_PINSEL_SHIFT) & PWT_R1_PINSEL_MASK)
#define PWT_R1_PCLKS_MASK    0x8000u
#define PWT_R1_PPW_MASK      0xFFFF0000u
#define PWT_R1_PPW_SHIFT     16
#define PWT_R2_NPW_MASK      0xFFFFu

/* ---------------------------------------------------------------------------
 * RTC: real-time counter (periodic tick)
 * ------------------------------------------------------------------------- */
#define RTC_BASE  0x4003D000u
#define RTC_SC    ORVEX_REG32(RTC_BASE + 0x0u)
#define RTC_MOD   ORVEX_REG32(RTC_BASE + 0x4u)

#define RTC_SC_RTIF_MASK     0x80u       /* tick flag; writing 1 clears it */
#define RTC_SC_RTIE_MASK     0x40u
#define RTC_SC_RTCO_MASK     0x10u
#define RTC_SC_RTCPS_MASK    0x700u
#define RTC_SC_RTCPS_SHIFT   8
#define RTC_SC_RTCPS(x)      (((UINT32)(x) << RTC_SC_RTCPS_SHIFT) & RTC_SC_RTCPS_MASK)
#define RTC_SC_RTCLKS_MASK   0xC000u
#define RTC_SC_RTCLKS_SHIFT  14
#define RTC_SC_RTCLKS(x)     (((UINT32)(x) << RTC_SC_RTCLKS_SHIFT) & RTC_SC_RTCLKS_MASK)
#define RTC_MOD_MOD_MASK     0xFFFFu

/* ---------------------------------------------------------------------------
 * ICS: internal clock source
 * ------------------------------------------------------------------------- */
#define ICS_BASE  0x40064000u
#define ICS_C1    ORVEX_REG8(ICS_BASE + 0x0u)
#define ICS_C2    ORVEX_REG8(ICS_BASE + 0x1u)
#define ICS_C3    ORVEX_REG8(ICS_BASE + 0x2u)
#define ICS_S     ORVEX_REG8(ICS_BASE + 0x4u)

#define ICS_C1_IRCLKEN_MASK  0x02u
#define ICS_C2_BDIV_MASK     0xE0u
#define ICS_C2_BDIV_SHIFT    5
#define ICS_C2_BDIV(x)       ((UINT8)(((x) << ICS_C2_BDIV_SHIFT) & ICS_C2_BDIV_MASK))
#define ICS_C3_SCTRIM_MASK   0xFFu
#define ICS_C3_SCTRIM(x)     ((UINT8)((x) & ICS_C3_SCTRIM_MASK))
#define ICS_S_LOCK_MASK      0x40u

/* ---------------------------------------------------------------------------
 * UART2: serial port 2 (the console)
 * ------------------------------------------------------------------------- */
#define UART2_BASE  0x4006C000u
#define UART2_BDH   ORVEX_REG8(UART2_BASE + 0x0u)
#define UART2_BDL   ORVEX_REG8(UART2_BASE + 0x1u)
#define UART2_C1    ORVEX_REG8(UART2_BASE + 0x2u)
#define UART2_C2    ORVEX_REG8(UART2_BASE + 0x3u)
#define UART2_S1    ORVEX_REG8(UART2_BASE + 0x4u)
#define UART2_D     ORVEX_REG8(UART2_BASE + 0x7u)

#define UART_BDH_SBR_MASK    0x1Fu
#define UART_BDH_SBR(x)      ((UINT8)(((x) >> 8) & UART_BDH_SBR_MASK))
#define UART_BDL_SBR(x)      ((UINT8)((x) & 0xFFu))
#define UART_C2_RE_MASK      0x04u
#define UART_C2_TE_MASK      0x08u
#define UART_C2_RIE_MASK     0x20u
#define UART_S1_RDRF_MASK    0x20u
#define UART_S1_TDRE_MASK    0x80u

/* ---------------------------------------------------------------------------
 * GPIO: pins. GPIOA carries port letters A..D (8 pins each, bit 8*letter + n),
 * GPIOB letters E..H and GPIOC letter I.
 * ------------------------------------------------------------------------- */
#define GPIOA_BASE  0x400FF000u
#define GPIOB_BASE  0x400FF040u
#define GPIOC_BASE  0x400FF080u

#define GPIO_PDOR(base)  ORVEX_REG32((base) + 0x00u)  /* output levels */
#define GPIO_PSOR(base)  ORVEX_REG32((base) + 0x04u)  /* write 1: drive high; reads 0 */
#define GPIO_PCOR(base)  ORVEX_REG32((base) + 0x08u)  /* write 1: drive low; reads 0 */
#define GPIO_PTOR(base)  ORVEX_REG32((base) + 0x0Cu)  /* write 1: toggle; reads 0 */
#define GPIO_PDIR(base)  ORVEX_REG32((base) + 0x10u)  /* pin levels */
#define GPIO_PDDR(base)  ORVEX_REG32((base) + 0x14u)  /* 1 = output */
#define GPIO_PIDR(base)  ORVEX_REG32((base) + 0x18u)  /* 1 = input disabled (reset: all ones) */

#define GPIOA_PDOR  GPIO_PDOR(GPIOA_BASE)
#define GPIOA_PSOR  GPIO_PSOR(GPIOA_BASE)
#define GPIOA_PCOR  GPIO_PCOR(GPIOA_BASE)
#define GPIOA_PTOR  GPIO_PTOR(GPIOA_BASE)
#define GPIOA_PDIR  GPIO_PDIR(GPIOA_BASE)
#define GPIOA_PDDR  GPIO_PDDR(GPIOA_BASE)
#define GPIOA_PIDR  GPIO_PIDR(GPIOA_BASE)

#define GPIOB_PSOR  GPIO_PSOR(GPIOB_BASE)
#define GPIOB_PCOR  GPIO_PCOR(GPIOB_BASE)
#define GPIOB_PTOR  GPIO_PTOR(GPIOB_BASE)
#define GPIOB_PDDR  GPIO_PDDR(GPIOB_BASE)
#define GPIOB_PIDR  GPIO_PIDR(GPIOB_BASE)

#define GPIOC_PSOR  GPIO_PSOR(GPIOC_BASE)
#define GPIOC_PCOR  GPIO_PCOR(GPIOC_BASE)
#define GPIOC_PTOR  GPIO_PTOR(GPIOC_BASE)
#define GPIOC_PDDR  GPIO_PDDR(GPIOC_BASE)
#define GPIOC_PIDR  GPIO_PIDR(GPIOC_BASE)

/* The field values the drivers write, pinned against the register map. */
static_assert(PWT_R1_PRE(7) == 0x700u && PWT_R1_EDGE(1) == 0x800u, "Orvex.h: PWT_R1 fields");
static_assert(PWT_R1_PRE(8) == 0u, "Orvex.h: PWT_R1_PRE must not spill into EDGE");
static_assert(RTC_SC_RTCLKS(3) == 0xC000u && RTC_SC_RTCPS(7) == 0x700u, "Orvex.h: RTC_SC fields");
static_assert(ICS_C2_BDIV(1) == 0x20u, "Orvex.h: ICS_C2 BDIV field");
static_assert(UART_BDH_SBR(128) == 0u && UART_BDL_SBR(128) == 0x80u, "Orvex.h: UART SBR split");
static_assert((PWT_R1_PPW_MASK >> PWT_R1_PPW_SHIFT) == PWT_R2_NPW_MASK, "Orvex.h: PPW is 16 bits");
static_assert(INT_PWT - 16 == 29 && INT_RTC - 16 == 20 && INT_UART2 - 16 == 14,
              "Orvex.h: interrupt lines of the PWT, RTC and UART2");

#endif /* ORVEX_H_ */
