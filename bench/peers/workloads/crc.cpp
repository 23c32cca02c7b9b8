// CRC: CRC-32 (reflected, polynomial 0xEDB88320) through a 256-entry table in flash over 1 KiB,
// and CRC-16/CCITT-FALSE (0x1021, init 0xFFFF) bit by bit over 128 bytes of it, every pass
// after changing a few bytes of the buffer.
// clang-format off
#include "workload.hpp"

// Fills a buffer with generator output, then on each pass edits two of its bytes, takes both CRCs
// and mixes them into one checksum. That checksum goes back into the buffer on the next pass, so a
// wrong CRC also disturbs the passes after it. The lookup table is a compile-time constant, so no
// run spends instructions on building it.
extern const char workload_about[] = "CRC-32 by table over 1 KiB, CRC-16 bit by bit over 128 B";

namespace {

struct Table {
    uint32_t entry[256];
};

constexpr Table make_table()
{
    Table t{};
    for (uint32_t i = 0; i < 256u; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) != 0u ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        t.entry[i] = c;
    }
    return t;
}

constexpr Table kTable = make_table();

uint32_t crc32(const uint8_t* p, uint32_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < n; ++i) {
        // The low byte of c and the input byte together pick the entry that stands for eight
        // single-bit steps.
        c = kTable.entry[(c ^ p[i]) & 0xFFu] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

uint32_t crc16_ccitt(const uint8_t* p, uint32_t n)
{
    uint32_t c = 0xFFFFu;
    for (uint32_t i = 0; i < n; ++i) {
        c ^= (uint32_t)p[i] << 8;
        for (int k = 0; k < 8; ++k) {
            c = (c & 0x8000u) != 0u ? (c << 1) ^ 0x1021u : c << 1;
        }
        // Bits pushed above bit 15 do not affect the test in the loop, so one cut per byte is
        // enough.
        c &= 0xFFFFu;
    }
    return c;
}

uint8_t buffer[1024];

}  // namespace

uint32_t workload_run(uint32_t passes)
{
    peer::Rng rng(0xC0FFEEu);
    for (uint32_t i = 0; i < sizeof buffer; ++i) {
        buffer[i] = (uint8_t)rng.next();
    }
    uint32_t sum = 0;
    for (uint32_t pass = 0; pass < passes; ++pass) {
        const uint32_t at = (pass * 37u) & 1023u;
        buffer[at] = (uint8_t)(buffer[at] + sum);
        buffer[(at + 512u) & 1023u] ^= (uint8_t)pass;
        sum = peer::mix(sum, crc32(buffer, sizeof buffer));
        // The start is at most 511, so the 128 bytes end by index 638, inside the buffer.
        sum = peer::mix(sum, crc16_ccitt(buffer + (pass & 511u), 128u));
    }
    return sum;
}

bool workload_vectors()
{
    static const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    static const uint8_t zeros[32] = {};
    return crc32(check, 9u) == 0xCBF43926u && crc16_ccitt(check, 9u) == 0x29B1u &&
           crc32(zeros, 32u) == 0x190A55ADu && crc32(check, 0u) == 0u;
}
