// Straight-line code of a given length: a loop whose body is EORS_N `eors` in a row, a count
// and a branch back, for how the engines scale with the length of a run without a branch.
// On the build host the same loop runs in plain C++.
// clang-format off
#include "workload.hpp"

#ifndef EORS_N
#error "EORS_N must be defined"
#endif
#define EORS_TEXT(n) #n
#define EORS_STRING(n) EORS_TEXT(n)

extern const char workload_about[] = "a loop of " EORS_STRING(EORS_N) " eors";

#if defined(__arm__)
/* eors_loop(passes, a, b): `passes` times EORS_N `eors a, b`; returns a. The loop is too long
 * for a conditional branch back (a few KiB at N = 4096), so every length goes back the same
 * way, by BL (LR is saved on entry); written whole in assembly, as the compiler cannot lay
 * out its own branches and constants around a body it does not know the length of. */
extern "C" uint32_t eors_loop(uint32_t passes, uint32_t a, uint32_t b);
__asm(".syntax unified\n"
      ".text\n"
      ".balign 4\n"
      ".global eors_loop\n"
      ".type eors_loop, %function\n"
      ".thumb_func\n"
      "eors_loop:\n"
      "push {lr}\n"
      "1:\n"
      ".rept " EORS_STRING(EORS_N) "\n"
      "eors r1, r2\n"
      ".endr\n"
      "subs r0, #1\n"
      "beq 2f\n"
      "bl 1b\n"
      "2:\n"
      "movs r0, r1\n"
      "pop {pc}\n"
      ".size eors_loop, . - eors_loop\n");
#endif

namespace {

uint32_t loop(uint32_t passes, uint32_t a, uint32_t b)
{
    if (passes == 0u) return a;
#if defined(__arm__)
    return eors_loop(passes, a, b);
#else
    for (uint32_t p = 0; p < passes; ++p) {
        for (int i = 0; i < EORS_N; ++i) a ^= b;
    }
    return a;
#endif
}

}  // namespace

uint32_t workload_run(uint32_t passes)
{
    return peer::mix(loop(passes, 0x12345678u, 0x0F0F0F0Fu), passes);
}

bool workload_vectors()
{
    /* An even count of eors in a row leaves a as it was, an odd count flips it by b. */
    const uint32_t once = loop(1u, 0xA5A5A5A5u, 0x0000FFFFu);
    return once == ((EORS_N % 2) == 0 ? 0xA5A5A5A5u : 0xA5A55A5Au) &&
           loop(3u, 0u, 1u) == (uint32_t)((3 * EORS_N) % 2);
}
