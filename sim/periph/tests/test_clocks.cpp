// The clock generator: bus frequency from SCTRIM and BDIV, driven into the Clock, and the
// LOCK flag's timing.
#include "fixture.hpp"
#include "orvex/periph/ics.hpp"

namespace orvex::test {
namespace {

struct Ics : Bench {
    IcsModel ics{env};
};

TEST_F(Ics, BusFrequencyFollowsTrimAndDivider) {
    struct Case {
        std::uint8_t c3, c2;
        double hz;
    };
    const Case cases[] = {
        {0x80, 0x20, 19'375'000},  // reset: 38.75 MHz / 2
        {0x90, 0x20, 20'000'000},  // the firmware's set-up
        {0x90, 0x00, 40'000'000},
        {0x91, 0x20, 20'039'062.5},  // one trim step is 78125 Hz before the divider
        {0x00, 0xE0, 78125.0 * 368 / 128},
        {0xFF, 0x40, 78125.0 * 623 / 4},
    };
    for (const auto& c : cases) {
        wr(ics, IcsModel::kC3, c.c3, 1);
        wr(ics, IcsModel::kC2, c.c2, 1);
        EXPECT_DOUBLE_EQ(clock.hz(), c.hz) << "C3 " << int(c.c3) << " C2 " << int(c.c2);
    }
    ics.reset();
    EXPECT_EQ(clock.hz_num() / clock.hz_den(), 19'375'000u);
}

TEST_F(Ics, LockReadsZeroForOneMillisecondAfterResetAndAfterEachTrimWrite) {
    // 1 ms at 19.375 MHz from reset.
    run_to(19'374);
    EXPECT_EQ(rd(ics, IcsModel::kS, 1), 0u);
    run_to(19'375);
    EXPECT_EQ(rd(ics, IcsModel::kS, 1), IcsModel::kLock);
    // A trim write drops the lock; 1 ms later at the new 20 MHz it is back.
    const Cycle w = sched.now();
    wr(ics, IcsModel::kC3, 0x90, 1);
    EXPECT_EQ(rd(ics, IcsModel::kS, 1), 0u);
    run_to(w + 19'999);
    EXPECT_EQ(rd(ics, IcsModel::kS, 1), 0u);
    run_to(w + 20'000);
    EXPECT_EQ(rd(ics, IcsModel::kS, 1), IcsModel::kLock);
}

TEST_F(Ics, LockIsReadOnlyAndIrclkenChangesNothing) {
    wr(ics, IcsModel::kS, IcsModel::kLock, 1);
    EXPECT_EQ(rd(ics, IcsModel::kS, 1), 0u);
    wr(ics, IcsModel::kC1, IcsModel::kIrclken, 1);
    EXPECT_EQ(rd(ics, IcsModel::kC1, 1), IcsModel::kIrclken);
    EXPECT_EQ(clock.hz_num() / clock.hz_den(), 19'375'000u);
}

TEST_F(Ics, LockTimeFollowsAFrequencyChangeWhileWaiting) {
    wr(ics, IcsModel::kC3, 0x90, 1);  // 20 MHz: lock due at cycle 20000
    run_to(10'000);                   // 0.5 ms
    wr(ics, IcsModel::kC2, 0x00, 1);  // 40 MHz: the other 0.5 ms are 20000 cycles
    run_to(29'999);
    EXPECT_EQ(rd(ics, IcsModel::kS, 1), 0u);
    run_to(30'000);
    EXPECT_EQ(rd(ics, IcsModel::kS, 1), IcsModel::kLock);
}

}  // namespace
}  // namespace orvex::test
