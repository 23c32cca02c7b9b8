#include "orvex/host/event_loop.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "orvex/host/end_request.hpp"

namespace orvex::host {

EventLoop::WatchId EventLoop::watch(int fd, Handler on_ready) {
    const WatchId id = next_id_++;
    watches_.emplace(id, Watch{fd, std::move(on_ready)});
    return id;
}

EventLoop::WatchId EventLoop::on_wait(Handler fn) {
    const WatchId id = next_id_++;
    on_wait_.emplace(id, std::move(fn));
    return id;
}

void EventLoop::unwatch(WatchId id) {
    watches_.erase(id);
    on_wait_.erase(id);
}

EventLoop::Woke EventLoop::wait(std::chrono::nanoseconds timeout, int fd) {
    if (timeout.count() < 0) return wait_for(nullptr, fd);
    const auto deadline = WallClock::now() + timeout;
    return wait_for(&deadline, fd);
}

EventLoop::Woke EventLoop::wait_until(WallClock::time_point deadline, int fd) {
    return wait_for(&deadline, fd);
}

EventLoop::Woke EventLoop::wait_for(const WallClock::time_point* deadline, int fd) {
    for (const auto& [id, fn] : on_wait_) fn();
    for (;;) {
        if (end_requested()) return Woke::Ended;
        // The end request first, then the caller's descriptor, then the watched ones.
        std::vector<pollfd> fds{{end_request_fd(), POLLIN, 0}};
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
        std::vector<WatchId> ids;
        for (const auto& [id, w] : watches_) {
            fds.push_back({w.fd, POLLIN, 0});
            ids.push_back(id);
        }
        timespec ts{};
        const timespec* limit = nullptr;
        if (deadline) {
            const auto left = std::max(*deadline - WallClock::now(), WallClock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            limit = &ts;
        }
        const int n = ::ppoll(fds.data(), fds.size(), limit, nullptr);
        if (n < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "waiting for the sockets");
        if (end_requested()) return Woke::Ended;
        bool ready = false;
        if (n > 0) {
            const std::size_t first_watch = fd >= 0 ? 2 : 1;
            ready = fd >= 0 && fds[1].revents != 0;
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (fds[first_watch + i].revents == 0) continue;
                // A handler may have unwatched this one; copy it, since it may unwatch itself.
                const auto it = watches_.find(ids[i]);
                if (it == watches_.end()) continue;
                const Handler h = it->second.on_ready;
                h();
            }
        }
        if (ready) return Woke::Ready;
        if (deadline && WallClock::now() >= *deadline) return Woke::Timeout;
    }
}

}  // namespace orvex::host
