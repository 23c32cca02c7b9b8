// The summary record as a person reads it (the line) and as a script reads it (JSON).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "orvex/frontend/summary.hpp"

using namespace orvex;

namespace {

std::string line_of(const RunSummary& s) {
    std::ostringstream out;
    print_summary(out, s);
    return out.str();
}

}  // namespace

TEST(Summary, LineShowsTheSpeedBelowRealTimeAndTheStackAgainstItsReservation) {
    struct Case {
        double simulated, wall;
        bool stack_measured;
        std::uint32_t deepest, reserved;
        const char* says;
    };
    const Case cases[] = {
        {11, 0.08, true, 232, 256, "(138x real time)"},
        {11, 1.1, true, 232, 256, "(10x real time)"},
        {2.5, 1, true, 232, 256, "(2.5x real time)"},
        {0.4, 1, true, 232, 256, "(0.4x real time)"},
        {0.012, 1, true, 232, 256, "(0.012x real time)"},
        {1, 1, true, 232, 256, "; deepest stack 232 bytes (256 reserved)\n"},
        {1, 1, true, 300, 256, "; deepest stack 300 bytes (OVER the 256 reserved)\n"},
        {1, 1, true, 40, 0, " unexpected interrupts; deepest stack 40 bytes\n"},  // no __stack_size
        {1, 1, false, 0, 256, " unexpected interrupts\n"},  // nowhere to paint: nothing said
    };
    for (const Case& c : cases) {
        RunSummary s;
        s.simulated_s = c.simulated;
        s.wall_s = c.wall;
        s.stack_measured = c.stack_measured;
        s.stack_deepest = c.deepest;
        s.stack_reserved = c.reserved;
        const std::string line = line_of(s);
        EXPECT_NE(line.find(c.says), std::string::npos) << c.says << " in " << line;
    }
}

TEST(Summary, JsonHasEveryFieldUnderItsOwnName) {
    // Values all different, so that a field written from its neighbour shows.
    RunSummary s;
    s.simulated_s = 11.5;
    s.wall_s = 0.25;
    s.core_hz = 20e6;
    s.cycles = 230'000'001;
    s.instructions = 170'000'002;
    s.skipped_cycles = 210'000'003;
    s.bytes_sent = 390;
    s.led_toggles[0] = 109;
    s.led_toggles[3] = 7;
    s.watchdog_resets = 2;
    s.software_resets = 5;
    s.hard_faults = 11;
    s.first_fault = "a bus fault";
    s.unexpected_interrupts = 13;
    s.unexpected = "IRQ 5, 13 times";
    s.stack_measured = true;
    s.stack_top = 0x20003000;
    s.stack_deepest = 232;
    s.stack_reserved = 256;
    s.exit_code = 1;
    s.exit_reason = "returned";
    std::ostringstream out;
    write_summary_json(out, s);
    const nlohmann::json expected = nlohmann::json::parse(R"({
        "simulated_s": 11.5, "wall_s": 0.25, "core_hz": 20000000.0, "cycles": 230000001,
        "instructions": 170000002, "skipped_cycles": 210000003, "bytes_sent": 390,
        "led_toggles": [109, 0, 0, 7], "resets": {"watchdog": 2, "software": 5},
        "exceptions": {"hard_faults": 11, "unexpected_interrupts": 13,
                       "unexpected": "IRQ 5, 13 times", "first_fault": "a bus fault"},
        "stack": {"measured": true, "top": 536883200, "deepest_bytes": 232, "reserved_bytes": 256},
        "exit": {"code": 1, "reason": "returned"}})");
    EXPECT_EQ(nlohmann::json::parse(out.str()), expected) << out.str();

    s.checks = RunSummary::Checks{"failed", "f.yaml:3:3: wait-serial \"x\" (timeout 1s)",
                                  "not seen", "  | \\rReceived\n", 5.25};
    std::ostringstream checked;
    write_summary_json(checked, s);
    EXPECT_EQ(nlohmann::json::parse(checked.str())["checks"], nlohmann::json::parse(R"j({
        "result": "failed", "step": "f.yaml:3:3: wait-serial \"x\" (timeout 1s)",
        "message": "not seen", "console": "  | \\rReceived\n", "simulated_s": 5.25})j"));
    s.checks.reset();

    s.exit_code = 3;
    s.exit_reason = "lockup";
    s.locked_up = true;
    s.lockup = LockupInfo{};
    s.lockup.pc = 0x00000812;
    s.lockup.exception = 3;
    s.lockup.cause = "BKPT in the HardFault handler";
    std::ostringstream locked;
    write_summary_json(locked, s);
    EXPECT_EQ(nlohmann::json::parse(locked.str())["exit"], nlohmann::json::parse(R"({
        "code": 3, "reason": "lockup",
        "lockup": {"pc": 2066, "exception": 3, "cause": "BKPT in the HardFault handler"}})"));
}
