// The traces of a real run read back by their consumers: sigrok-cli decodes the console pin
// of the VCD into exactly the bytes the console sent; the bus trace names the firmware's
// register writes; the profile names the firmware's functions and handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "orvex/testing/child_process.hpp"
#include "orvex/testing/temp_dir.hpp"

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::run_command;
using testing_support::TempDir;

namespace {

const std::string& kElf = testing_support::kFirmwareElf;

std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}


// Runs orvex-sim to its end; returns its stderr.
std::string run_sim(std::vector<std::string> args, int expect_status = 0) {
    if (std::find(args.begin(), args.end(), "--serial-out") == args.end())
        args.insert(args.end(), {"--serial-out", "/dev/null"});  // not onto our stdout
    args.insert(args.begin(), {ORVEX_SIM, kElf});
    ChildProcess p(args);
    const auto status = p.wait_exit(300s);
    EXPECT_EQ(status, expect_status) << p.stderr_text();
    return p.stderr_text();
}


}  // namespace

TEST(TraceClient, SigrokDecodesTheConsolePinIntoTheConsoleBytes) {
    SKIP_WITHOUT_IMAGE();
    if (std::string(ORVEX_SIGROK_CLI).empty())
        GTEST_SKIP() << "sigrok-cli was not found when the build was configured; install it "
                        "(scripts/install-deps.sh) and configure again";
    TempDir dir;
    const auto vcd = dir.path() / "run.vcd", serial = dir.path() / "serial.bin";
    // Past the report at tick 50 (5 s), which shows the measured 125 Hz.
    run_sim({"--seconds", "5.3", "--signal", "square:125Hz", "--vcd", vcd.string(),
                "--serial-out", serial.string()});
    const std::string sent = slurp(serial);
    ASSERT_NE(sent.find("Received: 125.0 Hz , Period: 8 ms \r\n\r"), std::string::npos) << sent;

    // The board's 9765.625 bit/s; the decoder takes whole numbers, and 9766 is 0.004 % off.
    // Downsampling the 1 ns trace to 10 MHz keeps 1024 samples per bit.
    const std::string decoded = run_command(
        std::string(ORVEX_SIGROK_CLI) + " -i " + vcd.string() +
        " -I vcd:downsample=100 -P uart:rx=uart2_tx:baudrate=9766 -B uart=rx");
    EXPECT_EQ(decoded, sent);

    // The pulse input and LED0 are in the same file, as PulseView would show them.
    const std::string header = slurp(vcd).substr(0, 2000);
    for (const char* name : {" pulse_in $end", " led0 $end", " rtc_out $end", " irq_pwt $end"})
        EXPECT_NE(header.find(name), std::string::npos) << name;
}

TEST(TraceClient, BusTraceNamesTheFirmwareRegisterWrites) {
    SKIP_WITHOUT_IMAGE();
    TempDir dir;
    const auto trace = dir.path() / "bus.txt";
    run_sim({"--seconds", "0.01", "--trace-bus=PWT,NVIC", "--trace-file", trace.string()});
    const std::string t = slurp(trace);
    for (const char* line : {"PWT  PWT_R1 w32 0x000000F0 PWTEN|PWTIE|PRDYIE|POVIE\n",
                             "PWT  PWT_R1 w32 0x000007F0 PRE(7)|PWTEN|PWTIE|PRDYIE|POVIE\n",
                             "SCS  NVIC_ISER w32 0x20000000\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
    EXPECT_EQ(t.find("UART2"), std::string::npos);  // filtered out
    EXPECT_EQ(t.find("SCB_VTOR"), std::string::npos);  // SCB is not NVIC

    const std::string err = run_sim({"--seconds", "0.01", "--trace-bus=PWT,UART9"}, 2);
    EXPECT_NE(err.find("no device or register group named 'UART9'"), std::string::npos) << err;
}

TEST(TraceClient, ProfileOfARunNamesFunctionsHandlersAndTheStack) {
    SKIP_WITHOUT_IMAGE();
    const std::string err = run_sim({"--seconds", "0.3", "--profile"});
    for (const char* re : {R"(profile: \d+ cycles in 0\.3000\d+ s)",
                           R"(\n  Pulse_Measurement +\d+ +\d+ +\d+)",
                           R"(exception 36 \(line 20\) RTC_IRQHandler: entered [23] times)",
                           R"(\n  RTC_ISR +[23] )",
                           R"(exception 45 \(line 29\) PWT_IRQHandler: entered \d+ times)",
                           R"(\n  45 +PWT_IRQHandler +\d+ +15 )",
                           R"(stack: deepest \d+ bytes below 0x20003000 .*reservation 256 bytes)"})
        EXPECT_TRUE(std::regex_search(err, std::regex(re))) << re << "\n" << err;
}
