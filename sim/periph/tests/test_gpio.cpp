// GPIOA: set/clear/toggle registers, the input view and the LED events.
#include "fixture.hpp"
#include "orvex/periph/gpio.hpp"

namespace orvex::test {
namespace {

struct Gpio : Bench {
    GpioModel gpio{env};
    Gpio() { gpio.reset(); }
};

TEST_F(Gpio, SetClearToggleActOnOnesAndReadZero) {
    struct Step {
        std::uint32_t offset, value, pdor_after;
    };
    const Step steps[] = {
        {GpioModel::kPdor, 0x0000F000, 0x0000F000},
        {GpioModel::kPsor, 0x00030001, 0x0003F001},
        {GpioModel::kPcor, 0x0001F000, 0x00020001},
        {GpioModel::kPtor, 0x00060001, 0x00040000},
    };
    for (const auto& s : steps) {
        wr(gpio, s.offset, s.value);
        EXPECT_EQ(rd(gpio, GpioModel::kPdor), s.pdor_after) << "offset " << s.offset;
        EXPECT_EQ(rd(gpio, s.offset), s.offset == GpioModel::kPdor ? s.pdor_after : 0u);
    }
}

TEST_F(Gpio, LedsLightWhileOutputAndHighAndEveryChangeIsAnEvent) {
    wr(gpio, GpioModel::kPdor, 0x000F0000);  // driven high but still inputs: dark
    EXPECT_EQ(gpio.leds(), 0u);
    EXPECT_TRUE(signals.changes.empty());
    run_to(100);
    wr(gpio, GpioModel::kPddr, 0x00050000);  // LED0 and LED2 become outputs
    EXPECT_EQ(gpio.leds(), 0b0101u);
    run_to(250);
    wr(gpio, GpioModel::kPtor, 0x00010000);
    wr(gpio, GpioModel::kPtor, 0x00010000);  // two toggles: back as it was
    const auto& c = signals.changes;
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].signal, Signal::Led0);
    EXPECT_EQ(c[1].signal, Signal::Led2);
    EXPECT_EQ(c[1].cycle, 100u);
    EXPECT_EQ(c[1].time, 5'000'000u);  // 100 cycles of 20 MHz
    EXPECT_EQ(c[2].signal, Signal::Led0);
    EXPECT_FALSE(c[2].level);
    EXPECT_TRUE(c[3].level);
    EXPECT_EQ(c[3].cycle, 250u);
}

TEST_F(Gpio, InputsShowThroughPdirOnlyWherePidrIsZero) {
    gpio.set_input(GpioModel::kPtd0Bit, true);
    gpio.set_input(GpioModel::kPtd1Bit, true);
    EXPECT_EQ(rd(gpio, GpioModel::kPdir), 0u);  // PIDR all ones after reset
    // The firmware's GPIO_Init flips PIDR bits 24 and 25.
    wr(gpio, GpioModel::kPidr, rd(gpio, GpioModel::kPidr) ^ (1u << 24));
    wr(gpio, GpioModel::kPidr, rd(gpio, GpioModel::kPidr) ^ (1u << 25));
    EXPECT_EQ(rd(gpio, GpioModel::kPidr), 0xFCFFFFFFu);
    EXPECT_EQ(rd(gpio, GpioModel::kPdir), 0x03000000u);
    gpio.set_input(GpioModel::kPtd1Bit, false);
    EXPECT_EQ(rd(gpio, GpioModel::kPdir), 0x01000000u);
    // An output pin with its input buffer on reads what it drives.
    wr(gpio, GpioModel::kPidr, 0xFCFEFFFF);
    wr(gpio, GpioModel::kPddr, 0x00010000);
    wr(gpio, GpioModel::kPsor, 0x00010000);
    EXPECT_EQ(rd(gpio, GpioModel::kPdir), 0x01010000u);
}

}  // namespace
}  // namespace orvex::test
