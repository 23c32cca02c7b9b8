// The memory compiled runs live in is never writable and executable at once: after a core has
// compiled runs and run them, the process's memory map has no mapping that is both. (A test
// binary of its own: the oracle the other core tests run keeps its code in such a mapping.)
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace orvex::test {
namespace {

// The lines of /proc/self/maps whose permissions are writable and executable.
std::vector<std::string> writable_and_executable() {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> found;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        if (perms.size() >= 3 && perms[1] == 'w' && perms[2] == 'x') found.push_back(line);
    }
    return found;
}

TEST(CodeMemory, NoMappingIsWritableAndExecutable) {
    if (!Cpu::compiled_runs_available()) GTEST_SKIP() << "no compiled runs on this host";
    Machine m;
    // A loop of register operations (compiled), round often enough to run its code.
    m.boot(R"(
        movs r0, #0
        ldr r1, =100000
    loop:
        adds r0, r0, #3
        lsls r2, r0, #2
        eors r2, r0
        subs r1, r1, #1
        bne loop
        bkpt #0
    )");
    m.cpu.set_debugger_attached(true);
    m.cpu.set_skip_enabled(false);
    ASSERT_EQ(m.cpu.run(kNever), StopReason::Bkpt) << describe(m.cpu);
    EXPECT_GT(m.cpu.compiled_run_counts().compiled, 0u);
    EXPECT_EQ(m.cpu.reg(0), 300000u);
    const std::vector<std::string> bad = writable_and_executable();
    std::string listed;
    for (const std::string& line : bad) listed += line + "\n";
    EXPECT_TRUE(bad.empty()) << "writable and executable:\n" << listed;

    // A full region starts again from nothing (emitted into again): still none.
    m.cpu.set_compiled_region(512);
    m.cpu.reset();
    ASSERT_EQ(m.cpu.run(kNever), StopReason::Bkpt) << describe(m.cpu);
    EXPECT_EQ(m.cpu.reg(0), 300000u);
    EXPECT_TRUE(writable_and_executable().empty());
}

}  // namespace
}  // namespace orvex::test
