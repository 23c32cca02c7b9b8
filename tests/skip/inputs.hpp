// The inputs the skip-ahead comparisons run: every input the benchmarks run, the firmware
// with square waves from 125 Hz to 50 kHz, pulses at the PWT's count boundary, no input at
// all; and small board programs (programs/) for what the firmware does not do.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "orvex/common/clock.hpp"

namespace orvex::skip_inputs {

inline const std::string kFirmware = std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.elf";
inline const std::string kPrograms = ORVEX_SKIP_PROGRAMS_DIR;
constexpr Picos kSecond = kPicosPerSecond;

struct Case {
    const char* name;
    std::string image;
    const char* signal;
    Picos time;
    bool expect_skipping;  // skip-ahead must find something to skip here (most of the run)
};

inline std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

inline std::vector<Case> cases() {
    return {
        // The firmware: one report at start-up and two more in 11 s.
        {"Square125Hz", kFirmware, "square:125Hz", 11 * kSecond, true},
        {"Square1kHz", kFirmware, "square:1kHz", 6 * kSecond, false},
        // 52.6 counts a period: readings that alternate, each with proofs of its own at a head,
        // and proofs of the one pass after each change of reading.
        {"Square3kHzReadingsAlternate", kFirmware, "square:2968.82Hz,duty=1", 6 * kSecond, true},
        // 28.3 counts: an interrupt every 3621 cycles, about two passes of the measurement loop,
        // so proved passes (of either kind) are put in place and resumed around most of them.
        {"Square5kHzInterruptsInProvedPasses", kFirmware, "square:5522.41Hz", 6 * kSecond, true},
        {"Square10kHz", kFirmware, "square:10kHz", 6 * kSecond, false},
        {"Square50kHz", kFirmware, "square:50kHz", 6 * kSecond, false},
        // 6.4 us is one PWT count at 20 MHz / 128: each phase one count long.
        {"Pulses6us4", kFirmware, "pulses:6.4us,6.4us", 6 * kSecond, false},
        {"Pulses100And200Counts", kFirmware, "pulses:640us,1280us", 6 * kSecond, true},
        {"NoInput", kFirmware, "none", 6 * kSecond, true},
        // Small programs: a loop polling RTC_CNT (a device read in every pass), a compute
        // loop where no pass repeats, WFI and WFE that return at once with PRIMASK set.
        {"RtcCounterPolling", kPrograms + "/rtc_poll.elf", "none", 1 * kSecond, false},
        {"ComputeOnly", kPrograms + "/compute.elf", "none", 1 * kSecond, false},
        {"WfiWfeWithPrimask", kPrograms + "/wfi_primask.elf", "none", 2 * kSecond, true},
    };
}

inline std::string name_of(const testing::TestParamInfo<Case>& p) { return p.param.name; }

}  // namespace orvex::skip_inputs
