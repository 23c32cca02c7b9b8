// orvex-sim as a user runs it: the default run, the console file, and every kind of bad input.
#include <cstring>
#include <regex>

#include <nlohmann/json.hpp>

#include "cli.hpp"

namespace orvex::e2e {
namespace {

// --summary-json's file, read back with a JSON parser (which throws on anything malformed).
nlohmann::json summary_json(const std::string& args, int expect_code = 0) {
    const std::string file = test_path("summary.json");
    const Result r = run("--summary-json " + file + " " + args);
    EXPECT_EQ(r.code, expect_code) << r.err;
    return nlohmann::json::parse(slurp(file));
}

TEST(Cli, DefaultRunShowsThreeReportsOf125Hz) {
    ORVEX_NEED_IMAGE();
    const Result r = run(kImagePath);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string report = measurement("125.0", 8, 625, 625);
    EXPECT_EQ(r.out, measurement("0.0", 0, 0, 0) + report + report);
    for (const char* part :
         {"11.000 s simulated", "core clock 20.000 MHz", "390 bytes sent", "LED0 toggled 109 times",
          "0 watchdog resets, 0 software resets", "0 HardFaults, 0 unexpected interrupts",
          "deepest stack 232 bytes (256 reserved)"})
        EXPECT_NE(r.err.find(part), std::string::npos) << part << " in: " << r.err;
}

TEST(Cli, SerialOutFileSecondsAndNoSkip) {
    ORVEX_NEED_IMAGE();
    const std::string file = test_path("serial.bin");
    const Result r =
        run("--seconds 0.5 --no-skip --signal none --serial-out " + file + " " + kImagePath);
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
        // It names the clock it compares with, and why that is not the firmware's 20 MHz.
        if (c.warns)
            EXPECT_NE(r.err.find("at the bus clock of this moment, 19.375 MHz: the clock from "
                                 "reset, before the firmware sets up its own"),
                      std::string::npos)
                << r.err;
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
        {"--seconds -1 " + kImagePath, {"--seconds '-1'", "500ms"}},
        {"--seconds forever " + kImagePath, {"--seconds 'forever'", "or inf"}},
        {"--serial udp:4444 " + kImagePath, {"--serial", "'udp:4444'", "expected tcp:PORT"}},
        {"--seconds 0ms " + kImagePath, {"--seconds '0ms'", "too small"}},
        {"--seconds 2h " + kImagePath, {"--seconds '2h'", "min"}},
        {"--seconds 1e8 " + kImagePath, {"--seconds '1e8' is too large"}},
        {"--seconds 1e99 " + kImagePath, {"'1e99'", "the exponent is out of range"}},
        {"--summary-json /nonexistent/dir/s.json " + kImagePath,
         {"--summary-json", "/nonexistent/dir/s.json"}},
        // With a space the list would be taken for the image.
        {"--trace-bus PWT,RTC " + kImagePath, {"--trace-bus=PWT,RTC"}},
        {kImagePath + " --trace-bus PWT", {"--trace-bus=PWT"}},
        {"--serial-out /nonexistent/dir/out " + kImagePath,
         {"--serial-out", "/nonexistent/dir/out"}},
        {"--bogus " + kImagePath, {"--bogus"}},
        {"", {"IMAGE"}},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.code, 2) << c.args << "\n" << r.err;
        for (const auto& s : c.says)
            EXPECT_NE(r.err.find(s), std::string::npos) << s << " in: " << r.err;
        EXPECT_EQ(r.out, "") << c.args;
    }
}

TEST(Cli, SecondsTakeUnitsAndTheSpeedReadsBelowRealTime) {
    ORVEX_NEED_IMAGE();
    const struct {
        const char* seconds;
        const char* simulated;
    } cases[] = {{"0.25", "0.250 s simulated"},     {"500ms", "0.500 s simulated"},
                 {"0.01min", "0.600 s simulated"},  {"1500000us", "1.500 s simulated"},
                 {"1e0", "1.000 s simulated"},      {"2.5E-1", "0.250 s simulated"},
                 {"5e2ms", "0.500 s simulated"},    {"0.0125e2", "1.250 s simulated"}};
    for (const auto& c : cases) {
        const Result r =
            run(std::string("--signal none --seconds ") + c.seconds + " " + kImagePath);
        EXPECT_EQ(r.code, 0) << c.seconds << "\n" << r.err;
        EXPECT_NE(r.err.find(c.simulated), std::string::npos) << c.seconds << ": " << r.err;
    }
    // Paced to the wall clock the run takes at least as long as it simulates: a ratio at or
    // below 1 (below it on a loaded machine), with its decimals, never "0x". The wording of
    // each ratio is pinned by the summary's own tests; this one only sees it through the run.
    const Result r = run("--realtime --seconds 0.3 --signal none " + kImagePath);
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex(R"(\((0\.[1-9]\d*|0\.0[1-9]\d*|1(\.\d+)?)x real time\))")))
        << r.err;
}

TEST(Cli, VersionTraceBusWithAnImageAndTheSummaryOnItsOwnLine) {
    ORVEX_NEED_IMAGE();
    const Result v = run("--version");
    EXPECT_EQ(v.code, 0) << v.err;
    const std::regex version(
        R"(orvex-sim \d+\.\d+\.\d+ \(commit ([0-9a-f]{12}(-dirty)?|unknown), .+ build\)\n)");
    EXPECT_TRUE(std::regex_match(v.out, version)) << v.out;

    // A bare --trace-bus before the image is no list: the image is a file.
    const Result t =
        run("--seconds 0.01 --trace-file " + test_path("bus.txt") + " --trace-bus " + kImagePath);
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_NE(slurp(test_path("bus.txt")).find("UART2_S1"), std::string::npos);

    // On one terminal, a run that ends in the middle of a report line (the first report takes
    // 130 ms) puts its summary on the next line; one that ends after a line does not.
    const Result mid = run("--seconds 0.06 " + kImagePath, Stdout{Stdout::Merged, ""});
    EXPECT_NE(mid.out.find("Pulse Width Timer (PWT)**********\r\n\rRece"), std::string::npos);
    EXPECT_NE(mid.out.find("\norvex-sim: 0.060 s simulated"), std::string::npos) << mid.out;
    const Result end = run("--seconds 1 " + kImagePath, Stdout{Stdout::Merged, ""});
    EXPECT_NE(end.out.find("  \r\n\rorvex-sim: 1.000 s simulated"), std::string::npos) << end.out;
    // Apart, standard error has nothing to end.
    const Result apart = run("--seconds 0.05 " + kImagePath);
    EXPECT_EQ(apart.err.rfind("orvex-sim: 0.050 s simulated", 0), 0u) << apart.err;
}

TEST(Cli, SummaryJsonHasTheRunsFiguresAndSkipChangesNoneOfThem) {
    ORVEX_NEED_IMAGE();
    const nlohmann::json skip = summary_json(kImagePath);
    EXPECT_NEAR(skip["simulated_s"].get<double>(), 11.0, 1e-7);  // to the cycle after 11 s
    EXPECT_GT(skip["wall_s"].get<double>(), 0.0);
    EXPECT_EQ(skip["core_hz"], 20e6);
    EXPECT_EQ(skip["bytes_sent"], 390);
    EXPECT_EQ(skip["led_toggles"], nlohmann::json::parse("[109, 0, 0, 0]"));
    EXPECT_EQ(skip["resets"], nlohmann::json::parse(R"({"watchdog": 0, "software": 0})"));
    EXPECT_EQ(skip["stack"], nlohmann::json::parse(
                                 R"({"measured": true, "top": 536883200, "deepest_bytes": 232,
                                     "reserved_bytes": 256})"));
    EXPECT_EQ(skip["exit"], nlohmann::json::parse(R"({"code": 0, "reason": "time-up"})"));
    // 11 s at 20 MHz after a 1 ms start at 19.375 MHz; most of it skipped ahead.
    EXPECT_NEAR(skip["cycles"].get<double>(), 220e6, 1e5);
    EXPECT_GT(skip["skipped_cycles"].get<double>(), 0.9 * skip["cycles"].get<double>());

    const nlohmann::json stepped = summary_json("--no-skip " + kImagePath);
    EXPECT_EQ(stepped["skipped_cycles"], 0);
    for (const char* same : {"cycles", "instructions", "bytes_sent", "led_toggles", "stack"})
        EXPECT_EQ(stepped[same], skip[same]) << same;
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
    const std::string image = temp_file("lockup.elf", elf);
    const Result r = run(image);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("lock-up at 0x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("HardFault"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("=> 0x"), std::string::npos) << r.err;

    const nlohmann::json exit = summary_json(image, 3)["exit"];
    EXPECT_EQ(exit["code"], 3);
    EXPECT_EQ(exit["reason"], "lockup");
    EXPECT_EQ(exit["lockup"]["exception"], 3) << exit;  // in the HardFault handler
    EXPECT_NE(exit["lockup"]["cause"].get<std::string>().find("BKPT"), std::string::npos) << exit;
}

}  // namespace
}  // namespace orvex::e2e
