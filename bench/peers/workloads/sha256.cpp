// SHA-256 with the compression function written out round by round: 64 rounds and the
// message schedule without a loop (on the target some 6000 instructions, whose only branches
// are the compiler's jumps over its constant pools: straight runs of up to 600), over a
// 512-byte message that changes every pass.
// clang-format off
#include "workload.hpp"

// Hashes a message on each pass, mixes the eight digest words into the checksum and alters the
// message with them, so every pass depends on the one before. A hash runs init, then update as
// often as needed, then finish, all sharing one Sha256. update cuts the input into 64-byte blocks
// for compress, and finish sends its padding through update as well. The digest is then left in h.
extern const char workload_about[] = "SHA-256, rounds written out, 512-byte messages";

namespace {

const uint32_t kRound[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

// h is the running state and, after finish, the digest. used counts the bytes waiting in block and
// is between 0 and 63 whenever update returns.
struct Sha256 {
    uint32_t h[8];
    uint8_t block[64];
    uint32_t used;
    uint32_t length;  // bytes so far (messages here stay under 512 MiB)
};

// Built byte by byte, so the result does not depend on the machine's byte order and p needs no
// alignment.
inline uint32_t big_endian(const uint8_t* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// The upper-case pair mixes the working variables in ROUND; the lower-case pair serves the message
// schedule in W and ends in a plain shift, not a rotation. Arguments are evaluated more than once,
// so they must have no side effects.
#define S0(x) (peer::rotr((x), 2) ^ peer::rotr((x), 13) ^ peer::rotr((x), 22))
#define S1(x) (peer::rotr((x), 6) ^ peer::rotr((x), 11) ^ peer::rotr((x), 25))
#define s0(x) (peer::rotr((x), 7) ^ peer::rotr((x), 18) ^ ((x) >> 3))
#define s1(x) (peer::rotr((x), 17) ^ peer::rotr((x), 19) ^ ((x) >> 10))
#define CH(x, y, z) (((x) & (y)) ^ (~(x) & (z)))
#define MAJ(x, y, z) (((x) & (y)) ^ ((x) & (z)) ^ ((y) & (z)))

/* Message word i >= 16, kept in a ring of 16. */
#define W(i) (w[(i) & 15] += s1(w[((i) - 2) & 15]) + w[((i) - 7) & 15] + s0(w[((i) - 15) & 15]))

// Only d and h are written; the other variables move by being renamed in the next call. word must
// appear exactly once here, because W(i) updates the ring each time it is evaluated.
#define ROUND(a, b, c, d, e, f, g, h, i, word)                                                   \
    do {                                                                                         \
        const uint32_t t1 = (h) + S1(e) + CH((e), (f), (g)) + kRound[i] + (word);               \
        const uint32_t t2 = S0(a) + MAJ((a), (b), (c));                                         \
        (d) += t1;                                                                               \
        (h) = t1 + t2;                                                                           \
    } while (0)

/* Eight rounds, the working variables turning one place each round. */
#define EIGHT(i, word)                                                                           \
    ROUND(a, b, c, d, e, f, g, h, (i) + 0, word((i) + 0));                                       \
    ROUND(h, a, b, c, d, e, f, g, (i) + 1, word((i) + 1));                                       \
    ROUND(g, h, a, b, c, d, e, f, (i) + 2, word((i) + 2));                                       \
    ROUND(f, g, h, a, b, c, d, e, (i) + 3, word((i) + 3));                                       \
    ROUND(e, f, g, h, a, b, c, d, (i) + 4, word((i) + 4));                                       \
    ROUND(d, e, f, g, h, a, b, c, (i) + 5, word((i) + 5));                                       \
    ROUND(c, d, e, f, g, h, a, b, (i) + 6, word((i) + 6));                                       \
    ROUND(b, c, d, e, f, g, h, a, (i) + 7, word((i) + 7))

#define FIRST(i) (w[i])

void compress(uint32_t* state, const uint8_t* block)
{
    // Sixteen words are enough: W(i) overwrites the word from sixteen rounds back, the oldest one
    // it still needs. This holds only if i rises one at a time from 16.
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) {
        w[i] = big_endian(block + 4 * i);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // The first sixteen rounds take the message words as loaded. After eight rounds each name is
    // back in its own place, so the groups can follow one another without moving the variables.
    EIGHT(0, FIRST);
    EIGHT(8, FIRST);
    EIGHT(16, W);
    EIGHT(24, W);
    EIGHT(32, W);
    EIGHT(40, W);
    EIGHT(48, W);
    EIGHT(56, W);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void init(Sha256& s)
{
    static const uint32_t kStart[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                       0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
    for (int i = 0; i < 8; ++i) {
        s.h[i] = kStart[i];
    }
    s.used = 0;
    s.length = 0;
}

void update(Sha256& s, const uint8_t* p, uint32_t n)
{
    s.length += n;
    while (n > 0u) {
        // Whole blocks are compressed straight from the input, but only when nothing is waiting in
        // block; otherwise bytes would be hashed out of order.
        if (s.used == 0u && n >= 64u) {
            compress(s.h, p);
            p += 64;
            n -= 64u;
            continue;
        }
        s.block[s.used++] = *p++;
        --n;
        if (s.used == 64u) {
            compress(s.h, s.block);
            s.used = 0;
        }
    }
}

void finish(Sha256& s)
{
    // The length is taken before padding, since update counts the padding bytes too. bits_high
    // holds the three bits that the shift by 3 pushes out of bits_low.
    const uint32_t bits_low = s.length << 3, bits_high = s.length >> 29;
    const uint8_t one = 0x80u, zero = 0u;
    const uint32_t length = s.length;
    update(s, &one, 1u);
    // Zeros run until eight bytes are left in the block. For "abc", 3 bytes and the 0x80 make 4,
    // and 52 zeros reach 56. If used is already past 56, the zeros complete this block and go on
    // into another.
    while (s.used != 56u) {
        update(s, &zero, 1u);
    }
    const uint8_t tail[8] = {(uint8_t)(bits_high >> 24), (uint8_t)(bits_high >> 16),
                             (uint8_t)(bits_high >> 8), (uint8_t)bits_high,
                             (uint8_t)(bits_low >> 24), (uint8_t)(bits_low >> 16),
                             (uint8_t)(bits_low >> 8), (uint8_t)bits_low};
    // These eight bytes fill the block exactly, so update compresses it and h becomes final.
    update(s, tail, 8u);
    s.length = length;
}

bool digest_is(const char* text, uint32_t n, const uint32_t* expected)
{
    Sha256 s;
    init(s);
    update(s, reinterpret_cast<const uint8_t*>(text), n);
    finish(s);
    for (int i = 0; i < 8; ++i) {
        if (s.h[i] != expected[i]) {
            return false;
        }
    }
    return true;
}

uint8_t message[512];

}  // namespace

uint32_t workload_run(uint32_t passes)
{
    peer::Rng rng(0x5A17u);
    for (uint32_t i = 0; i < sizeof message; ++i) {
        message[i] = (uint8_t)rng.next();
    }
    uint32_t sum = 0;
    for (uint32_t pass = 0; pass < passes; ++pass) {
        Sha256 s;
        init(s);
        // Lengths run from 512 down to 505. Each takes nine compressions: 512 has eight full
        // blocks and one of padding, while 511 has seven, then 63 bytes closed by the 0x80, then
        // one more.
        update(s, message, sizeof message - (pass & 7u));
        finish(s);
        for (int i = 0; i < 8; ++i) {
            sum = peer::mix(sum, s.h[i]);
        }
        /* The next message starts from this digest. */
        for (int i = 0; i < 8; ++i) {
            // Changes every fourth byte of a 32-byte stretch, which moves on each pass and wraps
            // after sixteen.
            message[(pass * 32u + 4u * (uint32_t)i) & 511u] ^= (uint8_t)s.h[i];
        }
    }
    return sum;
}

// The three messages reach different padding paths: a short one, an empty one, and one of 56
// bytes, which leaves no room for the length and so forces a second block.
bool workload_vectors()
{
    static const uint32_t abc[8] = {0xba7816bfu, 0x8f01cfeau, 0x414140deu, 0x5dae2223u,
                                    0xb00361a3u, 0x96177a9cu, 0xb410ff61u, 0xf20015adu};
    static const uint32_t empty[8] = {0xe3b0c442u, 0x98fc1c14u, 0x9afbf4c8u, 0x996fb924u,
                                      0x27ae41e4u, 0x649b934cu, 0xa495991bu, 0x7852b855u};
    static const uint32_t two_blocks[8] = {0x248d6a61u, 0xd20638b8u, 0xe5c02693u, 0x0c3e6039u,
                                           0xa33ce459u, 0x64ff2167u, 0xf6ecedd4u, 0x19db06c1u};
    static const char kTwoBlocks[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    return digest_is("abc", 3u, abc) && digest_is("", 0u, empty) &&
           digest_is(kTwoBlocks, sizeof kTwoBlocks - 1u, two_blocks);
}
