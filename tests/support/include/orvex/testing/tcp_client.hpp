// A TCP client of 127.0.0.1 for the tests of the board's sockets (the console, the debugger):
// it sends, takes what has arrived without waiting, and can misbehave on purpose (stop
// reading, close only its sending side, send more than the other side takes).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

class TcpClient {
public:
    explicit TcpClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~TcpClient() { close(); }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Ends its sending side only (as `nc -N` does at the end of its input).
    void half_close() { ::shutdown(fd_, SHUT_WR); }
    // Sends all of `s` (waiting for the other side as needed); false on an error.
    bool send(std::string_view s) {
        while (!s.empty()) {
            const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            s.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Sends as much of `s` as the socket takes now; returns how much that was.
    std::size_t offer(std::string_view s) {
        const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // Everything that has arrived so far; `eof` says whether the other side closed.
    const std::string& take(bool* eof = nullptr) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                got_.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (eof) *eof = n == 0;
            return got_;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string got_;
};

}  // namespace testing_support
