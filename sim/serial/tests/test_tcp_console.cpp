// The console on a socket, with the firmware image on the board and real TCP clients in the
// test: what the port sends reaches the client as sent, a late client gets what follows, a
// second one is turned away, and what a client types reaches UART2 one frame apart.
#include <gtest/gtest.h>

#include <sstream>

#include "orvex/serial/tcp_console.hpp"
#include "orvex/testing/child_process.hpp"
#include "orvex/testing/tcp_client.hpp"

using namespace orvex;

namespace {

constexpr Picos kMs = kPicosPerSecond / 1000;

using Client = testing_support::TcpClient;

struct Console {
    Board board{parse_signal("square:125Hz")};
    host::EventLoop loop;
    std::ostringstream log;
    std::unique_ptr<serial::TcpConsole> console;
    Recording rec{board};
    Console() {
        board.load_file(testing_support::kFirmwareElf);
        console = std::make_unique<serial::TcpConsole>(board, loop, 0, log);
    }
    // Runs in steps of 1 ms, serving the socket between them, as a live run does.
    void run_to(Picos t) {
        while (board.clock().now_ps() < t) {
            ASSERT_EQ(board.run_for(std::min(kMs, t - board.clock().now_ps())),
                      StopReason::UntilReached);
            loop.wait(std::chrono::nanoseconds(0));
        }
    }
    // What the port sent after time `from`.
    std::string sent_after(Picos from) const {
        std::string s;
        for (const ConsoleByte& b : rec.console())
            if (b.time > from) s += static_cast<char>(b.byte);
        return s;
    }
};

TEST(TcpConsole, TheClientGetsTheBytesAsSentAndALateOneWhatFollows) {
    SKIP_WITHOUT_IMAGE();
    Console c;
    ASSERT_NE(c.console->port(), 0);
    Client first(c.console->port());
    ASSERT_TRUE(first.connected());
    c.run_to(500 * kMs);  // the start-up report
    EXPECT_EQ(first.take(), c.rec.console_text());
    EXPECT_FALSE(c.rec.console().empty());
    first.close();

    c.run_to(1000 * kMs);  // the client left; the run goes on
    EXPECT_NE(c.log.str().find("console client ended its input at"), std::string::npos)
        << c.log.str();
    const Picos joined = c.board.clock().now_ps();
    Client late(c.console->port());
    c.run_to(5600 * kMs);  // the next report, at 5.0 s
    const std::string expected = c.sent_after(joined);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(late.take(), expected);
    EXPECT_EQ(c.console->bytes_dropped(), 0u);

    // The end of the console: the client sees the connection close.
    c.console.reset();
    bool eof = false;
    late.take(&eof);
    EXPECT_TRUE(eof);
}

TEST(TcpConsole, ASecondClientIsTurnedAwayAndTheFirstKeepsTheConsole) {
    SKIP_WITHOUT_IMAGE();
    Console c;
    Client first(c.console->port());
    c.run_to(kMs);
    Client second(c.console->port());
    c.run_to(500 * kMs);
    bool eof = false;
    EXPECT_EQ(second.take(&eof), "orvex-sim: the console already has a client; one at a time\r\n");
    EXPECT_TRUE(eof);
    EXPECT_EQ(first.take(), c.rec.console_text());
}

TEST(TcpConsole, WhatTheClientTypesReachesTheReceiverOneFrameApart) {
    SKIP_WITHOUT_IMAGE();
    Console c;
    c.run_to(20 * kMs);  // the firmware has set the port up: 9765.625 bit/s, receiver on
    Client client(c.console->port());
    c.run_to(21 * kMs);
    ASSERT_TRUE(client.send("ab"));
    c.loop.wait(std::chrono::milliseconds(100));  // the bytes are handed to UART2 here
    const Picos t0 = c.board.clock().now_ps();
    const auto s1 = [&c] {
        std::uint32_t v = 0;
        EXPECT_TRUE(c.board.uart().peek(UartModel::kS1, 1, v));
        return v;
    };
    // A frame is 10 bits of 102.4 us. The firmware never reads the port (its line is closed),
    // so the second byte overruns the first.
    constexpr Picos kFrame = 1'024'000'000;
    ASSERT_EQ(c.board.run_for(kFrame - kMs / 100), StopReason::UntilReached);
    EXPECT_EQ(s1() & (UartModel::kRdrf | UartModel::kOr), 0u);
    ASSERT_EQ(c.board.run_for(t0 + kFrame + kMs / 100 - c.board.clock().now_ps()),
              StopReason::UntilReached);
    EXPECT_EQ(s1() & (UartModel::kRdrf | UartModel::kOr), UartModel::kRdrf);
    ASSERT_EQ(c.board.run_for(kFrame), StopReason::UntilReached);
    EXPECT_EQ(s1() & (UartModel::kRdrf | UartModel::kOr), UartModel::kRdrf | UartModel::kOr);
}

TEST(TcpConsole, AClientThatClosesItsSendingSideKeepsGettingTheOutput) {
    SKIP_WITHOUT_IMAGE();
    Console c;
    Client client(c.console->port());
    c.run_to(kMs);
    ASSERT_TRUE(client.send("x"));
    client.half_close();
    c.run_to(5600 * kMs);  // the report at 5.0 s comes after the half-close
    EXPECT_EQ(client.take(), c.rec.console_text());
    EXPECT_NE(c.log.str().find("ended its input"), std::string::npos) << c.log.str();
    // A newer client then takes its place.
    Client next(c.console->port());
    c.run_to(5700 * kMs);
    bool eof = false;
    EXPECT_EQ(next.take(&eof).find("already has a client"), std::string::npos);
    EXPECT_FALSE(eof);
}

TEST(TcpConsole, AClientThatReconnectsAtOnceIsNeverToldTheConsoleIsTaken) {
    SKIP_WITHOUT_IMAGE();
    Console c;
    c.run_to(kMs);
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        auto first = std::make_unique<Client>(c.console->port());
        c.run_to(c.board.clock().now_ps() + kMs);
        first.reset();  // gone, and its leaving not served yet when the next one knocks
        Client again(c.console->port());
        c.run_to(c.board.clock().now_ps() + kMs);
        bool eof = false;
        EXPECT_EQ(again.take(&eof).find("already has a client"), std::string::npos);
        EXPECT_FALSE(eof);
    }
}

TEST(TcpConsole, InputIsReadOnlyAsFastAsThePortTakesIt) {
    SKIP_WITHOUT_IMAGE();
    Console c;
    c.run_to(20 * kMs);
    Client client(c.console->port());
    c.run_to(21 * kMs);
    const std::string block(64 * 1024, 'a');
    std::size_t offered = 0;
    for (int i = 0; i < 200; ++i) {
        offered += client.offer(block);
        c.run_to(c.board.clock().now_ps() + kMs);
        EXPECT_LE(c.board.console_input_waiting(), serial::TcpConsole::kMaxWaiting);
    }
    EXPECT_GT(offered, 64u * 1024);  // the client did get ahead of the line
    // The line goes on taking it at its pace: a byte a frame (about 1 ms).
    const std::size_t before = c.board.console_input_waiting();
    c.run_to(c.board.clock().now_ps() + 2000 * kMs);
    EXPECT_GT(c.board.console_input_waiting() + 1000, before);
    EXPECT_LE(c.board.console_input_waiting(), serial::TcpConsole::kMaxWaiting);
}

TEST(TcpConsole, PortSpecsAndAPortInUse) {
    EXPECT_EQ(serial::parse_tcp_port("tcp:0"), 0);
    EXPECT_EQ(serial::parse_tcp_port("tcp:4444"), 4444);
    for (const char* bad : {"4444", "tcp:", "tcp:65536", "tcp:12ab", "udp:1", "tcp:-1"}) {
        SCOPED_TRACE(bad);
        try {
            serial::parse_tcp_port(bad);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("expected tcp:PORT"), std::string::npos)
                << e.what();
        }
    }
    Board board;
    host::EventLoop loop;
    std::ostringstream log;
    serial::TcpConsole first(board, loop, 0, log);
    try {
        serial::TcpConsole second(board, loop, first.port(), log);
        ADD_FAILURE() << "bound twice";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Address already in use; choose another port with "
                                             "--serial tcp:PORT"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
