// Integer kernels: population count, bit reversal, integer square root bit by bit, Euclid's
// gcd and trial division (the run-time library's division), the integer logarithm and a
// 64-bit multiply-and-fold: short functions and branchy loops over pseudo-random words.
// clang-format off
#include "workload.hpp"

// Draws two words per pass, sends them through the kernels and mixes the results into one
// checksum. The kernels keep no state, so a pass depends on earlier ones only through the
// generator and the sum. Arguments are shifted and masked at the call to vary the loop lengths and
// to keep divisors from being zero.
extern const char workload_about[] = "bit counts, square roots, gcd, division, 64-bit products";

namespace {

__attribute__((noinline)) uint32_t popcount(uint32_t x)
{
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0Fu;
    // The product gathers the four byte counts in the top byte; their total is at most 32, so it
    // fits.
    return (x * 0x01010101u) >> 24;
}

__attribute__((noinline)) uint32_t reverse_bits(uint32_t x)
{
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i) {
        r = (r << 1) | (x & 1u);
        x >>= 1;
    }
    return r;
}

__attribute__((noinline)) uint32_t isqrt(uint32_t n)
{
    // The trial bit walks down the powers of four. For n = 16 it starts at 16, root becomes 16,
    // then halves to 8 and 4; for n = 0 it reaches zero at once and root stays 0.
    uint32_t root = 0, bit = 1u << 30;
    while (bit > n) bit >>= 2;
    while (bit != 0u) {
        if (n >= root + bit) {
            n -= root + bit;
            root = (root >> 1) + bit;
        } else {
            root >>= 1;
        }
        bit >>= 2;
    }
    return root;
}

__attribute__((noinline)) uint32_t gcd(uint32_t a, uint32_t b)
{
    // When a < b the first pass only swaps them; a zero b returns a without dividing.
    while (b != 0u) {
        const uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

__attribute__((noinline)) bool is_prime(uint32_t n)
{
    if (n < 2u) return false;
    if (n % 2u == 0u) return n == 2u;
    // The n that workload_run passes has at most 20 bits, so d * d cannot wrap.
    for (uint32_t d = 3; d * d <= n; d += 2u) {
        if (n % d == 0u) return false;
    }
    return true;
}

__attribute__((noinline)) uint32_t log2_floor(uint32_t x)
{
    uint32_t r = 0;
    while (x >>= 1) ++r;
    return r;
}

__attribute__((noinline)) uint32_t fold_product(uint32_t a, uint32_t b)
{
    const uint64_t p = (uint64_t)a * b;
    return (uint32_t)p ^ (uint32_t)(p >> 32);
}

}  // namespace

uint32_t workload_run(uint32_t passes)
{
    peer::Rng rng(0x1A7u);
    uint32_t sum = 0;
    for (uint32_t pass = 0; pass < passes; ++pass) {
        // x is drawn before y on every compiler; two calls within one expression would leave the
        // order open and could change the checksum.
        const uint32_t x = rng.next(), y = rng.next();
        sum = peer::mix(sum, popcount(x) + (reverse_bits(y) ^ x));
        sum = peer::mix(sum, isqrt(x) + isqrt(y >> 8));
        sum = peer::mix(sum, gcd(x | 1u, y >> (pass & 15u)));
        sum = peer::mix(sum, is_prime((x >> 12) | 1u) ? pass : ~pass);
        sum = peer::mix(sum, log2_floor(y) + log2_floor(x >> (y & 31u)));
        sum = peer::mix(sum, fold_product(x, y) + x / ((y >> 20) | 1u));
    }
    return sum;
}

bool workload_vectors()
{
    return popcount(0u) == 0u && popcount(0xFFFFFFFFu) == 32u && popcount(0x80000001u) == 2u &&
           reverse_bits(1u) == 0x80000000u && reverse_bits(0x12345678u) == 0x1E6A2C48u &&
           isqrt(0u) == 0u && isqrt(15u) == 3u && isqrt(16u) == 4u && isqrt(0xFFFFFFFFu) == 65535u &&
           gcd(1071u, 462u) == 21u && gcd(0u, 7u) == 7u && is_prime(65521u) && !is_prime(65517u) &&
           !is_prime(1u) && is_prime(2u) && log2_floor(1u) == 0u && log2_floor(0x80000000u) == 31u &&
           fold_product(0xFFFFFFFFu, 0xFFFFFFFFu) == (0x00000001u ^ 0xFFFFFFFEu);
}
