// Command handlers of a debugger session, driven by scripted packets against a fake target.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "fake_target.hpp"
#include "orvex/gdb/flash.hpp"
#include "orvex/gdb/packet.hpp"
#include "orvex/gdb/session.hpp"
#include "orvex/host/end_request.hpp"

using namespace orvex::gdb;

namespace {

// Frames a payload the way the debugger does: binary data arrives already escaped.
std::string frame(std::string_view payload) {
    char sum[3];
    std::snprintf(sum, sizeof sum, "%02x", checksum(payload));
    std::string out = "$";  // appends: g++ 12 warns falsely about "x" + std::string
    out.append(payload).append("#").append(sum);
    return out;
}

struct Session {
    fake::Target target;
    fake::Script conn;
    std::ostringstream log;
    SessionEnd end{};
    std::vector<std::string> replies;  // payloads the session sent, in order
    std::string acks;                  // the '+'/'-' it sent

    // Sends each packet (already framed when it starts with '$' or is raw bytes).
    void go(const std::vector<std::string>& packets, std::size_t packet_size = 4096) {
        for (const auto& p : packets)
            conn.chunks.push_back(p.empty() || p[0] == '$' || p[0] == '\x03' || p[0] == '+' ||
                                          p[0] == '-'
                                      ? p
                                      : frame(p));
        GdbSession s(target, conn,
                     SessionOptions{.packet_size = packet_size, .slice_cycles = 100, .log = &log});
        end = s.run();
        PacketDecoder d(1 << 20);
        for (char c : conn.sent) {
            if (auto f = d.feed(static_cast<std::uint8_t>(c))) {
                if (f->kind == Frame::Kind::Packet)
                    replies.push_back(f->payload);
                else if (f->kind == Frame::Kind::Ack)
                    acks += '+';
                else if (f->kind == Frame::Kind::Nak)
                    acks += '-';
            }
        }
    }
};

std::string hex(std::string_view s) { return to_hex(s); }
std::string unhex(std::string_view h) {
    auto b = from_hex(h);
    return b ? std::string(b->begin(), b->end()) : "<bad hex>";
}

}  // namespace

// An empty 'm' would tell the reader that more follows at the same offset, for ever.
TEST(GdbSession, ATransferOfLengthZeroIsRefused) {
    Session r;
    r.go({"qXfer:features:read:target.xml:0,0", "qXfer:features:read:target.xml:10,0"});
    ASSERT_EQ(r.replies.size(), 2u);
    EXPECT_EQ(r.replies[0], "E01");
    EXPECT_EQ(r.replies[1], "E01");
}

TEST(GdbSession, HandshakeAndTargetDescription) {
    Session r;
    r.go({"qSupported:multiprocess+;swbreak+;xmlRegisters=arm",
          "qXfer:features:read:target.xml:0,80", "qXfer:features:read:target.xml:80,ffff",
          "qXfer:features:read:other.xml:0,100", "qXfer:features:read:target.xml:100000,10",
          "qAttached", "qC", "qfThreadInfo", "qsThreadInfo", "vMustReplyEmpty", "?"});
    ASSERT_EQ(r.replies.size(), 11u);
    EXPECT_NE(r.replies[0].find("PacketSize=1000"), std::string::npos);
    EXPECT_NE(r.replies[0].find("qXfer:features:read+"), std::string::npos);
    // Two chunks make up the whole description: 'm' while more follows, 'l' for the last.
    ASSERT_EQ(r.replies[1][0], 'm');
    ASSERT_EQ(r.replies[2][0], 'l');
    EXPECT_EQ(r.replies[1].size(), 0x81u);
    EXPECT_EQ(r.replies[1].substr(1) + r.replies[2].substr(1), GdbSession::target_xml());
    EXPECT_EQ(r.replies[3], "E00");
    EXPECT_EQ(r.replies[4], "l");
    EXPECT_EQ(r.replies[5], "1");
    EXPECT_EQ(r.replies[6], "QC1");
    EXPECT_EQ(r.replies[7], "m1");
    EXPECT_EQ(r.replies[8], "l");
    EXPECT_EQ(r.replies[9], "");
    EXPECT_EQ(r.replies[10], "T02thread:1;");
    EXPECT_EQ(r.acks, std::string(11, '+'));
    EXPECT_EQ(r.end, SessionEnd::Disconnected);
    EXPECT_FALSE(r.target.attached);  // detached again when the session ends
}

TEST(GdbSession, TargetDescriptionNamesTheMProfileRegistersInOrder) {
    const std::string& xml = GdbSession::target_xml();
    EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
    EXPECT_NE(xml.find("org.gnu.gdb.arm.m-system"), std::string::npos);
    const char* names[] = {"r0",   "r12", "sp",  "lr",      "pc",
                           "xpsr", "msp", "psp", "primask", "control"};
    const unsigned nums[] = {0, 12, 13, 14, 15, kXpsr, kMsp, kPsp, kPrimask, kControl};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const std::string reg = std::string("name=\"") + names[i] + "\" bitsize=\"32\" regnum=\"" +
                                std::to_string(nums[i]) + "\"";
        EXPECT_NE(xml.find(reg), std::string::npos) << reg;
    }
}

TEST(GdbSession, Registers) {
    Session r;
    for (unsigned i = 0; i < kRegCount; ++i) r.target.regs[i] = 0x01010101u * i;
    std::string g_all;
    for (unsigned i = 0; i < kRegCount; ++i) g_all += le32_hex(0xA0000000u + i);
    r.go({"g", "pf", "p10", "p15", "p20", "Pf=78563412", "G" + g_all, "G1234", "Pzz=00000000",
          "P1=123", "p"});
    ASSERT_EQ(r.replies.size(), 11u);
    EXPECT_EQ(r.replies[0].size(), kRegCount * 8u);
    EXPECT_EQ(r.replies[0].substr(15 * 8, 8), le32_hex(0x0F0F0F0F));
    EXPECT_EQ(r.replies[1], le32_hex(0x0F0F0F0F));
    EXPECT_EQ(r.replies[2], le32_hex(0x10101010));  // xpsr
    EXPECT_EQ(r.replies[3], "E16");                 // one past control
    EXPECT_EQ(r.replies[4], "E16");
    EXPECT_EQ(r.replies[5], "OK");
    EXPECT_EQ(r.replies[6], "OK");
    EXPECT_EQ(r.target.regs[kPc], 0xA000000Fu);  // G overwrote the P
    EXPECT_EQ(r.target.regs[kControl], 0xA0000014u);
    EXPECT_EQ(r.replies[7], "E01");
    EXPECT_EQ(r.replies[8], "E01");
    EXPECT_EQ(r.replies[9], "E01");
    EXPECT_EQ(r.replies[10], "E01");
}

TEST(GdbSession, Memory) {
    Session r;
    for (unsigned i = 0; i < fake::kRamSize; ++i) r.target.ram[i] = static_cast<std::uint8_t>(i);
    const std::string bin = std::string("\x7d\x5d") + "\x7d\x03" + "A" + '\0';  // } # A NUL
    r.go({"m20000010,4", "M20000020,3:aabbcc", "X20000030,4:" + bin, "X20000000,0:",
          "m1fffffff,2",  // straddles the start of the map
          "m200000fe,4",  // runs past its end
          "M40000000,1:00", "m20000000,2000", "mzz,4", "m20000000", "M20000020,2:aabbcc",
          "M20000020,1:g0", "m20000020,3", "m20000030,4"});
    ASSERT_EQ(r.replies.size(), 14u);
    EXPECT_EQ(r.replies[0], "10111213");
    EXPECT_EQ(r.replies[1], "OK");
    EXPECT_EQ(r.replies[2], "OK");
    EXPECT_EQ(r.replies[3], "OK");  // the debugger's probe for X support
    EXPECT_EQ(r.replies[4], "E0e");
    EXPECT_EQ(r.replies[5], "E0e");
    EXPECT_EQ(r.replies[6], "E0e");
    EXPECT_EQ(r.replies[7], "E02");  // more than a reply can carry
    EXPECT_EQ(r.replies[8], "E01");
    EXPECT_EQ(r.replies[9], "E01");
    EXPECT_EQ(r.replies[10], "E01");  // length and data disagree
    EXPECT_EQ(r.replies[11], "E01");
    EXPECT_EQ(r.replies[12], "aabbcc");
    EXPECT_EQ(r.replies[13], "7d234100");
}

TEST(GdbSession, BadChecksumIsAnsweredWithNakAndTheResendIsServed) {
    Session r;
    r.go({"$g#00", "$?#3f", "-"});
    EXPECT_EQ(r.acks, "-+");
    ASSERT_EQ(r.replies.size(), 2u);  // the '?' reply, then sent again after the NAK
    EXPECT_EQ(r.replies[0], r.replies[1]);
    EXPECT_NE(r.log.str().find("bad checksum"), std::string::npos);
}

TEST(GdbSession, OversizedPacketGetsAnErrorNotADisconnect) {
    Session r;
    r.go({encode_packet("M20000000,100:" + std::string(0x200, '0')), "?"}, 64);
    ASSERT_EQ(r.replies.size(), 2u);
    EXPECT_EQ(r.replies[0], "E02");
    EXPECT_EQ(r.replies[1], "T02thread:1;");
    EXPECT_NE(r.log.str().find("longer than 64 bytes"), std::string::npos);
}

TEST(GdbSession, NoAckModeStopsAcknowledgements) {
    Session r;
    r.go({"QStartNoAckMode", "+", "?", "g"});
    EXPECT_EQ(r.acks, "+");  // only the QStartNoAckMode packet itself is acknowledged
    ASSERT_EQ(r.replies.size(), 3u);
    EXPECT_EQ(r.replies[0], "OK");
}

TEST(GdbSession, StopReplies) {
    struct Case {
        const char* what;
        std::vector<std::string> packets;
        std::uint64_t lockup_at;
        std::string reply;
    };
    const std::string counter = "20000040";
    const std::vector<Case> cases = {
        {"breakpoint", {"Z0,820,2", "c"}, ~0ull, "T05thread:1;"},
        {"hardware breakpoint", {"Z1,820,2", "vCont;c"}, ~0ull, "T05thread:1;"},
        {"write watchpoint", {"Z2," + counter + ",4", "c"}, ~0ull, "T05watch:20000040;thread:1;"},
        {"access watchpoint", {"Z4," + counter + ",1", "c"}, ~0ull, "T05awatch:20000040;thread:1;"},
        {"step", {"s"}, ~0ull, "T05thread:1;"},
        {"vCont step of thread 1", {"vCont;s:1;c"}, ~0ull, "T05thread:1;"},
        {"Ctrl-C while running", {"c", "", "", "\x03"}, ~0ull, "T02thread:1;"},
        {"lock-up", {"c", "", "", ""}, 250, "T0bthread:1;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session r;
        r.target.lockup_at = c.lockup_at;
        r.go(c.packets);
        ASSERT_FALSE(r.replies.empty());
        EXPECT_EQ(r.replies.back(), c.reply);
    }
}

TEST(GdbSession, ContinueStopsAtTheBreakpointAndRemovalLetsItRun) {
    Session r;
    r.go({"Z0,820,2", "c", "p f", "z0,820,2", "Z0,820,2", "z0,820,2", "z0,820,2", "c", "", "\x03"});
    ASSERT_EQ(r.replies.size(), 8u);
    EXPECT_EQ(r.replies[1], "T05thread:1;");
    EXPECT_EQ(r.replies[2], "E01");  // a space is not a register number
    EXPECT_EQ(r.replies[6], "E10");  // removing a breakpoint that is not there
    EXPECT_EQ(r.replies[7], "T02thread:1;");
    // The program ran for a while in slices, looking for the Ctrl-C between them.
    EXPECT_GE(r.target.slices, 2);
}

TEST(GdbSession, LockupIsReportedOnTheConsoleBeforeTheStop) {
    Session r;
    r.target.lockup_at = 5;
    r.go({"c"});
    ASSERT_EQ(r.replies.size(), 2u);
    ASSERT_EQ(r.replies[0][0], 'O');
    EXPECT_EQ(unhex(r.replies[0].substr(1)), "lock-up at pc 0x1234\n");
    EXPECT_EQ(r.replies[1], "T0bthread:1;");
}

TEST(GdbSession, MonitorCommands) {
    Session r;
    r.target.cycles = 20'000'001;
    r.go({"qRcmd," + hex("time"), "qRcmd," + hex("reset"), "qRcmd," + hex("frobnicate"), "qRcmd,zz",
          "qRcmd," + hex("help")});
    // Each command: console text in 'O' packets, then the result.
    ASSERT_EQ(r.replies.size(), 9u);
    EXPECT_EQ(unhex(r.replies[0].substr(1)),
              "simulated time 1.000000050000 s, cycle 20000001, core clock 20.000000 MHz\n");
    EXPECT_EQ(r.replies[1], "OK");
    EXPECT_EQ(r.target.resets, 1);
    EXPECT_EQ(r.target.cycles, 0u);
    EXPECT_EQ(r.replies[3], "OK");
    EXPECT_NE(unhex(r.replies[4].substr(1)).find("unknown monitor command 'frobnicate'"),
              std::string::npos);
    EXPECT_EQ(r.replies[5], "E01");
    EXPECT_EQ(r.replies[6], "E01");
    EXPECT_NE(unhex(r.replies[7].substr(1)).find("reset"), std::string::npos);
}

TEST(GdbSession, EndsOfASession) {
    {
        Session r;
        r.go({"Z0,900,2", "Z2,20000040,4", "D"});
        EXPECT_EQ(r.end, SessionEnd::Detached);
        EXPECT_EQ(r.replies.back(), "OK");
        // The target must not stop on the departed debugger's points.
        EXPECT_TRUE(r.target.breakpoints.empty());
        EXPECT_TRUE(r.target.watchpoints.empty());
        EXPECT_FALSE(r.target.attached);
    }
    {
        Session r;
        r.go({"k", "?"});
        EXPECT_EQ(r.end, SessionEnd::Killed);
        EXPECT_TRUE(r.replies.empty());
    }
    {
        Session r;  // the script ends (connection closes) while the target runs
        r.go({"Z0,9000,2", "c", ""});
        EXPECT_EQ(r.end, SessionEnd::Disconnected);
        EXPECT_TRUE(r.target.breakpoints.empty());
        EXPECT_NE(r.log.str().find("disconnected while the target was running"), std::string::npos);
    }
}

TEST(GdbSession, UnsupportedAndMalformedPackets) {
    Session r;
    r.go({"qTStatus", "vFlashErase:0,400", "Z9,0,0", "Z0", "Z0,zz,2", "vCont;x", "c12x", "Hg0",
          "vCont?", "vCont;t"});
    ASSERT_EQ(r.replies.size(), 10u);
    EXPECT_EQ(r.replies[0], "");
    EXPECT_EQ(r.replies[1], "");
    EXPECT_EQ(r.replies[2], "");
    EXPECT_EQ(r.replies[3], "E01");
    EXPECT_EQ(r.replies[4], "E01");
    EXPECT_EQ(r.replies[5], "E01");
    EXPECT_EQ(r.replies[6], "E01");
    EXPECT_EQ(r.replies[7], "OK");
    EXPECT_EQ(r.replies[8], "vCont;c;C;s;S;t");
    EXPECT_EQ(r.replies[9], "T02thread:1;");
}

// ---- The run's rules under the debugger: the time limit, pacing, an end from outside ----

TEST(NextSlice, StaysInsideTheLimit) {
    // The fake target: 50 ns a cycle (20 MHz), or no clock at all.
    struct Case {
        const char* what;
        std::uint64_t now;  // cycle
        double hz;
        RunLimit limit;
        std::uint64_t max_cycles;
        std::uint64_t cycles;
        bool time_up;
    };
    const Case cases[] = {
        {"a whole slice", 0, 20e6, {}, 100, 100, false},
        {"the cycle limit cuts it", 950, 20e6, {.cycles = 1000}, 100, 50, false},
        {"the time limit cuts it, rounded up to a whole cycle",
         0,
         20e6,
         {.picos = 1'020'001},
         100,
         21,
         false},
        {"at the limit", 20, 20e6, {.picos = 1'000'000}, 100, 0, true},
        {"past the cycle limit", 1001, 20e6, {.cycles = 1000}, 100, 0, true},
        {"no clock: only cycles count", 0, 0, {.picos = 1}, 100, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Target t;
        t.cycles = c.now;
        t.hz = c.hz;
        const Slice s = next_slice(t, c.limit, nullptr, c.max_cycles);
        EXPECT_EQ(s.cycles, c.cycles);
        EXPECT_EQ(s.time_up, c.time_up);
        EXPECT_FALSE(s.wait_until);
    }
}

namespace {

struct EndRequests : ::testing::Test {
    void SetUp() override { orvex::host::clear_end_request(); }
    void TearDown() override { orvex::host::clear_end_request(); }
};

// A session with a limit, a pacer or monitor commands of its own.
struct RunSession {
    fake::Target target;
    fake::Script conn;
    std::ostringstream log;
    std::vector<std::string> replies;
    SessionEnd end{};
    void go(const std::vector<std::string>& packets, SessionOptions o) {
        for (const auto& p : packets)
            conn.chunks.push_back(p.empty() || p[0] == '\x03' ? p : frame(p));
        o.log = &log;
        GdbSession s(target, conn, o);
        end = s.run();
        PacketDecoder d(1 << 20);
        for (char c : conn.sent)
            if (auto f = d.feed(static_cast<std::uint8_t>(c)); f && f->kind == Frame::Kind::Packet)
                replies.push_back(f->payload);
    }
};

}  // namespace

using GdbSessionRun = EndRequests;

TEST_F(GdbSessionRun, TheTimeLimitEndsAContinueAndAStepAsAnExit) {
    // 50 ns a cycle: 1 ms is 20000 cycles.
    for (const char* resume : {"c", "vCont;c", "s"}) {
        SCOPED_TRACE(resume);
        RunSession r;
        r.target.cycles = resume[0] == 's' ? 20'000 : 0;
        r.go({"Z0,900000,2", resume, "?"},
             {.slice_cycles = 1'000'000, .limit = {.picos = 1'000'000'000}});
        EXPECT_EQ(r.end, SessionEnd::TimeUp);
        ASSERT_EQ(r.replies.size(), 3u);  // OK, the console line, W00; nothing after it
        EXPECT_NE(unhex(r.replies[1].substr(1)).find("time limit is reached at 0.001000000000 s"),
                  std::string::npos)
            << unhex(r.replies[1].substr(1));
        EXPECT_EQ(r.replies[2], "W00");
        EXPECT_EQ(r.target.cycles, 20'000u);  // exactly at the limit, not a slice beyond it
        EXPECT_TRUE(r.target.breakpoints.empty());
    }
}

TEST_F(GdbSessionRun, AnEndFromOutsideTerminatesARunningTargetAndDropsAHaltedOne) {
    {
        // The signal arrives while the target runs (here: during its 3rd slice).
        RunSession r;
        r.target.on_slice = [&r] {
            if (r.target.slices == 3) orvex::host::request_end(SIGTERM);
        };
        r.go({"c", "", "", "", "", "?"}, {.slice_cycles = 100});
        EXPECT_EQ(r.end, SessionEnd::Ended);
        ASSERT_EQ(r.replies.size(), 2u);
        EXPECT_NE(unhex(r.replies[0].substr(1)).find("SIGTERM"), std::string::npos);
        EXPECT_EQ(r.replies[1], "X0f");  // SIGTERM in the protocol's numbers
        EXPECT_EQ(r.target.slices, 3);
    }
    orvex::host::clear_end_request();
    {
        // Halted: the debugger waits for nothing, so nothing is sent; the session just ends.
        RunSession r;
        r.conn.on_receive = [&r] {
            if (r.conn.next == 2) orvex::host::request_end(SIGINT);
        };
        r.go({"g", "", "g", "g"}, {});
        EXPECT_EQ(r.end, SessionEnd::Ended);
        EXPECT_EQ(r.replies.size(), 1u);  // the first g only
        EXPECT_FALSE(r.target.attached);
        EXPECT_NE(r.log.str().find("the run ends"), std::string::npos) << r.log.str();
    }
}

TEST_F(GdbSessionRun, APacedTargetWaitsForTheWallClockAndForgetsTheTimeItWasHalted) {
    // A wall clock that only the test moves: it stands still, so the target may not run
    // at all, until the debugger's Ctrl-C ends the continue.
    orvex::host::Pacer::WallClock::time_point wall{};
    orvex::host::Pacer pacer(true, [&wall] { return wall; });
    RunSession r;
    r.conn.on_receive = [&] { wall += std::chrono::microseconds(1); };
    r.go({"c", "", "", "\x03", "c", "", "\x03"}, {.slice_cycles = 100, .pacer = &pacer});
    ASSERT_EQ(r.replies.size(), 2u);
    EXPECT_EQ(r.replies[0], "T02thread:1;");
    EXPECT_EQ(r.target.cycles, 0u);  // 1 us a look is less than a step worth waking for
    EXPECT_EQ(r.target.slices, 0);

    // Now the wall clock moves 2 ms between two looks at the connection: the target runs
    // those 2 ms (40000 cycles) each time, however long a slice may be. The continue starts
    // with nothing allowed (a wait), then runs twice before the Ctrl-C.
    RunSession paced;
    orvex::host::Pacer p2(true, [&wall] { return wall; });
    paced.conn.on_receive = [&] { wall += std::chrono::milliseconds(2); };
    paced.go({"c", "", "", "\x03"}, {.slice_cycles = 1'000'000, .pacer = &p2});
    ASSERT_EQ(paced.replies.size(), 1u);
    EXPECT_EQ(paced.replies[0], "T02thread:1;");
    EXPECT_EQ(paced.target.cycles, 2u * 40'000u);
}

TEST(GdbSession, ExtendedModeRestartsTheProgramAndSurvivesAKill) {
    Session r;
    r.target.cycles = 500;
    r.go(
        {"vRun;", "!", "Z0,900,2", "vRun;", "k", "?", "c", "vKill;a410", "vRun;", "R00", "?", "D"});
    ASSERT_EQ(r.replies.size(), 11u);  // R has no reply
    EXPECT_EQ(r.replies[0], "E10");    // not without '!'
    EXPECT_EQ(r.replies[1], "OK");
    EXPECT_EQ(r.replies[3], "T05thread:1;");  // stopped at the reset vector
    EXPECT_EQ(r.replies[4], "OK");            // the kill: the server stays
    EXPECT_EQ(r.replies[5], "W00");           // no program now
    EXPECT_EQ(r.replies[6], "E10");           // nothing to continue
    EXPECT_EQ(r.replies[7], "OK");
    EXPECT_EQ(r.replies[8], "T05thread:1;");
    EXPECT_EQ(r.replies[9], "T05thread:1;");  // after R
    EXPECT_EQ(r.replies[10], "OK");
    EXPECT_EQ(r.target.resets, 5);  // vRun, k, vKill, vRun, R
    EXPECT_EQ(r.end, SessionEnd::Detached);
}

TEST_F(GdbSessionRun, MonitorCommandsOfTheProgramAroundTheServer) {
    std::string seen;
    const std::vector<MonitorCommand> extra = {
        {"echo", "TEXT", "says TEXT back",
         [&seen](std::string_view a) {
             seen = a;
             return std::string(a) + "\n";
         }},
        {"fail", "", "always fails",
         [](std::string_view) -> std::string { throw std::invalid_argument("no such thing"); }},
    };
    RunSession r;
    r.go({"qRcmd," + hex("echo  two words "), "qRcmd," + hex("fail"), "qRcmd," + hex("help")},
         {.monitor = &extra});
    ASSERT_EQ(r.replies.size(), 6u);
    EXPECT_EQ(seen, "two words");
    EXPECT_EQ(unhex(r.replies[0].substr(1)), "two words\n");
    EXPECT_EQ(r.replies[1], "OK");
    EXPECT_EQ(unhex(r.replies[2].substr(1)), "monitor fail: no such thing\n");
    EXPECT_EQ(r.replies[3], "E01");
    const std::string help = unhex(r.replies[4].substr(1));
    for (const char* line : {"  reset      reset the chip", "  echo TEXT  says TEXT back",
                             "  fail       always fails"})
        EXPECT_NE(help.find(line), std::string::npos) << line << " in:\n" << help;
}

// With a memory map, the session offers it (qXfer:memory-map:read, in chunks like the target
// description) and takes flash packets; without one it offers neither.
TEST(GdbSession, MemoryMapAndFlashPacketsOnlyForATargetWithAMap) {
    Session plain;
    plain.go({"qSupported", "qXfer:memory-map:read::0,100", "vFlashDone"});
    ASSERT_EQ(plain.replies.size(), 3u);
    EXPECT_EQ(plain.replies[0].find("memory-map"), std::string::npos);
    EXPECT_EQ(plain.replies[1], "");
    EXPECT_EQ(plain.replies[2], "");  // not supported

    Session mapped;
    mapped.target.map = {{MemoryRegion::Kind::Flash, fake::kRamBase, 0x80, 0x20},
                         {MemoryRegion::Kind::Ram, fake::kRamBase + 0x80, 0x80, 0}};
    mapped.go({"qSupported", "qXfer:memory-map:read::0,40", "qXfer:memory-map:read::40,fff",
               "vFlashErase:20000000,20", "vFlashWrite:20000000:hi", "vFlashDone", "m20000000,2"});
    ASSERT_EQ(mapped.replies.size(), 7u);
    EXPECT_NE(mapped.replies[0].find(";qXfer:memory-map:read+"), std::string::npos);
    ASSERT_EQ(mapped.replies[1][0], 'm');
    ASSERT_EQ(mapped.replies[2][0], 'l');
    EXPECT_EQ(mapped.replies[1].substr(1) + mapped.replies[2].substr(1),
              memory_map_xml(mapped.target.map));
    EXPECT_EQ(mapped.replies[3], "OK");
    EXPECT_EQ(mapped.replies[4], "OK");
    EXPECT_EQ(mapped.replies[5], "OK");
    EXPECT_EQ(mapped.replies[6], hex("hi"));
}
