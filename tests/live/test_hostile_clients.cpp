// Clients that misbehave, on a live board: a debugger that asks and never reads, one that
// floods the line while the target runs, a console client that types faster than the port
// takes it, a watchpoint left behind. None of them may stop the board, its signals or its
// exit, nor grow the simulator's memory without bound, nor leave state for the next client.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "orvex/testing/child_process.hpp"
#include "orvex/testing/tcp_client.hpp"
#include "orvex/testing/temp_dir.hpp"

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::TcpClient;

namespace {

const std::string& kElf = testing_support::kFirmwareElf;

// The simulator's own memory, not the sanitizer's: AddressSanitizer holds freed memory back
// for a while (its quarantine, 256 MB), which would read as growth.
const bool kNoQuarantine = [] {
    const char* given = std::getenv("ASAN_OPTIONS");
    const std::string options = (given ? std::string(given) + ":" : "") + "quarantine_size_mb=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    return true;
}();

ChildProcess start(std::vector<std::string> args) {
    std::vector<std::string> argv = {ORVEX_SIM, kElf, "--serial-out", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess(argv);
}

std::uint16_t port_of(ChildProcess& p, const std::string& who) {
    const auto port = p.wait_for(std::regex(who + R"(: [^\n]*127\.0\.0\.1:(\d+))"), 20s);
    return port ? static_cast<std::uint16_t>(std::stoi(*port)) : 0;
}

// A packet as the debugger frames it.
std::string packet(const std::string& payload) {
    unsigned sum = 0;
    for (const char c : payload) sum += static_cast<unsigned char>(c);
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
    return "$" + payload + tail;
}

// The resident memory of a process, in MB (from /proc).
long rss_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    return -1;
}

// Offers `block` again and again for `how_long`, as fast as the other side takes it; returns
// the bytes it took.
std::size_t flood(TcpClient& c, const std::string& block, std::chrono::milliseconds how_long,
                  std::size_t most) {
    std::size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < end && sent < most) {
        const std::size_t n = c.offer(block);
        sent += n;
        if (n == 0) std::this_thread::sleep_for(1ms);
    }
    return sent;
}

TEST(HostileClients, ADebuggerThatAsksAndNeverReadsIsDroppedAndTheBoardRunsOn) {
    SKIP_WITHOUT_IMAGE();
    for (const bool with_signal : {true, false}) {
        SCOPED_TRACE(with_signal ? "Ctrl-C" : "the time runs out");
        ChildProcess sim =
            start({"--gdb", "0", "--seconds", with_signal ? "inf" : "2"});
        const auto port = port_of(sim, "gdb");
        ASSERT_NE(port, 0) << sim.stderr_text();
        TcpClient gdb(port);
        ASSERT_TRUE(gdb.connected());
        // Memory reads pipelined, their replies (a kilobyte each) never read.
        std::string asks;
        for (int i = 0; i < 1000; ++i) asks += packet("m0,200");
        flood(gdb, asks, 3s, 64u << 20);
        ASSERT_TRUE(sim.wait_for(std::regex("does not read its replies"), 20s)) << sim.stderr_text();
        if (with_signal) {
            sim.send_signal(SIGINT);
            EXPECT_EQ(sim.wait_exit(10s), 130) << sim.stderr_text();
        } else {
            EXPECT_EQ(sim.wait_exit(30s), 0) << sim.stderr_text();
        }
        EXPECT_NE(sim.stderr_text().find("s simulated in"), std::string::npos);
    }
}

TEST(HostileClients, AcknowledgementsWhileTheTargetRunsDoNotPileUp) {
    SKIP_WITHOUT_IMAGE();
    ChildProcess sim = start({"--gdb", "0", "--seconds", "inf"});
    const auto port = port_of(sim, "gdb");
    ASSERT_NE(port, 0) << sim.stderr_text();
    TcpClient gdb(port);
    ASSERT_TRUE(gdb.send("+" + packet("c")));
    ASSERT_TRUE(sim.wait_for(std::regex("debugger attached"), 20s));
    std::this_thread::sleep_for(200ms);
    const long before = rss_mb(sim.pid());
    const std::size_t sent = flood(gdb, std::string(1 << 16, '+'), 3s, 48u << 20);
    const long after = rss_mb(sim.pid());
    EXPECT_GT(sent, 1u << 20);
    // One frame per '+' was 42 bytes of memory: 48 MB of them took 2 GB.
    EXPECT_LT(after - before, 64) << sent << " bytes sent; " << before << " -> " << after << " MB";
    // The session still answers: Ctrl-C stops the target.
    ASSERT_TRUE(gdb.send("\x03"));
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (gdb.take().find("$T02") == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(gdb.take().find("$T02"), std::string::npos);
    sim.send_signal(SIGINT);
    EXPECT_EQ(sim.wait_exit(10s), 130) << sim.stderr_text();
}

TEST(HostileClients, AConsoleClientThatTypesFasterThanThePortIsHeldBack) {
    SKIP_WITHOUT_IMAGE();
    ChildProcess sim = start({"--serial", "tcp:0", "--seconds", "inf"});
    const auto port = port_of(sim, "serial");
    ASSERT_NE(port, 0) << sim.stderr_text();
    TcpClient client(port);
    ASSERT_TRUE(sim.wait_for(std::regex("console client connected"), 20s));
    const long before = rss_mb(sim.pid());
    const std::size_t sent = flood(client, std::string(1 << 16, 'a'), 3s, 256u << 20);
    const long after = rss_mb(sim.pid());
    // The port takes a byte a frame (about 1 ms): the rest waits in the client's socket.
    EXPECT_LT(sent, 32u << 20) << "the console read " << sent << " bytes";
    EXPECT_LT(after - before, 32) << before << " -> " << after << " MB";
    sim.send_signal(SIGTERM);
    EXPECT_EQ(sim.wait_exit(10s), 143) << sim.stderr_text();
}

// The console written to a FIFO whose reader stopped reading: the write blocks, where no end
// request reaches it. A second Ctrl-C ends the run at once, with the first one's code.
TEST(HostileClients, ASecondCtrlCEndsARunStuckOnAReaderThatStoppedReading) {
    SKIP_WITHOUT_IMAGE();
    const testing_support::TempDir dir("hostile");
    const std::string fifo = (dir / "console").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // opens, never reads
    ASSERT_GE(reader, 0);
    ::fcntl(reader, F_SETPIPE_SZ, 4096);  // a page: the reports fill it in two minutes of board time
    ChildProcess sim({ORVEX_SIM, kElf, "--seconds", "inf", "--serial-out", fifo});
    ASSERT_TRUE(sim.started());
    std::this_thread::sleep_for(3s);
    sim.send_signal(SIGINT);
    EXPECT_FALSE(sim.wait_exit(1s).has_value()) << sim.stderr_text();
    sim.send_signal(SIGINT);
    EXPECT_EQ(sim.wait_exit(5s), 130) << sim.stderr_text();
    EXPECT_NE(sim.stderr_text().find("a second signal: ending at once"), std::string::npos)
        << sim.stderr_text();
    ::close(reader);
}

TEST(HostileClients, AWatchpointSetTwiceAndRemovedOnceIsGoneWhenTheDebuggerDetaches) {
    SKIP_WITHOUT_IMAGE();
    ChildProcess sim = start({"--gdb", "0", "--seconds", "inf"});
    const auto port = port_of(sim, "gdb");
    ASSERT_NE(port, 0) << sim.stderr_text();
    // On the stack, which the firmware writes all the time.
    const std::string watch = "2,20002f00,100";
    {
        TcpClient first(port);
        ASSERT_TRUE(first.send("+" + packet("Z" + watch) + packet("Z" + watch) +
                               packet("z" + watch) + packet("D")));
        const std::string four_oks = "+$OK#9a+$OK#9a+$OK#9a+$OK#9a";
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (first.take().find(four_oks) == std::string::npos &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        ASSERT_NE(first.take().find(four_oks), std::string::npos) << first.take();
    }
    ASSERT_TRUE(sim.wait_for(std::regex("the debugger detached"), 20s)) << sim.stderr_text();
    TcpClient second(port);
    ASSERT_TRUE(second.send("+" + packet("c")));
    ASSERT_TRUE(sim.wait_for(std::regex("debugger attached[^\n]*\n(.|\n)*debugger attached"), 20s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(second.take().find("watch"), std::string::npos) << second.take();
    ASSERT_TRUE(second.send("\x03"));
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (second.take().find("$T02") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(second.take().find("$T02"), std::string::npos) << second.take();
    sim.send_signal(SIGINT);
    EXPECT_EQ(sim.wait_exit(10s), 130);
}

}  // namespace
