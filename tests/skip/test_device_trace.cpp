// A bus trace of some devices (Bus::add_device_hook, as --trace-bus=DEV installs it) is the
// same with skip-ahead as without, line for line, on inputs that skip most of the run and on
// inputs that skip nothing; and watching a device the loops do not touch leaves skip-ahead
// exactly as it is without a trace.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "inputs.hpp"
#include "orvex/board/board.hpp"
#include "orvex/trace/bus_trace.hpp"

namespace orvex {
namespace {

constexpr Picos kMs = 1'000'000'000;

struct Traced {
    std::string trace;
    std::uint64_t skipped = 0;
};

// `devices` empty: no trace at all.
Traced run(const std::shared_ptr<const Image>& image, const char* signal, Picos t, bool skip,
           const char* devices) {
    Board b(parse_signal(signal));
    b.set_skip_enabled(skip);
    b.load(image);
    std::ostringstream out;
    std::optional<trace::BusTracer> tracer;
    if (*devices) {
        tracer.emplace(out, b.bus(), devices, &b.clock());
        b.bus().add_device_hook([&tracer](const BusAccess& a) { tracer->on_access(a); },
                                tracer->devices(b.bus()));
    }
    EXPECT_EQ(b.run_for(t), StopReason::UntilReached);
    if (tracer) tracer->flush();
    return {out.str(), b.cpu().skipped_cycles()};
}

TEST(DeviceTrace, SameWithAndWithoutSkipAhead) {
    if (!std::filesystem::exists(skip_inputs::kFirmware)) GTEST_SKIP() << "no firmware image";
    const auto image = std::make_shared<const Image>(skip_inputs::kFirmware);
    struct Case {
        const char* signal;
        Picos run;
    };
    const Case inputs[] = {
        {"square:125Hz", 3'000 * kMs},  // mostly skipped
        {"pulses:150us,150us,jitter=2", 400 * kMs},
        {"square:10kHz", 200 * kMs},  // every instruction runs
    };
    for (const Case& in : inputs) {
        for (const char* devices : {"PWT", "UART2", "RTC", "WDOG", "ICS,SIM", "GPIOA"}) {
            SCOPED_TRACE(std::string(in.signal) + ", " + devices);
            const Traced fast = run(image, in.signal, in.run, true, devices);
            const Traced slow = run(image, in.signal, in.run, false, devices);
            ASSERT_FALSE(slow.trace.empty());
            EXPECT_EQ(fast.trace, slow.trace);
            EXPECT_EQ(slow.skipped, 0u);
        }
    }
}

TEST(DeviceTrace, AnUntouchedDeviceLeavesSkipAheadAsItIs) {
    if (!std::filesystem::exists(skip_inputs::kFirmware)) GTEST_SKIP() << "no firmware image";
    const auto image = std::make_shared<const Image>(skip_inputs::kFirmware);
    const Traced plain = run(image, "square:125Hz", 11'000 * kMs, true, "");
    const Traced wdog = run(image, "square:125Hz", 11'000 * kMs, true, "WDOG");
    EXPECT_GT(plain.skipped, 0u);
    EXPECT_EQ(wdog.skipped, plain.skipped);
    // The system control space answers for itself: a trace of it turns skip-ahead off.
    EXPECT_EQ(run(image, "square:125Hz", 1'000 * kMs, true, "NVIC").skipped, 0u);
}

}  // namespace
}  // namespace orvex
