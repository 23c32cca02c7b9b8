// The delivered relocatable objects and what the link pulled in: the application
// object refers to the PWT driver object, link-level names are unmangled, and no
// C-library stdio reaches the image.
#include "elf_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

using image_test::ElfFile;
using image_test::firmware_path;

namespace {

const ElfFile& image() { return image_test::pulsemeter_image(); }

// Both object tests walk this list: main.o must leave each name undefined and pwt_driver.o must
// define it. An addition to the interface belongs here once.
const char* const kDriverInterface[] = {"PWT_Init", "Positive_pulse_measure",
                                        "Negative_pulse_measure", "counter_overflow"};

TEST(Objects, MainRefersToTheDriverInterfaceWithoutDefiningIt) {
    ElfFile main_o(firmware_path("main.o"));
    // A relocatable object still lists the symbols it expects from others, which is what makes the
    // split between the two objects visible.
    EXPECT_EQ(main_o.elf_type(), ET_REL);
    for (const char* name : kDriverInterface) {
        auto sym = main_o.symbol(name);
        // A missing symbol and an undefined one are different results: missing means main.o never
        // uses the name, undefined means it does and the linker must find it elsewhere.
        ASSERT_TRUE(sym.has_value()) << "main.o does not refer to " << name;
        EXPECT_FALSE(sym->defined) << "main.o must leave " << name << " to pwt_driver.o";
    }
    // The application itself lives in main.o.
    for (const char* name : {"main", "Pulse_Measurement", "RTC_ISR", "GPIO_Init",
                             "Enable_Interrupt", "timer_counter", "frequency", "pwt_clock"}) {
        auto sym = main_o.symbol(name);
        ASSERT_TRUE(sym.has_value()) << name;
        EXPECT_TRUE(sym->defined) << "main.o must define " << name;
    }
}

TEST(Objects, PwtDriverDefinesTheInterfaceAndNothingOfTheApplication) {
    ElfFile pwt_o(firmware_path("pwt_driver.o"));
    EXPECT_EQ(pwt_o.elf_type(), ET_REL);
    for (const char* name : kDriverInterface) {
        auto sym = pwt_o.symbol(name);
        ASSERT_TRUE(sym.has_value()) << "pwt_driver.o lacks " << name;
        EXPECT_TRUE(sym->defined) << name;
        // A local symbol would also count as defined, but the linker could not use it to satisfy
        // main.o's reference.
        EXPECT_EQ(sym->bind, static_cast<unsigned>(STB_GLOBAL)) << name;
    }
    // The loop has already asserted that this symbol exists, so the optional can be dereferenced.
    EXPECT_EQ(pwt_o.symbol("counter_overflow")->type, static_cast<unsigned>(STT_OBJECT));
    EXPECT_EQ(pwt_o.symbol("counter_overflow")->size, 1u);
    for (const char* name : {"main", "Pulse_Measurement", "printf"}) {
        // Tests for presence and not for definition, so even an undefined reference to one of
        // these names fails.
        EXPECT_FALSE(pwt_o.symbol(name).has_value()) << "pwt_driver.o refers to " << name;
    }
}

TEST(Objects, LinkLevelNamesAreUnmangledInTheImage) {
    // A C++-mangled name would not meet the vector table, the start-up's assembly
    // or the other object.
    for (const char* name : {"__thumb_startup",
                             "__vector_table",
                             "__init_hardware",
                             "__init_registers",
                             "__init_user",
                             "_ExitProcess",
                             "exit",
                             "main",
                             "printk",
                             "printf",
                             "out_char",
                             "Uart_SendChar",
                             "UART_Init",
                             "RTC_Init",
                             "RTC_SetCallback",
                             "RTC_IRQHandler",
                             "PWT_IRQHandler",
                             "UART2_SCI2_IRQHandler",
                             "Clk_Init",
                             "Default_Handler",
                             "RTC_ISR",
                             "Pulse_Measurement",
                             "zero_fill_bss",
                             "__copy_rom_sections_to_ram"}) {
        EXPECT_TRUE(image().symbol(name).has_value()) << "pulsemeter.elf lacks " << name;
    }
}

TEST(Objects, UnusedFrontEndsStayOutOfTheImage) {
    for (const char* name : {"sprintf", "puts", "in_char"}) {
        EXPECT_FALSE(image().symbol(name).has_value()) << name << " should be collected away";
    }
}

std::string read_map() {
    std::ifstream in(firmware_path("pulsemeter.map"));
    if (!in) {
        throw std::runtime_error("cannot open pulsemeter.map: build the firmware first");
    }
    // Stream buffer iterators copy the file unchanged, whitespace and line ends included.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Libraries, TheCLibrarySuppliesOnlyStrlenAndMemset) {
    const std::string map = read_map();
    // "...libc.a(lib_a-memset.o)" lines of the map's archive-member list.
    std::regex member(R"(lib(c|c_nano|g|g_nano|stdc\+\+|nosys|m)\.a\(([^)]+)\))");
    // A set, because the map can name the same member many times.
    std::set<std::string> members;
    for (std::sregex_iterator it(map.begin(), map.end(), member), end; it != end; ++it) {
        // Joins library and member, so "libc.a(lib_a-memset.o)" becomes "c:lib_a-memset.o". The
        // same member from libc_nano.a becomes "c_nano:lib_a-memset.o" and is refused below.
        // libgcc.a does not match the pattern, so its members are not examined.
        members.insert((*it)[1].str() + ":" + (*it)[2].str());
    }
    // Without this, a map in another format would give an empty set and the loop would pass having
    // checked nothing.
    ASSERT_FALSE(members.empty()) << "the map lists no C-library member at all";
    for (const auto& m : members) {
        // rfind with position 0 tests for a prefix, so any variant of the strlen member is
        // accepted, while memset must match exactly.
        bool allowed = m == "c:lib_a-memset.o" || m.rfind("c:lib_a-strlen", 0) == 0;
        EXPECT_TRUE(allowed) << "the image pulls " << m << " from the C library";
    }
}

// The image has a printf of its own, so that name cannot show whether stdio was linked. These are
// names that the C library's printf, heap and exit code would bring along. memcpy is listed too,
// and a compiler may call it for a plain structure copy, so such a copy in the firmware can fail
// this test.
TEST(Libraries, NoStdioSymbolReachesTheImage) {
    for (const char* name :
         {"_printf_r", "_vfprintf_r", "vfprintf", "_vfiprintf_r", "_svfprintf_r", "__sfp",
          "_puts_r", "_sprintf_r", "_fputc_r", "__swsetup_r", "_impure_ptr", "_write", "_sbrk",
          "malloc", "_malloc_r", "__cxa_atexit", "atexit", "memcpy"}) {
        EXPECT_FALSE(image().symbol(name).has_value()) << name << " is linked in";
    }
}

}  // namespace
