// Test bench for one model: a scheduler and clock, a fake interrupt controller, a recorder of
// board signals and of diagnostics, and helpers to move time the way the core does.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvex/periph/model.hpp"

namespace orvex::test {

struct FakeIrq : IrqSink {
    std::uint32_t levels = 0;
    std::vector<std::pair<unsigned, bool>> history;
    void set_irq_level(unsigned line, bool asserted) override {
        levels = asserted ? (levels | (1u << line)) : (levels & ~(1u << line));
        history.emplace_back(line, asserted);
    }
    bool level(unsigned line) const { return (levels >> line) & 1u; }
};

struct SignalLog : SignalSink {
    std::vector<SignalChange> changes;
    bool wants(Signal) const override { return true; }
    void signal_changed(const SignalChange& c) override { changes.push_back(c); }
    std::vector<SignalChange> of(Signal s) const {
        std::vector<SignalChange> out;
        for (const auto& c : changes)
            if (c.signal == s) out.push_back(c);
        return out;
    }
};

struct Bench : ::testing::Test {
    Scheduler sched;
    Clock clock{sched, 20'000'000};
    FakeIrq irq;
    SignalLog signals;
    std::vector<std::string> diags;
    ModelEnv env{sched, clock, &irq, &signals,
                 [this](std::string_view m) { diags.emplace_back(m); }};

    // Fires every event up to and including cycle `c`, each at its own cycle.
    void run_to(Cycle c) {
        while (sched.next() <= c) {
            sched.advance_to(sched.next());
            sched.fire_due();
        }
        sched.advance_to(c);
    }
    void run_cycles(Cycle n) { run_to(sched.now() + n); }
    // Like run_to(), but every event fires `lag` cycles after its cycle, as on the chip, where
    // the core sees an event only at its next instruction boundary.
    void run_late(Cycle c, Cycle lag) {
        while (sched.next() <= c) {
            sched.advance_to(sched.next() + lag);
            sched.fire_due();
        }
        sched.advance_to(c);
    }

    static std::uint32_t rd(Device& d, std::uint32_t off, unsigned size = 4) {
        std::uint32_t v = 0;
        EXPECT_TRUE(d.read(off, size, v)) << "read of offset " << off << " faulted";
        return v;
    }
    static void wr(Device& d, std::uint32_t off, std::uint32_t v, unsigned size = 4) {
        EXPECT_TRUE(d.write(off, size, v)) << "write of offset " << off << " faulted";
    }
    // Read-modify-write, as the firmware's |= does.
    static void set_bits(Device& d, std::uint32_t off, std::uint32_t bits, unsigned size = 4) {
        wr(d, off, rd(d, off, size) | bits, size);
    }
};

}  // namespace orvex::test
