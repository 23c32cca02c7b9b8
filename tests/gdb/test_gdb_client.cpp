// gdb-multiarch, and a raw protocol client, against the GDB server on the simulated board
// running the real firmware image.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "orvex/gdb/packet.hpp"
#include "orvex/testing/child_process.hpp"
#include "orvex/testing/temp_dir.hpp"

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::run_command;

namespace {

const std::string& kElf = testing_support::kFirmwareElf;

// orvex-sim with a gdb server on a free port; `port` is the one it reports.
struct Server {
    ChildProcess proc;
    std::string port;
    explicit Server(std::vector<std::string> extra, const std::string& serial_out = "/dev/null")
        : proc([&] {
              std::vector<std::string> argv = {ORVEX_SIM, kElf,           "--gdb",
                                               "0",       "--serial-out", serial_out};
              argv.insert(argv.end(), extra.begin(), extra.end());
              return argv;
          }()) {
        if (auto p = proc.wait_for(std::regex(R"(gdb: [^\n]*127\.0\.0\.1:(\d+))"), 10s)) port = *p;
    }
};

std::string gdb_command(const std::string& port, const std::vector<std::string>& commands,
                        const char* mode = "remote") {
    std::string cmd = std::string("timeout 120 ") + ORVEX_GDB_MULTIARCH + " -nx -batch -ex 'file " +
                      kElf + "' -ex 'target " + mode + " 127.0.0.1:" + port + "'";
    for (const auto& c : commands) cmd += " -ex '" + c + "'";
    return cmd;
}

std::string gdb(const Server& s, const std::vector<std::string>& commands,
                const char* mode = "remote") {
    return run_command(gdb_command(s.port, commands, mode));
}

// Skips a test that needs gdb-multiarch when the build did not find it.
#define SKIP_WITHOUT_GDB()                                                                \
    do {                                                                                  \
        if (std::string(ORVEX_GDB_MULTIARCH).empty())                                     \
            GTEST_SKIP() << "gdb-multiarch was not found when the build was configured; " \
                            "install it (scripts/install-deps.sh) and configure again";   \
    } while (0)

bool contains(const std::string& text, const std::string& re) {
    return std::regex_search(text, std::regex(re));
}

}  // namespace

TEST(GdbClient, HandlerBreakpointBacktraceFinishWatchAndReset) {
    SKIP_WITHOUT_IMAGE();
    SKIP_WITHOUT_GDB();
    const testing_support::TempDir dir("gdb-client");
    const std::string summary = (dir / "summary.json").string();
    Server s({"--gdb-wait", "--gdb-exit-on-detach", "--summary-json", summary});
    ASSERT_FALSE(s.port.empty()) << s.proc.stderr_text();
    const std::string out =
        gdb(s, {"break PWT_IRQHandler", "continue", "bt", "finish", "print positive_pulse",
                "print negative_pulse", "delete", "watch timer_counter", "continue", "continue",
                "continue", "delete", "monitor time", "monitor reset", "maint flush register-cache",
                "print $pc", "info registers", "detach"});
    SCOPED_TRACE(out);
    EXPECT_TRUE(contains(out, R"(Breakpoint 1, PWT_IRQHandler \(\))"));
    // The unwinder goes through the exception frame back to the interrupted main loop.
    EXPECT_TRUE(contains(out, R"(#1  <signal handler called>)"));
    EXPECT_TRUE(contains(out, R"(#\d+ +(0x[0-9a-f]+ in )?main \(\) at .*main\.cpp)"));
    // The first measurement of a 125 Hz square wave: 4 ms high and 4 ms low at 156250/s.
    EXPECT_TRUE(contains(out, R"(\$1 = 625\n)"));
    EXPECT_TRUE(contains(out, R"(\$2 = 625\n)"));
    // Each stop of the watchpoint is one tick later than the one before.
    const std::regex change(R"(Old value = (\d+)\nNew value = (\d+))");
    std::vector<std::pair<long, long>> changes;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), change);
         it != std::sregex_iterator(); ++it)
        changes.emplace_back(std::stol((*it)[1]), std::stol((*it)[2]));
    ASSERT_EQ(changes.size(), 3u);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].second, changes[i].first + 1);
        if (i) {
            EXPECT_EQ(changes[i].first, changes[i - 1].second);
        }
    }
    EXPECT_TRUE(
        contains(out, R"(simulated time 0\.[0-9]{12} s, cycle \d+, core clock 20\.000000 MHz)"));
    EXPECT_TRUE(contains(out, "chip reset"));
    EXPECT_TRUE(contains(out, R"(\$3 = .*<__thumb_startup)"));
    for (const char* reg : {"r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "control"})
        EXPECT_TRUE(contains(out, std::string("\n") + reg + " +0x")) << reg;
    EXPECT_TRUE(contains(out, R"(\[Inferior 1 \(Remote target\) detached\])"));
    EXPECT_EQ(s.proc.wait_exit(10s), 0);
    EXPECT_TRUE(
        contains(s.proc.stderr_text(), "debugger detached at cycle \\d+; the simulation ends"));
    // The summary says how the run ended: not the time running out.
    EXPECT_TRUE(contains(testing_support::read_file(summary),
                         R"("exit": \{\s*"code": 0,\s*"reason": "debugger-detached")"))
        << testing_support::read_file(summary);
}

TEST(GdbClient, BkptInDefaultHandlerHaltsWithSigtrapAndStepsOver) {
    SKIP_WITHOUT_IMAGE();
    SKIP_WITHOUT_GDB();
    Server s({"--gdb-wait", "--gdb-exit-on-detach"});
    ASSERT_FALSE(s.port.empty()) << s.proc.stderr_text();
    // Line 0 has no handler of its own: enable and pend it at the NVIC from the debugger.
    const std::string out =
        gdb(s, {"break main", "continue", "set {unsigned}0xE000E100 = 1",
                "set {unsigned}0xE000E200 = 1", "continue", "bt", "stepi", "print $pc", "detach"});
    SCOPED_TRACE(out);
    EXPECT_TRUE(contains(out, "Program received signal SIGTRAP"));
    EXPECT_TRUE(contains(out, R"(#0  Default_Handler \(\))"));
    EXPECT_TRUE(contains(out, R"(#2  main \(\))"));
    EXPECT_TRUE(contains(out, R"(\$1 = .*<Default_Handler\(\)\+2>)"));
    EXPECT_EQ(s.proc.wait_exit(10s), 0);
}

namespace {

// Speaks the protocol directly: for what gdb's batch mode cannot do (Ctrl-C, vanishing).
class RawClient {
public:
    explicit RawClient(const std::string& port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { close(); }
    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send_raw(std::string_view bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void send(std::string_view payload) { send_raw(orvex::gdb::encode_packet(payload)); }
    // The next packet's payload ('O' console packets included); empty on a time-out.
    std::string reply() {
        orvex::gdb::PacketDecoder d(1 << 16);
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            if (!pending_.empty()) {
                std::string p = pending_.front();
                pending_.erase(pending_.begin());
                return p;
            }
            char c;
            timeval tv{0, 100'000};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (::recv(fd_, &c, 1, 0) != 1) continue;
            if (auto f = decoder_.feed(static_cast<std::uint8_t>(c));
                f && f->kind == orvex::gdb::Frame::Kind::Packet)
                pending_.push_back(f->payload);
        }
        return {};
    }
    // The cycle that `monitor time` reports.
    long long cycle() {
        send("qRcmd," + orvex::gdb::to_hex(std::string_view("time")));
        const std::string o = reply();
        EXPECT_EQ(reply(), "OK");
        const auto bytes = orvex::gdb::from_hex(o.substr(1));
        const std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : "";
        std::smatch m;
        if (!std::regex_search(text, m, std::regex(R"(cycle (\d+))"))) return -1;
        return std::stoll(m[1]);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    orvex::gdb::PacketDecoder decoder_{1 << 16};
    std::vector<std::string> pending_;
};

}  // namespace

TEST(GdbServerLive, CtrlCHaltsTimeStandsStillAndAVanishedDebuggerLeavesTheRunGoing) {
    SKIP_WITHOUT_IMAGE();
    // No --gdb-wait: the board runs from the start and the debugger attaches on the way.
    // Paced to the wall clock, so that the run is still going when the debugger vanishes,
    // however fast the simulator is.
    Server s({"--realtime", "--seconds", "2"});
    ASSERT_FALSE(s.port.empty()) << s.proc.stderr_text();
    std::this_thread::sleep_for(100ms);  // the board runs meanwhile
    RawClient c(s.port);
    ASSERT_TRUE(c.connected());
    c.send("QStartNoAckMode");
    while (c.reply() != "OK") {
    }
    const long long t0 = c.cycle();
    ASSERT_GT(t0, 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(c.cycle(), t0);  // halted: no simulated time passes

    c.send("c");
    std::this_thread::sleep_for(100ms);
    c.send_raw("\x03");
    EXPECT_EQ(c.reply(), "T02thread:1;");
    const long long t1 = c.cycle();
    EXPECT_GT(t1, t0);

    // Memory outside the map and a malformed packet are answered, not fatal.
    c.send("m30000000,4");
    EXPECT_EQ(c.reply(), "E0e");
    c.send("Z0,zz,2");
    EXPECT_EQ(c.reply(), "E01");

    c.send("c");
    std::this_thread::sleep_for(50ms);
    c.close();  // gone without D or k
    EXPECT_EQ(s.proc.wait_exit(60s), 0) << s.proc.stderr_text();
    const std::string err = s.proc.stderr_text();
    EXPECT_TRUE(contains(err, "disconnected while the target was running")) << err;
    EXPECT_TRUE(contains(err, "the simulation goes on")) << err;
}

TEST(GdbServerLive, PortInUseIsAClearError) {
    SKIP_WITHOUT_IMAGE();
    Server first({"--gdb-wait"});
    ASSERT_FALSE(first.port.empty());
    ChildProcess second({ORVEX_SIM, kElf, "--gdb", first.port, "--serial-out", "/dev/null"});
    EXPECT_EQ(second.wait_exit(10s), 2);
    EXPECT_TRUE(contains(second.stderr_text(), "cannot listen on 127\\.0\\.0\\.1:" + first.port +
                                                   ": Address already in use; choose another port"))
        << second.stderr_text();
}

namespace {

// Every "simulated time S s, cycle C" that `monitor time` printed, in order.
std::vector<std::pair<double, long long>> monitor_times(const std::string& out) {
    std::vector<std::pair<double, long long>> t;
    const std::regex re(R"(simulated time ([0-9.]+) s, cycle (\d+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
         ++it)
        t.emplace_back(std::stod((*it)[1]), std::stoll((*it)[2]));
    return t;
}

// "S s simulated in W s wall" from the summary.
std::pair<double, double> summary_times(const std::string& err) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex(R"(([0-9.]+) s simulated in ([0-9.]+) s wall)")))
        return {-1, -1};
    return {std::stod(m[1]), std::stod(m[2])};
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(GdbClient, AttachesToARunningRealtimeBoardWhereItIsAndDetachLetsItRunOn) {
    SKIP_WITHOUT_IMAGE();
    SKIP_WITHOUT_GDB();
    Server s({"--realtime", "--seconds", "inf"});
    ASSERT_FALSE(s.port.empty()) << s.proc.stderr_text();
    std::this_thread::sleep_for(1s);  // the board runs, paced, with nobody attached
    const std::string out =
        gdb(s, {"monitor time", "shell sleep 0.5", "monitor time", "break RTC_IRQHandler",
                "continue", "monitor time", "delete", "detach"});
    SCOPED_TRACE(out);
    const auto t = monitor_times(out);
    ASSERT_EQ(t.size(), 3u);
    // Attached after about a second of wall time, and the board had been paced to it.
    EXPECT_GT(t[0].first, 0.8);
    EXPECT_LT(t[0].first, 10.0);
    EXPECT_EQ(t[1].second, t[0].second);  // halted: time stands still
    // Continue runs to the next tick of the RTC, 100.05 ms at most.
    EXPECT_GT(t[2].second, t[1].second);
    EXPECT_LE(t[2].first - t[1].first, 0.1001);
    EXPECT_TRUE(contains(out, R"(Breakpoint 1, RTC_IRQHandler \(\))"));
    EXPECT_TRUE(contains(out, R"(\[Inferior 1 \(Remote target\) detached\])"));

    std::this_thread::sleep_for(500ms);  // detached: it runs on, paced
    s.proc.send_signal(SIGINT);
    EXPECT_EQ(s.proc.wait_exit(10s), 130);
    const auto [simulated, wall] = summary_times(s.proc.stderr_text());
    EXPECT_GT(simulated, t[2].first + 0.3) << s.proc.stderr_text();
    EXPECT_LE(simulated, wall) << s.proc.stderr_text();  // never ahead of the wall clock
}

TEST(GdbClient, MonitorSignalChangesTheNextReportAndMonitorRegsShowsThePwt) {
    SKIP_WITHOUT_IMAGE();
    SKIP_WITHOUT_GDB();
    testing_support::TempDir dir("gdb-signal");
    const std::string console = (dir / "console.bin").string();
    Server s({"--gdb-wait", "--seconds", "11"}, console);
    ASSERT_FALSE(s.port.empty()) << s.proc.stderr_text();
    // Stop at the 56th tick, 5.6 s in: after the second report (at 5.0 s, 125 Hz measured).
    const std::string out =
        gdb(s, {"break RTC_IRQHandler", "ignore 1 55", "continue", "monitor regs PWT",
                "monitor signal square:25Hz", "delete", "continue"});
    SCOPED_TRACE(out);
    EXPECT_TRUE(contains(out, R"(PWT at 0x40033000)"));
    EXPECT_TRUE(contains(
        out,
        R"(PWT_R1 +0x40033000  0x[0-9a-f]{8}  PPW\(625\)\|EDGE\(1\)\|PRE\(7\)\|PWTEN\|PWTIE\|PRDYIE\|POVIE)"));
    EXPECT_TRUE(contains(out, R"(PWT_R2 +0x40033004  0x00000271  NPW\(625\))"));
    EXPECT_TRUE(contains(out, R"(pulse input: square 25Hz, duty 50 % from 5\.60)"));
    // The limit applies under the debugger: the target exits there.
    EXPECT_TRUE(contains(out, R"(\[Inferior 1 \(Remote target\) exited normally\])"));
    EXPECT_EQ(s.proc.wait_exit(30s), 0) << s.proc.stderr_text();

    const std::string text = slurp(console);
    std::vector<std::string> received;
    const std::regex re(R"(Received: ([0-9.]+) Hz)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it)
        received.push_back((*it)[1]);
    EXPECT_EQ(received, (std::vector<std::string>{"0.0", "125.0", "25.0"})) << text;
}

TEST(GdbClient, SecondsIsHonouredUnderContinue) {
    SKIP_WITHOUT_IMAGE();
    SKIP_WITHOUT_GDB();
    Server s({"--gdb-wait", "--seconds", "1"});
    ASSERT_FALSE(s.port.empty()) << s.proc.stderr_text();
    const std::string out = gdb(s, {"continue", "info registers pc"});
    SCOPED_TRACE(out);
    EXPECT_TRUE(contains(out, R"(the simulated time limit is reached at 1\.0000000)"));
    EXPECT_TRUE(contains(out, R"(\[Inferior 1 \(Remote target\) exited normally\])"));
    EXPECT_EQ(s.proc.wait_exit(30s), 0) << s.proc.stderr_text();
    EXPECT_TRUE(contains(s.proc.stderr_text(), R"(1\.000 s simulated)")) << s.proc.stderr_text();
}

TEST(GdbClient, ASecondDebuggerIsRefusedAtOnceWithAReason) {
    SKIP_WITHOUT_IMAGE();
    SKIP_WITHOUT_GDB();
    Server s({"--seconds", "inf"});
    ASSERT_FALSE(s.port.empty()) << s.proc.stderr_text();
    RawClient first(s.port);
    ASSERT_TRUE(first.connected());
    const long long at = first.cycle();
    ASSERT_GT(at, 0);
    const auto start = std::chrono::steady_clock::now();
    const std::string out = gdb(s, {"print 1"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(
        contains(out, "Remote failure reply: E\\.another debugger is attached to this board"))
        << out;
    EXPECT_EQ(first.cycle(), at);  // the first one's session is untouched, still halted
    first.close();
    s.proc.send_signal(SIGINT);
    EXPECT_EQ(s.proc.wait_exit(10s), 130);
    EXPECT_TRUE(contains(s.proc.stderr_text(), "refused a second debugger"))
        << s.proc.stderr_text();
}

TEST(GdbClient, RunUnderExtendedRemoteRestartsFromResetAndGdbSeesIt) {
    SKIP_WITHOUT_IMAGE();
    SKIP_WITHOUT_GDB();
    Server s({"--gdb-wait", "--seconds", "inf"});
    ASSERT_FALSE(s.port.empty()) << s.proc.stderr_text();
    const std::string out = gdb(s,
                                {"break main", "continue", "next", "monitor time", "monitor reset",
                                 "run", "print $pc", "monitor time", "detach"},
                                "extended-remote");
    SCOPED_TRACE(out);
    // monitor reset says what gdb will not do by itself, and how to get the reset state.
    EXPECT_TRUE(contains(out, "chip reset; the core waits at the reset vector, pc 0x"));
    EXPECT_TRUE(contains(out, "maint flush register-cache"));
    // run: the chip starts afresh and runs to main again, before the clock set-up (which the
    // first pass through main had done).
    const std::regex at_main("Breakpoint 1, main");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), at_main),
                            std::sregex_iterator()),
              2);
    EXPECT_TRUE(contains(
        out, R"(core clock 20\.000000 MHz[^]*Breakpoint 1, main[^]*core clock 19\.375000 MHz)"));
    EXPECT_TRUE(contains(out, R"(\$1 = .*<main\(\)>)"));
    s.proc.send_signal(SIGINT);
    EXPECT_EQ(s.proc.wait_exit(10s), 130);
}

// A debugger that stops the board, steps it and lets it go on changes nothing it ran: the
// tracefile of a run under gdb (breakpoints hit in a handler and in the main loop, single
// steps, a watchpoint) is that of the same run with no debugger, count for count.
TEST(GdbClient, CoverageUnderADebuggerIsThatOfTheRunWithout) {
    SKIP_WITHOUT_IMAGE();
    SKIP_WITHOUT_GDB();
    const testing_support::TempDir dir("gdb-coverage");
    const std::string plain = (dir / "plain.info").string();
    const std::string debugged = (dir / "debugged.info").string();
    ChildProcess alone({ORVEX_SIM, kElf, "--seconds", "6", "--serial-out", "/dev/null",
                        "--coverage", plain});
    ASSERT_EQ(alone.wait_exit(60s), 0) << alone.stderr_text();

    Server s({"--gdb-wait", "--seconds", "6", "--coverage", debugged});
    ASSERT_FALSE(s.port.empty()) << s.proc.stderr_text();
    const std::string out =
        gdb(s, {"break PWT_IRQHandler", "continue", "stepi", "stepi", "next", "delete",
                "break Pulse_Measurement", "continue", "continue", "stepi", "delete",
                "watch timer_counter", "continue", "delete", "continue"});
    SCOPED_TRACE(out);
    EXPECT_TRUE(contains(out, R"(Breakpoint 1, PWT_IRQHandler \(\))"));
    EXPECT_TRUE(contains(out, R"(Breakpoint 2, .*Pulse_Measurement)"));
    EXPECT_TRUE(contains(out, R"(New value = )"));
    EXPECT_TRUE(contains(out, R"(\[Inferior 1 \(Remote target\) exited normally\])"));
    EXPECT_EQ(s.proc.wait_exit(60s), 0) << s.proc.stderr_text();
    const std::string want = testing_support::read_file(plain);
    ASSERT_NE(want.find("FNDA:"), std::string::npos) << want;
    EXPECT_EQ(testing_support::read_file(debugged), want);
}
