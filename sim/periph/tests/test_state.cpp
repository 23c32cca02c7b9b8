// Each model saved in the middle of its work and loaded into a second chip of its own goes on
// exactly as the first: the same line and pin changes at the same times, the same registers.
// What the board-level tests cannot see through the firmware (a receiver it never enables, a
// watchdog it never starts) is seen here.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "fixture.hpp"
#include "orvex/common/state.hpp"
#include "orvex/periph/pwt.hpp"
#include "orvex/periph/rtc.hpp"
#include "orvex/periph/sim.hpp"
#include "orvex/periph/uart.hpp"
#include "orvex/periph/wdog.hpp"

namespace orvex::test {
namespace {

// A square wave of 1.1 ms, as the PWT's input.
struct Square final : EdgeSource {
    // Half a period in picoseconds: 550 us, so a full wave lasts 1.1 ms.
    static constexpr Picos kHalf = 550'000'000;
    // Rounds `t` up to a multiple of kHalf, so an edge exactly at `t` is returned as well. For t =
    // 600'000'000, k is 2 and the edge is a rising one at 1'100'000'000. The result agrees with
    // level_at, and both depend on the time alone, so the wave has nothing to save.
    std::optional<Edge> next_edge(Picos t) const override {
        const Picos k = (t + kHalf - 1) / kHalf;
        return Edge{k * kHalf, k % 2 == 0};
    }
    bool level_at(Picos t) const override { return (t / kHalf) % 2 == 0; }
};

// One chip: the scheduler, the clock and every model a case needs, with what they drive.
struct Chip {
    // Members are built in this order, which matters: `env` takes the four above it, each model
    // takes `env`, and `rtc` also takes `sim`.
    Scheduler sched;
    Clock clock{sched, 20'000'000};
    FakeIrq irq;
    SignalLog signals;
    ModelEnv env{sched, clock, &irq, &signals, [](std::string_view) {}};
    SimModel sim{env};
    UartModel uart{env};
    RtcModel rtc{env, sim};
    PwtModel pwt{env};
    WdogModel wdog{env};
    std::vector<std::uint8_t> console, received;
    unsigned timeouts = 0;
    Chip() {
        sim.reset();
        for (Model* m : models()) m->reset();
        uart.set_console([this](std::uint8_t b, Picos, Cycle) { console.push_back(b); });
        wdog.on_timeout([this] { ++timeouts; });
        pwt.set_input(std::make_shared<Square>());
    }
    std::vector<Model*> models() { return {&uart, &rtc, &pwt, &wdog}; }
    // Every event up to cycle `c`, each fired a few cycles late (as at instruction boundaries).
    void run_to(Cycle c) {
        // An event at cycle 100 fires at 103, but at 102 when `c` is 102: the minimum keeps the
        // clock from passing `c`. The event is thus fired within the call that reaches its cycle.
        while (sched.next() <= c) {
            sched.advance_to(std::min(sched.next() + 3, c));
            sched.fire_due();
        }
        sched.advance_to(c);
    }
    // The bytes carry no names here, so load() must read the parts in exactly this order. The logs
    // a Chip keeps (console, signals, interrupts, time-outs) are not written, which is why the
    // test compares only what comes after the save.
    std::vector<std::uint8_t> save() {
        StateWriter w;
        clock.save(w);
        sched.save(w);
        sim.save(w);
        for (Model* m : models()) m->save(w);
        return w.take();
    }
    void load(const std::vector<std::uint8_t>& bytes) {
        StateReader r(bytes);
        clock.load(r);
        sched.load(r);
        sim.load(r);
        for (Model* m : models()) m->load(r);
        // Comes last, when the clock, the scheduler and every model have read their part.
        sched.check_restored();
    }
    // Uses peek instead of read, because a read can change a model: reading the UART's S1 and then
    // D clears RDRF. Comparing two chips must not disturb either.
    std::vector<std::uint32_t> registers() {
        std::vector<std::uint32_t> out;
        for (Model* m : models())
            for (const RegisterDesc& r : m->registers()) {
                std::uint32_t v = 0;
                m->peek(r.offset, r.width / 8u, v);
                out.push_back(v);
            }
        return out;
    }
};

// ASSERT_TRUE needs a void function and leaves only this one: after a refused write the test is
// marked failed, but the caller goes on. rd() returns a value and so uses EXPECT_TRUE.
void wr(Device& d, std::uint32_t off, std::uint32_t v, unsigned size) {
    ASSERT_TRUE(d.write(off, size, v));
}
std::uint32_t rd(Device& d, std::uint32_t off, unsigned size) {
    std::uint32_t v = 0;
    EXPECT_TRUE(d.read(off, size, v));
    return v;
}

// Chip `a` is set up, run to the save point and saved; chip `b` gets no setup, only the saved
// bytes. Both then see the same accesses and run to the same end. What `a` logged after the save
// must equal everything `b` logged, so building, resetting or loading a chip must log nothing
// itself.
TEST(ModelState, ModelsSavedMidWayGoOnAsBefore) {
    struct Case {
        const char* what;
        std::function<void(Chip&)> setup;  // at cycle 0
        Cycle save_at, end;
        std::function<void(Chip&)> after;  // accesses right after the save point
        std::function<void(Chip&)> poll = nullptr;  // accesses every 5000 cycles after it
    };
    const auto uart_on = [](Chip& c) {
        wr(c.sim, SimModel::kScgc, SimModel::kGateUart2, 4);
        // With SBR 128 a frame takes 10 * 16 * 128 = 20480 cycles. The first case saves at 20'007,
        // 473 cycles before the first frame ends, with 0x3C still waiting in the buffer.
        wr(c.uart, UartModel::kBdl, 128, 1);
        wr(c.uart, UartModel::kC2, UartModel::kTe | UartModel::kRe | UartModel::kRie, 1);
    };
    const Case cases[] = {
        {"UART: a frame half sent, a byte buffered, bytes arriving",
         [&](Chip& c) {
             uart_on(c);
             wr(c.uart, UartModel::kD, 0xA5, 1);
             wr(c.uart, UartModel::kD, 0x3C, 1);
             const std::uint8_t in[] = {1, 2, 3, 4};
             c.uart.receive(in);
         },
         20'000 + 7, 200'000, [](Chip&) {},
         [](Chip& c) {
             if (rd(c.uart, UartModel::kS1, 1) & UartModel::kRdrf)
                 c.received.push_back(static_cast<std::uint8_t>(rd(c.uart, UartModel::kD, 1)));
         }},
        {"UART: RDRF read in S1 before the save, D read after it clears it",
         [&](Chip& c) {
             uart_on(c);
             const std::uint8_t in[] = {0x42, 0x43};
             c.uart.receive(in);
             // The first byte arrives at 20'480 and the second at 40'960, so at 21'000 only 0x42
             // is in. The S1 read here and the D read after the save form one clearing sequence,
             // and the loaded chip must remember its first half.
             c.run_to(21'000);
             (void)rd(c.uart, UartModel::kS1, 1);
         },
         21'001, 100'000, [](Chip& c) { (void)rd(c.uart, UartModel::kD, 1); }},
        {"RTC: ticking on the bus clock, its output toggling",
         [](Chip& c) {
             wr(c.sim, SimModel::kScgc, SimModel::kGateRtc, 4);
             wr(c.sim, SimModel::kPinsel0, SimModel::kPinselRtcps, 4);  // its output on a pin
             wr(c.rtc, RtcModel::kMod, 99, 4);
             wr(c.rtc, RtcModel::kSc, RtcModel::kRtie | RtcModel::kRtco | (3u << 14) | (1u << 8), 4);
         },
         777'777, 3'000'000, [](Chip&) {}},
        {"PWT: measuring with its interrupts, a flag read before the save",
         [](Chip& c) {
             wr(c.sim, SimModel::kScgc, SimModel::kGatePwt, 4);
             wr(c.pwt, PwtModel::kR1,
                PwtModel::kPwten | PwtModel::kPwtie | PwtModel::kPrdyie | PwtModel::kPovie |
                    (2u << 8) | 0x800, 4);
             c.run_to(123'456);
             (void)rd(c.pwt, PwtModel::kR1, 4);
         },
         123'457, 2'000'000,
         [](Chip& c) { wr(c.pwt, PwtModel::kR1, rd(c.pwt, PwtModel::kR1, 4) & ~3u, 4); }},
        {"WDOG: counting down on its 1 kHz clock",
         [](Chip& c) {
             // The low byte of the 16-bit value goes to the lower address, hence 0x0300 for a
             // time-out of 3. At 20 MHz a 1 kHz tick is 20'000 cycles, so the save at 30'001 falls
             // about halfway between two ticks.
             wr(c.wdog, WdogModel::kToval, 0x0300, 2);  // TOVALH 0, TOVALL 3
             wr(c.wdog, WdogModel::kCs2, 1, 1);
             wr(c.wdog, WdogModel::kCs1, WdogModel::kEn | WdogModel::kUpdate, 1);
         },
         30'001, 200'000, [](Chip&) {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Chip a, b;
        k.setup(a);
        a.run_to(k.save_at);
        const std::vector<std::uint8_t> state = a.save();
        const std::size_t signals_before = a.signals.changes.size();
        const std::size_t irq_before = a.irq.history.size();
        const std::size_t console_before = a.console.size();
        b.load(state);
        // Compared before `after` runs, since those accesses could hide a register that was
        // restored wrongly.
        EXPECT_EQ(b.registers(), a.registers()) << "right after the load";
        k.after(a);
        k.after(b);
        // The chips share no scheduler, so one can run to the end before the other starts. The
        // first poll comes at the save point itself.
        for (Chip* c : {&a, &b}) {
            for (Cycle t = k.save_at; k.poll && t < k.end; t += 5000) {
                c->run_to(t);
                k.poll(*c);
            }
            c->run_to(k.end);
        }
        EXPECT_EQ(b.received, a.received);
        // Fatal, because the loop below indexes the log of `a` by the size of the log of `b`.
        ASSERT_EQ(b.signals.changes.size(), a.signals.changes.size() - signals_before);
        for (std::size_t i = 0; i < b.signals.changes.size(); ++i) {
            const SignalChange &x = a.signals.changes[signals_before + i], &y = b.signals.changes[i];
            EXPECT_TRUE(x.signal == y.signal && x.level == y.level && x.time == y.time &&
                        x.cycle == y.cycle)
                << "change " << i << " of " << kSignalNames[std::size_t(x.signal)];
        }
        using Lines = std::vector<std::pair<unsigned, bool>>;
        const Lines a_lines(a.irq.history.begin() + static_cast<std::ptrdiff_t>(irq_before),
                            a.irq.history.end());
        EXPECT_EQ(b.irq.history, a_lines);
        const std::vector<std::uint8_t> a_console(
            a.console.begin() + static_cast<std::ptrdiff_t>(console_before), a.console.end());
        EXPECT_EQ(b.console, a_console);
        // Compared as a total: `b` starts from 0, so a case must not time out before its save
        // point.
        EXPECT_EQ(b.timeouts, a.timeouts);
        EXPECT_EQ(b.registers(), a.registers()) << "at the end";
        // Keeps a case from passing because both chips stood still. Time-outs are added so that a
        // watchdog case counts even without a signal change.
        EXPECT_GT(a.signals.changes.size() + a.timeouts, signals_before) << "nothing happened";
    }
}

}  // namespace
}  // namespace orvex::test
