// orvex-sim as a live board, with its real clients: Ctrl-C and SIGTERM end every state of a
// run at once (summary printed, debugger told, nothing left running), --realtime paces every
// kind of run, and the console socket carries exactly the console's bytes both ways.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "orvex/testing/child_process.hpp"
#include "orvex/testing/temp_dir.hpp"

using namespace std::chrono_literals;
using testing_support::ChildProcess;

namespace {

const std::string& kElf = testing_support::kFirmwareElf;

#define SKIP_WITHOUT(what, path)                                                        \
    do {                                                                                \
        if (std::string(path).empty())                                                  \
            GTEST_SKIP() << what                                                        \
                         << " was not found when the build was configured; install it " \
                            "(scripts/install-deps.sh) and configure again";            \
    } while (0)

bool contains(const std::string& text, const std::string& re) {
    return std::regex_search(text, std::regex(re));
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> sim_args(std::vector<std::string> extra) {
    std::vector<std::string> argv = {ORVEX_SIM, kElf};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// gdb-multiarch in batch mode on `port`, as a child whose output (both streams) we collect.
std::unique_ptr<ChildProcess> start_gdb(const std::string& port,
                                        const std::vector<std::string>& cmds) {
    std::string cmd = std::string(ORVEX_GDB_MULTIARCH) + " -nx -batch -ex 'file " + kElf +
                      "' -ex 'target remote 127.0.0.1:" + port + "'";
    for (const auto& c : cmds) cmd += " -ex '" + c + "'";
    return std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", cmd + " 1>&2"});
}

// The summary's figures: simulated and wall seconds, bytes sent.
struct Summary {
    double simulated = -1, wall = -1;
    long bytes = -1;
};
Summary summary(const std::string& err) {
    Summary s;
    std::smatch m;
    if (std::regex_search(
            err, m,
            std::regex(R"(([0-9.]+) s simulated in ([0-9.]+) s wall.*; (\d+) bytes sent)"))) {
        s.simulated = std::stod(m[1]);
        s.wall = std::stod(m[2]);
        s.bytes = std::stol(m[3]);
    }
    return s;
}

std::optional<std::string> port_of(ChildProcess& p, const std::string& who) {
    return p.wait_for(std::regex(who + R"(: [^\n]*127\.0\.0\.1:(\d+))"), 10s);
}

// The process is gone: reaped, and its pid no longer names anything of ours.
bool gone(const ChildProcess& p) { return ::kill(p.pid(), 0) != 0 && errno == ESRCH; }

}  // namespace

// With --gdb and no --seconds the board waits on for its debugger, as a probe's target does:
// it neither runs out its 11 s in a blink nor exits before a debugger can attach.
TEST(Live, WithADebuggerPortAndNoTimeTheBoardRunsUntilCtrlC) {
    SKIP_WITHOUT_IMAGE();
    ChildProcess sim(sim_args({"--gdb", "0", "--serial-out", "/dev/null"}));
    ASSERT_TRUE(port_of(sim, "gdb")) << sim.stderr_text();
    EXPECT_FALSE(sim.wait_exit(2s).has_value()) << sim.stderr_text();
    sim.send_signal(SIGINT);
    EXPECT_EQ(sim.wait_exit(10s), 130) << sim.stderr_text();
    EXPECT_GT(summary(sim.stderr_text()).simulated, 11.0) << sim.stderr_text();
}

TEST(Live, CtrlCEndsTheRunAtOnceInEveryStateOfTheDebugger) {
    SKIP_WITHOUT_IMAGE();
    struct Case {
        const char* state;
        std::vector<std::string> args;
        std::vector<std::string> gdb;  // empty: no debugger
        const char* gdb_says;          // what the debugger shows of it
    };
    const Case cases[] = {
        {"waiting for a debugger", {"--gdb", "0", "--gdb-wait"}, {}, nullptr},
        {"running with no debugger", {"--gdb", "0", "--seconds", "inf"}, {}, nullptr},
        {"halted under a debugger",
         {"--gdb", "0", "--seconds", "inf"},
         {"shell sleep 3", "info registers pc", "print 1"},
         "Remote connection closed"},
        {"running under a debugger",
         {"--gdb", "0", "--seconds", "inf"},
         {"continue"},
         R"(Program terminated with signal SIGINT, Interrupt\.)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        if (!c.gdb.empty() && std::string(ORVEX_GDB_MULTIARCH).empty()) continue;  // said below
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--serial-out", "/dev/null"});
        ChildProcess sim(sim_args(args));
        const auto port = port_of(sim, "gdb");
        ASSERT_TRUE(port) << sim.stderr_text();
        std::unique_ptr<ChildProcess> gdb;
        if (!c.gdb.empty()) {
            gdb = start_gdb(*port, c.gdb);
            ASSERT_TRUE(sim.wait_for(std::regex("debugger attached"), 20s)) << sim.stderr_text();
        }
        std::this_thread::sleep_for(500ms);
        const auto sent = std::chrono::steady_clock::now();
        sim.send_signal(SIGINT);
        EXPECT_EQ(sim.wait_exit(10s), 130) << sim.stderr_text();
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
        EXPECT_TRUE(gone(sim));
        const std::string err = sim.stderr_text();
        EXPECT_TRUE(contains(err, R"(interrupted by Ctrl-C \(SIGINT\))")) << err;
        EXPECT_GE(summary(err).simulated, 0) << err;
        if (gdb) {
            // The debugger lost its connection in good order and ends too.
            EXPECT_TRUE(gdb->wait_exit(30s).has_value()) << gdb->stderr_text();
            EXPECT_TRUE(contains(gdb->stderr_text(), c.gdb_says)) << gdb->stderr_text();
        }
    }
    SKIP_WITHOUT("gdb-multiarch (for the two states with a debugger)", ORVEX_GDB_MULTIARCH);
}

TEST(Live, SignalsEndAPlainRunWithTheConsoleFlushedAndTheSummary) {
    SKIP_WITHOUT_IMAGE();
    testing_support::TempDir dir("live-plain");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int signo, code;
        const char* says;
    };
    const Case cases[] = {
        {"SIGTERM, running free", {"--seconds", "inf"}, SIGTERM, 143, "terminated by SIGTERM"},
        {"Ctrl-C, paced",
         {"--realtime", "--seconds", "inf"},
         SIGINT,
         130,
         R"(interrupted by Ctrl-C \(SIGINT\))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = (dir / "stdout").string();
        ChildProcess sim(sim_args(c.args), out);  // the console on standard output
        std::this_thread::sleep_for(1s);
        sim.send_signal(c.signo);
        EXPECT_EQ(sim.wait_exit(10s), c.code) << sim.stderr_text();
        EXPECT_TRUE(gone(sim));
        const std::string err = sim.stderr_text();
        EXPECT_TRUE(contains(err, c.says)) << err;
        // Every byte the board sent reached standard output, none stayed in a buffer.
        const Summary s = summary(err);
        EXPECT_GT(s.bytes, 0) << err;
        EXPECT_EQ(static_cast<long>(slurp(out).size()), s.bytes) << err;
    }
}

TEST(Live, RealtimePacesEveryKindOfRun) {
    SKIP_WITHOUT_IMAGE();
    const std::vector<std::string> kinds[] = {
        {},                     // plain
        {"--gdb", "0"},         // a debugger may attach; nobody does
        {"--serial", "tcp:0"},  // the console on a socket; nobody listens
    };
    for (const auto& kind : kinds) {
        std::vector<std::string> args = {"--realtime", "--seconds", "0.5", "--serial-out",
                                         "/dev/null"};
        args.insert(args.end(), kind.begin(), kind.end());
        SCOPED_TRACE(kind.empty() ? "plain" : kind[0]);
        ChildProcess sim(sim_args(args));
        EXPECT_EQ(sim.wait_exit(30s), 0) << sim.stderr_text();
        const Summary s = summary(sim.stderr_text());
        EXPECT_DOUBLE_EQ(s.simulated, 0.5) << sim.stderr_text();
        EXPECT_GE(s.wall, 0.5) << sim.stderr_text();  // not ahead of the wall clock
    }
}

namespace {

// A console client in Debian's Python: connects, optionally types, and writes everything it
// receives until the simulator closes the connection.
constexpr const char* kClient = R"(import socket, sys
port, out, typed = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode()
s = socket.create_connection(("127.0.0.1", port))
if typed:
    s.sendall(typed)
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
open(out, "wb").write(data)
)";

std::unique_ptr<ChildProcess> start_client(const testing_support::TempDir& dir,
                                           const std::string& port, const std::string& out,
                                           const std::string& typed = "") {
    const std::string script = dir.write("client.py", kClient);
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{ORVEX_PYTHON, script, port, out, typed});
}

}  // namespace

TEST(Live, AConsoleClientReceivesExactlyTheSerialOutBytes) {
    SKIP_WITHOUT_IMAGE();
    SKIP_WITHOUT("gdb-multiarch", ORVEX_GDB_MULTIARCH);
    SKIP_WITHOUT("/usr/bin/python3", ORVEX_PYTHON);
    testing_support::TempDir dir("live-console");
    const std::string file = (dir / "serial-out.bin").string(), got = (dir / "client.bin").string();
    // Held at reset until the debugger comes, so that the client is there from the first byte.
    ChildProcess sim(sim_args(
        {"--gdb", "0", "--gdb-wait", "--serial", "tcp:0", "--serial-out", file, "--seconds", "6"}));
    const auto serial_port = port_of(sim, "serial");
    const auto gdb_port = port_of(sim, "gdb");
    ASSERT_TRUE(serial_port && gdb_port) << sim.stderr_text();
    auto client = start_client(dir, *serial_port, got);
    ASSERT_TRUE(sim.wait_for(std::regex("console client connected"), 10s)) << sim.stderr_text();
    auto gdb = start_gdb(*gdb_port, {"continue"});
    EXPECT_EQ(sim.wait_exit(60s), 0) << sim.stderr_text();
    EXPECT_TRUE(gdb->wait_exit(30s).has_value());
    EXPECT_EQ(client->wait_exit(10s), 0) << client->stderr_text();
    const std::string expected = slurp(file);
    EXPECT_EQ(static_cast<long>(expected.size()), summary(sim.stderr_text()).bytes);
    EXPECT_TRUE(contains(expected, "Received: 125.0 Hz")) << expected;  // the 5 s report too
    EXPECT_EQ(slurp(got), expected);
}

TEST(Live, WhatAConsoleClientTypesReachesUart2) {
    SKIP_WITHOUT_IMAGE();
    SKIP_WITHOUT("gdb-multiarch", ORVEX_GDB_MULTIARCH);
    SKIP_WITHOUT("/usr/bin/python3", ORVEX_PYTHON);
    testing_support::TempDir dir("live-typed");
    ChildProcess sim(sim_args({"--gdb", "0", "--serial", "tcp:0", "--serial-out", "/dev/null",
                               "--seconds", "inf", "--realtime"}));
    const auto serial_port = port_of(sim, "serial");
    const auto gdb_port = port_of(sim, "gdb");
    ASSERT_TRUE(serial_port && gdb_port) << sim.stderr_text();
    std::this_thread::sleep_for(300ms);  // the firmware has set the port up
    auto client = start_client(dir, *serial_port, (dir / "got").string(), "ab");
    ASSERT_TRUE(sim.wait_for(std::regex("console client connected"), 10s)) << sim.stderr_text();
    std::this_thread::sleep_for(300ms);  // two frames are 2 ms of simulated time
    auto gdb = start_gdb(*gdb_port, {"monitor regs UART2", "detach"});
    ASSERT_TRUE(gdb->wait_exit(30s).has_value());
    // The firmware never reads the port (its interrupt line is closed): the first byte waits
    // in the data register, the second overran it.
    EXPECT_TRUE(
        contains(gdb->stderr_text(), R"(UART2_S1 +0x4006c004  0x[0-9a-f]{2}  [A-Z|]*RDRF\|OR)"))
        << gdb->stderr_text();
    sim.send_signal(SIGINT);
    EXPECT_EQ(sim.wait_exit(10s), 130) << sim.stderr_text();
    EXPECT_EQ(client->wait_exit(10s), 0);  // the console closed in good order
}
