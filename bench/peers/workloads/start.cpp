// Start-up and exit of every peer workload image.
//
// The reset handler copies .data, clears .bss, runs WORKLOAD_PASSES passes of the workload,
// checks the checksum against WORKLOAD_EXPECTED (the same source's checksum on the build host)
// and the workload's test vectors, and exits through semihosting: `bkpt 0xab` at bench_exit
// with SYS_EXIT in r0 and the reason in r1, ADP_Stopped_ApplicationExit when every check
// passed, ADP_Stopped_RunTimeErrorUnknown when one failed. The reference machine ends the
// process there with status 0 or 1; our core halts at the BKPT (debugger attached) and
// Unicorn is run up to its address; the benchmark reads r1 and bench_checksum. A fault exits
// the same way from fault_handler, at bench_fault_exit with ADP_Stopped_InternalError.
// Built for the target and written as the firmware is: clang-format is not applied here.
// clang-format off
#include "workload.hpp"

#ifndef WORKLOAD_PASSES
#error "WORKLOAD_PASSES must be defined"
#endif
#ifndef WORKLOAD_EXPECTED
#error "WORKLOAD_EXPECTED must be defined (the build host's checksum)"
#endif

extern "C" {
extern uint32_t _estack, _sidata, _sdata, _edata, _sbss, _ebss;
void reset_handler(void);
void fault_handler(void);
}

__attribute__((section(".vectors"), used)) void* const vectors[16] = {
    &_estack, reinterpret_cast<void*>(reset_handler), reinterpret_cast<void*>(fault_handler),
    reinterpret_cast<void*>(fault_handler),
};

/* The compiler may call these for a copy or a clear of its own; their loops must not turn
 * into calls to themselves. */
#define PLAIN_LOOPS __attribute__((optimize("no-tree-loop-distribute-patterns")))
extern "C" PLAIN_LOOPS void* memset(void* to, int value, unsigned n)
{
    unsigned char* p = static_cast<unsigned char*>(to);
    while (n-- != 0u) {
        *p++ = (unsigned char)value;
    }
    return to;
}

extern "C" PLAIN_LOOPS void* memcpy(void* to, const void* from, unsigned n)
{
    unsigned char* p = static_cast<unsigned char*>(to);
    const unsigned char* q = static_cast<const unsigned char*>(from);
    while (n-- != 0u) {
        *p++ = *q++;
    }
    return to;
}

extern "C" PLAIN_LOOPS void* memmove(void* to, const void* from, unsigned n)
{
    unsigned char* p = static_cast<unsigned char*>(to);
    const unsigned char* q = static_cast<const unsigned char*>(from);
    if (p < q) {
        return memcpy(to, from, n);
    }
    while (n-- != 0u) {
        p[n] = q[n];
    }
    return to;
}

/* The checksum, for the benchmark to print beside a failed check. */
volatile uint32_t bench_checksum;

/* A fault ends the run too, with its own reason: ADP_Stopped_InternalError (0x20024). */
extern "C" void fault_handler(void)
{
    register uint32_t op __asm("r0") = 0x18u;
    register uint32_t reason __asm("r1") = 0x20024u;
    __asm volatile(".global bench_fault_exit\nbench_fault_exit: bkpt 0xab" : : "r"(op), "r"(reason) : "memory");
    for (;;) {
    }
}

extern "C" void reset_handler(void)
{
    const uint32_t* from = &_sidata;
    for (uint32_t* to = &_sdata; to < &_edata; ++to, ++from) {
        *to = *from;
    }
    for (uint32_t* to = &_sbss; to < &_ebss; ++to) {
        *to = 0u;
    }
    const uint32_t sum = workload_run(WORKLOAD_PASSES);
    bench_checksum = sum;
    const bool ok = workload_vectors() && sum == (uint32_t)(WORKLOAD_EXPECTED);
    /* SYS_EXIT (0x18): ADP_Stopped_ApplicationExit (0x20026) or
     * ADP_Stopped_RunTimeErrorUnknown (0x20023). */
    register uint32_t op __asm("r0") = 0x18u;
    register uint32_t reason __asm("r1") = ok ? 0x20026u : 0x20023u;
    __asm volatile(".global bench_exit\nbench_exit: bkpt 0xab" : : "r"(op), "r"(reason) : "memory");
    for (;;) {
    }
}
