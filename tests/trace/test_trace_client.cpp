// The traces of a real run read back by their consumers: sigrok-cli decodes the console pin
// of the VCD into exactly the bytes the console sent; the bus trace names the firmware's
// register writes; the profile names the firmware's functions and handlers, and its JSON,
// read back with a JSON parser, holds the same figures with and without skip-ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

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
    // The default run and the default timescale, as docs/traces.md shows them: three reports.
    run_sim({"--vcd", vcd.string(), "--serial-out", serial.string()});
    const std::string sent = slurp(serial);
    ASSERT_NE(sent.find("Received: 125.0 Hz , Period: 8 ms \r\n\r"), std::string::npos) << sent;

    // The board's 9765.625 bit/s; the decoder takes whole numbers, and 9766 is 0.004 % off.
    // The 1 us timescale gives sigrok 102 samples per bit, 11 million for the run.
    const std::string decoded = run_command(std::string(ORVEX_SIGROK_CLI) + " -i " + vcd.string() +
                                            " -P uart:rx=uart2_tx:baudrate=9766 -B uart=rx");
    EXPECT_EQ(decoded, sent);

    // The pulse input and LED0 are in the same file, as PulseView would show them.
    const std::string header = slurp(vcd).substr(0, 2000);
    for (const char* name : {" pulse_in $end", " led0 $end", " rtc_out $end", " irq_pwt $end"})
        EXPECT_NE(header.find(name), std::string::npos) << name;
}

// The board's own VCD replays as its input: the pulse input is the signal taken without
// signal=, and a capture that ends before the run is said once. A timescale too coarse for
// the board's edges is said at the end, with the one that keeps them apart.
TEST(TraceClient, ARunsVcdReplaysAsAnInputAndACoarseTimescaleIsSaid) {
    SKIP_WITHOUT_IMAGE();
    TempDir dir;
    const auto vcd = dir.path() / "run.vcd", serial = dir.path() / "serial.bin",
               again = dir.path() / "again.bin";
    const std::string first =
        run_sim({"--seconds", "6", "--vcd", vcd.string(), "--serial-out", serial.string()});
    EXPECT_EQ(first.find("warning"), std::string::npos) << first;  // 1 us keeps them apart
    const std::string replay = run_sim({"--seconds", "8", "--signal", "vcd:" + vcd.string(),
                                        "--serial-out", again.string()});
    EXPECT_NE(replay.find("warning: the VCD " + vcd.string() +
                          " signal board.pulse_in ends at 6.000000 s of simulated time, before "
                          "the run's end at 8.000000 s: from then on the pulse input stays"),
              std::string::npos)
        << replay;
    // The same input, the same reports (the measured one at 5.0 s).
    EXPECT_EQ(slurp(again).substr(0, slurp(serial).size()), slurp(serial));

    const std::string coarse =
        run_sim({"--seconds", "1", "--vcd", (dir.path() / "c.vcd").string(), "--vcd-timescale", "1ms"});
    EXPECT_TRUE(std::regex_search(
        coarse, std::regex(R"(warning: --vcd-timescale 1ms put \d+ edges on the timestamp of the edge before them)")))
        << coarse;
    EXPECT_NE(coarse.find("use --vcd-timescale 1us or finer"), std::string::npos) << coarse;
}

TEST(TraceClient, BusTraceNamesTheFirmwareRegisterWrites) {
    SKIP_WITHOUT_IMAGE();
    TempDir dir;
    const auto trace = dir.path() / "bus.txt";
    run_sim({"--seconds", "0.01", "--trace-bus=PWT,NVIC", "--trace-file", trace.string()});
    const std::string t = slurp(trace);
    for (const char* line : {"PWT  PWT_R1 w32 0x000000f0 PWTEN|PWTIE|PRDYIE|POVIE\n",
                             "PWT  PWT_R1 w32 0x000007f0 PRE(7)|PWTEN|PWTIE|PRDYIE|POVIE\n",
                             "SCS  NVIC_ISER w32 0x20000000\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
    EXPECT_EQ(t.find("UART2"), std::string::npos);     // filtered out
    EXPECT_EQ(t.find("SCB_VTOR"), std::string::npos);  // SCB is not NVIC

    const std::string err = run_sim({"--seconds", "0.01", "--trace-bus=PWT,UART9"}, 2);
    EXPECT_NE(err.find("no device or register group named 'UART9'"), std::string::npos) << err;
}

// The joined trace against the line-per-access one of the same run: each joined line is the
// first access of its run, word for word, and stands for exactly as many identical accesses
// as its count says, so nothing is lost or merged that differs.
TEST(TraceClient, BusTraceJoinsPollingRunsWithoutLosingAnAccess) {
    SKIP_WITHOUT_IMAGE();
    TempDir dir;
    const auto joined_path = dir.path() / "joined.txt", all_path = dir.path() / "all.txt";
    // Bring-up (the clock's LOCK wait) and the first report's bytes (the UART's TDRE waits).
    run_sim({"--seconds", "0.05", "--trace-bus", "--trace-file", joined_path.string()});
    run_sim({"--seconds", "0.05", "--trace-bus=all-accesses", "--trace-file", all_path.string()});
    const auto lines_of = [](const std::string& text) {
        std::vector<std::string> v;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    };
    const std::vector<std::string> joined = lines_of(slurp(joined_path)),
                                   all = lines_of(slurp(all_path));
    // What an access is, without when it happened: from the PC's name on.
    const auto what = [](const std::string& line) {
        return line.substr(line.find_first_not_of(' ', line.find(' ', line.find('#'))));
    };
    const std::regex repeat(R"(^(.*)  x(\d+) until \d+\.\d{9} s  #\d+$)");
    std::size_t at = 0, runs = 0;
    for (const std::string& line : joined) {
        std::smatch m;
        std::size_t count = 1;
        std::string first = line;
        if (std::regex_match(line, m, repeat)) {
            first = m[1];
            count = std::stoul(m[2]);
            ++runs;
        }
        ASSERT_LE(at + count, all.size()) << line;
        ASSERT_EQ(first, all[at]) << "joined line " << line;
        for (std::size_t k = 1; k < count; ++k)
            ASSERT_EQ(what(all[at + k]), what(first)) << all[at + k];
        at += count;
    }
    EXPECT_EQ(at, all.size());
    EXPECT_GT(runs, 10u);
    EXPECT_LT(joined.size() * 20, all.size()) << "polls make most of the accesses";

    // The PC by function: the clock's LOCK wait and the UART's wait for an empty buffer.
    const std::string t = slurp(joined_path);
    for (const char* re : {R"(  Clk_Init\+0x[0-9a-f]+ +ICS  ICS_S r8 0x00  x\d+ until )",
                           R"(  Uart_SendChar\+0x[0-9a-f]+ +UART2  UART2_S1 r8 0x00  x\d+ until )",
                           R"(  PWT_Init\+0x[0-9a-f]+ +PWT  PWT_R1 w32 0x000007f0 )"})
        EXPECT_TRUE(std::regex_search(t, std::regex(re))) << re;
}

TEST(TraceClient, ProfileOfARunNamesFunctionsHandlersAndTheStack) {
    SKIP_WITHOUT_IMAGE();
    const std::string err = run_sim({"--profile"});  // the default run, as docs/traces.md shows it
    for (const char* re :
         {R"(profile: \d+ cycles, \d+ instructions in 11\.0000\d+ s)",
          R"(\n  function +calls +own cycles +with callees +% of run +per call\n)",
          R"(\n  Pulse_Measurement +\d+ +\d+ +\d+ +9\d\.\d\d% )",
          R"(exception 36 \(line 20\) RTC_IRQHandler: entered 109 times)", R"(\n  RTC_ISR +109 )",
          R"(exception 45 \(line 29\) PWT_IRQHandler: entered \d+ times)",
          R"(\n  45 +PWT_IRQHandler +\d+ +15 )",
          R"(stack: deepest \d+ bytes below 0x20003000 .*reservation 256 bytes)"})
        EXPECT_TRUE(std::regex_search(err, std::regex(re))) << re << "\n" << err;
}

// The profile a person reads and the one a script reads, on an input that interrupts the core
// every 50 us: the same with and without skip-ahead, the report byte for byte and the JSON
// value for value; the JSON's figures add up and come in the report's order.
TEST(TraceClient, ProfileJsonHoldsTheReportsFiguresWithAndWithoutSkipAhead) {
    SKIP_WITHOUT_IMAGE();
    TempDir dir;
    const auto profiled = [&](const char* name, std::vector<std::string> more) {
        const auto file = dir.path() / name;
        more.insert(more.end(), {"--seconds", "2", "--signal", "square:10kHz", "--profile",
                                 "--profile-json", file.string()});
        std::string err = run_sim(more);
        err.erase(err.rfind("orvex-sim: "));  // the summary, with its wall time
        return std::pair{err, nlohmann::json::parse(slurp(file))};
    };
    const auto [report, json] = profiled("skip.json", {});
    const auto [report_no_skip, json_no_skip] = profiled("no-skip.json", {"--no-skip"});
    EXPECT_EQ(report, report_no_skip);
    EXPECT_EQ(json, json_no_skip);

    const std::uint64_t cycles = json.at("cycles");
    EXPECT_NEAR(json.at("simulated_s").get<double>(), 2.0, 1e-6);
    std::uint64_t in_contexts = 0;
    for (const auto& c : json.at("contexts")) {
        in_contexts += c.at("cycles").get<std::uint64_t>();
        const auto& fns = c.at("functions");
        ASSERT_FALSE(fns.empty());
        for (std::size_t i = 1; i < fns.size(); ++i)
            EXPECT_GE(fns[i - 1].at("cycles_with_callees"), fns[i].at("cycles_with_callees"));
        for (const auto& f : fns) {
            EXPECT_LE(f.at("own_cycles"), f.at("cycles_with_callees"));
            EXPECT_DOUBLE_EQ(
                f.at("percent").get<double>(),
                100.0 * f.at("cycles_with_callees").get<double>() / static_cast<double>(cycles));
        }
    }
    EXPECT_EQ(in_contexts, cycles);
    const auto& main_thread = json.at("contexts").at(0);
    EXPECT_EQ(main_thread.at("handler"), "__thumb_startup");
    const auto& pwt = json.at("contexts").back();
    EXPECT_EQ(pwt.at("handler"), "PWT_IRQHandler");
    EXPECT_EQ(pwt.at("line"), 29);
    // 10 kHz: the PWT interrupts once per period (a measurement each).
    EXPECT_NEAR(pwt.at("entries").get<double>(), 2.0 * 10000, 2.0 * 10000 * 0.02) << pwt.dump();
    const auto& pwt_irq = json.at("interrupts").back();
    EXPECT_EQ(pwt_irq.at("taken"), pwt.at("entries"));
    EXPECT_GE(pwt_irq.at("latency_cycles").at("min"), 15);
    EXPECT_EQ(json.at("stack").at("reserved_bytes"), 256);
    EXPECT_EQ(json.at("stack").at("top"), 0x20003000);
    // The report shows the same figures.
    EXPECT_NE(report.find("PWT_IRQHandler: entered " + pwt.at("entries").dump() + " times"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("profile: " + std::to_string(cycles) + " cycles"), std::string::npos)
        << report;
}
