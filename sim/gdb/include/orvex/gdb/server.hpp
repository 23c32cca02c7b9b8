// The GDB server: a TCP listener on 127.0.0.1 (never another interface: anyone who reaches
// the port can read and write the whole chip), one debugger at a time.
//
//   orvex::gdb::CpuTarget target(board.cpu(), board.bus(), board.clock(), [&] { board.reset(); });
//   orvex::gdb::GdbServer server(target, 3333, {.wait_for_debugger = true});
//   auto outcome = server.run({.picos = 11 * orvex::kPicosPerSecond});
//
// Without wait_for_debugger the target runs from the start (paced, when a pacer is given) and
// a debugger that connects halts it where it is; when the debugger detaches, or its
// connection drops, the target runs on and the next debugger may attach. A second debugger
// that connects while one is attached is refused at once: its first packet is answered with
// an error saying why ("E.another debugger is attached ..."), which gdb prints.
//
// The server waits only in the host::EventLoop it is given, so the loop's other sockets (the
// console) stay served whatever the debugger does, and an end request (Ctrl-C, SIGTERM) ends
// every state at once: waiting, running free, halted, or running under the debugger.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvex/gdb/session.hpp"
#include "orvex/gdb/target.hpp"
#include "orvex/host/event_loop.hpp"
#include "orvex/host/pacer.hpp"

namespace orvex::gdb {

struct ServerOptions {
    // Hold the core at the reset vector until a debugger attaches.
    bool wait_for_debugger = false;
    // After a debugger detaches or its connection drops: keep simulating (and accept the
    // next debugger), or end the run.
    bool exit_on_detach = false;
    std::size_t packet_size = 4096;
    std::uint64_t slice_cycles = 200'000;  // under a debugger: cycles between looks for Ctrl-C
    // With no debugger attached: cycles between looks for one. Longer, because each slice
    // end is also a horizon that skip-ahead must prove its loop against again.
    std::uint64_t free_slice_cycles = 1'000'000;
    std::ostream* log = nullptr;          // stderr when null
    host::EventLoop* loop = nullptr;      // where the server waits; a loop of its own when null
    host::Pacer* pacer = nullptr;         // wall-clock pacing (--realtime); null: none
    std::vector<MonitorCommand> monitor;  // monitor commands beyond reset, time and help
};

class GdbServer {
public:
    enum class Outcome : std::uint8_t {
        TimeUp,    // simulated time reached the limit given to run()
        Killed,    // the debugger sent k
        Detached,  // the debugger left and exit_on_detach was set
        Lockup,    // the core locked up while no debugger was attached
        Exited,    // the core cannot go on (StopInfo::Kind::Exited) while no debugger was attached
        Ended,     // an end was requested from outside (host::end_requested())
    };

    // Binds 127.0.0.1:`port` (0 picks a free port; see port()). Throws std::runtime_error
    // saying what failed and what to do (e.g. the port is in use).
    GdbServer(GdbTarget& target, std::uint16_t port, ServerOptions options = {});
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Simulates, serving debuggers as they connect, until `limit`, a kill, an end request,
    // a lock-up with no debugger attached, or (exit_on_detach) the first debugger's leaving.
    // The limit applies under a debugger too: it sees the target exit there.
    Outcome run(RunLimit limit = {});

private:
    class Refusals;
    int accept_client();  // -1 when none is waiting
    std::ostream& log() const;
    // Runs the target with no debugger attached: nothing when a debugger connects (its
    // descriptor in `client`), else why the run is over.
    std::optional<Outcome> free_run(const RunLimit& limit, int& client);

    GdbTarget& target_;
    ServerOptions opt_;
    std::unique_ptr<host::EventLoop> own_loop_;
    host::EventLoop* loop_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace orvex::gdb
