// gdb-multiarch loading the firmware into flash through the GDB server, as it does through a
// probe's: the server's memory map marks flash, so `load` erases and writes it with vFlash
// packets and gdb sets hardware breakpoints there. The board starts with another program
// (a polling loop that prints nothing), so the firmware's console is proof of the load.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "orvex/testing/child_process.hpp"
#include "orvex/testing/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

const std::string kOther = std::string(ORVEX_SKIP_PROGRAMS_DIR) + "/rtc_poll.elf";

bool has(const std::string& text, const std::string& re) {
    return std::regex_search(text, std::regex(re));
}

TEST(GdbFlash, LoadWritesFlashThroughTheStubAndBreakpointsThereAreHardware) {
    if (std::string(ORVEX_GDB_MULTIARCH).empty()) GTEST_SKIP() << "gdb-multiarch not found";
    SKIP_WITHOUT_IMAGE();
    const testing_support::TempDir dir("gdb-flash");
    const std::string console = (dir / "console.bin").string();
    testing_support::ChildProcess server({ORVEX_SIM, kOther, "--gdb", "0", "--gdb-wait",
                                          "--gdb-exit-on-detach", "--serial-out", console});
    const auto port = server.wait_for(std::regex(R"(gdb: [^\n]*127\.0\.0\.1:(\d+))"), 10s);
    ASSERT_TRUE(port) << server.stderr_text();

    std::string cmd = std::string("timeout 120 ") + ORVEX_GDB_MULTIARCH + " -nx -batch " +
                      testing_support::kFirmwareElf;
    for (const char* c : {"target remote 127.0.0.1:PORT", "info mem", "set debug remote 1", "load",
                          "set debug remote 0", "compare-sections", "monitor reset",
                          "maint flush register-cache", "break Pulse_Measurement",
                          "set debug remote 1", "continue", "set debug remote 0", "detach"}) {
        std::string arg = c;
        if (const auto at = arg.find("PORT"); at != std::string::npos) arg.replace(at, 4, *port);
        cmd += " -ex '" + arg + "'";
    }
    const std::string out = testing_support::run_command(cmd);

    // The map, as `info mem` shows it.
    EXPECT_TRUE(has(out, R"(0x00000000 0x00020000 flash blocksize 0x400 nocache)")) << out;
    EXPECT_TRUE(has(out, R"(0x1ffff000 0x20003000 rw nocache)")) << out;
    EXPECT_TRUE(has(out, R"(0x40000000 0x40100000 rw nocache)")) << out;
    // Flash erased by blocks and written through the stub, never with plain memory writes.
    EXPECT_TRUE(has(out, R"(Sending packet: \$vFlashErase:00000000,00000400#)")) << out;
    EXPECT_TRUE(has(out, R"(Sending packet: \$vFlashWrite:800:)")) << out;
    EXPECT_TRUE(has(out, R"(Sending packet: \$vFlashDone#)")) << out;
    EXPECT_FALSE(has(out, R"(Sending packet: \$[MX]000[01][0-9a-f]{4},)")) << out;
    // What gdb wrote is what the image holds.
    EXPECT_TRUE(has(out, R"(Section \.text, range 0x800 -- 0x[0-9a-f]+: matched)")) << out;
    EXPECT_FALSE(has(out, "MIS-MATCHED")) << out;
    // A breakpoint in flash is a hardware one, and it is hit in the loaded program.
    EXPECT_TRUE(has(out, "automatically using hardware breakpoints for read-only addresses"))
        << out;
    EXPECT_TRUE(has(out, R"(Sending packet: \$Z1,[0-9a-f]+,2#)")) << out;
    // (gdb's packet log cuts into the line "Breakpoint 1, Pulse_Measurement () at ...".)
    EXPECT_TRUE(has(out, R"(Breakpoint 1, )")) << out;
    EXPECT_TRUE(has(out, R"(\nPulse_Measurement \(\) at [^\n]*main\.cpp:)")) << out;

    EXPECT_EQ(server.wait_exit(30s), 0) << server.stderr_text();
    EXPECT_NE(testing_support::read_file(console).find("Pulse Width Timer (PWT)"),
              std::string::npos)
        << "the loaded firmware did not run";
}

}  // namespace
