// The peer benchmark's workload: the firmware's measurement arithmetic (pulse_figures, soft
// float from libgcc) over COMPUTE_ITERATIONS pairs of widths, then a semihosting exit.
//
// One image serves every engine: the instructions are the same everywhere, so the instruction
// count our core reports is the count of every run. The exit is `bkpt 0xab` at compute_done
// with SYS_EXIT in r0: the reference machine ends the process there, our core halts at the
// BKPT (debugger attached) and Unicorn is run up to that address.
// Built for the target and written as the firmware is: clang-format is not applied here.
// clang-format off
#include "pulse_math.h"

#ifndef COMPUTE_ITERATIONS
#error "COMPUTE_ITERATIONS must be defined"
#endif

extern "C" {
extern UINT32 _estack;
void reset_handler(void);
void fault_handler(void);
}

__attribute__((section(".vectors"), used)) void* const vectors[16] = {
    &_estack, reinterpret_cast<void*>(reset_handler), reinterpret_cast<void*>(fault_handler),
    reinterpret_cast<void*>(fault_handler),
};

/* Results land in memory so that no step can be left out. */
volatile float result_frequency, result_period, result_decimals;

extern "C" void fault_handler(void)
{
    for (;;) {
    }
}

extern "C" void reset_handler(void)
{
    for (UINT32 i = 0; i < COMPUTE_ITERATIONS; ++i) {
        float frequency, period, decimals;
        /* Widths from 100 to 1123 counts: no two neighbouring passes divide alike. */
        pulse_figures(100u + (i & 1023u), 31249u, 156250.0f, frequency, period, decimals);
        result_frequency = frequency;
        result_period = period;
        result_decimals = decimals;
    }
    /* SYS_EXIT (0x18) with ADP_Stopped_ApplicationExit (0x20026). */
    register UINT32 op __asm("r0") = 0x18u;
    register UINT32 arg __asm("r1") = 0x20026u;
    __asm volatile(".global compute_done\ncompute_done: bkpt 0xab" : : "r"(op), "r"(arg) : "memory");
    for (;;) {
    }
}
