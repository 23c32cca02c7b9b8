// Reverse execution with the real debugger: gdb-multiarch against orvex-sim running the
// firmware image, driving reverse-stepi, reverse-continue (breakpoints and watchpoints),
// reverse-finish and reverse-next, and forward again through the same history.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "orvex/testing/child_process.hpp"
#include "orvex/testing/temp_dir.hpp"

using namespace std::chrono_literals;
using testing_support::ChildProcess;

namespace {

const std::string& kElf = testing_support::kFirmwareElf;

struct Server {
    ChildProcess proc;
    std::string port;
    explicit Server(std::vector<std::string> extra, const std::string& serial_out = "/dev/null")
        : proc([&] {
              std::vector<std::string> argv = {ORVEX_SIM,      kElf,       "--gdb",    "0",
                                               "--gdb-wait",   "--serial-out", serial_out};
              argv.insert(argv.end(), extra.begin(), extra.end());
              return argv;
          }()) {
        if (auto p = proc.wait_for(std::regex(R"(gdb: [^\n]*127\.0\.0\.1:(\d+))"), 10s)) port = *p;
    }
};

// Runs gdb on a command file of the test's own (loops need one); returns what it printed.
std::string gdb(const Server& s, const testing_support::TempDir& dir, const std::string& script) {
    const std::string file = dir.write("commands.gdb", script);
    return testing_support::run_command(std::string("timeout 300 ") + ORVEX_GDB_MULTIARCH +
                                        " -nx -batch -ex 'file " + kElf +
                                        "' -ex 'target remote 127.0.0.1:" + s.port +
                                        "' -x " + file + " 2>&1");
}

// A session: the server (--gdb-wait, with `extra`), gdb through `script`, and the server's
// exit when gdb detaches.
class GdbReverse : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_IMAGE();
        if (std::string(ORVEX_GDB_MULTIARCH).empty())
            GTEST_SKIP() << "gdb-multiarch was not found when the build was configured; "
                            "install it (scripts/install-deps.sh) and configure again";
    }
    std::string session(const std::string& script,
                        std::vector<std::string> extra = {"--gdb-exit-on-detach"},
                        const std::string& serial_out = "/dev/null") {
        Server s(std::move(extra), serial_out);
        EXPECT_FALSE(s.port.empty()) << s.proc.stderr_text();
        if (s.port.empty()) return {};
        const std::string out = gdb(s, dir, script);
        EXPECT_EQ(s.proc.wait_exit(60s), 0) << s.proc.stderr_text() << out;
        return out;
    }
    testing_support::TempDir dir{"gdb-reverse"};
};

// Lines "TAG i ..." of the output, by i.
std::map<int, std::string> tagged(const std::string& out, const std::string& tag) {
    std::map<int, std::string> m;
    const std::regex line("(^|\\n)" + tag + " (-?\\d+) ([^\\n]*)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line);
         it != std::sregex_iterator(); ++it)
        m[std::stoi((*it)[2])] = (*it)[3];
    return m;
}

// A gdb command that prints the registers and a few words of memory on one line.
std::string state_line(const std::string& tag, const std::string& index) {
    return "printf \"" + tag + " %d %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\\n\", " +
           index +
           ", $pc, $sp, $lr, $xpsr, $r0, $r1, $r2, $r3, $r7, "
           "*(unsigned*)&timer_counter, *(unsigned*)($sp)\n";
}

std::vector<long long> cycles(const std::string& out) {
    std::vector<long long> c;
    const std::regex re(R"(cycle (\d+), core clock)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
         ++it)
        c.push_back(std::stoll((*it)[1]));
    return c;
}

}  // namespace

TEST_F(GdbReverse, ReverseStepiThenStepiComesBackThroughTheSameStates) {
    // From the first instruction of the PWT's handler, back across the exception entry into
    // the main thread and forward again; then forward from the handler, the log to compare.
    constexpr int kSteps = 40;
    std::string script = "break PWT_IRQHandler\ncontinue\ncontinue\ndelete\n" +
                         state_line("AT", "0") + "set $i = 1\nwhile $i <= " +
                         std::to_string(kSteps) + "\nreverse-stepi\n" + state_line("BACK", "-$i") +
                         "set $i = $i + 1\nend\n" + "set $i = " + std::to_string(kSteps - 1) +
                         "\nwhile $i >= 0\nstepi\n" + state_line("FWD", "-$i") +
                         "set $i = $i - 1\nend\n" + "set $i = 1\nwhile $i <= " +
                         std::to_string(kSteps) + "\nstepi\n" + state_line("ON", "$i") +
                         "set $i = $i + 1\nend\nset $i = " + std::to_string(kSteps - 1) +
                         "\nwhile $i >= 0\nreverse-stepi\n" + state_line("ONBACK", "$i") +
                         "set $i = $i - 1\nend\ndetach\n";
    const std::string out = session( script);
    SCOPED_TRACE(out.substr(0, 20000));
    const auto at = tagged(out, "AT"), back = tagged(out, "BACK"), fwd = tagged(out, "FWD");
    const auto on = tagged(out, "ON"), onback = tagged(out, "ONBACK");
    ASSERT_EQ(back.size(), std::size_t(kSteps));
    ASSERT_EQ(fwd.size(), std::size_t(kSteps));
    ASSERT_EQ(on.size(), std::size_t(kSteps));
    ASSERT_EQ(onback.size(), std::size_t(kSteps));
    // Stepping forward from N steps back passes the states stepping back went through.
    for (int i = 1; i < kSteps; ++i) EXPECT_EQ(fwd.at(-i), back.at(-i)) << "at -" << i;
    EXPECT_EQ(fwd.at(0), at.at(0));
    // Forward from the handler, then back: the same states in the other order.
    for (int i = 1; i < kSteps; ++i) EXPECT_EQ(onback.at(i), on.at(i)) << "at " << i;
    EXPECT_EQ(onback.at(0), at.at(0));
    // Back across the entry: the main thread (no exception number in xPSR) before it.
    bool thread_mode = false;
    for (const auto& [i, line] : back) {
        std::istringstream fields(line);
        std::string pc, sp, lr, xpsr;
        fields >> pc >> sp >> lr >> xpsr;
        thread_mode = thread_mode || (std::stoul(xpsr, nullptr, 16) & 0x3F) == 0;
    }
    EXPECT_TRUE(thread_mode) << "never back in the main thread";
}

TEST_F(GdbReverse, ReverseContinueStopsAtTheLastBreakpointHitAndTheLastWrite) {
    const std::string out = session(
                                "break PWT_IRQHandler\n"
                                "continue\nmonitor time\n"
                                "continue\nmonitor time\n"
                                "continue\nmonitor time\n"
                                "reverse-continue\nmonitor time\n"
                                "reverse-continue\nmonitor time\n"
                                "continue\nmonitor time\n"
                                "delete\n"
                                "watch timer_counter\n"
                                "continue\ncontinue\n"
                                "print timer_counter\nmonitor time\n"
                                "reverse-continue\n"
                                "print timer_counter\n"
                                "print $pc\nbt 1\n"
                                "delete\nstepi\nprint timer_counter\n"
                                "detach\n");
    SCOPED_TRACE(out);
    const std::vector<long long> c = cycles(out);
    ASSERT_GE(c.size(), 7u);
    EXPECT_EQ(c[3], c[1]) << "back to the second hit";
    EXPECT_EQ(c[4], c[0]) << "back to the first hit";
    EXPECT_EQ(c[5], c[1]) << "forward again: the second hit, at the same cycle";
    // The watched variable: back to the instruction that wrote it last, in the RTC's handler,
    // with the value from before; one step on, the value written.
    const std::regex value(R"(\$(\d+) = (\d+)\n)");
    std::vector<long> values;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), value);
         it != std::sregex_iterator(); ++it)
        values.push_back(std::stol((*it)[2]));
    ASSERT_GE(values.size(), 3u);
    EXPECT_EQ(values[1], values[0] - 1) << "before the last write";
    EXPECT_EQ(values.back(), values[0]) << "the instruction writes it";
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(#0 .*RTC_ISR)"))) << "in the handler";
}

TEST_F(GdbReverse, ReverseFinishReturnsToTheCallInstruction) {
    const std::string out = session(
                                "break Pulse_Measurement\ncontinue\ndelete\n"
                                "next\nnext\n"
                                "reverse-finish\n"
                                "x/i $pc\nbt 1\n"
                                "reverse-next\nprint $pc\nnext\nprint $pc\n"
                                "detach\n");
    SCOPED_TRACE(out);
    // The call into Pulse_Measurement, in main.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(=> 0x[0-9a-f]+ <main\(\)\+\d+>:\s+bl\s+0x[0-9a-f]+ <Pulse_Measurement)")));
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(#0 .*main \(\))")));
}

TEST_F(GdbReverse, BackPastTheBeginningStopsThereAndSaysSo) {
    const std::string out = session(
                                "print $pc\nstepi\nstepi\nstepi\n"
                                "reverse-stepi\nreverse-stepi\nreverse-stepi\nreverse-stepi\n"
                                "print $pc\n"
                                "break main\ncontinue\nreverse-continue\nprint $pc\n"
                                "monitor history\ndetach\n");
    SCOPED_TRACE(out);
    EXPECT_TRUE(std::regex_search(out, std::regex("No more reverse-execution history")));
    const std::regex pc(R"(\$\d+ = \(void \(\*\)\(void\)\) (0x[0-9a-f]+))");
    std::vector<std::string> pcs;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), pc); it != std::sregex_iterator();
         ++it)
        pcs.push_back((*it)[1]);
    ASSERT_EQ(pcs.size(), 3u);
    EXPECT_EQ(pcs[1], pcs[0]) << "at the reset vector again";
    EXPECT_EQ(pcs[2], pcs[0]);
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(history: from cycle 0 \(0\.000000000 s\) to cycle \d+)")));
}

TEST_F(GdbReverse, AReplayedHistoryGivesTheSameRunAndShowsItOnce) {
    // The same session twice, forward only and with trips into the past on the way (back to
    // a watchpoint's last change, then forward over the signal switched from the debugger and
    // on to the end): the console and the VCD are the same files. What a replay runs again is
    // not shown again, and the switch is made again where it was made.
    const std::string forward =
        "break RTC_ISR\nset $i = 0\nwhile $i < 25\ncontinue\nset $i = $i + 1\nend\n"
        "monitor signal square:400Hz\n"
        "set $i = 0\nwhile $i < 20\ncontinue\nset $i = $i + 1\nend\n";
    const std::string back = "delete\nwatch counter_overflow\nreverse-continue\n"
                             "delete\nbreak RTC_ISR\nreverse-continue\nreverse-continue\n"
                             "reverse-stepi\nreverse-stepi\nstepi\n";
    std::string files[2][2];
    for (int with_reverse = 0; with_reverse < 2; ++with_reverse) {
        const std::string tag = with_reverse ? "reverse" : "forward";
        files[with_reverse][0] = (dir / (tag + ".txt")).string();
        files[with_reverse][1] = (dir / (tag + ".vcd")).string();
        const std::string out =
            session(forward + (with_reverse ? back : "") + "delete\ncontinue\n",
                    {"--gdb-exit-on-detach", "--seconds", "11", "--vcd", files[with_reverse][1]},
                    files[with_reverse][0]);
        SCOPED_TRACE(out);
        if (with_reverse) {
            EXPECT_TRUE(std::regex_search(out, std::regex("Hardware watchpoint 2: counter_overflow")));
            EXPECT_TRUE(std::regex_search(out, std::regex(R"(exited normally)")));
        }
    }
    const std::string console = testing_support::read_file(files[0][0]);
    EXPECT_EQ(testing_support::read_file(files[1][0]), console);
    EXPECT_EQ(testing_support::read_file(files[1][1]), testing_support::read_file(files[0][1]));
    // Three reports, the last two of the 400 Hz the debugger switched to.
    const std::regex report("Received: (\\d+)\\.\\d Hz");
    std::vector<int> hz;
    for (auto it = std::sregex_iterator(console.begin(), console.end(), report);
         it != std::sregex_iterator(); ++it)
        hz.push_back(std::stoi((*it)[1]));
    ASSERT_EQ(hz.size(), 3u) << console;
    EXPECT_EQ(hz[0], 0);
    for (int i : {1, 2}) EXPECT_NEAR(hz[i], 400, 1) << console;
}

TEST_F(GdbReverse, ReverseNextStepsBackOverTheCallsOfALine) {
    // In Pulse_Measurement, whose lines 41 and 42 each call a measuring function: next twice,
    // then reverse-next twice, over the calls, back to the line the breakpoint stopped at.
    // (gdb stops where a line's range in the line table begins: line 42 has one range for its
    // call and one for the store after it, so the first stop back is at the second, shown
    // with its address.)
    const std::string out = session(
        "break Pulse_Measurement\ncontinue\ncontinue\ndelete\n"
        "printf \"MARK fwd\\n\"\nnext\nnext\n"
        "printf \"MARK back\\n\"\nreverse-next\nreverse-next\nprint $pc\n"
        "printf \"MARK end\\n\"\ndetach\n");
    SCOPED_TRACE(out);
    const auto lines_between = [&](const std::string& from, const std::string& to) {
        const auto a = out.find("MARK " + from), b = out.find("MARK " + to);
        std::vector<std::string> lines;
        if (a == std::string::npos || b == std::string::npos) return lines;
        const std::string part = out.substr(a, b - a);
        const std::regex line(R"(\n(?:0x[0-9a-f]+\t)?(\d+)\t)");
        for (auto it = std::sregex_iterator(part.begin(), part.end(), line);
             it != std::sregex_iterator(); ++it)
            lines.push_back((*it)[1]);
        return lines;
    };
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        out, m, std::regex(R"(Breakpoint 1, Pulse_Measurement \(\) at [^\n]*:(\d+)\n)")));
    const std::string start = m[1];
    const std::vector<std::string> fwd = lines_between("fwd", "back");
    ASSERT_EQ(fwd.size(), 2u) << out;
    EXPECT_EQ(lines_between("back", "end"), (std::vector<std::string>{fwd[0], start}));
    // Still in Pulse_Measurement: the calls were stepped over, not into.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\$1 = [^\n]*<Pulse_Measurement\(\)\+\d+>)")));
}
