#include "orvex/gdb/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <map>
#include <optional>

#include "orvex/host/end_request.hpp"
#include "orvex/host/socket.hpp"

namespace orvex::gdb {

namespace {

using Woke = host::EventLoop::Woke;

// The debugger's socket, never blocking: what the socket does not take at once waits in a
// queue, sent whenever the session waits. A debugger that stops reading while it keeps asking
// (pipelined requests) must not stop the board, nor its signals: once kMaxQueued bytes wait,
// the connection is dropped.
class SocketConnection final : public Connection {
public:
    static constexpr std::size_t kMaxQueued = 1 << 20;
    // While output waits, the session looks whether the client has taken it this often.
    static constexpr auto kDrainPoll = std::chrono::milliseconds(5);
    // At the end, the longest wait for a slow client to take the last reply.
    static constexpr auto kFinalDrain = std::chrono::milliseconds(500);

    SocketConnection(int fd, host::EventLoop& loop, std::ostream& log)
        : fd_(fd), loop_(loop), log_(log) {
        if (const int flags = ::fcntl(fd_, F_GETFL); flags >= 0)
            ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }
    // What is still queued (the last reply) gets a moment to leave; then the socket closes.
    ~SocketConnection() override {
        const auto end = std::chrono::steady_clock::now() + kFinalDrain;
        while (!broken_ && !queued_.empty() && drain() && !queued_.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLOUT, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        }
        host::close_gracefully(fd_);
    }

    bool send(std::string_view bytes) override {
        if (broken_) return false;
        queued_.append(bytes);
        if (!drain()) return false;
        if (queued_.size() > kMaxQueued) {
            log_ << "gdb: the debugger does not read its replies (" << queued_.size()
                 << " bytes wait); its connection is dropped\n";
            broken_ = true;
            return false;
        }
        return true;
    }

    Status receive(std::string& out, int timeout_ms) override {
        if (broken_ || !drain()) return Status::Closed;
        const auto deadline =
            timeout_ms < 0 ? std::optional<host::EventLoop::WallClock::time_point>()
                           : host::EventLoop::WallClock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // Output waiting: wake now and then to send it on, whatever the client sends.
            auto until = deadline;
            if (!queued_.empty()) {
                const auto soon = host::EventLoop::WallClock::now() + kDrainPoll;
                if (!until || soon < *until) until = soon;
            }
            const Woke woke = until ? loop_.wait_until(*until, fd_)
                                    : loop_.wait(std::chrono::nanoseconds(-1), fd_);
            if (woke == Woke::Ended) return Status::Empty;
            if (woke == Woke::Ready) break;
            if (!drain()) return Status::Closed;
            if (deadline && host::EventLoop::WallClock::now() >= *deadline) return Status::Empty;
        }
        char buf[4096];
        ssize_t n;
        do n = ::recv(fd_, buf, sizeof buf, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Status::Empty;
        if (n <= 0) return Status::Closed;
        out.append(buf, static_cast<std::size_t>(n));
        return Status::Data;
    }

private:
    // Sends what the socket takes now; false when the peer is gone.
    bool drain() {
        std::size_t sent = 0;
        while (sent < queued_.size()) {
            const ssize_t n =
                ::send(fd_, queued_.data() + sent, queued_.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            broken_ = true;
            return false;
        }
        queued_.erase(0, sent);
        return true;
    }

    int fd_;
    host::EventLoop& loop_;
    std::ostream& log_;
    std::string queued_;
    bool broken_ = false;
};

constexpr std::string_view kRefusal =
    "E.another debugger is attached to this board; only one at a time: detach it first";

}  // namespace

// While a debugger is attached, everyone else who connects is answered at once: their first
// packet (gdb's qSupported) gets an error reply that gdb prints, then the connection closes.
class GdbServer::Refusals {
public:
    explicit Refusals(GdbServer& server) : server_(server) {
        listen_watch_ = server_.loop_->watch(server_.listen_fd_, [this] { refuse(); });
    }
    ~Refusals() {
        server_.loop_->unwatch(listen_watch_);
        for (auto& [fd, r] : pending_) {
            server_.loop_->unwatch(r.watch);
            ::close(fd);
        }
    }
    Refusals(const Refusals&) = delete;
    Refusals& operator=(const Refusals&) = delete;

private:
    struct Pending {
        host::EventLoop::WatchId watch;
        std::string seen;
        bool answered = false;
    };
    static constexpr std::size_t kMaxPending = 8;

    void refuse() {
        const int fd = server_.accept_client();
        if (fd < 0) return;
        server_.log() << "gdb: refused a second debugger: one is attached already\n";
        if (pending_.size() >= kMaxPending) {
            ::close(fd);
            return;
        }
        pending_[fd].watch = server_.loop_->watch(fd, [this, fd] { on_data(fd); });
    }

    void on_data(int fd) {
        Pending& p = pending_.at(fd);
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            server_.loop_->unwatch(p.watch);
            pending_.erase(fd);
            ::close(fd);
            return;
        }
        if (p.answered) return;  // the rest of what it says is of no interest
        p.seen.append(buf, static_cast<std::size_t>(n));
        // The first whole packet, "$...#xx", is the one to answer.
        const auto dollar = p.seen.find('$');
        const auto hash = dollar == std::string::npos ? dollar : p.seen.find('#', dollar);
        if (hash == std::string::npos || p.seen.size() < hash + 3) {
            if (p.seen.size() > 4096) p.seen.clear();
            return;
        }
        std::string reply = "+";  // an append: g++ 12 warns falsely about "x" + std::string
        reply.append(encode_packet(kRefusal));
        [[maybe_unused]] const ssize_t sent =
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd, SHUT_WR);  // closed for good once the client has read it and left
        p.answered = true;
        p.seen.clear();
    }

    GdbServer& server_;
    host::EventLoop::WatchId listen_watch_;
    std::map<int, Pending> pending_;
};

GdbServer::GdbServer(GdbTarget& target, std::uint16_t port, ServerOptions options)
    : target_(target), opt_(std::move(options)) {
    if (!opt_.loop) own_loop_ = std::make_unique<host::EventLoop>();
    loop_ = opt_.loop ? opt_.loop : own_loop_.get();
    const host::Listener l =
        host::listen_local(port, "gdb server", "choose another port with --gdb PORT");
    listen_fd_ = l.fd;
    port_ = l.port;
}

GdbServer::~GdbServer() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::ostream& GdbServer::log() const { return opt_.log ? *opt_.log : std::cerr; }

int GdbServer::accept_client() { return host::accept_client(listen_fd_); }

std::optional<GdbServer::Outcome> GdbServer::free_run(const RunLimit& limit, int& client) {
    // Time stood still while a debugger held the target: pacing starts again from here.
    if (opt_.pacer) opt_.pacer->restart(target_.time().picos);
    for (;;) {
        if (host::end_requested()) return Outcome::Ended;
        const Slice slice = next_slice(target_, limit, opt_.pacer, opt_.free_slice_cycles);
        if (slice.time_up) return Outcome::TimeUp;
        Woke woke;
        if (slice.wait_until) {
            woke = loop_->wait_until(*slice.wait_until, listen_fd_);
        } else {
            const StopInfo stop = target_.run_slice(slice.cycles);
            if (host::end_requested()) return Outcome::Ended;
            if (stop.kind == StopInfo::Kind::Lockup) {
                log() << "gdb: " << stop.message << " (no debugger attached)\n";
                return Outcome::Lockup;
            }
            if (stop.kind == StopInfo::Kind::Exited) {
                log() << "gdb: " << stop.message << " (no debugger attached)\n";
                return Outcome::Exited;
            }
            woke = loop_->wait(std::chrono::nanoseconds(0), listen_fd_);  // a debugger knocking?
        }
        if (woke == Woke::Ended) return Outcome::Ended;
        if (woke == Woke::Ready && (client = accept_client()) >= 0) return std::nullopt;
    }
}

GdbServer::Outcome GdbServer::run(RunLimit limit) {
    bool waiting = opt_.wait_for_debugger;
    if (waiting)
        log() << "gdb: waiting for a debugger on 127.0.0.1:" << port_
              << " (target remote :" << port_ << "); the core is held at reset\n";
    else
        log() << "gdb: listening on 127.0.0.1:" << port_ << " (target remote :" << port_
              << "); the board runs until a debugger attaches\n";
    log().flush();

    for (;;) {
        int fd = -1;
        if (waiting) {
            if (loop_->wait(std::chrono::nanoseconds(-1), listen_fd_) == Woke::Ended)
                return Outcome::Ended;
            fd = accept_client();
            if (fd < 0) continue;
        } else if (const auto over = free_run(limit, fd)) {
            return *over;
        }
        waiting = false;
        log() << "gdb: debugger attached at cycle " << target_.time().cycles
              << "; the core halts\n";
        log().flush();
        SessionEnd end;
        {
            SocketConnection conn(fd, *loop_, log());
            Refusals refusals(*this);
            GdbSession session(target_, conn,
                               SessionOptions{.packet_size = opt_.packet_size,
                                              .slice_cycles = opt_.slice_cycles,
                                              .log = opt_.log,
                                              .limit = limit,
                                              .pacer = opt_.pacer,
                                              .monitor = &opt_.monitor});
            end = session.run();
        }
        const auto cycle = target_.time().cycles;
        switch (end) {
        case SessionEnd::Killed:
            log() << "gdb: the debugger killed the target at cycle " << cycle
                  << "; the simulation ends\n";
            return Outcome::Killed;
        case SessionEnd::TimeUp:
            log() << "gdb: the time limit is reached at cycle " << cycle
                  << "; the debugger was told the target exited\n";
            return Outcome::TimeUp;
        case SessionEnd::Ended: return Outcome::Ended;
        case SessionEnd::Detached:
        case SessionEnd::Disconnected:
            log() << (end == SessionEnd::Detached
                          ? "gdb: the debugger detached at cycle "
                          : "gdb: the debugger's connection dropped at cycle ")
                  << cycle
                  << (opt_.exit_on_detach
                          ? "; the simulation ends\n"
                          : "; the simulation goes on and waits for another debugger\n");
            if (opt_.exit_on_detach) return Outcome::Detached;
            break;
        }
    }
}

}  // namespace orvex::gdb
