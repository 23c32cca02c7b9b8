// orvex-sim as a test instrument, as a user runs it: each way a check fails exits 1 and
// names its step, the time and the console's last lines; bad scenarios and option mixes exit
// 2; scenarios combine with the traces, the profiler and the console file. (The examples of
// docs/scenarios.md run in tests/docs.)
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "orvex/testing/child_process.hpp"
#include "orvex/testing/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

const std::string& kElf = testing_support::kFirmwareElf;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Result {
    int code = -1;
    std::string err, console;
};

// orvex-sim ARGS... IMAGE, the console into a file of `dir`.
Result sim(const testing_support::TempDir& dir, std::vector<std::string> args) {
    const std::string console = (dir / "console.bin").string();
    args.insert(args.begin(), ORVEX_SIM);
    if (std::find(args.begin(), args.end(), "--serial-out") == args.end())
        args.insert(args.end(), {"--serial-out", console});
    args.push_back(kElf);
    testing_support::ChildProcess p(args);
    Result r;
    r.code = p.wait_exit(300s).value_or(-1);
    r.err = p.stderr_text();
    r.console = slurp(console);
    return r;
}

struct Case {
    const char* what;
    const char* scenario;  // written to f.yaml; empty: none
    std::vector<std::string> args;
    int code;
    std::vector<std::string> says;
};

void check(const Case& c) {
    SCOPED_TRACE(c.what);
    const testing_support::TempDir dir("scenario-cli");
    std::vector<std::string> args = c.args;
    if (*c.scenario) {
        const std::string f = dir.write("f.yaml", c.scenario);
        args.insert(args.begin(), {"--scenario", f});
    }
    const Result r = sim(dir, args);
    EXPECT_EQ(r.code, c.code) << r.err;
    std::string err = r.err;  // locations named by the folder's path read as "f.yaml:..."
    for (std::size_t at; (at = err.find(dir.path().string() + "/")) != std::string::npos;)
        err.erase(at, dir.path().string().size() + 1);
    for (const auto& s : c.says) EXPECT_NE(err.find(s), std::string::npos) << s << "\nin:\n" << err;
}

TEST(ScenarioCli, EachFailureExitsOneAndNamesItsStep) {
    SKIP_WITHOUT_IMAGE();
    const Case cases[] = {
        {"passes",
         "- wait-serial: 'Received: 125.0 Hz'\n  timeout: 6s\n",
         {},
         0,
         {"f.yaml: 1 step passed at 5.0"}},
        {"text not seen",
         "- wait-serial: 'Received: 1000.0 Hz'\n  timeout: 5.2s\n",
         {},
         1,
         {"f.yaml:1:3: wait-serial \"Received: 1000.0 Hz\" (timeout 5.2s): not seen from "
          "0.000000 s to 5.200000 s",
          "  wanted: \"Received: 1000.0 Hz\"", "the console's last lines at 5.200000 s:",
          "  | \\rReceived: 125.0 Hz , Period: 8 ms \\r\\n\n"}},
        {"regex not seen",
         "- run: 1s\n- wait-serial-regex: 'Received: [0-9]+\\.5 Hz'\n  timeout: 5s\n",
         {},
         1,
         {"f.yaml:2:3: wait-serial-regex", "not seen from 1.0",
          "  regex:  Received: [0-9]+\\.5 Hz"}},
        {"forbidden text seen, at once",
         "- expect-no-serial: 125.0 Hz\n  for: 8s\n",
         {},
         1,
         {"f.yaml:1:3: expect-no-serial \"125.0 Hz\" (for 8s): seen at 5.0",
          "the console's last lines at 5.0"}},
        {"symbol value wrong",
         "- at: 10s\n  expect-symbol: {name: timer_counter, equals: 98}\n",
         {},
         1,
         {"f.yaml:2:3: expect-symbol timer_counter = 98: timer_counter (volatile UINT32 "
          "(unsigned int)) is 99 at 10.000000 s, not 98"}},
        {"float outside its tolerance",
         "- at: 1s\n  expect-symbol: {name: frequency, equals: 124.9, tolerance: 0.05}\n",
         {},
         1,
         {"frequency (float) is 125 at 1.000000 s, not 124.9 within 0.05"}},
        {"float within its tolerance",
         "- at: 1s\n  expect-symbol: {name: frequency, equals: 124.9, tolerance: 0.2}\n",
         {},
         0,
         {}},
        {"pin not reached",
         "- wait-pin: {pin: LED1, level: 1, timeout: 1s}\n",
         {},
         1,
         {"f.yaml:1:3: wait-pin led1 = 1 (timeout 1s): led1 did not reach 1 from 0.000000 s "
          "to 1.000000 s"}},
        {"too many toggles, at once",
         "- expect-pin: {pin: LED0, toggles: 3, within: 1s}\n",
         {},
         1,
         {"led0 changed more than 3 times: change 4 came at 0.40", "0.40"}},
        {"too few toggles",
         "- expect-pin: {pin: led0, toggles: 11, within: 1s}\n",
         {},
         1,
         {"led0 changed 9 times from 0.000000 s to 1.000000 s, not 11"}},
        {"after a reset, a wait looks only at what came after it",
         "- run: 6s\n- reset\n- wait-serial: 'Received: 125.0 Hz'\n  timeout: 1s\n",
         {},
         1,
         {"f.yaml:3:3: wait-serial \"Received: 125.0 Hz\" (timeout 1s): not seen from 6.000000 s "
          "to 7.000000 s"}},
        {"a --fail-text during a scenario",
         "- run: 11s\n",
         {"--fail-text", "Hz"},
         1,
         {"--fail-text 'Hz': seen at 0.06", "during f.yaml:1:3: run 11s"}},
        // A scenario that cannot go on, or cannot start: exit 2.
        {"at in the past at run time",
         "- wait-serial: 'Received: 125.0 Hz'\n  timeout: 6s\n- at: 1s\n  reset:\n",
         {},
         2,
         {"f.yaml:3:7: at: 1.000000 s is in the past: the step before it ended at 5.0"}},
        {"a wait that ends late, then a time past the end of simulated time",
         "- wait-serial: Received\n  timeout: 10s\n- expect-no-serial: x\n  for: 18446744.0737s\n",
         {},
         2,
         {"f.yaml:4:8: for: 18446744.0737s from 0.058384 s would end past 18446744.073709551615 "
          "s"}},
        {"unknown variable",
         "- expect-symbol: {name: timer_countr, equals: 1}\n",
         {},
         2,
         {"f.yaml:1:25: expect-symbol: the image has no variable 'timer_countr'; did you mean "
          "'timer_counter'"}},
        {"a function",
         "- expect-symbol: {name: main, equals: 1}\n",
         {},
         2,
         {"'main' is a function, not a variable"}},
        {"a value that does not fit",
         "- expect-symbol: {name: counter_overflow, equals: 256}\n",
         {},
         2,
         {"f.yaml:1:51: expect-symbol: 256 does not fit 'counter_overflow' (volatile "
          "UINT8 (unsigned char), 1 byte)"}},
        {"a tolerance for an integer",
         "- expect-symbol: {name: timer_counter, equals: 1, tolerance: 1}\n",
         {},
         2,
         {"tolerance is for float variables"}},
        {"a bad file",
         "- run: 1s\n- wiat-serial: x\n",
         {},
         2,
         {"f.yaml:2:3: unknown step 'wiat-serial' (did you mean 'wait-serial'?)"}},
    };
    for (const auto& c : cases) check(c);
}

TEST(ScenarioCli, CommandLineExpectations) {
    SKIP_WITHOUT_IMAGE();
    const Case cases[] = {
        {"all met: the run ends there",
         "",
         {"--expect-text", "Received: 125.0 Hz", "--expect-text", "Period: 8 ms \\r\\n\\rPos"},
         0,
         {"every --expect-text came, by 5.0"}},
        {"in the order given",
         "",
         {"--expect-text", "Received: 125.0 Hz", "--expect-text", "Received: 0.0 Hz", "--timeout",
          "6"},
         1,
         {"--expect-text 'Received: 0.0 Hz' (2 of 2): not seen by 6.000000 s"}},
        {"a timeout with a unit",
         "",
         {"--expect-text", "Received: 125.0 Hz", "--timeout", "4500ms"},
         1,
         {"--expect-text 'Received: 125.0 Hz': not seen by 4.500000 s",
          "the console's last lines at 4.500000 s:\n"
          "  | \\f********** Pulse Width Timer (PWT)**********\\r\\n\n"}},
        {"without --timeout, --seconds bounds them",
         "",
         {"--expect-text", "Received: 125.0 Hz", "--seconds", "3"},
         1,
         {"not seen by 3.000000 s"}},
        {"a forbidden text",
         "",
         {"--fail-text", "overflow", "--signal", "none"},
         1,
         {"--fail-text 'overflow': seen at 5.0", "during the run",
          "the console's last lines at 5.0"}},
        {"forbidden texts that never come",
         "",
         {"--fail-text", "overflow", "--seconds", "6"},
         0,
         {}},
        {"escapes", "", {"--expect-text", "\\f**", "--timeout", "1"}, 0, {}},
        {"a bad escape",
         "",
         {"--expect-text", "a\\qb"},
         2,
         {"--expect-text 'a\\qb': unknown escape \\q"}},
        {"a bad timeout", "", {"--expect-text", "x", "--timeout", "soon"}, 2, {"--timeout 'soon'"}},
        {"--timeout and --seconds", "", {"--timeout", "1", "--seconds", "2"}, 2, {"--seconds"}},
        {"under a debugger",
         "",
         {"--expect-text", "x", "--gdb", "0"},
         2,
         {"does not combine with --gdb"}},
        {"paced to the wall clock",
         "",
         {"--fail-text", "x", "--realtime"},
         2,
         {"does not combine with --realtime"}},
        {"a scenario and --seconds", "- run: 1s\n", {"--seconds", "2"}, 2, {"--seconds"}},
        {"a scenario and --expect-text",
         "- run: 1s\n",
         {"--expect-text", "x"},
         2,
         {"--expect-text"}},
        {"no such scenario file",
         "",
         {"--scenario", "/nonexistent/s.yaml"},
         2,
         {"/nonexistent/s.yaml:1:1: cannot read the scenario file"}},
    };
    for (const auto& c : cases) check(c);
}

// --summary-json says why the run ended and, with checks, how they ended: the failing step
// and its message. A run that its checks ended, all met, says so (not "time-up").
TEST(ScenarioCli, SummaryJsonSaysHowTheChecksEnded) {
    SKIP_WITHOUT_IMAGE();
    struct Expected {
        const char* what;
        const char* scenario;
        std::vector<std::string> args;
        int code;
        const char* reason;
        const char* result;  // "" for a run without a checks object
        const char* step;
        const char* message;
    };
    const Expected cases[] = {
        {"a scenario that passes",
         "- wait-serial: 'Received: 125.0 Hz'\n  timeout: 6s\n",
         {},
         0,
         "checks-met",
         "passed",
         "",
         "1 step passed at 5.0"},
        {"a scenario that fails",
         "- run: 1s\n- wait-serial: 'Received: 1.0 Hz'\n  timeout: 5s\n",
         {},
         1,
         "check-failed",
         "failed",
         "f.yaml:2:3: wait-serial \"Received: 1.0 Hz\" (timeout 5s)",
         "not seen from 1.000000 s to 6.000000 s"},
        {"a forbidden text",
         "",
         {"--fail-text", "Hz", "--seconds", "1"},
         1,
         "check-failed",
         "failed",
         "--fail-text 'Hz'",
         "--fail-text 'Hz': seen at 0.06"},
        {"texts that all came",
         "",
         {"--expect-text", "Received", "--timeout", "1"},
         0,
         "checks-met",
         "passed",
         "",
         ""},
        {"only forbidden texts that never came",
         "",
         {"--fail-text", "overflow", "--seconds", "1"},
         0,
         "time-up",
         "passed",
         "",
         ""},
        {"a scenario that cannot go on",
         "- wait-serial: Received\n  timeout: 6s\n- at: 10ms\n  reset\n",
         {},
         2,
         "bad-input",
         "invalid",
         "f.yaml:4:3: reset",
         "f.yaml:3:7: at: 0.010000 s is in the past"},
        {"no checks", "", {"--seconds", "1"}, 0, "time-up", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const testing_support::TempDir dir("scenario-json");
        std::vector<std::string> args = c.args;
        if (*c.scenario) args.insert(args.begin(), {"--scenario", dir.write("f.yaml", c.scenario)});
        const std::string json = (dir / "s.json").string();
        args.insert(args.end(), {"--summary-json", json});
        const Result r = sim(dir, args);
        EXPECT_EQ(r.code, c.code) << r.err;
        const auto j = nlohmann::json::parse(slurp(json));
        EXPECT_EQ(j["exit"]["reason"], c.reason);
        if (!*c.result) continue;
        ASSERT_TRUE(j.contains("checks")) << j.dump(1);
        const auto& k = j["checks"];
        EXPECT_EQ(k["result"], c.result);
        std::string step = k["step"];
        for (std::size_t at; (at = step.find(dir.path().string() + "/")) != std::string::npos;)
            step.erase(at, dir.path().string().size() + 1);
        EXPECT_EQ(step, c.step);
        EXPECT_NE(k["message"].get<std::string>().find(c.message), std::string::npos)
            << k["message"];
        if (std::string(c.result) == "failed")
            EXPECT_NE(k["console"].get<std::string>().find("Pulse Width Timer"), std::string::npos);
    }
}

TEST(ScenarioCli, HelpListsTheExitStatuses) {
    const std::string out = testing_support::run_command(std::string(ORVEX_SIM) + " --help");
    for (const char* s :
         {"--scenario", "--expect-text", "--fail-text", "--timeout", "Exit status: 0",
          "1 an expectation or a scenario step failed", "3 the core locked up", "130 Ctrl-C"})
        EXPECT_NE(out.find(s), std::string::npos) << s << " in:\n" << out;
}

TEST(ScenarioCli, CtrlCAndALockUpKeepTheirExitStatus) {
    SKIP_WITHOUT_IMAGE();
    const testing_support::TempDir dir("scenario-stops");
    const std::string scenario = dir.write("long.yaml", "- signal: square:125Hz\n- run: 100000s\n");
    const std::string err = (dir / "err").string();
    const auto status = [&](const std::string& image) {
        const int s = std::system(("timeout --preserve-status -s INT 2 " ORVEX_SIM " --no-skip "
                                   "--serial-out /dev/null --scenario " +
                                   scenario + " " + image + " 2>" + err)
                                      .c_str());
        return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    };
    EXPECT_EQ(status(kElf), 130) << slurp(err);
    EXPECT_NE(slurp(err).find("long.yaml: the run ended during " + scenario + ":2:3: run 100000s"),
              std::string::npos)
        << slurp(err);
    EXPECT_NE(slurp(err).find("interrupted"), std::string::npos) << slurp(err);

    // An image whose reset vector is even: the first instruction faults, the HardFault
    // handler's BKPT faults again, the core locks up.
    std::string elf = slurp(kElf);
    std::uint32_t phoff = 0, off = 0, even = 0x800;
    std::memcpy(&phoff, elf.data() + 0x1C, 4);
    std::memcpy(&off, elf.data() + phoff + 4, 4);
    std::memcpy(elf.data() + off + 4, &even, 4);
    EXPECT_EQ(status(dir.write("lockup.elf", elf)), 3) << slurp(err);
    EXPECT_NE(slurp(err).find("lock-up at 0x"), std::string::npos) << slurp(err);
    EXPECT_NE(slurp(err).find("the run ended during"), std::string::npos) << slurp(err);
}

// pulse_in's changes in a VCD file: (time in the file's units, level).
using Change = std::pair<std::uint64_t, int>;
std::vector<Change> pulse_changes(const std::string& vcd) {
    std::smatch m;
    std::regex_search(vcd, m, std::regex(R"(\$var wire 1 (\S+) pulse_in \$end)"));
    const std::string id = m[1];
    std::vector<Change> out;
    std::uint64_t t = 0;
    std::istringstream in(vcd.substr(vcd.find("$enddefinitions")));
    for (std::string line; std::getline(in, line);) {
        if (line.size() > 1 && line[0] == '#') t = std::stoull(line.substr(1));
        if (line.size() == id.size() + 1 && line.substr(1) == id)
            out.emplace_back(t, line[0] - '0');
    }
    return out;
}

TEST(ScenarioCli, CombinesWithTracesTheProfilerAndTheConsoleFile) {
    SKIP_WITHOUT_IMAGE();
    const testing_support::TempDir dir("scenario-tools");
    // Short, for the profiler steps every instruction.
    const std::string scenario = dir.write("step.yaml",
                                           "- signal: square:100Hz\n"
                                           "- at: 300ms\n  signal: square:400Hz\n"
                                           "- wait-serial: \"Received: 0.0 Hz\"\n  timeout: 1ms\n"
                                           "- run: 100ms\n");
    const Result plain = sim(dir, {"--scenario", scenario});
    ASSERT_EQ(plain.code, 0) << plain.err;

    const std::string vcd = (dir / "run.vcd").string(), trace = (dir / "bus.txt").string(),
                      console = (dir / "tools.bin").string();
    const Result tools =
        sim(dir, {"--scenario", scenario, "--vcd", vcd, "--vcd-timescale", "1ns", "--trace-bus=PWT",
                  "--trace-file", trace, "--profile", "--serial-out", console});
    ASSERT_EQ(tools.code, 0) << tools.err;
    // The tools watch; they change nothing in the run.
    EXPECT_EQ(slurp(console), plain.console);
    EXPECT_NE(plain.console.find("Received: 0.0 Hz"), std::string::npos);
    // The step in the trace: 100 Hz up to 300 ms, 400 Hz from there on, edge for edge.
    const auto edges = pulse_changes(slurp(vcd));
    const auto at = std::find(edges.begin(), edges.end(), Change(300'000'000, 1));
    ASSERT_NE(at, edges.end());
    ASSERT_GT(at - edges.begin(), 0);
    ASSERT_GT(edges.end() - at, 2);
    EXPECT_EQ(*(at - 1), Change(295'000'000, 0));
    EXPECT_EQ(*(at + 1), Change(301'250'000, 0));
    EXPECT_EQ(*(at + 2), Change(302'500'000, 1));
    EXPECT_EQ(edges.back(), Change(400'000'000, 1));
    // The bus trace and the profile of the same run.
    EXPECT_NE(slurp(trace).find("PWT"), std::string::npos);
    EXPECT_NE(tools.err.find("Pulse_Measurement"), std::string::npos) << tools.err;
    EXPECT_NE(tools.err.find("step.yaml: all 4 steps passed at 0.400000 s"), std::string::npos)
        << tools.err;
}

}  // namespace
