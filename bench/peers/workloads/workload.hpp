// What every peer workload provides, and the helpers they share.
//
// A workload is plain C++ on fixed-width integers, so that the same source runs on the target
// (freestanding, Cortex-M0) and on the build host, where its checksum for the image's pass
// count is worked out before the image is built (expect.cpp). The image checks its own
// result against that figure and against the workload's published test vectors, and reports
// the outcome in its exit call (start.cpp): every engine that runs it can tell a wrong result.
//
// Only the types below: `long` and `size_t` differ between the target and the host.
// Built for the target and written as the firmware is: clang-format is not applied here.
// clang-format off
#ifndef PEER_WORKLOAD_HPP_
#define PEER_WORKLOAD_HPP_

#include <stdint.h>

/* The timed work: `passes` passes over the workload's data; returns a checksum of everything
 * it computed, so that no step can be left out. */
uint32_t workload_run(uint32_t passes);

/* Published test vectors or hand-checked answers of the workload's kernels: true when every
 * one comes out right. */
bool workload_vectors();

/* One line about the workload, for the benchmark's table (read from the image). */
extern const char workload_about[];

namespace peer {

/* xorshift32: the workloads' data, the same on every machine. */
struct Rng {
    uint32_t state;
    explicit Rng(uint32_t seed) : state(seed != 0u ? seed : 0x9E3779B9u) {}
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

/* Folds a value into a checksum (FNV-1a over the value's four bytes, as one step). */
inline uint32_t mix(uint32_t sum, uint32_t value)
{
    sum ^= value;
    sum *= 16777619u;
    return sum ^ (sum >> 15);
}

inline uint32_t rotr(uint32_t x, unsigned n)
{
    return (x >> n) | (x << ((32u - n) & 31u));
}

}  // namespace peer

#endif  // PEER_WORKLOAD_HPP_
