#include "orvex/host/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvex::host {

namespace {
// Connections the kernel holds for us until they are accepted: enough for a client that
// reconnects at once, several at a time.
constexpr int kBacklog = 64;
}  // namespace

Listener listen_local(std::uint16_t port, const std::string& what, const std::string& hint) {
    Listener l;
    l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (l.fd < 0)
        throw std::runtime_error(what + ": cannot create a socket: " + std::strerror(errno));
    const int one = 1;
    ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this machine only
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(l.fd, kBacklog) != 0) {
        const int err = errno;
        ::close(l.fd);
        throw std::runtime_error(what + ": cannot listen on 127.0.0.1:" + std::to_string(port) +
                                 ": " + std::strerror(err) +
                                 (err == EADDRINUSE && !hint.empty() ? "; " + hint : ""));
    }
    socklen_t len = sizeof addr;
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    l.port = ntohs(addr.sin_port);
    return l;
}

int accept_client(int listen_fd) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void close_gracefully(int fd) {
    ::shutdown(fd, SHUT_WR);
    char buf[256];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
}

}  // namespace orvex::host
