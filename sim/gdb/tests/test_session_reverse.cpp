// The reverse-execution packets: advertised only for a target that can run backwards, bs and
// bc answered with its stops, the beginning of its history as the protocol's replaylog stop.
#include <gtest/gtest.h>

#include <sstream>

#include "fake_target.hpp"
#include "orvex/gdb/packet.hpp"

using namespace orvex::gdb;

namespace {

// The fake target, and a history of sorts: each step back undoes a cycle of it, down to 0.
class Backwards final : public GdbTarget {
public:
    fake::Target t;
    bool reversible = true;
    // These count calls, including a step back that finds no history left, so a test can tell
    // whether a packet reached the target at all.
    int back_steps = 0, back_runs = 0;
    // While empty, reverse_continue() runs to the beginning of history. Once set, it is returned
    // by each call and stays set.
    std::optional<StopInfo> next_back_run;

    std::uint32_t read_register(unsigned n) override { return t.read_register(n); }
    void write_register(unsigned n, std::uint32_t v) override { t.write_register(n, v); }
    bool read_memory(std::uint32_t a, std::span<std::uint8_t> o) override {
        return t.read_memory(a, o);
    }
    bool write_memory(std::uint32_t a, std::span<const std::uint8_t> i) override {
        return t.write_memory(a, i);
    }
    StopInfo step() override { return t.step(); }
    StopInfo run_slice(std::uint64_t n) override { return t.run_slice(n); }
    bool add_breakpoint(std::uint32_t a) override { return t.add_breakpoint(a); }
    bool remove_breakpoint(std::uint32_t a) override { return t.remove_breakpoint(a); }
    bool add_watchpoint(WatchKind k, std::uint32_t a, std::uint32_t l) override {
        return t.add_watchpoint(k, a, l);
    }
    bool remove_watchpoint(WatchKind k, std::uint32_t a, std::uint32_t l) override {
        return t.remove_watchpoint(k, a, l);
    }
    void set_attached(bool a) override { t.set_attached(a); }
    void reset() override { t.reset(); }
    SimTime time() const override { return t.time(); }

    bool can_reverse() const override { return reversible; }
    StopInfo reverse_step() override {
        ++back_steps;
        // Tested before anything is undone, so a step at cycle 0 leaves the count and the PC as
        // they are.
        if (t.cycles == 0) return {StopInfo::Kind::HistoryBegin, {}, 0, {}, 0};
        --t.cycles;
        // Two bytes, the size of a 16-bit Thumb instruction.
        t.regs[kPc] -= 2;
        return {StopInfo::Kind::Step, {}, 0, {}, 0};
    }
    StopInfo reverse_continue() override {
        ++back_runs;
        // Leaves the cycle count alone, so steps back after this stop go on from where they were.
        if (next_back_run) return *next_back_run;
        t.cycles = 0;
        return {StopInfo::Kind::HistoryBegin, {}, 0, {}, 0};
    }
};

// Wraps a payload as the protocol sends it: "bs" sums to 0x62 + 0x73 = 0xd5 and becomes "$bs#d5".
// Nothing is escaped, so the payload must not contain '$', '#' or '}'.
std::string frame(std::string_view payload) {
    char sum[3];
    std::snprintf(sum, sizeof sum, "%02x", checksum(payload));
    std::string out = "$";
    out.append(payload).append("#").append(sum);
    return out;
}

// The session's replies to `packets`, in order.
std::vector<std::string> replies(Backwards& target, const std::vector<std::string>& packets) {
    fake::Script conn;
    for (const auto& p : packets) conn.chunks.push_back(frame(p));
    std::ostringstream log;
    GdbSession s(target, conn, SessionOptions{.slice_cycles = 100, .log = &log});
    s.run();
    std::vector<std::string> out;
    // The sent bytes are decoded one at a time and only whole packets are kept. An empty payload
    // still counts as a reply, so r[i] answers packets[i] as long as each packet gets exactly one.
    PacketDecoder d(1 << 20);
    for (char c : conn.sent)
        if (auto f = d.feed(static_cast<std::uint8_t>(c)); f && f->kind == Frame::Kind::Packet)
            out.push_back(f->payload);
    return out;
}

TEST(GdbSessionReverse, OnlyATargetWithAHistoryOffersAndServesBsAndBc) {
    Backwards plain;
    plain.reversible = false;
    const auto r = replies(plain, {"qSupported:swbreak+", "bs", "bc"});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].find("Reverse"), std::string::npos) << r[0];
    EXPECT_EQ(r[1], "") << "not supported";
    EXPECT_EQ(r[2], "");
    // The refusal comes from the session itself: neither reverse method of the target was called.
    EXPECT_EQ(plain.back_steps + plain.back_runs, 0);

    Backwards rev;
    const auto q = replies(rev, {"qSupported:swbreak+"});
    ASSERT_EQ(q.size(), 1u);
    EXPECT_NE(q[0].find(";ReverseStep+;ReverseContinue+"), std::string::npos) << q[0];
}

TEST(GdbSessionReverse, StepsBackAndRunsBackToTheStopsOfTheTarget) {
    Backwards rev;
    rev.t.watchpoints.insert({WatchKind::Write, fake::kCounterAddr, 4});
    rev.next_back_run = StopInfo{StopInfo::Kind::Watchpoint, WatchKind::Write, fake::kCounterAddr,
                                 {}, 0};
    // With one cycle for each "s", the count goes to 2, the first "bs" takes it to 1, "bc" leaves
    // it there, the next "bs" reaches 0, and the last two find no history.
    const auto r = replies(rev, {"s", "s", "bs", "bc", "bs", "bs", "bs"});
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[2], "T05thread:1;");
    EXPECT_EQ(r[3], "T05watch:20000040;thread:1;");
    EXPECT_EQ(r[4], "T05thread:1;");
    // Two steps forward, three back: the third goes past the beginning and says so.
    EXPECT_EQ(r[6], "T05replaylog:begin;thread:1;");
    EXPECT_EQ(rev.back_steps, 4);
    EXPECT_EQ(rev.back_runs, 1);
    // A '?' after the beginning of history reports it again.
    Backwards at_begin;
    // next_back_run is empty here, so "bc" goes straight to the beginning.
    const auto b = replies(at_begin, {"bc", "?"});
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0], "T05replaylog:begin;thread:1;");
    EXPECT_EQ(b[1], b[0]);
}

}  // namespace
