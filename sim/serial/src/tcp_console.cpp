#include "orvex/serial/tcp_console.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "orvex/host/socket.hpp"

namespace orvex::serial {

namespace {
// How long the end of the run waits for a slow client to take what is still queued.
constexpr auto kFinalFlush = std::chrono::seconds(2);
constexpr std::string_view kTaken =
    "orvex-sim: the console already has a client; one at a time\r\n";
}  // namespace

std::uint16_t parse_tcp_port(std::string_view text) {
    constexpr std::string_view prefix = "tcp:";
    const auto bad = [&] {
        std::string what = "'";  // appends: g++ 12 warns falsely about "x" + std::string
        what.append(text).append(
            "': expected tcp:PORT, e.g. tcp:4444, or tcp:0 for a free port "
            "(it listens on 127.0.0.1 only)");
        return std::invalid_argument(what);
    };
    if (text.substr(0, prefix.size()) != prefix) throw bad();
    const std::string_view digits = text.substr(prefix.size());
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port > 65535)
        throw bad();
    return static_cast<std::uint16_t>(port);
}

TcpConsole::TcpConsole(Board& board, host::EventLoop& loop, std::uint16_t port, std::ostream& log)
    : board_(board), loop_(loop), log_(log) {
    const host::Listener l =
        host::listen_local(port, "console", "choose another port with --serial tcp:PORT");
    listen_fd_ = l.fd;
    port_ = l.port;
    listen_watch_ = loop_.watch(listen_fd_, [this] { accept_client(); });
    flush_watch_ = loop_.on_wait([this] { flush(); });
    console_id_ = board_.add_console_listener([this](const ConsoleByte& b) {
        if (client_ < 0) return;  // nobody listens: a late client gets what follows
        if (queued_.size() >= kMaxQueued) {
            ++dropped_;
            if (!dropping_)
                log_ << "serial: the console client does not read; bytes beyond " << kMaxQueued
                     << " waiting are dropped\n";
            dropping_ = true;
            return;
        }
        queued_.push_back(static_cast<char>(b.byte));
    });
}

TcpConsole::~TcpConsole() {
    board_.remove_console_listener(console_id_);
    loop_.unwatch(flush_watch_);
    loop_.unwatch(listen_watch_);
    ::close(listen_fd_);
    if (client_ < 0) return;
    // The end of the run: what is queued still reaches the client, if it reads.
    const auto deadline = std::chrono::steady_clock::now() + kFinalFlush;
    for (flush(); client_ >= 0 && !queued_.empty();) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{client_, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        flush();
    }
    if (client_ >= 0) {
        watch_client(false);
        host::close_gracefully(client_);
    }
}

std::string TcpConsole::when() const {
    const Picos t = board_.clock().now_ps();
    char buf[48];
    std::snprintf(buf, sizeof buf, "%llu.%06llu s",
                  static_cast<unsigned long long>(t / kPicosPerSecond),
                  static_cast<unsigned long long>(t % kPicosPerSecond / 1'000'000));
    return buf;
}

void TcpConsole::accept_client() {
    const int fd = host::accept_client(listen_fd_);
    if (fd < 0) return;
    // A client that has left, and whose leaving is not served yet, makes way at once.
    if (client_ >= 0 && !client_done_) {
        char c;
        const ssize_t n = ::recv(client_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            client_done_ = true;
    }
    if (client_ >= 0 && client_done_) drop_client("left (a new one takes its place)");
    if (client_ >= 0) {
        [[maybe_unused]] const ssize_t n =
            ::send(fd, kTaken.data(), kTaken.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        host::close_gracefully(fd);
        log_ << "serial: refused a second console client at " << when() << "\n";
        return;
    }
    client_ = fd;
    client_done_ = false;
    watch_client(true);
    log_ << "serial: console client connected at " << when() << "\n";
    log_.flush();
}

void TcpConsole::watch_client(bool on) {
    if (on == reading_) return;
    if (on)
        client_watch_ = loop_.watch(client_, [this] { read_client(); });
    else
        loop_.unwatch(client_watch_);
    reading_ = on;
}

void TcpConsole::read_client() {
    std::uint8_t buf[512];
    const std::size_t waiting = board_.console_input_waiting();
    const std::size_t room = waiting >= kMaxWaiting ? 0 : std::min(sizeof buf, kMaxWaiting - waiting);
    if (room == 0) {
        watch_client(false);  // read again once the port has taken some (flush())
        return;
    }
    const ssize_t n = ::recv(client_, buf, room, MSG_DONTWAIT);
    if (n > 0) {
        board_.send_to_console(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n == 0) {
        // Nothing more to come from it, but it may still read: it keeps the output.
        watch_client(false);
        client_done_ = true;
        log_ << "serial: console client ended its input at " << when()
             << "; the output still goes to it until it leaves or a new client connects\n";
        log_.flush();
        return;
    }
    drop_client("left");
}

void TcpConsole::drop_client(const char* why) {
    watch_client(false);
    host::close_gracefully(client_);
    client_ = -1;
    queued_.clear();
    dropping_ = false;
    log_ << "serial: console client " << why << " at " << when() << "; the run goes on\n";
    log_.flush();
}

void TcpConsole::flush() {
    // Input held back while the port's receiver had its fill: read on once it has room.
    if (client_ >= 0 && !client_done_ && !reading_ &&
        board_.console_input_waiting() < kMaxWaiting / 2)
        watch_client(true);
    std::size_t sent = 0;
    while (client_ >= 0 && sent < queued_.size()) {
        const ssize_t n = ::send(client_, queued_.data() + sent, queued_.size() - sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        drop_client("is gone");
        return;
    }
    queued_.erase(0, sent);
    if (queued_.empty()) dropping_ = false;
}

}  // namespace orvex::serial
