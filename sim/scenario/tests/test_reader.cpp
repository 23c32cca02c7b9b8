// Scenario files: every step kind read into its values, and every kind of mistake reported
// at its line and column with what is wrong.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "orvex/scenario/scenario.hpp"
#include "orvex/testing/temp_dir.hpp"

namespace orvex::scenario {
namespace {

constexpr Picos kMs = 1'000'000'000;

TEST(ScenarioFile, EveryStepKind) {
    const Scenario s = parse_scenario(R"(# every kind of step
- signal: square:100Hz
- run: 1.5
- wait-serial: "Hz , Period: 10 ms \r\n"
  timeout: 6s
- wait-serial-regex: 'Received: [0-9]+'
  timeout: 250ms
- at: 6s
  signal: pulses:1ms,3ms
- expect-no-serial: overflow
  for: 2s
- expect-symbol: {name: frequency, equals: 125.5, tolerance: 0.05}
- expect-symbol: {name: timer_counter, equals: 0x63}
- wait-pin: {pin: LED0, level: 1, timeout: 1s}
- expect-pin:
    pin: led0
    toggles: 10
    within: 1.0005s
- reset
- at: 20s
  reset:
)",
                                      "every.yaml");
    ASSERT_EQ(s.steps.size(), 12u);
    EXPECT_EQ(std::get<SetSignal>(s.steps[0].action).value, "square:100Hz");
    EXPECT_EQ(std::get<RunFor>(s.steps[1].action).duration, 1'500 * kMs);
    const auto& w = std::get<WaitSerial>(s.steps[2].action);
    EXPECT_FALSE(w.pattern.is_regex());
    EXPECT_EQ(w.pattern.source(), "Hz , Period: 10 ms \r\n") << "YAML's own escapes";
    EXPECT_EQ(w.timeout, 6'000 * kMs);
    EXPECT_TRUE(std::get<WaitSerial>(s.steps[3].action).pattern.is_regex());
    EXPECT_EQ(s.steps[4].at, 6'000 * kMs);
    EXPECT_EQ(std::get<ExpectNoSerial>(s.steps[5].action).duration, 2'000 * kMs);
    const auto& f = std::get<ExpectSymbol>(s.steps[6].action);
    EXPECT_EQ(f.name, "frequency");
    EXPECT_FALSE(f.equals.integer);
    EXPECT_DOUBLE_EQ(f.equals.real, 125.5);
    EXPECT_EQ(f.tolerance, 0.05);
    const auto& t = std::get<ExpectSymbol>(s.steps[7].action);
    EXPECT_TRUE(t.equals.integer);
    EXPECT_EQ(t.equals.magnitude, 99u);
    const auto& p = std::get<WaitPin>(s.steps[8].action);
    EXPECT_EQ(p.pin, Signal::Led0);
    EXPECT_TRUE(p.level);
    const auto& e = std::get<ExpectPin>(s.steps[9].action);
    EXPECT_EQ(e.toggles, 10u);
    EXPECT_EQ(e.within, 1'000'500'000'000u);
    EXPECT_TRUE(std::holds_alternative<ChipReset>(s.steps[10].action));
    EXPECT_TRUE(std::holds_alternative<ChipReset>(s.steps[11].action));
    EXPECT_EQ(s.steps[11].at, 20'000 * kMs);
    // Labels name the step where the file has it.
    EXPECT_EQ(s.steps[2].label,
              "every.yaml:4:3: wait-serial \"Hz , Period: 10 ms \\r\\n\" (timeout 6s)");
    EXPECT_EQ(s.steps[4].where.str(), "every.yaml:9:3");
}

TEST(ScenarioFile, MistakesAreNamedAtTheirLineAndColumn) {
    struct Case {
        const char* what;
        const char* text;
        const char* where;
        const char* says;
    };
    const Case cases[] = {
        // unknown steps and fields
        {"unknown step", "- run: 1s\n- wait-srial: x\n  timeout: 1s\n", "f.yaml:2:3",
         "unknown step 'wait-srial' (did you mean 'wait-serial'?)"},
        {"unknown bare step", "- rest\n", "f.yaml:1:3",
         "unknown step 'rest' (did you mean 'reset'?)"},
        {"unknown field", "- wait-serial: x\n  timout: 1s\n", "f.yaml:2:3",
         "unknown field 'timout' for wait-serial (did you mean 'timeout'?)"},
        {"unknown field in a mapping", "- wait-pin: {pin: LED0, lvl: 1, timeout: 1s}\n",
         "f.yaml:1:25", "unknown field 'lvl' for wait-pin"},
        {"two actions", "- run: 1s\n  signal: high\n", "f.yaml:2:3", "both 'run' and 'signal'"},
        {"a field twice", "- wait-serial: x\n  timeout: 1s\n  timeout: 2s\n", "f.yaml:3:3",
         "'timeout' appears twice in one step (first at line 2)"},
        {"only at", "- at: 1s\n", "f.yaml:1:3", "only 'at:'"},
        // bad durations
        {"bad duration", "- run: six\n", "f.yaml:1:8",
         "run: duration 'six' does not start with a number"},
        {"duration without a known unit", "- run: 5h\n", "f.yaml:1:8", "needs a unit"},
        {"negative duration", "- wait-serial: x\n  timeout: -1s\n", "f.yaml:2:12",
         "timeout: duration '-1s'"},
        {"at in the past", "- run: 5s\n- at: 3s\n  reset:\n", "f.yaml:2:7",
         "at: 3.000000 s is in the past: the steps before it end at 5.000000 s"},
        // bad signal values
        {"bad signal", "- signal: square:12\n", "f.yaml:1:11",
         "signal 'square:12': frequency '12' needs a unit"},
        {"unknown signal kind", "- signal: sine:1kHz\n", "f.yaml:1:11", "'sine:1kHz'"},
        {"missing VCD", "- signal: vcd:nowhere.vcd\n", "f.yaml:1:11", "nowhere.vcd"},
        // missing fields
        {"wait without timeout", "- wait-serial: Hz\n", "f.yaml:1:3",
         "wait-serial needs timeout: (e.g. timeout: 2s)"},
        {"no-serial without for", "- expect-no-serial: overflow\n", "f.yaml:1:3", "needs for:"},
        {"symbol without equals", "- expect-symbol: {name: frequency}\n", "f.yaml:1:18",
         "expect-symbol needs equals:"},
        {"pin without level", "- wait-pin: {pin: LED0, timeout: 1s}\n", "f.yaml:1:13",
         "wait-pin needs level:"},
        {"no value", "- wait-serial:\n  timeout: 1s\n", "f.yaml:1:3", "wait-serial needs a value"},
        {"run without a value", "- run\n", "f.yaml:1:3", "run needs a value"},
        // wrong types
        {"not a list", "run: 1s\n", "f.yaml:1:1", "a scenario is a list of steps"},
        {"empty file", "# nothing\n", "f.yaml:1:1", "a list of steps"},
        {"empty list", "[]\n", "f.yaml:1:1", "the scenario has no steps"},
        {"a list for a duration", "- run: [1, 2]\n", "f.yaml:1:8",
         "run: expected a time such as 2s or 500ms, not a list"},
        {"a scalar for a mapping", "- expect-symbol: frequency\n", "f.yaml:1:18",
         "expect-symbol: expected a mapping {name: timer_counter, equals: 99}, not a single value"},
        {"a word for a number", "- expect-symbol: {name: f, equals: many}\n", "f.yaml:1:36",
         "equals: expected a number"},
        {"a quoted number", "- expect-symbol: {name: f, equals: \"99\"}\n", "f.yaml:1:36",
         "equals: expected a number"},
        {"a level of 2", "- wait-pin: {pin: LED0, level: 2, timeout: 1s}\n", "f.yaml:1:32",
         "level: expected 1 or 0"},
        {"negative toggles", "- expect-pin: {pin: LED0, toggles: -1, within: 1s}\n", "f.yaml:1:36",
         "toggles: expected a whole number of 0 or more"},
        {"unknown pin", "- wait-pin: {pin: LED7, level: 1, timeout: 1s}\n", "f.yaml:1:19",
         "the board has no pin 'LED7' (did you mean 'led0'?)"},
        {"negative tolerance", "- expect-symbol: {name: f, equals: 1, tolerance: -0.5}\n",
         "f.yaml:1:50", "tolerance: expected a number of 0 or more"},
        {"a value for reset", "- reset: now\n", "f.yaml:1:10", "reset takes no value"},
        {"a step that is a list", "- [run, 1s]\n", "f.yaml:1:3", "a step is a mapping"},
        {"an empty text", "- wait-serial: \"\"\n  timeout: 1s\n", "f.yaml:1:16",
         "the text is empty"},
        {"a bad regex", "- wait-serial-regex: 'Rec(eived'\n  timeout: 1s\n", "f.yaml:1:22",
         "not a valid regular expression"},
        // YAML itself
        // (an unclosed bracket shows at the end of the text, where the parser gives up)
        {"broken YAML", "- run: [1s\n- reset\n", "f.yaml:3:1", "this is not valid YAML"},
        {"a tab in the indentation", "- wait-serial: x\n\ttimeout: 1s\n", "f.yaml:2:1",
         "this is not valid YAML"},
        {"a second document", "- run: 1s\n---\n- wait-serial: x\n  timeout: 1s\n", "f.yaml:3:1",
         "a scenario file holds one YAML document, and a second one starts here"},
        // the end of simulated time, 2^64 ps
        {"a duration past the end of time",
         "- run: 1s\n- expect-no-serial: x\n  for: 18446744.0737095s\n", "f.yaml:3:8",
         "for: 18446744.0737095s from 1.000000 s would end past 18446744.073709551615 s"},
        {"at and a run past the end of time", "- at: 18446744s\n  reset:\n- run: 1s\n",
         "f.yaml:3:8", "run: 1s from 18446744.000000 s would end past"},
        {"a time-out past the end of time",
         "- at: 18446744s\n  reset\n- wait-pin: {pin: LED0, level: 1, timeout: 1s}\n",
         "f.yaml:3:44", "timeout: 1s from 18446744.000000 s would end past"},
        // what the file says, shown printable
        {"a key that is not UTF-8", "- \xFF\xFE: 1s\n", "f.yaml:1:3", "unknown step '\\xFF\\xFE'"},
        {"a control byte in a value", "- wait-pin: {pin: \"L\\e\", level: 1, timeout: 1s}\n",
         "f.yaml:1:19", "no pin 'L\\x1B'"},
    };
    for (const auto& c : cases) {
        try {
            (void)parse_scenario(c.text, "f.yaml");
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const ScenarioError& e) {
            const std::string m = e.what();
            EXPECT_EQ(m.rfind(std::string(c.where) + ": ", 0), 0u) << c.what << ": " << m;
            EXPECT_NE(m.find(c.says), std::string::npos) << c.what << ": " << m;
        }
    }
}

// "- at: T" and then "reset" alone on the next line: YAML allows a key without a colon only
// on a mapping's last line, the reader everywhere.
TEST(ScenarioFile, ABareResetAfterAt) {
    const Scenario s = parse_scenario(
        "- run: 1s\n"
        "- at: 2s  # then\n"
        "  reset\n"
        "- at: 3s\n"
        "\n"
        "  reset   # again\n"
        "- wait-serial: |\n"
        "    reset\n"
        "  timeout: 1s\n"
        "- wait-serial: 'a\n"
        "  reset'\n"
        "  timeout: 1s\n"
        "- {at: 9s, reset}\n"
        "- reset\n",
        "f.yaml");
    ASSERT_EQ(s.steps.size(), 7u);
    EXPECT_TRUE(std::holds_alternative<ChipReset>(s.steps[1].action));
    EXPECT_EQ(s.steps[1].at, 2'000 * kMs);
    EXPECT_EQ(s.steps[2].at, 3'000 * kMs);
    EXPECT_EQ(s.steps[2].where.str(), "f.yaml:6:3");
    EXPECT_EQ(std::get<WaitSerial>(s.steps[3].action).pattern.source(), "reset\n")
        << "a block text's line is the text";
    EXPECT_EQ(std::get<WaitSerial>(s.steps[4].action).pattern.source(), "a reset");
    EXPECT_EQ(s.steps[5].at, 9'000 * kMs);
    EXPECT_TRUE(std::holds_alternative<ChipReset>(s.steps[6].action));
}

TEST(ScenarioFile, FilesAndTheirVcdInputs) {
    const testing_support::TempDir dir("scenario");
    std::filesystem::create_directory(dir / "inputs");
    dir.write(
        "inputs/glitch.vcd",
        "$timescale 1 ns $end $var wire 1 ! D0 $end $enddefinitions $end #0 0! #100 1! #120 0!\n");
    const std::string path =
        dir.write("inputs/steps.yaml", "- signal: vcd:glitch.vcd,signal=D0\n- run: 1ms\n");
    // A relative path starts in the scenario's folder, wherever the simulator runs.
    const Scenario s = read_scenario_file(path);
    const auto& sig = std::get<SetSignal>(s.steps[0].action);
    EXPECT_EQ(sig.value, "vcd:glitch.vcd,signal=D0");
    EXPECT_TRUE(sig.source->level_at(110'000));
    EXPECT_FALSE(sig.source->level_at(120'000));

    // What is not a scenario file is refused unread: a FIFO would block, a device never end.
    const std::string fifo = (dir / "fifo.yaml").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = dir.write("big.yaml", std::string(kMaxScenarioBytes + 1, '#'));
    const std::pair<std::string, const char*> bad[] = {
        {(dir / "missing.yaml").string(), "No such file or directory"},
        {dir.path().string(), "it is a directory"},
        {"/dev/zero", "it is not a regular file (a device, a FIFO or a socket)"},
        {fifo, "it is not a regular file"},
        {big, "it is 1048577 bytes; a scenario file has at most 1048576 (1 MiB)"},
    };
    for (const auto& [file, says] : bad) {
        try {
            (void)read_scenario_file(file);
            ADD_FAILURE() << file << " accepted";
        } catch (const ScenarioError& e) {
            const std::string m = e.what();
            EXPECT_EQ(m.rfind(file + ":1:1: cannot read the scenario file: ", 0), 0u) << m;
            EXPECT_NE(m.find(says), std::string::npos) << m;
        }
    }
}

TEST(CommandLineExpectations, EscapesAndOrder) {
    const Scenario s =
        command_line_scenario({"8 ms \\r\\n", "Positive"}, {"overflow"}, 6'000 * kMs);
    ASSERT_EQ(s.steps.size(), 2u);
    const auto& first = std::get<WaitSerial>(s.steps[0].action);
    EXPECT_EQ(first.pattern.source(), "8 ms \r\n");
    EXPECT_TRUE(first.deadline);
    EXPECT_EQ(first.timeout, 6'000 * kMs);
    EXPECT_EQ(s.steps[1].label, "--expect-text 'Positive' (2 of 2)");
    ASSERT_EQ(s.forbidden.size(), 1u);
    EXPECT_EQ(s.forbidden[0].label, "--fail-text 'overflow'");
    // Only forbidden texts: the run lasts until the deadline.
    EXPECT_EQ(std::get<RunFor>(command_line_scenario({}, {"x"}, kMs).steps.at(0).action).duration,
              kMs);
    try {
        (void)command_line_scenario({"ok"}, {"bad\\q"}, kMs);
        FAIL() << "accepted";
    } catch (const ScenarioError& e) {
        EXPECT_STREQ(
            e.what(),
            "--fail-text 'bad\\q': unknown escape \\q; the escapes are \\r \\n \\f \\t and \\\\");
    }
}

TEST(Times, SecondsOrUnits) {
    EXPECT_EQ(parse_time("11"), 11'000 * kMs);
    EXPECT_EQ(parse_time("0.5"), 500 * kMs);
    EXPECT_EQ(parse_time("20ns"), 20'000u);
    EXPECT_THROW(parse_time("1 s"), SignalError);
    EXPECT_THROW(parse_time(""), SignalError);
    EXPECT_EQ(time_text(6'000'123'456'789), "6.000123 s");
}

}  // namespace
}  // namespace orvex::scenario
