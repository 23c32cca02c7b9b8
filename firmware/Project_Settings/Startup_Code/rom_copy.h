/*
 * The copy table of the start-up code and the copy of one of its entries, kept
 * free of link-time symbols so that the host tests run the same code.
 */
#ifndef ROM_COPY_H_
#define ROM_COPY_H_

#include "typedefs.h"

#include <stddef.h>
#include <stdint.h>

extern "C" {

/* One entry of the copy table: Size bytes from Source (flash) to Target (RAM). The
 * table ends with an entry whose three fields are all 0. */
typedef struct {
    UINT32 Source;
    UINT32 Target;
    UINT32 Size;
} RomInfo;

}

static_assert(sizeof(RomInfo) == 12, "rom_copy.h: RomInfo is three 32-bit words");

/* Width of the next move: a word while both addresses are word-aligned and more
 * than 3 bytes remain, else a half while both are half-aligned and more than 1
 * byte remains, else a byte. */
inline unsigned rom_copy_unit(uintptr_t source, uintptr_t target, size_t remaining)
{
    if (((source | target) & 3u) == 0u && remaining > 3u) {
        return 4u;
    }
    if (((source | target) & 1u) == 0u && remaining > 1u) {
        return 2u;
    }
    return 1u;
}

/* The moves of one copy: move(target, source, width) for each, in order. */
template <typename Move>
inline void rom_copy_moves(uintptr_t target, uintptr_t source, size_t size, Move move)
{
    while (size != 0u) {
        unsigned width = rom_copy_unit(source, target, size);
        move(target, source, width);
        source += width;
        target += width;
        size -= width;
    }
}

typedef UINT32 __attribute__((may_alias)) rom_copy_word;
typedef UINT16 __attribute__((may_alias)) rom_copy_half;

/* Copies size bytes; a source equal to the target is skipped. */
inline void rom_copy_section(unsigned char *target, const unsigned char *source, size_t size)
{
    if (target == source) {
        return;
    }
    rom_copy_moves((uintptr_t)target, (uintptr_t)source, size,
                   [](uintptr_t to, uintptr_t from, unsigned width) {
        if (width == 4u) {
            *(rom_copy_word *)to = *(const rom_copy_word *)from;
        } else if (width == 2u) {
            *(rom_copy_half *)to = *(const rom_copy_half *)from;
        } else {
            *(unsigned char *)to = *(const unsigned char *)from;
        }
    });
}

/* Walks a copy table up to its all-zero entry; a null table copies nothing. The
 * addresses are converted by the caller-supplied map (identity on the chip). */
template <typename AddressToPointer>
inline void rom_copy_table(const RomInfo *table, AddressToPointer pointer_of)
{
    if (table == nullptr) {
        return;
    }
    for (const RomInfo *entry = table;
         entry->Source != 0u || entry->Target != 0u || entry->Size != 0u; ++entry) {
        rom_copy_section(pointer_of(entry->Target), pointer_of(entry->Source), entry->Size);
    }
}

#endif /* ROM_COPY_H_ */
