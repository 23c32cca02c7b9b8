// A matrix kernel: 16x16 products of 32-bit integers (wrapping), each product feeding the
// next pass's operand, and a transpose; the multiply-accumulate loop dominates.
// clang-format off
#include "workload.hpp"

extern const char workload_about[] = "16x16 integer matrix products (multiply-accumulate)";

namespace {

constexpr int kN = 16;

uint32_t a[kN][kN], b[kN][kN], c[kN][kN];

void multiply(const uint32_t (*x)[kN], const uint32_t (*y)[kN], uint32_t (*out)[kN], int n)
{
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            uint32_t s = 0;
            for (int k = 0; k < n; ++k) {
                s += x[i][k] * y[k][j];
            }
            out[i][j] = s;
        }
    }
}

}  // namespace

uint32_t workload_run(uint32_t passes)
{
    peer::Rng rng(0x3A7Bu);
    for (int i = 0; i < kN; ++i) {
        for (int j = 0; j < kN; ++j) {
            a[i][j] = rng.next() >> 20;
            b[i][j] = rng.next() >> 20;
        }
    }
    uint32_t sum = 0;
    for (uint32_t pass = 0; pass < passes; ++pass) {
        multiply(a, b, c, kN);
        /* Next: a from the product's low bits, b transposed and stirred. */
        for (int i = 0; i < kN; ++i) {
            for (int j = 0; j < kN; ++j) {
                sum = peer::mix(sum, c[i][j]);
                a[i][j] = (c[i][j] >> 7) & 0xFFFu;
            }
        }
        for (int i = 0; i < kN; ++i) {
            for (int j = i + 1; j < kN; ++j) {
                const uint32_t t = b[i][j];
                b[i][j] = b[j][i] ^ (pass & 0xFu);
                b[j][i] = t;
            }
        }
    }
    return sum;
}

bool workload_vectors()
{
    /* [1 2 3; 4 5 6; 7 8 9] squared, and a wrapping product. */
    uint32_t x[kN][kN] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    uint32_t out[kN][kN] = {};
    multiply(x, x, out, 3);
    static const uint32_t squared[3][3] = {{30, 36, 42}, {66, 81, 96}, {102, 126, 150}};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            if (out[i][j] != squared[i][j]) return false;
        }
    }
    uint32_t big[kN][kN] = {{0x10000u, 1}, {0x10000u, 0xFFFFFFFFu}};
    multiply(big, big, out, 2);
    /* Modulo 2^32: 2^32 + 2^16; 2^16 + (2^32 - 1); 2^32 + (2^32 - 1) 2^16; 2^16 + (-1)(-1). */
    return out[0][0] == 0x10000u && out[0][1] == 0xFFFFu && out[1][0] == 0xFFFF0000u &&
           out[1][1] == 0x10001u;
}
