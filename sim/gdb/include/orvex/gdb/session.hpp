// One debugger connection: reads packets, answers them from a GdbTarget, runs the target in
// bounded slices while it watches the connection for Ctrl-C.
//
// The session also keeps the run's own rules while the debugger drives: the time limit (the
// debugger sees the target exit, W00), wall-clock pacing (host::Pacer; time stands still
// while the target is halted), and an end requested from outside (host::request_end, from
// Ctrl-C or SIGTERM): a running target is reported terminated by that signal (X02, X0f), a
// halted one simply loses its connection.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "orvex/gdb/packet.hpp"
#include "orvex/gdb/target.hpp"
#include "orvex/host/pacer.hpp"

namespace orvex::gdb {

// A byte stream to the debugger (a TCP socket, or a script in the tests).
class Connection {
public:
    enum class Status : std::uint8_t { Data, Empty, Closed };
    virtual ~Connection() = default;
    // Sends every byte; false when the peer is gone.
    virtual bool send(std::string_view bytes) = 0;
    // Appends what is available to `out`, waiting up to `timeout_ms` (-1: for ever, 0: not
    // at all). Empty when nothing came in time (or an end was requested meanwhile), Closed at
    // end of stream or on an error.
    virtual Status receive(std::string& out, int timeout_ms) = 0;
};

// Where a run ends (whichever comes first).
struct RunLimit {
    std::uint64_t cycles = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t picos = std::numeric_limits<std::uint64_t>::max();  // needs the target's clock
};

// How far the target may run from where it stands: `cycles` (at least 1), or nothing yet
// (`wait_until`: the wall clock must catch up first), or nothing at all (`time_up`).
struct Slice {
    std::uint64_t cycles = 0;
    std::optional<host::Pacer::WallClock::time_point> wait_until;
    bool time_up = false;
};
// `target`'s next slice: at most `max_cycles`, inside `limit`, paced by `pacer` (may be null).
Slice next_slice(const GdbTarget& target, const RunLimit& limit, const host::Pacer* pacer,
                 std::uint64_t max_cycles);

// A monitor command that the program around the server adds (the board's `signal`, `regs`).
struct MonitorCommand {
    std::string name;  // the first word of the command line
    std::string args;  // for the help: "SIGNAL"
    std::string help;  // one line for `monitor help`
    // Runs with the rest of the line; returns the text to show. Throws std::exception with a
    // message that says what is wrong with the arguments.
    std::function<std::string(std::string_view args)> run;
};

struct SessionOptions {
    std::size_t packet_size = 4096;        // the largest packet the debugger may send
    std::uint64_t slice_cycles = 200'000;  // cycles run between two looks for Ctrl-C
    std::ostream* log = nullptr;           // diagnostics (stderr when null)
    RunLimit limit{};                      // where the run ends
    host::Pacer* pacer = nullptr;          // wall-clock pacing (--realtime); null: none
    const std::vector<MonitorCommand>* monitor = nullptr;  // extra monitor commands
};

enum class SessionEnd : std::uint8_t {
    Detached,      // the debugger sent D
    Killed,        // the debugger sent k: the user wants the simulation to end
    Disconnected,  // the connection closed without D or k
    TimeUp,        // the time limit was reached; the debugger was told the target exited
    Ended,         // an end was requested from outside (host::end_requested())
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
        bool reverse = false;  // bs, bc
    };

    Outcome dispatch(const std::string& payload);
    Outcome query(std::string_view p);
    Outcome xfer_chunk(const std::string& doc, std::string_view range_text);
    Outcome monitor(std::string_view hex);
    Outcome read_memory(std::string_view args);
    Outcome write_memory(std::string_view args, bool binary);
    Outcome point(std::string_view args, bool insert);
    Outcome vcont(std::string_view args);
    Outcome resume_at(std::string_view addr, bool step);
    Outcome restart();  // extended mode: vRun, R
    Outcome reverse(std::string_view p);  // bs, bc
    Outcome kill();

    // Runs or steps the target until it stops, reports the stop; false if the connection
    // was lost meanwhile.
    bool resume(bool step, bool reverse = false);
    StopInfo time_up() const;
    std::string stop_reply(const StopInfo& stop) const;
    void forget_points();

    bool send_packet(std::string_view payload);
    bool send_console(std::string_view text);  // an 'O' packet
    bool pump(int timeout_ms);                 // reads frames into pending_; false on close
    std::ostream& log() const;
    void cleanup();

    // The most frames read ahead of the one being answered.
    static constexpr std::size_t kMaxPending = 64;

    GdbTarget& target_;
    Connection& conn_;
    SessionOptions opt_;
    PacketDecoder decoder_;
    std::deque<Frame> pending_;
    std::string received_;  // the bytes of the last receive, kept for the next
    std::string last_sent_;
    bool no_ack_ = false;
    bool closed_ = false;
    bool interrupt_seen_ = false;
    bool extended_ = false;  // the debugger sent '!': it may restart the program (vRun, R)
    bool alive_ = true;      // extended mode: false after k, until the next vRun
    StopInfo last_stop_{StopInfo::Kind::Halted, WatchKind::Write, 0, {}};
    std::set<std::uint32_t> breakpoints_;
    std::set<std::tuple<WatchKind, std::uint32_t, std::uint32_t>> watchpoints_;
};

}  // namespace orvex::gdb
