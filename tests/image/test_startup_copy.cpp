// The start-up's copy of initialised data, compiled for the host from the same
// header the image uses: the width chosen for each move, and the table walk.
#include "rom_copy.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

std::vector<unsigned> widths(uintptr_t target, uintptr_t source, size_t size) {
    std::vector<unsigned> seen;
    uintptr_t expected_target = target;
    uintptr_t expected_source = source;
    rom_copy_moves(target, source, size, [&](uintptr_t to, uintptr_t from, unsigned width) {
        // Moves are contiguous: each starts where the previous one ended.
        EXPECT_EQ(to, expected_target);
        EXPECT_EQ(from, expected_source);
        expected_target += width;
        expected_source += width;
        seen.push_back(width);
    });
    EXPECT_EQ(expected_target - target, size) << "the moves must cover exactly size bytes";
    return seen;
}

TEST(RomCopyMoves, WidthIsChosenAfreshBeforeEachMove) {
    struct Case {
        const char* what;
        uintptr_t target, source;
        size_t size;
        std::vector<unsigned> moves;
    };
    const Case cases[] = {
        {"7 bytes, both word-aligned", 0x1000, 0x2000, 7, {4, 2, 1}},
        {"6 bytes, target only half-aligned", 0x1002, 0x2000, 6, {2, 2, 2}},
        {"5 bytes to an odd target", 0x1001, 0x2000, 5, {1, 1, 1, 1, 1}},
        {"both odd, alignment reached on the way", 0x1001, 0x2001, 8, {1, 2, 4, 1}},
        {"exactly one word", 0x1000, 0x2000, 4, {4}},
        {"3 bytes aligned: no word for 3", 0x1000, 0x2000, 3, {2, 1}},
        {"2 bytes from an odd source", 0x1000, 0x2001, 2, {1, 1}},
        {"nothing to copy", 0x1000, 0x2000, 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(widths(c.target, c.source, c.size), c.moves) << c.what;
    }
}

// A little RAM/flash arena addressed by 32-bit "chip" addresses.
struct Arena {
    static constexpr UINT32 kBase = 0x1000;
    alignas(8) std::array<unsigned char, 256> bytes{};
    unsigned char* at(UINT32 address) { return bytes.data() + (address - kBase); }
    auto map() {
        return [this](UINT32 address) { return at(address); };
    }
};

TEST(RomCopyTable, CopiesEachEntryUpToTheTerminator) {
    Arena arena;
    for (unsigned i = 0; i < 64; ++i) {
        arena.bytes[i] = static_cast<unsigned char>(0xA0 + i);  // "flash" at 0x1000
    }
    const RomInfo table[] = {
        {0x1000, 0x1080, 7},  // aligned
        {0x1020, 0x10C0, 0},  // size 0 copies nothing, and does not end the table
        {0x1010, 0x10A1, 5},  // odd target
        {0, 0, 0},            // terminator
        {0x1030, 0x10E0, 4},  // beyond the terminator: never processed
    };
    rom_copy_table(table, arena.map());

    EXPECT_EQ(std::memcmp(arena.at(0x1080), arena.at(0x1000), 7), 0);
    EXPECT_EQ(*arena.at(0x1087), 0) << "the byte after the first copy was touched";
    EXPECT_EQ(std::memcmp(arena.at(0x10A1), arena.at(0x1010), 5), 0);
    EXPECT_EQ(*arena.at(0x10A0), 0);
    EXPECT_EQ(*arena.at(0x10A6), 0);
    EXPECT_EQ(*arena.at(0x10C0), 0) << "a size-0 entry copied something";
    EXPECT_EQ(*arena.at(0x10E0), 0) << "an entry after the terminator was processed";
}

TEST(RomCopyTable, EmptyAndAbsentTablesCopyNothing) {
    Arena arena;
    const RomInfo only_terminator[] = {{0, 0, 0}};
    int calls = 0;
    auto counting = [&](UINT32 address) {
        ++calls;
        return arena.at(address);
    };
    rom_copy_table(only_terminator, counting);
    rom_copy_table(static_cast<const RomInfo*>(nullptr), counting);
    EXPECT_EQ(calls, 0);
}

}  // namespace
