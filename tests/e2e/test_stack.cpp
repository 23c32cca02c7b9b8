// The board's stack high-water mark (painted RAM, read once at the end) against the
// profiler's lowest stack pointer (followed at every instruction): two independent
// measurements of the same run of the image.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "board_fixture.hpp"
#include "orvex/testing/temp_dir.hpp"
#include "orvex/trace/profiler.hpp"

namespace orvex::e2e {
namespace {

TEST(StackUse, PaintedHighWaterMarkIsTheProfilersDeepestStack) {
    ORVEX_NEED_IMAGE();
    // The first report's printk runs at once; the signal decides how often the PWT handler
    // lands on top of it.
    for (const char* signal : {"square:125Hz", "square:20kHz", "none"}) {
        OnBoard b(signal);
        const StackUse before = b.board->stack_use();
        ASSERT_TRUE(before.measured()) << signal;
        EXPECT_EQ(before.top, 0x20003000u);
        EXPECT_EQ(before.deepest, 0u) << "nothing ran yet";
        trace::Profiler profiler(*b.board->image(), b.board->cpu(), &b.board->clock());
        b.run_for(300 * kMs);
        const StackUse after = b.board->stack_use();
        // Every word this image's deepest frames take is pushed, so the two must agree.
        EXPECT_EQ(after.deepest, profiler.engine().deepest_stack()) << signal;
        EXPECT_GT(after.deepest, 100u) << signal;
    }
}

TEST(StackUse, TheLowestWordNoLongerPaintedSetsTheDepth) {
    ORVEX_NEED_IMAGE();
    OnBoard b("none");  // not run: only the writes below touch the stack
    const StackUse paint = b.board->stack_use();
    // The floor lies just above the image's RAM: variables, copy table, heap and stack
    // reservations, the highest segment end as the linker placed it.
    const Image& image = *b.board->image();
    EXPECT_EQ(paint.floor, image.symbol("__heap_addr").addr + image.symbol("__heap_size").addr +
                               image.symbol("__stack_size").addr);
    struct Case {
        std::uint32_t addr;
        unsigned size;
        std::uint32_t depth;  // what stack_use() reads afterwards
        const char* what;
    };
    const Case cases[] = {
        {0x20002FFF, 1, 4, "one byte of the top word counts as the word"},
        {0x20002F00, 4, 0x100, "a word below: the depth follows the lowest"},
        {0x20002F80, 4, 0x100, "a word above the lowest changes nothing"},
        {paint.floor, 2, 0x20003000 - paint.floor, "the floor itself: the whole room"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(b.board->bus().write(c.addr, c.size, 0));
        EXPECT_EQ(b.board->stack_use().deepest, c.depth) << c.what;
    }
}

// A debugger writing RAM (gdb's `set var`, `load` into SRAM) is no stack use.
TEST(StackUse, ADebuggersWritesAreNotTheStacks) {
    ORVEX_NEED_IMAGE();
    OnBoard b("none");
    const std::uint8_t word[4] = {1, 2, 3, 4};
    ASSERT_TRUE(b.board->bus().poke(0x20001000, word));
    b.board->debugger_wrote(0x20001000, 4);
    EXPECT_EQ(b.board->stack_use().deepest, 0u);
    ASSERT_TRUE(b.board->bus().write(0x20002F00, 4, 0));  // the program's own write still counts
    EXPECT_EQ(b.board->stack_use().deepest, 0x100u);
}

// An initial stack pointer in the middle of SRAM (0x20000000, where the two halves meet), the
// image's RAM above it: the stack is the RAM below it, measured as any other.
TEST(StackUse, AStackBelowTheImagesRamIsMeasured) {
    ORVEX_NEED_IMAGE();
    std::ifstream in(kImagePath, std::ios::binary);
    std::string elf{std::istreambuf_iterator<char>(in), {}};
    Elf32_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr ph;
        const std::size_t at = eh.e_phoff + i * eh.e_phentsize;
        std::memcpy(&ph, elf.data() + at, sizeof ph);
        if (ph.p_type != PT_LOAD) continue;
        if (ph.p_vaddr == 0) {  // the vector table: its first word is the stack pointer
            const std::uint32_t sp = 0x20000000;
            std::memcpy(elf.data() + ph.p_offset, &sp, 4);
        } else if (ph.p_vaddr >= kSramBase) {  // the RAM segments, moved above it
            ph.p_vaddr += 0x2000;
            if (ph.p_paddr >= kSramBase) ph.p_paddr += 0x2000;
            std::memcpy(elf.data() + at, &ph, sizeof ph);
        }
    }
    const testing_support::TempDir dir("stack");
    Board board;
    board.load_file(dir.write("mid.elf", elf));
    const StackUse u = board.stack_use();
    EXPECT_TRUE(u.measured());
    EXPECT_EQ(u.top, 0x20000000u);
    EXPECT_EQ(u.floor, kSramBase);
}

}  // namespace
}  // namespace orvex::e2e
