/*
 * pulsemeter application: brings the board up, keeps the pulse measurement
 * current and prints a report on the console every REPORT_EVERY_TICKS ticks.
 */
#include "derivative.h"
#include "CLK.h"
#include "GPIO.h"
#include "PWT.h"
#include "RTC.h"
#include "UART.h"
#include "printf.h"
#include "pulse_math.h"

extern "C" {

/* PWT counts per second: the bus clock divided by the prescaler the driver programs
 * (20 MHz / 128 = 156250). Exact in a float: the counts per second stay below 2^24. */
static_assert(PWT_COUNTS_PER_SECOND < (1u << 24), "pwt_clock must be exact in a float");
extern const float pwt_clock = (float)PWT_COUNTS_PER_SECOND;

/* Written only by Pulse_Measurement, read only by the main loop. */
UINT32 positive_measure;
UINT32 negative_measure;
float frequency;
float period;
float decimals;

/* Ticks since start, advanced by RTC_ISR in interrupt context; wraps at 2^32. */
volatile UINT32 timer_counter;

void Pulse_Measurement(void);
void RTC_ISR(void);
void GPIO_Init(void);
void Enable_Interrupt(UINT8 vector_number);

}

void Pulse_Measurement(void)
{
    /* Two separate reads: a measurement finishing in between pairs widths of two periods. */
    positive_measure = Positive_pulse_measure();
    negative_measure = Negative_pulse_measure();
    pulse_figures(positive_measure, negative_measure, pwt_clock, frequency, period, decimals);
}

void RTC_ISR(void)
{
    timer_counter = timer_counter + 1u;
    LED0_TOGGLE;
}

void GPIO_Init(void)
{
    /* LEDs as outputs. */
    CONFIG_PIN_AS_GPIO(C, PTC0, OUTPUT);
    CONFIG_PIN_AS_GPIO(C, PTC1, OUTPUT);
    CONFIG_PIN_AS_GPIO(C, PTC2, OUTPUT);
    CONFIG_PIN_AS_GPIO(C, PTC3, OUTPUT);

    /* PTD0 and PTD1 as inputs with their input buffers on. */
    CONFIG_PIN_AS_GPIO(D, PTD0, INPUT);
    CONFIG_PIN_AS_GPIO(D, PTD1, INPUT);
    ENABLE_INPUT(D, PTD0);
    ENABLE_INPUT(D, PTD1);

    LED0_OFF;
    LED1_OFF;
    LED2_OFF;
    LED3_OFF;
}

__attribute__((noinline)) void Enable_Interrupt(UINT8 vector_number)
{
    UINT8 line = (UINT8)(vector_number - 16);
    UINT32 bit = 1u << (line % 32u);

    NVIC_ICPR = bit;
    NVIC_ISER = bit;
}

int main(void)
{
    Clk_Init();
    UART_Init();
    GPIO_Init();
    PWT_Init();
    RTC_Init();
    RTC_SetCallback(RTC_ISR);
    /* The lines open only now, after the tick callback is registered. */
    Enable_Interrupt(INT_RTC);
    Enable_Interrupt(INT_PWT);

    for (;;) {
        /* timer_counter and counter_overflow are volatile: read afresh on every pass. The
         * report shows the values of the previous pass's measurement. */
        if (timer_counter % REPORT_EVERY_TICKS == 0u) {
            print_report(printf, counter_overflow, frequency, decimals, period, positive_measure,
                         negative_measure);
        }
        Pulse_Measurement();
    }
}
