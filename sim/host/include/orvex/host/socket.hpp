// TCP sockets for the local user: listeners bind 127.0.0.1 and nothing else (whoever reaches
// a debugger or console port can read and write the whole chip, or type into it).
#pragma once

#include <cstdint>
#include <string>

namespace orvex::host {

struct Listener {
    int fd = -1;             // non-blocking, close-on-exec
    std::uint16_t port = 0;  // the one bound (the free one picked for 0)
};

// Listens on 127.0.0.1:`port` (0: a free port). Throws std::runtime_error naming `what`
// ("gdb server", "console"), the port and the reason; `hint` is added when the port is in
// use ("choose another port with --gdb PORT").
Listener listen_local(std::uint16_t port, const std::string& what, const std::string& hint);

// The next connection waiting on `listen_fd` (close-on-exec, TCP_NODELAY), -1 when none.
int accept_client(int listen_fd);

// Closes a connection so that the peer sees an orderly end (FIN), not a reset: what it sent
// and was not read would otherwise turn close() into a reset.
void close_gracefully(int fd);

}  // namespace orvex::host
