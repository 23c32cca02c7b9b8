// The summary as JSON, for scripts that would otherwise parse the summary line:
//
//   {"simulated_s": 11.0, "wall_s": 0.08, "core_hz": 20000000.0, "cycles": ...,
//    "instructions": ..., "skipped_cycles": ..., "bytes_sent": 390,
//    "led_toggles": [109, 0, 0, 0], "resets": {"watchdog": 0, "software": 0},
//    "exceptions": {"hard_faults": 0, "unexpected_interrupts": 0, "unexpected": "",
//                   "first_fault": ""},
//    "stack": {"measured": true, "top": 536883200, "deepest_bytes": 232, "reserved_bytes": 256},
//    "exit": {"code": 0, "reason": "time-up"}}
//
// "unexpected_interrupts" is null for an image without symbols (nothing names its catch-all
// handler). "exit" has a "lockup" object (pc, exception, cause) after a lock-up. A run with checks
// has "checks" before "exit": {"result": "failed", "step": "f.yaml:3:3: wait-serial ...",
// "message": "...: not seen from 0.000000 s to 5.200000 s ...", "console": "...",
// "simulated_s": 5.2}; "step" and "console" are empty when they passed. Numbers are plain JSON
// numbers: counts and addresses are integers, times in seconds and the clock in hertz are
// floating point.
#include <nlohmann/json.hpp>

#include <ostream>

#include "orvex/frontend/summary.hpp"

namespace orvex {

void write_summary_json(std::ostream& out, const RunSummary& s) {
    nlohmann::ordered_json j;
    j["simulated_s"] = s.simulated_s;
    j["wall_s"] = s.wall_s;
    j["core_hz"] = s.core_hz;
    j["cycles"] = s.cycles;
    j["instructions"] = s.instructions;
    j["skipped_cycles"] = s.skipped_cycles;
    j["bytes_sent"] = s.bytes_sent;
    j["led_toggles"] = s.led_toggles;
    j["resets"] = {{"watchdog", s.watchdog_resets}, {"software", s.software_resets}};
    j["exceptions"] = {{"hard_faults", s.hard_faults},
                       {"unexpected_interrupts",
                        s.unexpected_counted ? nlohmann::ordered_json(s.unexpected_interrupts)
                                             : nlohmann::ordered_json()},
                       {"unexpected", s.unexpected},
                       {"first_fault", s.first_fault}};
    j["stack"] = {{"measured", s.stack_measured},
                  {"top", s.stack_top},
                  {"deepest_bytes", s.stack_deepest},
                  {"reserved_bytes", s.stack_reserved}};
    if (s.checks)
        j["checks"] = {{"result", s.checks->result},
                       {"step", s.checks->step},
                       {"message", s.checks->message},
                       {"console", s.checks->console},
                       {"simulated_s", s.checks->simulated_s}};
    j["exit"] = {{"code", s.exit_code}, {"reason", s.exit_reason}};
    if (s.locked_up)
        j["exit"]["lockup"] = {
            {"pc", s.lockup.pc}, {"exception", s.lockup.exception}, {"cause", s.lockup.cause}};
    out << j.dump(2) << '\n';
}

}  // namespace orvex
