#include "orvex/gdb/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace orvex::gdb {

namespace {

class SocketConnection final : public Connection {
public:
    explicit SocketConnection(int fd) : fd_(fd) {}
    ~SocketConnection() override { ::close(fd_); }

    bool send(std::string_view bytes) override {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    Status receive(std::string& out, int timeout_ms) override {
        pollfd p{fd_, POLLIN, 0};
        int r;
        do r = ::poll(&p, 1, timeout_ms);
        while (r < 0 && errno == EINTR);
        if (r < 0) return Status::Closed;
        if (r == 0) return Status::Empty;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return Status::Closed;
        out.append(buf, static_cast<std::size_t>(n));
        return Status::Data;
    }

private:
    int fd_;
};

}  // namespace

GdbServer::GdbServer(GdbTarget& target, std::uint16_t port, ServerOptions options)
    : target_(target), opt_(options) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        throw std::runtime_error(std::string("gdb server: cannot create a socket: ") +
                                 std::strerror(errno));
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // local debuggers only
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 1) != 0) {
        const int err = errno;
        ::close(listen_fd_);
        throw std::runtime_error("gdb server: cannot listen on 127.0.0.1:" +
                                 std::to_string(port) + ": " + std::strerror(err) +
                                 (err == EADDRINUSE ? "; choose another port with --gdb PORT"
                                                    : ""));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

GdbServer::~GdbServer() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::ostream& GdbServer::log() const { return opt_.log ? *opt_.log : std::cerr; }

int GdbServer::accept_client(int timeout_ms) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return -1;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

GdbServer::Outcome GdbServer::run(RunLimit limit) {
    bool waiting = opt_.wait_for_debugger;
    if (waiting)
        log() << "gdb: waiting for a debugger on 127.0.0.1:" << port_
              << " (target remote :" << port_ << "); the core is held at reset\n";
    else
        log() << "gdb: listening on 127.0.0.1:" << port_ << "\n";
    log().flush();

    for (;;) {
        int fd = -1;
        if (waiting) {
            fd = accept_client(-1);
            if (fd < 0) continue;
        } else {
            const SimTime now = target_.time();
            if (now.cycles >= limit.cycles || now.picos >= limit.picos)
                return Outcome::LimitReached;
            std::uint64_t slice = std::min(opt_.slice_cycles, limit.cycles - now.cycles);
            if (limit.picos != std::numeric_limits<std::uint64_t>::max() && now.hz > 0) {
                // Cycles left to the time limit at the present clock, rounded up.
                const double left = static_cast<double>(limit.picos - now.picos) * now.hz / 1e12;
                slice = std::min<std::uint64_t>(slice, static_cast<std::uint64_t>(left) + 1);
            }
            const StopInfo stop = target_.run_slice(slice);
            if (stop.kind == StopInfo::Kind::Lockup) {
                log() << "gdb: " << stop.message << " (no debugger attached)\n";
                return Outcome::Lockup;
            }
            fd = accept_client(0);
            if (fd < 0) continue;
        }
        waiting = false;
        log() << "gdb: debugger attached at cycle " << target_.time().cycles << "\n";
        SocketConnection conn(fd);
        GdbSession session(target_, conn,
                           SessionOptions{opt_.packet_size, opt_.slice_cycles, opt_.log});
        const SessionEnd end = session.run();
        const auto cycle = target_.time().cycles;
        if (end == SessionEnd::Killed) {
            log() << "gdb: the debugger killed the target at cycle " << cycle
                  << "; the simulation ends\n";
            return Outcome::Killed;
        }
        log() << (end == SessionEnd::Detached ? "gdb: the debugger detached at cycle "
                                              : "gdb: the debugger's connection dropped at cycle ")
              << cycle
              << (opt_.exit_on_detach ? "; the simulation ends\n"
                                      : "; the simulation goes on and waits for another debugger\n");
        if (opt_.exit_on_detach) return Outcome::Detached;
    }
}

}  // namespace orvex::gdb
