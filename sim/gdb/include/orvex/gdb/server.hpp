// The GDB server: a TCP listener on 127.0.0.1 (never another interface: anyone who reaches
// the port can read and write the whole chip), one debugger at a time.
//
//   orvex::gdb::CpuTarget target(board.cpu(), board.bus(), board.clock(), [&] { board.reset(); });
//   orvex::gdb::GdbServer server(target, 3333, {.wait_for_debugger = true});
//   auto outcome = server.run({.picos = 11 * orvex::kPicosPerSecond});
#pragma once

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <string>

#include "orvex/gdb/session.hpp"
#include "orvex/gdb/target.hpp"

namespace orvex::gdb {

// Where a free-running simulation ends (whichever comes first).
struct RunLimit {
    std::uint64_t cycles = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t picos = std::numeric_limits<std::uint64_t>::max();  // needs the target's clock
};

struct ServerOptions {
    // Hold the core at the reset vector until a debugger attaches.
    bool wait_for_debugger = false;
    // After a debugger detaches or its connection drops: keep simulating (and accept the
    // next debugger), or end the run.
    bool exit_on_detach = false;
    std::size_t packet_size = 4096;
    std::uint64_t slice_cycles = 20'000;
    std::ostream* log = nullptr;  // stderr when null
};

class GdbServer {
public:
    enum class Outcome : std::uint8_t {
        LimitReached,  // free-running simulated time reached the limit given to run()
        Killed,        // the debugger sent k
        Detached,      // the debugger left and exit_on_detach was set
        Lockup,        // the core locked up while no debugger was attached
    };

    // Binds 127.0.0.1:`port` (0 picks a free port; see port()). Throws std::runtime_error
    // saying what failed and what to do (e.g. the port is in use).
    GdbServer(GdbTarget& target, std::uint16_t port, ServerOptions options = {});
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Simulates, serving debuggers as they connect. While no debugger is attached the target
    // runs until it reaches `limit`; while one is attached the debugger decides (the limit
    // applies again after it leaves). Returns why the run ended.
    Outcome run(RunLimit limit = {});

private:
    int accept_client(int timeout_ms);  // -1 when none came in time
    std::ostream& log() const;

    GdbTarget& target_;
    ServerOptions opt_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace orvex::gdb
