#include "orvex/host/end_request.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvex::host {

namespace {

std::atomic<int> g_signal{0};
// The wake-up pipe: a byte is written into it with the first request. Made outside any
// signal handler (pipe() is not for handlers); the handler only reads the descriptor.
std::atomic<int> g_read_fd{-1}, g_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler must not take a lock");

void make_pipe() {
    if (g_read_fd.load() >= 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("cannot create the wake-up pipe for Ctrl-C: ") +
                                 std::strerror(errno));
    g_read_fd = fds[0];
    g_write_fd = fds[1];
}

// When the standing request was made, in ns of CLOCK_MONOTONIC (clock_gettime is
// async-signal-safe).
std::atomic<std::int64_t> g_since{0};

std::int64_t monotonic_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

void request_end(int signo) noexcept {
    int none = 0;
    if (!g_signal.compare_exchange_strong(none, signo)) return;
    g_since = monotonic_ns();
    if (const int fd = g_write_fd.load(); fd >= 0) {
        const int saved = errno;  // a handler leaves errno as it found it
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
        errno = saved;
    }
}

int end_requested() noexcept { return g_signal.load(); }

bool end_requested_for_a_while() noexcept {
    return g_signal.load() != 0 && monotonic_ns() - g_since.load() >= 500'000'000;
}

void clear_end_request() {
    make_pipe();
    g_signal = 0;
    char buf[64];
    while (::read(g_read_fd.load(), buf, sizeof buf) > 0) {
    }
}

const char* signal_name(int signo) {
    switch (signo) {
    case SIGINT: return "Ctrl-C (SIGINT)";
    case SIGTERM: return "SIGTERM";
    default: return "a signal";
    }
}

int end_request_fd() {
    make_pipe();
    return g_read_fd.load();
}

}  // namespace orvex::host
