// The board's console on a TCP socket: what UART2 sends goes to the client byte for byte, as
// the port sends it in simulated time (live, when the run is paced to the wall clock); what
// the client sends goes to UART2's receiver, one frame time apart (Board::send_to_console).
//
//   orvex::host::EventLoop loop;
//   orvex::serial::TcpConsole console(board, loop, 0, std::cerr);  // 0: a free port
//   ... the run waits in `loop` now and then: the console is served there ...
//
// - The socket listens on 127.0.0.1 only: the console is for this machine's user.
// - One client at a time. A client that connects late gets what follows; nothing is kept for
//   it. One that connects while another is there is told so and closed.
// - A client that leaves does not stop the run; the next one may connect. One that only
//   closes its sending side (a half-close, as `nc -N` does at the end of its input) still gets
//   the output, until a new client comes: that one takes its place.
// - Output waits in a queue for the client to take it; a client that does not read loses
//   what exceeds kMaxQueued, and the simulator says so.
// - Input is read only as fast as the port takes it: while kMaxWaiting bytes wait for the
//   receiver (a frame time apart each, about 1 ms), the socket is not read, so a client that
//   sends faster is held back by TCP as a real line would be by flow control.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "orvex/board/board.hpp"
#include "orvex/host/event_loop.hpp"

namespace orvex::serial {

// "tcp:PORT" -> PORT (0: a free port). Throws std::invalid_argument saying what is expected.
std::uint16_t parse_tcp_port(std::string_view text);

class TcpConsole {
public:
    static constexpr std::size_t kMaxQueued = 1 << 20;
    static constexpr std::size_t kMaxWaiting = 4096;

    // Binds 127.0.0.1:`port` and serves it in `loop`; diagnostics go to `log`. Throws
    // std::runtime_error saying what failed (e.g. the port is in use) and what to do.
    TcpConsole(Board& board, host::EventLoop& loop, std::uint16_t port, std::ostream& log);
    // Sends what is still queued (waiting a little for a slow client) and closes.
    ~TcpConsole();
    TcpConsole(const TcpConsole&) = delete;
    TcpConsole& operator=(const TcpConsole&) = delete;

    std::uint16_t port() const { return port_; }
    bool client_connected() const { return client_ >= 0; }
    std::uint64_t bytes_dropped() const { return dropped_; }

    // Sends what the client's socket takes now, without waiting (the loop does this before
    // every wait).
    void flush();

private:
    void accept_client();
    void read_client();
    void watch_client(bool on);  // reading the client's socket, or not
    void drop_client(const char* why);
    std::string when() const;

    Board& board_;
    host::EventLoop& loop_;
    std::ostream& log_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    int client_ = -1;
    host::EventLoop::WatchId listen_watch_ = 0, client_watch_ = 0, flush_watch_ = 0;
    std::size_t console_id_ = 0;
    std::string queued_;
    std::uint64_t dropped_ = 0;
    bool dropping_ = false;  // within a run of drops: said once
    bool reading_ = false;   // the client's socket is watched for input
    bool client_done_ = false;  // the client closed its sending side
};

}  // namespace orvex::serial
