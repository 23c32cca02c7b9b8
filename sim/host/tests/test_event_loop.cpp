// The one wait of a live run: watched descriptors are served inside it, the caller's own
// descriptor and the deadline end it, and an end request (a signal) ends every wait at once.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "orvex/host/end_request.hpp"
#include "orvex/host/event_loop.hpp"

using namespace std::chrono_literals;
using orvex::host::EventLoop;

namespace {

// A connected pair of sockets that closes itself.
struct Pair {
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    ~Pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
    void put(char c) const { ASSERT_EQ(::write(b, &c, 1), 1); }
};

struct EndRequests : ::testing::Test {
    void SetUp() override { orvex::host::clear_end_request(); }
    void TearDown() override { orvex::host::clear_end_request(); }
};

using EventLoopTest = EndRequests;

TEST_F(EventLoopTest, ServesWatchedDescriptorsWhileWaitingForItsOwn) {
    EventLoop loop;
    Pair watched, own;
    std::string got;
    const auto id = loop.watch(watched.a, [&] {
        char c;
        if (::read(watched.a, &c, 1) == 1) got += c;
    });
    int waits = 0;
    loop.on_wait([&] { ++waits; });

    watched.put('x');
    EXPECT_EQ(loop.wait(0ns), EventLoop::Woke::Timeout);  // served, and returns at once
    EXPECT_EQ(got, "x");

    // Another thread writes to the caller's descriptor later: the wait serves the watched one
    // meanwhile and returns when its own is readable.
    watched.put('y');
    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        own.put('!');
    });
    EXPECT_EQ(loop.wait(-1ns, own.a), EventLoop::Woke::Ready);
    later.join();
    EXPECT_EQ(got, "xy");
    EXPECT_EQ(waits, 2);

    // Unwatched: no longer served; a deadline ends the wait.
    loop.unwatch(id);
    watched.put('z');
    EXPECT_EQ(loop.wait(20ms), EventLoop::Woke::Timeout);
    EXPECT_EQ(got, "xy");
}

TEST_F(EventLoopTest, AHandlerMayUnwatchItselfAndOthers) {
    EventLoop loop;
    Pair p1, p2;
    int calls = 0;
    EventLoop::WatchId id1 = 0, id2 = 0;
    id1 = loop.watch(p1.a, [&] {
        ++calls;
        loop.unwatch(id1);
        loop.unwatch(id2);
    });
    id2 = loop.watch(p2.a, [&] { ++calls; });
    p1.put('a');
    p2.put('b');
    EXPECT_EQ(loop.wait(0ns), EventLoop::Woke::Timeout);
    EXPECT_EQ(calls, 1);  // the second was unwatched before its turn
    EXPECT_EQ(loop.wait(0ns), EventLoop::Woke::Timeout);
    EXPECT_EQ(calls, 1);
}

TEST_F(EventLoopTest, AnEndRequestEndsAWaitWithoutLimitAtOnceAndEveryLaterOne) {
    EventLoop loop;
    const auto start = EventLoop::WallClock::now();
    std::thread signaller([] {
        std::this_thread::sleep_for(50ms);
        orvex::host::request_end(SIGTERM);
        orvex::host::request_end(SIGINT);  // the first request stands
    });
    EXPECT_EQ(loop.wait(-1ns), EventLoop::Woke::Ended);
    signaller.join();
    EXPECT_LT(EventLoop::WallClock::now() - start, 5s);
    EXPECT_EQ(orvex::host::end_requested(), SIGTERM);
    Pair p;
    p.put('x');
    EXPECT_EQ(loop.wait(10s, p.a), EventLoop::Woke::Ended);  // even with its descriptor ready

    orvex::host::clear_end_request();
    EXPECT_EQ(orvex::host::end_requested(), 0);
    EXPECT_EQ(loop.wait(0ns, p.a), EventLoop::Woke::Ready);
}

TEST_F(EventLoopTest, ARealSignalHandlerCanRequestTheEnd) {
    EventLoop loop;
    struct sigaction sa {
    }, old{};
    sa.sa_handler = [](int s) { orvex::host::request_end(s); };
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    std::thread signaller([] {
        std::this_thread::sleep_for(50ms);
        ::kill(::getpid(), SIGUSR1);
    });
    EXPECT_EQ(loop.wait(10s), EventLoop::Woke::Ended);
    signaller.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(orvex::host::end_requested(), SIGUSR1);
}

}  // namespace
