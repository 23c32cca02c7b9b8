// orvex-sim as a user runs it: the default run, the console file, and every kind of bad input.
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "board_fixture.hpp"
#include "orvex/testing/temp_dir.hpp"

namespace orvex::e2e {
namespace {

struct Result {
    int code;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every file a test makes lives in a folder of the test's own, removed when the test ends.
testing_support::TempDir* g_dir = nullptr;
struct TestFolder : ::testing::EmptyTestEventListener {
    std::unique_ptr<testing_support::TempDir> dir;
    void OnTestStart(const ::testing::TestInfo&) override {
        dir = std::make_unique<testing_support::TempDir>("cli");
        g_dir = dir.get();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        g_dir = nullptr;
        dir.reset();
    }
};
const bool kFolders = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestFolder);
    return true;
}();

std::string test_path(const std::string& name) { return (*g_dir / name).string(); }

Result run(const std::string& args) {
    const std::string out = test_path("out"), err = test_path("err");
    const std::string cmd = std::string(ORVEX_SIM_PATH) + " " + args + " >" + out + " 2>" + err;
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

std::string temp_file(const std::string& name, const std::string& content) {
    const std::string path = test_path(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::string image_bytes() { return slurp(kImagePath); }

TEST(Cli, DefaultRunShowsThreeReportsOf125Hz) {
    ORVEX_NEED_IMAGE();
    const Result r = run(kImagePath);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string report = measurement("125.0", 8, 625, 625);
    EXPECT_EQ(r.out, measurement("0.0", 0, 0, 0) + report + report);
    for (const char* part : {"11.000 s simulated", "core clock 20.000 MHz", "390 bytes sent",
                             "LED0 toggled 109 times", "0 watchdog resets"})
        EXPECT_NE(r.err.find(part), std::string::npos) << part << " in: " << r.err;
}

TEST(Cli, SerialOutFileSecondsAndNoSkip) {
    ORVEX_NEED_IMAGE();
    const std::string file = test_path("serial.bin");
    const Result r = run("--seconds 0.5 --no-skip --signal none --serial-out " + file + " " + kImagePath);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(file), measurement("0.0", 0, 0, 0));
    EXPECT_NE(r.err.find("0.500 s simulated"), std::string::npos) << r.err;
}

// An input far faster than the counter costs per counter clock, not per edge, and is worth a
// warning: its edges come closer together than one bus cycle (51.6 ns from reset).
TEST(Cli, InputsFasterThanTheBusAreWarnedAboutAndRunAtTheCounterClock) {
    ORVEX_NEED_IMAGE();
    struct Case {
        const char* signal;
        bool warns;
    };
    const Case cases[] = {
        {"pulses:1ps,1ps", true}, {"square:100MHz", true}, {"square:10MHz", true},
        {"square:9.6MHz", false}, {"square:125Hz", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal);
        const Result r = run(std::string("--seconds 0.2 --signal ") + c.signal + " " + kImagePath);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, measurement("0.0", 0, 0, 0));
        EXPECT_EQ(r.err.find("closer than one bus cycle") != std::string::npos, c.warns) << r.err;
    }
}

TEST(Cli, BadInputIsAClearMessageAndExitTwo) {
    ORVEX_NEED_IMAGE();
    std::string not_arm = image_bytes();
    not_arm[18] = 3;  // e_machine: x86
    not_arm[19] = 0;
    const std::string not_arm_path = temp_file("not_arm.elf", not_arm);
    const std::string truncated = temp_file("truncated.elf", image_bytes().substr(0, 100));
    const std::string vcd = temp_file("in.vcd",
                                      "$timescale 1 us $end $var wire 1 ! D0 $end "
                                      "$enddefinitions $end #0 0! #10 1!\n");
    struct Case {
        std::string args;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {not_arm_path, {not_arm_path, "machine 3"}},
        {truncated, {truncated, "truncated"}},
        {"/nonexistent/fw.elf", {"/nonexistent/fw.elf", "cannot open"}},
        {"--signal square:12 " + kImagePath, {"square:12", "Hz, kHz, MHz"}},
        {"--signal vcd:" + vcd + ",signal=D9 " + kImagePath, {"no signal named 'D9'", "D0"}},
        {"--seconds -1 " + kImagePath, {"--seconds '-1'"}},
        {"--serial-out /nonexistent/dir/out " + kImagePath, {"--serial-out", "/nonexistent/dir/out"}},
        {"--bogus " + kImagePath, {"--bogus"}},
        {"", {"IMAGE"}},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.code, 2) << c.args << "\n" << r.err;
        for (const auto& s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << s << " in: " << r.err;
        EXPECT_EQ(r.out, "") << c.args;
    }
}

TEST(Cli, LockUpExitsThreeWithThePcAndTheCode) {
    ORVEX_NEED_IMAGE();
    // Point the reset vector at an even address: the first instruction faults (no Thumb
    // state), the HardFault handler's BKPT faults again and the core locks up.
    std::string elf = image_bytes();
    std::uint32_t phoff = 0, off = 0;
    std::memcpy(&phoff, elf.data() + 0x1C, 4);
    std::memcpy(&off, elf.data() + phoff + 4, 4);  // the first segment holds the vectors
    const std::uint32_t even = 0x800;
    std::memcpy(elf.data() + off + 4, &even, 4);
    const Result r = run(temp_file("lockup.elf", elf));
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("lock-up at 0x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("HardFault"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("=> 0x"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace orvex::e2e
