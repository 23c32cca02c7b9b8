// Fixed-point signal processing: a 32-tap FIR low-pass in Q15 and two biquad sections in Q14
// (direct form I, saturating), block by block over a synthetic signal (a sawtooth, a square
// wave and noise).
// clang-format off
#include "workload.hpp"

extern const char workload_about[] = "Q15 FIR (32 taps) and two Q14 biquads, 256-sample blocks";

namespace {

constexpr int kTaps = 32;
constexpr int kBlock = 256;

/* A triangular window: 5 (k + 1)(32 - k), summing to 29920 (0.91 in Q15). */
struct Taps {
    int16_t h[kTaps];
};
constexpr Taps make_taps()
{
    Taps t{};
    for (int k = 0; k < kTaps; ++k) t.h[k] = (int16_t)(5 * (k + 1) * (kTaps - k));
    return t;
}
constexpr Taps kFir = make_taps();

struct Biquad {
    int32_t b0, b1, b2, a1, a2;  // Q14; y = b x - a y
    int32_t x1, x2, y1, y2;
};

inline int32_t saturate16(int32_t v)
{
    return v > 32767 ? 32767 : (v < -32768 ? -32768 : v);
}

int32_t biquad_step(Biquad& q, int32_t x)
{
    const int32_t acc = q.b0 * x + q.b1 * q.x1 + q.b2 * q.x2 - q.a1 * q.y1 - q.a2 * q.y2;
    const int32_t y = saturate16(acc >> 14);
    q.x2 = q.x1;
    q.x1 = x;
    q.y2 = q.y1;
    q.y1 = y;
    return y;
}

/* The last kTaps - 1 samples of the previous block, then this block. */
int16_t history[kTaps - 1 + kBlock];
int16_t filtered[kBlock];

void fir_block(const int16_t* in, int16_t* out, int n)
{
    for (int i = 0; i < n; ++i) {
        int32_t acc = 0;
        for (int k = 0; k < kTaps; ++k) acc += (int32_t)kFir.h[k] * in[i + kTaps - 1 - k];
        out[i] = (int16_t)(acc >> 15);
    }
}

}  // namespace

uint32_t workload_run(uint32_t passes)
{
    peer::Rng rng(0xD5Fu);
    Biquad low = {1106, 2212, 1106, -18727, 6763, 0, 0, 0, 0};
    Biquad notch = {15000, -9000, 15000, -9000, 13616, 0, 0, 0, 0};
    uint32_t phase = 0, sum = 0;
    for (int i = 0; i < kTaps - 1 + kBlock; ++i) history[i] = 0;
    for (uint32_t pass = 0; pass < passes; ++pass) {
        for (int i = 0; i < kTaps - 1; ++i) history[i] = history[i + kBlock];
        for (int i = 0; i < kBlock; ++i) {
            phase += 0x01234567u + (pass << 8);
            const int32_t saw = (int32_t)(phase >> 21) - 1024;  // +-1024
            const int32_t square = (phase & 0x40000000u) != 0u ? 3000 : -3000;
            const int32_t noise = (int32_t)(rng.next() & 0x7FFu) - 1024;
            history[kTaps - 1 + i] = (int16_t)(saw * 4 + square + noise);
        }
        fir_block(history, filtered, kBlock);
        for (int i = 0; i < kBlock; ++i) {
            const int32_t y = biquad_step(notch, biquad_step(low, filtered[i]));
            sum = peer::mix(sum, (uint32_t)y);
        }
    }
    return sum;
}

bool workload_vectors()
{
    /* The FIR's response to half an impulse is half its taps, exactly. */
    int16_t in[kTaps - 1 + kTaps] = {};
    int16_t out[kTaps];
    in[kTaps - 1] = 16384;
    fir_block(in, out, kTaps);
    for (int k = 0; k < kTaps; ++k) {
        if (out[k] != kFir.h[k] / 2) return false;
    }
    /* y[n] = x[n] + y[n-1] / 2: an impulse of 1024 halves each step; a large step saturates. */
    Biquad half = {16384, 0, 0, -8192, 0, 0, 0, 0, 0};
    int32_t expect = 1024;
    for (int n = 0; n < 11; ++n, expect /= 2) {
        if (biquad_step(half, n == 0 ? 1024 : 0) != expect) return false;
    }
    Biquad gain = {16384 * 4, 0, 0, 0, 0, 0, 0, 0, 0};
    return biquad_step(gain, 20000) == 32767 && biquad_step(gain, -20000) == -32768;
}
