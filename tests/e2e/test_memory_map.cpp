// A running orvex-sim keeps no page writable and executable at once: its compiled code runs
// from a mapping that is read and execute only. The test reads the memory map of the command
// while it runs the firmware, until its compiled code is mapped, and then once more.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "board_fixture.hpp"

extern char** environ;

namespace orvex::e2e {
namespace {

struct Maps {
    bool readable = false;        // the process was still there
    bool compiled_code = false;   // the compiled runs' executable view is mapped
    std::string writable_and_executable;  // the lines that are both
};

Maps read_maps(pid_t pid) {
    Maps m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(in, line);) {
        m.readable = true;
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        if (perms.size() < 3) continue;
        if (perms[1] == 'w' && perms[2] == 'x') m.writable_and_executable += line + "\n";
        if (perms[2] == 'x' && line.find("orvex-compiled-runs") != std::string::npos)
            m.compiled_code = true;
    }
    return m;
}

TEST(MemoryMap, TheRunningCommandHasNoPageWritableAndExecutable) {
    if (!std::filesystem::exists(kImagePath)) GTEST_SKIP() << "no firmware image";
    if (!Cpu::compiled_runs_available()) GTEST_SKIP() << "no compiled runs on this host";
    // Every instruction run (no skip-ahead), for long enough to be looked at.
    const char* argv[] = {ORVEX_SIM_PATH, "--no-skip", "--seconds", "600",   "--signal",
                          "square:1kHz",  "--serial-out", "/dev/null", kImagePath.c_str(),
                          nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, ORVEX_SIM_PATH, nullptr, nullptr, const_cast<char* const*>(argv),
                          environ),
              0);
    Maps seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const Maps m = read_maps(pid);
        if (!m.readable) break;
        seen.writable_and_executable += m.writable_and_executable;
        if (m.compiled_code) {
            seen.compiled_code = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // more code since
            seen.writable_and_executable += read_maps(pid).writable_and_executable;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(seen.compiled_code) << "the compiled code's mapping never showed";
    EXPECT_EQ(seen.writable_and_executable, "") << "mappings writable and executable";
}

}  // namespace
}  // namespace orvex::e2e
