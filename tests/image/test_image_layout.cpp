// The linked image: memory layout, vector table, weak handlers, copy table and the
// .bin/.hex renderings of the load image.
#include "elf_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using image_test::ElfFile;
using image_test::firmware_path;

namespace {

// Both end constants are the first address past their region, so the checks below compare addr +
// size with <=. RAM is one block of 0x20003000 - 0x1FFFF000 = 0x4000 bytes (16 KiB), lying on both
// sides of 0x20000000.
constexpr std::uint64_t kFlashEnd = 0x20000;
constexpr std::uint64_t kRamStart = 0x1FFFF000;
constexpr std::uint64_t kRamEnd = 0x20003000;

const ElfFile& image() { return image_test::pulsemeter_image(); }

// Throws on a missing section, so callers can use the reference without a null check and the test
// that asked for it fails with the section's name.
const image_test::Section& section(const char* name) {
    const auto* s = image().section(name);
    if (s == nullptr) {
        throw std::runtime_error(std::string("pulsemeter.elf has no section ") + name);
    }
    return *s;
}

TEST(ImageLayout, IsAnArmExecutable) {
    EXPECT_EQ(image().machine(), EM_ARM);
    EXPECT_EQ(image().elf_type(), ET_EXEC);
}

TEST(ImageLayout, SectionsSitWhereTheLinkerScriptPutsThem) {
    const auto& vectors = section(".interrupts");
    EXPECT_EQ(vectors.addr, 0u);
    // 48 entries of 4 bytes end the table at 0xC0, the lower limit of the gap checked in the next
    // test.
    EXPECT_EQ(vectors.size, 48u * 4u);

    const auto& text = section(".text");
    EXPECT_EQ(text.addr, 0x800u);
    EXPECT_LE(text.addr + text.size, kFlashEnd);

    const auto& bss = section(".bss");
    // NOBITS means the section has an address and a size but no bytes in the file, so its zeros
    // have to come from the start-up code.
    EXPECT_EQ(bss.type, static_cast<std::uint32_t>(SHT_NOBITS));
    EXPECT_EQ(bss.addr, kRamStart);
    EXPECT_EQ(bss.addr, image().value_of("__START_BSS"));
    EXPECT_EQ(bss.addr + bss.size, image().value_of("__END_BSS"));

    const auto& romp = section(".romp");
    EXPECT_EQ(romp.addr, image().value_of("__END_BSS")) << ".romp must follow .bss directly";
    // Six words, the same six that the copy table test reads one by one.
    EXPECT_EQ(romp.size, 24u);

    const auto& heap_stack = section("._user_heap_stack");
    EXPECT_EQ(heap_stack.type, static_cast<std::uint32_t>(SHT_NOBITS));
    // Not an equality, because alignment may leave a gap after .romp. The minimum size of 0x200 is
    // the 0x100 of heap plus the 0x100 of stack that the linker symbols give.
    EXPECT_GE(heap_stack.addr, romp.addr + romp.size);
    EXPECT_GE(heap_stack.size, 0x200u);
    EXPECT_LE(heap_stack.addr + heap_stack.size, kRamEnd);
}

TEST(ImageLayout, NothingIsPlacedBetweenTheVectorTableAndText) {
    for (const auto& s : image().sections()) {
        // Sections without SHF_ALLOC, such as symbol tables, take no room on the chip and their
        // address means nothing. Empty ones cannot overlap anything.
        if ((s.flags & SHF_ALLOC) == 0 || s.size == 0) {
            continue;
        }
        // A section passes by ending at or before 0xC0 or by starting at or after 0x800. One
        // running from 0xB0 to 0xD0 fails both conditions, as does one lying wholly inside the
        // gap.
        bool below = s.addr + s.size <= 0xC0;
        bool above = s.addr >= 0x800;
        EXPECT_TRUE(below || above) << s.name << " overlaps 0xC0..0x7FF";
        bool in_flash = s.addr + s.size <= kFlashEnd;
        bool in_ram = s.addr >= kRamStart && s.addr + s.size <= kRamEnd;
        EXPECT_TRUE(in_flash || in_ram) << s.name << " lies outside flash and RAM";
    }
    for (const auto& seg : image().segments()) {
        // Checks the physical address, because .romp runs in RAM but its bytes are loaded in
        // flash. filesz leaves out zero-filled memory, which has no bytes to load.
        EXPECT_LE(seg.paddr + seg.filesz, kFlashEnd) << "a load image lies outside flash";
    }
}

TEST(ImageLayout, LinkerSymbolsHaveTheirValues) {
    const auto& text = section(".text");
    struct Expected {
        const char* name;
        std::uint64_t value;
    };
    // _sdata equals _edata, so there is no initialised data and ___data_size is 0. Its load
    // address still has to be defined and falls at the end of .text, where the copy table also
    // begins. Adding an initialised variable to the firmware would move several of these values
    // together.
    const Expected table[] = {
        {"_estack", kRamEnd},
        {"__SP_INIT", kRamEnd},
        {"_sdata", kRamStart},
        {"_edata", kRamStart},
        {"___data_size", 0},
        {"__heap_size", 0x100},
        {"__stack_size", 0x100},
        {"___ROM_AT", text.addr + text.size},
        {"_romp_at", text.addr + text.size},
        {"__S_romp", text.addr + text.size},
        {"__vector_table", 0},
    };
    for (const auto& e : table) {
        EXPECT_EQ(image().value_of(e.name), e.value) << e.name;
    }
    // Every initialiser and finaliser table is empty and bounded at the end of .text.
    for (const char* bound : {"__preinit_array_start", "__preinit_array_end", "__init_array_start",
                              "__init_array_end", "__ctors_start", "__ctors_end", "__dtors_start",
                              "__dtors_end", "__fini_array_start", "__fini_array_end"}) {
        // Equal start and end addresses make a table empty, so a walk from one bound to the other
        // calls nothing.
        EXPECT_EQ(image().value_of(bound), text.addr + text.size) << bound;
    }
    // The heap reservation lies inside the stack-and-heap section.
    const auto& heap_stack = section("._user_heap_stack");
    // The 0x200 covers __heap_size and __stack_size together, and <= leaves room for alignment
    // padding in the section.
    EXPECT_GE(image().value_of("__heap_addr"), heap_stack.addr);
    EXPECT_LE(image().value_of("__heap_addr") + 0x200, heap_stack.addr + heap_stack.size);
}

// Vector number -> the symbol its entry must hold; nullptr = reserved (0).
const char* const kVectors[48] = {
    "_estack",
    "__thumb_startup",
    "NMI_Handler",
    "HardFault_Handler",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "SVC_Handler",
    nullptr,
    nullptr,
    "PendSV_Handler",
    "SysTick_Handler",
    "Default_Handler",
    "Default_Handler",
    "Default_Handler",
    "Default_Handler",
    "Default_Handler",
    "FTMRE_IRQHandler",
    "PMC_IRQHandler",
    "IRQ_IRQHandler",
    "I2C0_IRQHandler",
    "I2C1_IRQHandler",
    "SPI0_IRQHandler",
    "SPI1_IRQHandler",
    "UART0_SCI0_IRQHandler",
    "UART1_SCI1_IRQHandler",
    "UART2_SCI2_IRQHandler",
    "ADC0_IRQHandler",
    "ACMP0_IRQHandler",
    "FTM0_IRQHandler",
    "FTM1_IRQHandler",
    "FTM2_IRQHandler",
    "RTC_IRQHandler",
    "ACMP1_IRQHandler",
    "PIT_CH0_IRQHandler",
    "PIT_CH1_IRQHandler",
    "KBI0_IRQHandler",
    "KBI1_IRQHandler",
    "Default_Handler",
    "ICS_IRQHandler",
    "WDG_IRQHandler",
    "PWT_IRQHandler",
    "MSCAN_Rx_IRQHandler",
    "MSCAN_Tx_IRQHandler",
};

TEST(VectorTable, EveryEntryHoldsItsHandlerWithTheThumbBit) {
    // Entry 0 is a stack address and not code, so it is compared whole and the loop for handlers
    // starts at 1.
    EXPECT_EQ(image().load_word(0), 0x20003000u) << "vector 0: initial stack pointer";
    for (unsigned v = 1; v < 48; ++v) {
        std::uint32_t entry = image().load_word(4u * v);
        if (kVectors[v] == nullptr) {
            EXPECT_EQ(entry, 0u) << "reserved vector " << v;
            continue;
        }
        auto sym = image().symbol(kVectors[v]);
        ASSERT_TRUE(sym.has_value()) << "vector " << v << ": no symbol " << kVectors[v];
        EXPECT_EQ(sym->type, static_cast<unsigned>(STT_FUNC)) << kVectors[v];
        // Cortex-M0 executes Thumb code only, and a vector with bit 0 clear would fault as soon as
        // it was taken.
        EXPECT_EQ(entry & 1u, 1u) << "vector " << v << " (" << kVectors[v]
                                  << ") lacks the Thumb bit";
        EXPECT_EQ(entry & ~1u, sym->value & ~1ull)
            << "vector " << v << " should be " << kVectors[v];
    }
}

// The vector names fall into three groups: Default_Handler itself, the firmware's own strong
// definitions, and weak aliases. A handler whose name did not match its vector would leave the
// weak alias in place without a link error, and its interrupt would end up in Default_Handler. The
// binding and address checks catch that.
TEST(VectorTable, OnlyTheFourOwnHandlersAreNotDefaultHandlerAliases) {
    const auto default_handler = image().symbol("Default_Handler");
    ASSERT_TRUE(default_handler.has_value());
    EXPECT_EQ(default_handler->bind, static_cast<unsigned>(STB_GLOBAL));

    const std::vector<std::string> own = {"__thumb_startup", "UART2_SCI2_IRQHandler",
                                          "RTC_IRQHandler", "PWT_IRQHandler"};
    std::vector<std::string> aliases;
    for (unsigned v = 1; v < 48; ++v) {
        if (kVectors[v] == nullptr) {
            continue;
        }
        std::string name = kVectors[v];
        if (name == "Default_Handler") {
            continue;
        }
        if (std::find(own.begin(), own.end(), name) != own.end()) {
            auto sym = image().symbol(name);
            ASSERT_TRUE(sym.has_value()) << name;
            EXPECT_EQ(sym->bind, static_cast<unsigned>(STB_GLOBAL)) << name;
            EXPECT_NE(sym->value, default_handler->value) << name << " must have its own code";
            continue;
        }
        aliases.push_back(name);
        auto sym = image().symbol(name);
        ASSERT_TRUE(sym.has_value()) << name;
        EXPECT_EQ(sym->bind, static_cast<unsigned>(STB_WEAK)) << name << " must be weak";
        EXPECT_EQ(sym->value, default_handler->value) << name << " must alias Default_Handler";
    }
    // Of vectors 1 to 47, 9 are reserved, 6 name Default_Handler directly and 4 are the firmware's
    // own, which leaves 28. The count has to change along with kVectors or the own list.
    EXPECT_EQ(aliases.size(), 28u);
}

TEST(VectorTable, StartupEntryPointsAreWeakWhereModulesMayReplaceThem) {
    for (const char* name : {"__init_registers", "__init_user", "_ExitProcess"}) {
        // A weak definition gives way to a strong one of the same name without a duplicate-symbol
        // error, which is how __init_hardware is replaced below.
        auto sym = image().symbol(name);
        ASSERT_TRUE(sym.has_value()) << name;
        EXPECT_EQ(sym->bind, static_cast<unsigned>(STB_WEAK)) << name;
    }
    // The system-initialisation source's own __init_hardware replaced the weak default.
    auto hw = image().symbol("__init_hardware");
    ASSERT_TRUE(hw.has_value());
    EXPECT_EQ(hw->bind, static_cast<unsigned>(STB_GLOBAL));
}

TEST(CopyTable, HoldsTheDataEntryThenTheTerminator) {
    // __S_romp is the table's load address in flash, just past .text, and not the RAM address of
    // .romp.
    std::uint64_t table = image().value_of("__S_romp");
    const std::uint32_t expected[6] = {
        static_cast<std::uint32_t>(image().value_of("___ROM_AT")), 0x1FFFF000u, 0u, 0u, 0u, 0u};
    // The first three words are the data entry: load address, start of RAM, and a zero matching
    // ___data_size. The last three are the all-zero terminator. A non-empty .data section would
    // change the third word.
    for (unsigned i = 0; i < 6; ++i) {
        EXPECT_EQ(image().load_word(table + 4u * i), expected[i]) << "copy table word " << i;
    }
}

TEST(ModuleVariables, LieInBssSoTheZeroFillCoversThem) {
    struct Variable {
        const char* name;
        std::uint64_t size;
    };
    // Shared variables are one naturally aligned word or byte.
    const Variable table[] = {
        {"positive_measure", 4}, {"negative_measure", 4}, {"frequency", 4},
        {"period", 4},           {"decimals", 4},         {"timer_counter", 4},
        {"positive_pulse", 4},   {"negative_pulse", 4},   {"counter_overflow", 1},
        {"Uart_Callback", 4},    {"RTC_Callback", 4},     {"__argv", 4},
    };
    std::uint64_t start = image().value_of("__START_BSS");
    std::uint64_t end = image().value_of("__END_BSS");
    for (const auto& v : table) {
        auto sym = image().symbol(v.name);
        ASSERT_TRUE(sym.has_value()) << v.name;
        EXPECT_EQ(sym->type, static_cast<unsigned>(STT_OBJECT)) << v.name;
        EXPECT_EQ(sym->size, v.size) << v.name;
        // Size doubles as the required alignment, which holds for sizes 4 and 1. Cortex-M0 faults
        // on an unaligned word access, and an aligned one is a single access that an interrupt
        // cannot split.
        EXPECT_EQ(sym->value % v.size, 0u) << v.name << " is not naturally aligned";
        EXPECT_GE(sym->value, start) << v.name;
        EXPECT_LE(sym->value + sym->size, end) << v.name;
    }
    // The constant sits with the code in flash.
    auto clock = image().symbol("pwt_clock");
    ASSERT_TRUE(clock.has_value());
    const auto& text = section(".text");
    EXPECT_GE(clock->value, text.addr);
    EXPECT_LT(clock->value, text.addr + text.size);
    // Compares the bit pattern, so no float conversion or rounding can hide a difference.
    EXPECT_EQ(image().load_word(clock->value), 0x48189680u) << "pwt_clock must be 156250.0f";
}

// Intel HEX records -> bytes by absolute address.
std::map<std::uint32_t, std::uint8_t> parse_hex(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot open " + path + ": build the firmware first");
    }
    std::map<std::uint32_t, std::uint8_t> bytes;
    // Upper part of the address, kept from one record to the next until another type 4 or type 2
    // record replaces it.
    std::uint32_t base = 0;
    std::string line;
    // Reads two hex digits at a character position. With the colon at 0, the length is at 1, the
    // address at 3 to 6, the type at 7 and the data from 9.
    auto byte_at = [&line](std::size_t pos) {
        return static_cast<std::uint8_t>(std::stoul(line.substr(pos, 2), nullptr, 16));
    };
    while (std::getline(in, line)) {
        if (line.empty() || line[0] != ':') {
            continue;
        }
        std::uint8_t len = byte_at(1);
        std::uint32_t addr = static_cast<std::uint32_t>(byte_at(3)) << 8 | byte_at(5);
        std::uint8_t type = byte_at(7);
        std::uint8_t sum = 0;
        // Stopping at i + 1 < size leaves a trailing carriage return unread. All bytes, checksum
        // included, must add up to 0 modulo 256: ":00000001FF" gives 0x01 + 0xFF = 0x100, kept as
        // 0.
        for (std::size_t i = 1; i + 1 < line.size(); i += 2) {
            sum = static_cast<std::uint8_t>(sum + byte_at(i));
        }
        EXPECT_EQ(sum, 0u) << "bad checksum in " << line;
        if (type == 0) {
            for (std::uint8_t i = 0; i < len; ++i) {
                bytes[base + addr + i] = byte_at(9 + 2u * i);
            }
        } else if (type == 4) {
            // Type 4 carries address bits 16 to 31, so data 0001 gives base 0x10000. Type 2
            // carries a segment counted in 16-byte units, hence the shift by 4. Other record types
            // add no bytes.
            base = (static_cast<std::uint32_t>(byte_at(9)) << 8 | byte_at(11)) << 16;
        } else if (type == 2) {
            base = (static_cast<std::uint32_t>(byte_at(9)) << 8 | byte_at(11)) << 4;
        }
    }
    return bytes;
}

TEST(Deliverables, BinAndHexCarryExactlyTheElfLoadImage) {
    auto bin = image_test::read_bytes(firmware_path("pulsemeter.bin"));
    auto hex = parse_hex(firmware_path("pulsemeter.hex"));
    std::uint64_t end = 0;
    std::size_t loaded = 0;
    for (const auto& seg : image().segments()) {
        end = std::max(end, seg.paddr + seg.filesz);
        for (std::uint64_t i = 0; i < seg.filesz; ++i) {
            std::uint8_t expected = image().bytes().at(seg.offset + i);
            std::uint64_t addr = seg.paddr + i;
            // The .bin starts at address 0, so a physical address is also its index there. The
            // ASSERT keeps the next line from reading past the end and stops at the first bad byte
            // instead of reporting thousands.
            ASSERT_LT(addr, bin.size());
            ASSERT_EQ(bin[addr], expected) << ".bin differs at " << addr;
            auto it = hex.find(static_cast<std::uint32_t>(addr));
            ASSERT_NE(it, hex.end()) << ".hex lacks address " << addr;
            ASSERT_EQ(it->second, expected) << ".hex differs at " << addr;
            ++loaded;
        }
    }
    EXPECT_EQ(bin.size(), end) << ".bin must run from address 0 to the end of the load image";
    // Each loaded byte was found in the .hex above, so equal counts rule out extra ones. Fill
    // bytes between segments exist only in the .bin and are not compared.
    EXPECT_EQ(hex.size(), loaded) << ".hex holds bytes the ELF does not load";
}

}  // namespace
