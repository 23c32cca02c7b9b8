// The size report after the link (cmake/memory-report.cmake) on the real image: its flash
// and RAM figures against the image's sections, and file names in place of build paths.
#include "elf_file.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

using image_test::firmware_path;

namespace {

std::string run_report() {
    const std::string cmd = std::string(ORVEX_CMAKE) + " -DSIZE=" + ORVEX_ARM_SIZE +
                            " -DREADELF=" + ORVEX_ARM_READELF + " -P " + ORVEX_SOURCE_DIR +
                            "/cmake/memory-report.cmake " + firmware_path("pulsemeter.elf") + " " +
                            firmware_path("main.o") + " " + firmware_path("pwt_driver.o") + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        EXPECT_EQ(pclose(p), 0) << cmd << "\n" << out;
    }
    return out;
}

// "  flash    7316 bytes   5.6 % of 128 KiB" -> 7316, after checking the percentage.
std::uint64_t figure(const std::string& report, const char* label, std::uint64_t chip_bytes) {
    std::smatch m;
    const std::regex line(std::string("\n  ") + label +
                          R"( +(\d+) bytes +(\d+\.\d) % of (\d+) KiB)");
    if (!std::regex_search(report, m, line)) {
        ADD_FAILURE() << "no " << label << " line in:\n" << report;
        return 0;
    }
    const std::uint64_t used = std::stoull(m[1]);
    char pct[16];
    std::snprintf(pct, sizeof pct, "%.1f",
                  100.0 * static_cast<double>(used) / static_cast<double>(chip_bytes));
    EXPECT_EQ(m[2].str(), pct) << label;
    EXPECT_EQ(std::stoull(m[3]) * 1024, chip_bytes) << label;
    return used;
}

TEST(MemoryReport, FlashAndRamAreWhatTheSectionsTakeOfTheChip) {
    // Flash: every section with bytes in the file (the RAM copy table's are loaded in flash).
    // RAM: every allocated section placed in RAM, zero-filled or not.
    std::uint64_t flash = 0, ram = 0;
    for (const auto& s : image_test::pulsemeter_image().sections()) {
        if (!(s.flags & SHF_ALLOC)) continue;
        if (s.type != SHT_NOBITS) flash += s.size;
        if (s.addr >= 0x1FFFF000 && s.addr < 0x20003000) ram += s.size;
    }
    const std::string report = run_report();
    EXPECT_EQ(figure(report, "flash", 128 * 1024), flash) << report;
    EXPECT_EQ(figure(report, "RAM", 16 * 1024), ram) << report;

    // The size lines end in the file's name alone.
    const std::string columns = R"(\n +\d+\t +\d+\t +\d+\t +\d+\t +[0-9a-f]+\t)";
    for (const char* name : {"pulsemeter.elf", "main.o", "pwt_driver.o"})
        EXPECT_TRUE(std::regex_search(report, std::regex(columns + name + "\n")))
            << name << " in:\n"
            << report;
    EXPECT_EQ(report.find(ORVEX_FIRMWARE_DIR), std::string::npos) << report;
}

}  // namespace
