// One debugger connection: reads packets, answers them from a GdbTarget, runs the target in
// bounded slices while it watches the connection for Ctrl-C.
#pragma once

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "orvex/gdb/packet.hpp"
#include "orvex/gdb/target.hpp"

namespace orvex::gdb {

// A byte stream to the debugger (a TCP socket, or a script in the tests).
class Connection {
public:
    enum class Status : std::uint8_t { Data, Empty, Closed };
    virtual ~Connection() = default;
    // Sends every byte; false when the peer is gone.
    virtual bool send(std::string_view bytes) = 0;
    // Appends what is available to `out`, waiting up to `timeout_ms` (-1: for ever, 0: not
    // at all). Empty when nothing came in time, Closed at end of stream or on an error.
    virtual Status receive(std::string& out, int timeout_ms) = 0;
};

struct SessionOptions {
    std::size_t packet_size = 4096;         // the largest packet the debugger may send
    std::uint64_t slice_cycles = 20'000;    // cycles run between two looks for Ctrl-C
    std::ostream* log = nullptr;            // diagnostics (stderr when null)
};

enum class SessionEnd : std::uint8_t {
    Detached,      // the debugger sent D
    Killed,        // the debugger sent k: the user wants the simulation to end
    Disconnected,  // the connection closed without D or k
};

class GdbSession {
public:
    GdbSession(GdbTarget& target, Connection& conn, SessionOptions options = {});

    // Serves the connection until it ends. The target is halted on entry and is left halted,
    // with the debugger's breakpoints and watchpoints removed, on return.
    SessionEnd run();

    // The target description sent for qXfer:features:read:target.xml.
    static const std::string& target_xml();

private:
    enum class Action : std::uint8_t { Reply, Resume, Detach, Kill, None };
    struct Outcome {
        Action action = Action::Reply;
        std::string reply;
        bool step = false;
    };

    Outcome dispatch(const std::string& payload);
    Outcome query(std::string_view p);
    Outcome monitor(std::string_view hex);
    Outcome read_memory(std::string_view args);
    Outcome write_memory(std::string_view args, bool binary);
    Outcome point(std::string_view args, bool insert);
    Outcome vcont(std::string_view args);
    Outcome resume_at(std::string_view addr, bool step);

    // Runs or steps the target until it stops, reports the stop; false if the connection
    // was lost meanwhile.
    bool resume(bool step);
    std::string stop_reply(const StopInfo& stop) const;

    bool send_packet(std::string_view payload);
    bool send_console(std::string_view text);  // an 'O' packet
    bool pump(int timeout_ms);                 // reads frames into pending_; false on close
    std::ostream& log() const;
    void cleanup();

    GdbTarget& target_;
    Connection& conn_;
    SessionOptions opt_;
    PacketDecoder decoder_;
    std::deque<Frame> pending_;
    std::string last_sent_;
    bool no_ack_ = false;
    bool closed_ = false;
    bool interrupt_seen_ = false;
    StopInfo last_stop_{StopInfo::Kind::Halted, WatchKind::Write, 0, {}};
    std::set<std::uint32_t> breakpoints_;
    std::set<std::tuple<WatchKind, std::uint32_t, std::uint32_t>> watchpoints_;
};

}  // namespace orvex::gdb
