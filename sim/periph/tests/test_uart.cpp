// UART2: frame timing and the double buffer, the console stamps, the pin, and receive.
#include "fixture.hpp"
#include "orvex/periph/uart.hpp"

namespace orvex::test {
namespace {

struct Uart : Bench {
    UartModel uart{env};
    struct Sent {
        std::uint8_t byte;
        Picos time;
        Cycle cycle;
    };
    std::vector<Sent> console;
    static constexpr Cycle kFrame = 10 * 16 * 128;  // SBR 128: 20480 cycles
    Uart() {
        uart.reset();
        uart.set_console([this](std::uint8_t b, Picos t, Cycle c) {
            console.push_back({b, t, c});
        });
        // The firmware's UART_Init.
        wr(uart, UartModel::kBdh, 0, 1);
        wr(uart, UartModel::kBdl, 0x80, 1);
        wr(uart, UartModel::kC1, 0, 1);
        for (std::uint8_t bit : {UartModel::kTe, UartModel::kRe, UartModel::kRie})
            set_bits(uart, UartModel::kC2, bit, 1);
    }
    std::uint8_t s1() { return static_cast<std::uint8_t>(rd(uart, UartModel::kS1, 1)); }
};

TEST_F(Uart, DoubleBufferTimingInCycles) {
    EXPECT_EQ(s1() & 0xC0, 0xC0);
    run_to(1000);
    wr(uart, UartModel::kD, 'A', 1);  // straight into the shift register
    EXPECT_EQ(s1() & 0xC0, UartModel::kTdre);
    wr(uart, UartModel::kD, 'B', 1);  // waits in the buffer
    EXPECT_EQ(s1() & 0xC0, 0);
    run_to(1000 + kFrame - 1);
    EXPECT_EQ(s1() & UartModel::kTdre, 0);
    EXPECT_TRUE(console.empty());
    run_to(1000 + kFrame);  // A done, B moves on
    EXPECT_EQ(s1() & 0xC0, UartModel::kTdre);
    run_to(1000 + 2 * kFrame);
    EXPECT_EQ(s1() & 0xC0, 0xC0);
    ASSERT_EQ(console.size(), 2u);
    EXPECT_EQ(console[0].byte, 'A');
    EXPECT_EQ(console[0].cycle, 1000 + kFrame);
    EXPECT_EQ(console[0].time, (1000 + kFrame) * 50'000u);  // 50 ns per cycle
    EXPECT_EQ(console[1].byte, 'B');
    EXPECT_EQ(console[1].cycle, 1000 + 2 * kFrame);
}

TEST_F(Uart, TheNextFrameStartsWhereTheStopBitEndsHoweverLateItsEventFires) {
    // The core sees an event only at its next instruction boundary: up to a long exception
    // entry later. The byte waiting in the buffer still starts at the stop bit's end.
    for (const Cycle lag : {Cycle{0}, Cycle{1}, Cycle{13}, Cycle{17}, Cycle{30}}) {
        SCOPED_TRACE(::testing::Message() << "events " << lag << " cycles late");
        sched.clear();
        signals.changes.clear();
        console.clear();
        wr(uart, UartModel::kD, 0x00, 1);
        wr(uart, UartModel::kD, 0xFF, 1);
        // Fire every event `lag` cycles after its cycle, refilling as a polling driver does.
        std::uint8_t next = 0x0F;
        while (console.size() < 4) {
            sched.advance_to(sched.next() + lag);
            sched.fire_due();
            if ((s1() & UartModel::kTdre) && next) {
                wr(uart, UartModel::kD, next, 1);
                next = next == 0x0F ? 0xF0 : 0;
            }
        }
        for (std::size_t i = 0; i < console.size(); ++i)
            EXPECT_EQ(console[i].cycle, (i + 1) * kFrame) << "byte " << i;
        // The pin: each start bit falls at a whole frame.
        std::vector<Cycle> falls;
        for (const SignalChange& c : signals.of(Signal::Uart2Tx))
            if (!c.level && (falls.empty() || c.cycle >= falls.back() + kFrame))
                falls.push_back(c.cycle);
        EXPECT_EQ(falls, (std::vector<Cycle>{0, kFrame, 2 * kFrame, 3 * kFrame}));
        run_to(sched.now() + 2 * kFrame);
    }
}

TEST_F(Uart, AByteWrittenWhileTdreIsZeroReplacesTheBufferedOne) {
    wr(uart, UartModel::kD, '1', 1);
    wr(uart, UartModel::kD, '2', 1);
    wr(uart, UartModel::kD, '3', 1);  // '2' is lost
    run_to(3 * kFrame);
    ASSERT_EQ(console.size(), 2u);
    EXPECT_EQ(console[0].byte, '1');
    EXPECT_EQ(console[1].byte, '3');
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_NE(diags[0].find("lost"), std::string::npos) << diags[0];
}

TEST_F(Uart, NothingLeavesWithoutTransmitterOrBitRate) {
    wr(uart, UartModel::kBdl, 0, 1);  // SBR 0 stops the port
    wr(uart, UartModel::kD, 'x', 1);
    run_to(10 * kFrame);
    EXPECT_TRUE(console.empty());
    EXPECT_EQ(s1() & 0xC0, UartModel::kTc);  // buffered, nothing shifting
    wr(uart, UartModel::kBdl, 0x80, 1);      // restarting sends the buffered byte
    run_cycles(kFrame);
    ASSERT_EQ(console.size(), 1u);
    wr(uart, UartModel::kC2, 0, 1);
    wr(uart, UartModel::kD, 'y', 1);
    run_cycles(2 * kFrame);
    EXPECT_EQ(console.size(), 1u);
    EXPECT_EQ(diags.size(), 1u);  // TE off, said once
}

TEST_F(Uart, PinCarriesStartDataLsbFirstAndStop) {
    wr(uart, UartModel::kD, 0x35, 1);  // 0b00110101
    run_to(kFrame);
    // Levels per bit: start 0, data 1 0 1 0 1 1 0 0, stop 1: changes at bits 0,1,2,3,4,5,7,9.
    const auto pin = signals.of(Signal::Uart2Tx);
    const unsigned bits[] = {0, 1, 2, 3, 4, 5, 7, 9};
    ASSERT_EQ(pin.size(), std::size(bits));
    for (std::size_t i = 0; i < pin.size(); ++i) {
        EXPECT_EQ(pin[i].cycle, bits[i] * 16u * 128u) << i;
        EXPECT_EQ(pin[i].level, i % 2 == 1) << i;
    }
    // 9765.625 bit/s at 20 MHz: a bit lasts 102.4 us.
    EXPECT_EQ(pin[1].time - pin[0].time, 102'400'000u);
}

TEST_F(Uart, ReceiveSetsRdrfOneFrameApartAndS1ThenDClearsIt) {
    const std::uint8_t in[] = {0x41, 0x42, 0x43};
    uart.receive(in);
    run_to(kFrame - 1);
    EXPECT_EQ(s1() & UartModel::kRdrf, 0);
    run_to(kFrame);
    EXPECT_TRUE(irq.level(UartModel::kIrqLine));
    // D alone does not clear; S1 then D does.
    EXPECT_EQ(rd(uart, UartModel::kD, 1), 0x41u);
    EXPECT_TRUE(irq.level(UartModel::kIrqLine));
    EXPECT_EQ(s1() & UartModel::kRdrf, UartModel::kRdrf);
    EXPECT_EQ(rd(uart, UartModel::kD, 1), 0x41u);
    EXPECT_FALSE(irq.level(UartModel::kIrqLine));
    EXPECT_EQ(s1() & UartModel::kRdrf, 0);
    // 0x42 arrives and is left unread; 0x43 overruns it and is dropped.
    run_to(3 * kFrame);
    EXPECT_EQ(s1() & (UartModel::kRdrf | UartModel::kOr), UartModel::kRdrf | UartModel::kOr);
    EXPECT_EQ(rd(uart, UartModel::kD, 1), 0x42u);
    EXPECT_EQ(s1() & (UartModel::kRdrf | UartModel::kOr), 0);
}

TEST_F(Uart, PeekingS1AndDClearsNothing) {
    const std::uint8_t in[] = {0x41};
    uart.receive(in);
    run_to(kFrame);
    std::uint32_t v = 0;
    ASSERT_TRUE(uart.peek(UartModel::kS1, 1, v));
    EXPECT_EQ(v & UartModel::kRdrf, UartModel::kRdrf);
    ASSERT_TRUE(uart.peek(UartModel::kD, 1, v));
    EXPECT_EQ(v, 0x41u);
    EXPECT_TRUE(irq.level(UartModel::kIrqLine));
    EXPECT_EQ(rd(uart, UartModel::kD, 1), 0x41u);  // a real D read after the peeks: still set
    EXPECT_EQ(s1() & UartModel::kRdrf, UartModel::kRdrf);
}

TEST_F(Uart, ReceiveInterruptFollowsRie) {
    wr(uart, UartModel::kC2, UartModel::kTe | UartModel::kRe, 1);
    const std::uint8_t in[] = {0x7E};
    uart.receive(in);
    run_to(kFrame);
    EXPECT_FALSE(irq.level(UartModel::kIrqLine));
    set_bits(uart, UartModel::kC2, UartModel::kRie, 1);
    EXPECT_TRUE(irq.level(UartModel::kIrqLine));
    const auto line = signals.of(Signal::IrqUart2);
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].cycle, kFrame);
}

}  // namespace
}  // namespace orvex::test
