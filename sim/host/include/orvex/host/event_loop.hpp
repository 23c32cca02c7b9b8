// The one place a live run waits.
//
// Everything the run serves from outside (the debugger's listener and connection, the console
// socket and its client) is watched here, so whoever has to wait (the debugger's session for
// its next packet, the run for the wall clock to catch up) keeps all of them served. An end
// request (end_request.hpp) cuts every wait short.
//
//   orvex::host::EventLoop loop;
//   loop.watch(listen_fd, [&] { accept_client(); });
//   loop.on_wait([] { std::fflush(nullptr); });  // output reaches its reader whenever the run
//   waits if (loop.wait(std::chrono::milliseconds(5), conn_fd) == EventLoop::Woke::Ready)
//   read(conn_fd, ...);
//
// Single-threaded: handlers run inside wait(), on the caller's thread, and may watch and
// unwatch descriptors (their own included) as they go.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace orvex::host {

class EventLoop {
public:
    using Handler = std::function<void()>;
    using WatchId = std::uint64_t;
    using WallClock = std::chrono::steady_clock;

    EventLoop() = default;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs `on_ready` inside every wait in which `fd` is readable, has hung up or failed. The
    // handler must consume what made it ready (read, accept, close), or the next wait comes
    // straight back to it.
    WatchId watch(int fd, Handler on_ready);
    // Runs `fn` at the start of every wait, before anything is polled (output to flush).
    WatchId on_wait(Handler fn);
    // Ends a watch() or an on_wait(); unknown ids are ignored.
    void unwatch(WatchId id);

    enum class Woke : std::uint8_t {
        Ready,    // `fd` is readable (or hung up)
        Timeout,  // the time passed
        Ended,    // an end was requested (end_requested() says which signal)
    };

    // Waits until `fd` (when >= 0) is readable, the time passes (a negative timeout: no
    // limit) or an end is requested, serving the watched descriptors meanwhile. A zero
    // timeout serves what is ready and returns.
    Woke wait(std::chrono::nanoseconds timeout, int fd = -1);
    Woke wait_until(WallClock::time_point deadline, int fd = -1);

private:
    Woke wait_for(const WallClock::time_point* deadline, int fd);
    struct Watch {
        int fd;
        Handler on_ready;
    };
    std::map<WatchId, Watch> watches_;
    WatchId next_id_ = 1;
    std::map<WatchId, Handler> on_wait_;
};

}  // namespace orvex::host
