#include "orvex/gdb/session.hpp"
#include "orvex/common/hex.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <iostream>
#include <sstream>
#include <vector>

#include "orvex/gdb/flash.hpp"
#include "orvex/host/end_request.hpp"

namespace orvex::gdb {

namespace {

// Error numbers in replies: the debugger only shows them, so they follow errno where one fits.
constexpr std::string_view kErrSyntax = "E01";    // the packet's arguments do not parse
constexpr std::string_view kErrTooLong = "E02";   // asks for more than a packet can carry
constexpr std::string_view kErrFault = "E0e";     // memory outside the map (EFAULT)
constexpr std::string_view kErrRegister = "E16";  // no such register (EINVAL)
constexpr std::string_view kErrRefused = "E10";   // the target refused (EBUSY)

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Splits "a,b" (or "a,b:rest") into its parts.
struct AddrLen {
    std::uint32_t addr;
    std::uint32_t len;
    std::string_view rest;  // after ':' if present
    bool has_rest;
};

std::optional<AddrLen> parse_addr_len(std::string_view args) {
    const auto comma = args.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view len_part = args.substr(comma + 1);
    std::string_view rest;
    bool has_rest = false;
    if (const auto colon = len_part.find(':'); colon != std::string_view::npos) {
        rest = len_part.substr(colon + 1);
        len_part = len_part.substr(0, colon);
        has_rest = true;
    }
    const auto addr = parse_hex(args.substr(0, comma));
    const auto len = parse_hex(len_part);
    if (!addr || !len || *addr > 0xFFFFFFFFu || *len > 0xFFFFFFFFu) return std::nullopt;
    return AddrLen{static_cast<std::uint32_t>(*addr), static_cast<std::uint32_t>(*len), rest,
                   has_rest};
}

std::string build_target_xml() {
    std::ostringstream x;
    x << "<?xml version=\"1.0\"?>\n"
         "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
         "<target version=\"1.0\">\n"
         "  <architecture>arm</architecture>\n"
         "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    for (unsigned i = 0; i <= 12; ++i)
        x << "    <reg name=\"r" << i << "\" bitsize=\"32\" regnum=\"" << i
          << "\" type=\"uint32\" group=\"general\"/>\n";
    x << "    <reg name=\"sp\" bitsize=\"32\" regnum=\"13\" type=\"data_ptr\" group=\"general\"/>\n"
         "    <reg name=\"lr\" bitsize=\"32\" regnum=\"14\" type=\"uint32\" group=\"general\"/>\n"
         "    <reg name=\"pc\" bitsize=\"32\" regnum=\"15\" type=\"code_ptr\" group=\"general\"/>\n"
         "    <reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\" type=\"uint32\" group=\"general\"/>\n"
         "  </feature>\n"
         // The two stack pointers let the debugger pick the right stack when it unwinds
         // through an exception frame.
         "  <feature name=\"org.gnu.gdb.arm.m-system\">\n"
         "    <reg name=\"msp\" bitsize=\"32\" regnum=\"17\" type=\"data_ptr\" group=\"system\"/>\n"
         "    <reg name=\"psp\" bitsize=\"32\" regnum=\"18\" type=\"data_ptr\" group=\"system\"/>\n"
         "  </feature>\n"
         "  <feature name=\"org.orvex.m0plus.special\">\n"
         "    <reg name=\"primask\" bitsize=\"32\" regnum=\"19\" type=\"uint32\" "
         "group=\"system\"/>\n"
         "    <reg name=\"control\" bitsize=\"32\" regnum=\"20\" type=\"uint32\" "
         "group=\"system\"/>\n"
         "  </feature>\n"
         "</target>\n";
    return x.str();
}

// The session's own monitor commands; the program around it may add more (MonitorCommand).
struct BuiltinMonitor {
    const char* name;
    const char* help;
};
constexpr BuiltinMonitor kBuiltinMonitor[] = {
    {"reset", "reset the chip; the core waits at the reset vector"},
    {"time", "simulated time, cycle count and core clock"},
    {"help", "this list"},
};

// What gdb does not learn from a monitor command: it keeps the registers it has read.
constexpr std::string_view kResetNote =
    "gdb keeps the registers it read before the reset: the remote protocol gives a monitor "
    "command no way to make it read them again. 'maint flush register-cache' shows the reset "
    "state; or connect with 'target extended-remote' and use 'run', which resets the chip "
    "and lets gdb read it afresh.\n";

// "1.000000050000 s": seconds with every picosecond.
std::string seconds_text(std::uint64_t picos) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%llu.%012llu s",
                  static_cast<unsigned long long>(picos / 1'000'000'000'000ULL),
                  static_cast<unsigned long long>(picos % 1'000'000'000'000ULL));
    return buf;
}

// The signal numbers of gdb's remote protocol (include/gdb/signals.h) for the host signals
// that end a run.
int gdb_signal(int host_signal) {
    switch (host_signal) {
    case SIGINT: return 2;
    case SIGTERM: return 15;
    default: return 9;  // SIGKILL: gone, for an unexpected reason
    }
}

}  // namespace

std::uint64_t GdbTarget::cycles_until(std::uint64_t picos) const {
    const SimTime now = time();
    if (picos <= now.picos || now.hz <= 0) return 0;
    return static_cast<std::uint64_t>(
        std::ceil(static_cast<double>(picos - now.picos) * now.hz / 1e12));
}

Slice next_slice(const GdbTarget& target, const RunLimit& limit, const host::Pacer* pacer,
                 std::uint64_t max_cycles) {
    const SimTime now = target.time();
    Slice s;
    if (now.cycles >= limit.cycles || now.picos >= limit.picos) {
        s.time_up = true;
        return s;
    }
    std::uint64_t cycles =
        std::min(std::max<std::uint64_t>(max_cycles, 1), limit.cycles - now.cycles);
    if (now.hz <= 0) {  // no clock: only the cycle limit applies
        s.cycles = cycles;
        return s;
    }
    // Where the slice may end in simulated time: a slice's worth at the present clock, the
    // limit, what the wall clock allows. A clock change inside the slice only moves the next.
    const auto step =
        static_cast<std::uint64_t>(std::ceil(static_cast<double>(cycles) * 1e12 / now.hz));
    std::uint64_t run_to = std::min(limit.picos, host::saturating_add(now.picos, step));
    if (pacer) {
        const host::Pacer::Step p = pacer->next(now.picos, limit.picos, step);
        if (p.wait_until) {
            s.wait_until = p.wait_until;
            return s;
        }
        run_to = p.run_to;
    }
    s.cycles = std::clamp<std::uint64_t>(target.cycles_until(run_to), 1, cycles);
    return s;
}

const std::string& GdbSession::target_xml() {
    static const std::string xml = build_target_xml();
    return xml;
}

GdbSession::GdbSession(GdbTarget& target, Connection& conn, SessionOptions options)
    : target_(target), conn_(conn), opt_(options), decoder_(options.packet_size) {}

std::ostream& GdbSession::log() const { return opt_.log ? *opt_.log : std::cerr; }

bool GdbSession::send_packet(std::string_view payload) {
    last_sent_ = encode_packet(payload);
    if (!conn_.send(last_sent_)) closed_ = true;
    return !closed_;
}

bool GdbSession::send_console(std::string_view text) {
    std::string packet = "O";
    packet += to_hex(text);
    return send_packet(packet);
}

bool GdbSession::pump(int timeout_ms) {
    // A debugger waits for each reply (or, while the target runs, for its stop) before it
    // asks again; one that keeps sending is read no further until the session has caught up,
    // so that what it sends cannot pile up here.
    if (pending_.size() >= kMaxPending) return true;
    received_.clear();
    const auto status = conn_.receive(received_, timeout_ms);
    if (status == Connection::Status::Closed) {
        closed_ = true;
        return false;
    }
    for (const char c : received_) {
        std::optional<Frame> f = decoder_.feed(static_cast<std::uint8_t>(c));
        // A Ctrl-C is acted on at once, wherever it sits among the bytes; an acknowledgement
        // needs nothing done.
        if (!f || f->kind == Frame::Kind::Ack) continue;
        if (f->kind == Frame::Kind::Interrupt)
            interrupt_seen_ = true;
        else
            pending_.push_back(std::move(*f));
    }
    return true;
}

void GdbSession::forget_points() {
    for (auto a : breakpoints_) target_.remove_breakpoint(a);
    for (auto& [k, a, l] : watchpoints_) target_.remove_watchpoint(k, a, l);
    breakpoints_.clear();
    watchpoints_.clear();
}

void GdbSession::cleanup() {
    forget_points();
    target_.set_attached(false);
}

SessionEnd GdbSession::run() {
    target_.set_attached(true);
    for (;;) {
        if (host::end_requested()) {
            // Halted, the debugger waits for nothing: closing the connection is all it can
            // be told (it says so at its next command).
            log() << "gdb: " << host::signal_name(host::end_requested())
                  << ": the run ends; the debugger's connection is closed\n";
            cleanup();
            return SessionEnd::Ended;
        }
        if (pending_.empty()) {
            interrupt_seen_ = false;  // a Ctrl-C with the target already halted is moot
            if (!pump(-1)) break;
            continue;
        }
        Frame f = std::move(pending_.front());
        pending_.pop_front();
        switch (f.kind) {
        case Frame::Kind::Ack:
        case Frame::Kind::Interrupt: continue;
        case Frame::Kind::Nak:
            if (!no_ack_ && !last_sent_.empty() && !conn_.send(last_sent_)) closed_ = true;
            break;
        case Frame::Kind::BadChecksum:
            log() << "gdb: packet with a bad checksum from the debugger; asked for it again\n";
            if (!no_ack_ && !conn_.send("-")) closed_ = true;
            break;
        case Frame::Kind::Oversized:
            log() << "gdb: dropped a packet longer than " << opt_.packet_size
                  << " bytes (the PacketSize offered); the debugger ignored qSupported\n";
            if (!no_ack_ && !conn_.send("+")) closed_ = true;
            send_packet(kErrTooLong);
            break;
        case Frame::Kind::Packet: {
            if (!no_ack_ && !conn_.send("+")) closed_ = true;
            const bool entering_no_ack = f.payload == "QStartNoAckMode";
            Outcome out = dispatch(f.payload);
            switch (out.action) {
            case Action::Reply:
                send_packet(out.reply);
                if (entering_no_ack) no_ack_ = true;
                break;
            case Action::None: break;
            case Action::Resume:
                resume(out.step, out.reverse);
                if (last_stop_.kind == StopInfo::Kind::TimeUp) {
                    cleanup();
                    return SessionEnd::TimeUp;
                }
                if (last_stop_.kind == StopInfo::Kind::Ended) {
                    log() << "gdb: " << host::signal_name(last_stop_.signal)
                          << ": the run ends; the debugger was told the target terminated\n";
                    cleanup();
                    return SessionEnd::Ended;
                }
                break;
            case Action::Detach:
                send_packet("OK");
                cleanup();
                return SessionEnd::Detached;
            case Action::Kill:
                if (!out.reply.empty()) send_packet(out.reply);
                cleanup();
                return SessionEnd::Killed;
            }
            break;
        }
        }
        if (closed_) break;
    }
    cleanup();
    return SessionEnd::Disconnected;
}

StopInfo GdbSession::time_up() const {
    StopInfo s;
    s.kind = StopInfo::Kind::TimeUp;
    s.message = "the simulated time limit is reached at " + seconds_text(target_.time().picos) +
                "; the simulation ends";
    return s;
}

bool GdbSession::resume(bool step, bool reverse) {
    StopInfo stop;
    const auto ended = [] {
        StopInfo s;
        s.kind = StopInfo::Kind::Ended;
        s.signal = host::end_requested();
        s.message = std::string("orvex-sim: ") + host::signal_name(s.signal) + ": the run ends";
        return s;
    };
    if (host::end_requested()) {
        stop = ended();
    } else if (reverse) {
        stop = step ? target_.reverse_step() : target_.reverse_continue();
    } else if (step) {
        stop = next_slice(target_, opt_.limit, nullptr, 1).time_up ? time_up() : target_.step();
    } else {
        interrupt_seen_ = false;
        // Time stood still while the target was halted: pacing starts again from here.
        if (opt_.pacer) opt_.pacer->restart(target_.time().picos);
        for (;;) {
            const Slice slice = next_slice(target_, opt_.limit, opt_.pacer, opt_.slice_cycles);
            bool open = true;
            if (slice.time_up) {
                stop = time_up();
                break;
            }
            if (slice.wait_until) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*slice.wait_until -
                                                                               opt_.pacer->now());
                open = pump(static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            } else {
                stop = target_.run_slice(slice.cycles);
                if (!host::end_requested() && stop.kind != StopInfo::Kind::None) break;
                open = pump(0);
            }
            if (host::end_requested()) {
                stop = ended();  // the signal's halt, not a stop of the program's
                break;
            }
            if (!open) {
                log() << "gdb: the debugger disconnected while the target was running (cycle "
                      << target_.time().cycles << ")\n";
                return false;
            }
            if (interrupt_seen_) {
                interrupt_seen_ = false;
                stop.kind = StopInfo::Kind::Halted;
                break;
            }
        }
    }
    last_stop_ = stop;
    if (!stop.message.empty()) send_console(stop.message + "\n");
    return send_packet(stop_reply(stop));
}

std::string GdbSession::stop_reply(const StopInfo& stop) const {
    char buf[16];
    switch (stop.kind) {
    case StopInfo::Kind::Halted: return "T02thread:1;";
    case StopInfo::Kind::Watchpoint: {
        std::snprintf(buf, sizeof buf, "%x", stop.addr);
        const char* what = stop.watch == WatchKind::Write  ? "watch"
                           : stop.watch == WatchKind::Read ? "rwatch"
                                                           : "awatch";
        return std::string("T05") + what + ":" + buf + ";thread:1;";
    }
    case StopInfo::Kind::Lockup: return "T0bthread:1;";
    case StopInfo::Kind::HistoryBegin: return "T05replaylog:begin;thread:1;";
    case StopInfo::Kind::Exited:
    case StopInfo::Kind::TimeUp: return "W00";
    case StopInfo::Kind::Ended:
        std::snprintf(buf, sizeof buf, "X%02x", gdb_signal(stop.signal));
        return buf;
    default: return "T05thread:1;";
    }
}

GdbSession::Outcome GdbSession::restart() {
    // A new run of the program, as far as the debugger knows: the chip is reset and waits at
    // the reset vector. The debugger inserts its breakpoints again itself.
    target_.reset();
    alive_ = true;
    last_stop_ = StopInfo{StopInfo::Kind::Step, WatchKind::Write, 0, {}};
    return {Action::Reply, stop_reply(last_stop_)};
}

GdbSession::Outcome GdbSession::kill() {
    if (!extended_) return {Action::Kill, {}};
    // Extended mode: the program is gone but the server stays. The chip waits, held at reset,
    // until the debugger runs it again.
    forget_points();
    target_.reset();
    alive_ = false;
    return {Action::Reply, "OK"};
}

GdbSession::Outcome GdbSession::dispatch(const std::string& payload) {
    const std::string_view p = payload;
    if (p.empty()) return {};
    const std::string_view args = p.substr(1);
    switch (p[0]) {
    case '?': return {Action::Reply, alive_ ? stop_reply(last_stop_) : "W00"};
    case '!': extended_ = true; return {Action::Reply, "OK"};
    case 'R':
        if (!extended_) return {};
        restart();
        return {Action::None, {}};  // R has no reply; the debugger asks '?' next
    case 'g': {
        std::string r;
        for (unsigned i = 0; i < kRegCount; ++i) r += le32_hex(target_.read_register(i));
        return {Action::Reply, r};
    }
    case 'G': {
        if (args.size() != kRegCount * 8) return {Action::Reply, std::string(kErrSyntax)};
        std::vector<std::uint32_t> values;
        for (unsigned i = 0; i < kRegCount; ++i) {
            const auto v = parse_le32_hex(args.substr(i * 8, 8));
            if (!v) return {Action::Reply, std::string(kErrSyntax)};
            values.push_back(*v);
        }
        for (unsigned i = 0; i < kRegCount; ++i) target_.write_register(i, values[i]);
        return {Action::Reply, "OK"};
    }
    case 'p': {
        const auto n = parse_hex(args);
        if (!n) return {Action::Reply, std::string(kErrSyntax)};
        if (*n >= kRegCount) return {Action::Reply, std::string(kErrRegister)};
        return {Action::Reply, le32_hex(target_.read_register(static_cast<unsigned>(*n)))};
    }
    case 'P': {
        const auto eq = args.find('=');
        if (eq == std::string_view::npos) return {Action::Reply, std::string(kErrSyntax)};
        const auto n = parse_hex(args.substr(0, eq));
        const auto v = parse_le32_hex(args.substr(eq + 1));
        if (!n || !v) return {Action::Reply, std::string(kErrSyntax)};
        if (*n >= kRegCount) return {Action::Reply, std::string(kErrRegister)};
        target_.write_register(static_cast<unsigned>(*n), *v);
        return {Action::Reply, "OK"};
    }
    case 'm': return read_memory(args);
    case 'M': return write_memory(args, false);
    case 'X': return write_memory(args, true);
    case 'c': return resume_at(args, false);
    case 's': return resume_at(args, true);
    case 'C':
    case 'S': {
        // The signal number has no meaning for this core; an address may follow ';'.
        const auto semi = args.find(';');
        return resume_at(
            semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1),
            p[0] == 'S');
    }
    case 'Z': return point(args, true);
    case 'z': return point(args, false);
    case 'b': return reverse(p);
    case 'D': return {Action::Detach, {}};
    case 'k': return kill();
    case 'H': return {Action::Reply, "OK"};
    case 'T': return {Action::Reply, args == "1" || args == "-1" || args == "0" ? "OK" : "E01"};
    case 'q':
    case 'Q': return query(p);
    case 'v':
        if (p == "vCont?") return {Action::Reply, "vCont;c;C;s;S;t"};
        if (starts_with(p, "vCont;")) return vcont(p.substr(6));
        if (starts_with(p, "vKill")) {
            Outcome o = kill();
            o.reply = "OK";  // vKill, unlike k, is answered
            return o;
        }
        if (starts_with(p, "vFlash") && !target_.memory_map().empty())
            return {Action::Reply, FlashProgrammer(target_).handle(p)};
        if (starts_with(p, "vRun")) {
            if (!extended_) return {Action::Reply, std::string(kErrRefused)};
            return restart();
        }
        return {};       // vMustReplyEmpty and everything else: not supported
    default: return {};  // an empty reply tells the debugger the packet is not supported
    }
}

GdbSession::Outcome GdbSession::query(std::string_view p) {
    if (starts_with(p, "qSupported")) {
        char buf[192];
        std::snprintf(buf, sizeof buf,
                      "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+;vContSupported+%s%s",
                      opt_.packet_size,
                      target_.memory_map().empty() ? "" : ";qXfer:memory-map:read+",
                      target_.can_reverse() ? ";ReverseStep+;ReverseContinue+" : "");
        return {Action::Reply, buf};
    }
    if (constexpr std::string_view xfer = "qXfer:memory-map:read::"; starts_with(p, xfer)) {
        const auto map = target_.memory_map();
        if (map.empty()) return {};
        return xfer_chunk(memory_map_xml(map), p.substr(xfer.size()));
    }
    if (p == "QStartNoAckMode") return {Action::Reply, "OK"};
    if (constexpr std::string_view xfer = "qXfer:features:read:"; starts_with(p, xfer)) {
        std::string_view rest = p.substr(xfer.size());
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) return {Action::Reply, std::string(kErrSyntax)};
        if (rest.substr(0, colon) != "target.xml") return {Action::Reply, "E00"};
        return xfer_chunk(target_xml(), rest.substr(colon + 1));
    }
    if (starts_with(p, "qRcmd,")) return monitor(p.substr(6));
    if (p == "qAttached" || starts_with(p, "qAttached:")) return {Action::Reply, "1"};
    if (p == "qC") return {Action::Reply, "QC1"};
    if (p == "qfThreadInfo") return {Action::Reply, "m1"};
    if (p == "qsThreadInfo") return {Action::Reply, "l"};
    if (starts_with(p, "qSymbol")) return {Action::Reply, "OK"};
    return {};
}

// The part "OFFSET,LENGTH" asks for of a qXfer document: "m" and the bytes, "l" and the last.
GdbSession::Outcome GdbSession::xfer_chunk(const std::string& doc, std::string_view range_text) {
    const auto range = parse_addr_len(range_text);
    // A length of 0 could only be answered with an empty 'm', which tells a reader that more
    // follows at the same offset: it would ask for ever.
    if (!range || range->len == 0) return {Action::Reply, std::string(kErrSyntax)};
    if (range->addr >= doc.size()) return {Action::Reply, "l"};
    // Escaping may double a byte; keep the reply inside the packet size.
    const std::size_t room = std::min<std::size_t>(range->len, (opt_.packet_size - 8) / 2);
    const std::string chunk = doc.substr(range->addr, room);
    const bool last = range->addr + chunk.size() >= doc.size();
    return {Action::Reply, (last ? "l" : "m") + chunk};
}

GdbSession::Outcome GdbSession::monitor(std::string_view hex) {
    const auto bytes = from_hex(hex);
    if (!bytes) return {Action::Reply, std::string(kErrSyntax)};
    std::string line(bytes->begin(), bytes->end());
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
    while (!line.empty() && line.front() == ' ') line.erase(line.begin());
    const auto space = line.find(' ');
    const std::string cmd = line.substr(0, space);
    std::string_view args =
        space == std::string::npos ? std::string_view{} : std::string_view(line).substr(space + 1);
    while (!args.empty() && args.front() == ' ') args.remove_prefix(1);

    if (cmd == "reset") {
        target_.reset();
        alive_ = true;
        last_stop_ = StopInfo{StopInfo::Kind::Halted, WatchKind::Write, 0, {}};
        send_console("chip reset; the core waits at the reset vector, pc " +
                     orvex::hex(target_.read_register(kPc)) + ".\n" + std::string(kResetNote));
        return {Action::Reply, "OK"};
    }
    if (cmd == "time") {
        const SimTime t = target_.time();
        char buf[96];
        std::snprintf(buf, sizeof buf, ", cycle %llu, core clock %.6f MHz\n",
                      static_cast<unsigned long long>(t.cycles), t.hz / 1e6);
        send_console("simulated time " + seconds_text(t.picos) + buf);
        return {Action::Reply, "OK"};
    }
    if (cmd == "help" || cmd.empty()) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& b : kBuiltinMonitor) rows.emplace_back(b.name, b.help);
        if (opt_.monitor)
            for (const auto& m : *opt_.monitor)
                rows.emplace_back(m.args.empty() ? m.name : m.name + " " + m.args, m.help);
        std::size_t width = 0;
        for (const auto& r : rows) width = std::max(width, r.first.size());
        std::string text = "monitor commands:\n";
        for (const auto& [usage, help] : rows)
            text += "  " + usage + std::string(width + 2 - usage.size(), ' ') + help + "\n";
        send_console(text);
        return {Action::Reply, "OK"};
    }
    if (opt_.monitor)
        for (const auto& m : *opt_.monitor) {
            if (m.name != cmd) continue;
            try {
                send_console(m.run(args));
                return {Action::Reply, "OK"};
            } catch (const std::exception& e) {
                send_console("monitor " + cmd + ": " + e.what() + "\n");
                return {Action::Reply, std::string(kErrSyntax)};
            }
        }
    send_console("unknown monitor command '" + cmd + "'; 'monitor help' lists them\n");
    return {Action::Reply, std::string(kErrSyntax)};
}

GdbSession::Outcome GdbSession::read_memory(std::string_view args) {
    const auto r = parse_addr_len(args);
    if (!r || r->has_rest) return {Action::Reply, std::string(kErrSyntax)};
    if (r->len > (opt_.packet_size - 4) / 2) return {Action::Reply, std::string(kErrTooLong)};
    std::vector<std::uint8_t> buf(r->len);
    if (!target_.read_memory(r->addr, buf)) return {Action::Reply, std::string(kErrFault)};
    return {Action::Reply, to_hex(buf)};
}

GdbSession::Outcome GdbSession::write_memory(std::string_view args, bool binary) {
    const auto r = parse_addr_len(args);
    if (!r || !r->has_rest) return {Action::Reply, std::string(kErrSyntax)};
    std::vector<std::uint8_t> data;
    if (binary) {
        const auto raw = unescape_binary(r->rest);
        if (!raw) return {Action::Reply, std::string(kErrSyntax)};
        data.assign(raw->begin(), raw->end());
    } else {
        auto hex = from_hex(r->rest);
        if (!hex) return {Action::Reply, std::string(kErrSyntax)};
        data = std::move(*hex);
    }
    if (data.size() != r->len) return {Action::Reply, std::string(kErrSyntax)};
    if (!target_.write_memory(r->addr, data)) return {Action::Reply, std::string(kErrFault)};
    return {Action::Reply, "OK"};
}

GdbSession::Outcome GdbSession::point(std::string_view args, bool insert) {
    // type,addr,kind
    if (args.size() < 2 || args[1] != ',') return {Action::Reply, std::string(kErrSyntax)};
    const char type = args[0];
    std::string_view rest = args.substr(2);
    if (const auto semi = rest.find(';'); semi != std::string_view::npos)
        rest = rest.substr(0, semi);  // conditions and commands are not supported: ignore
    const auto r = parse_addr_len(rest);
    if (!r || r->has_rest) return {Action::Reply, std::string(kErrSyntax)};
    bool ok = false;
    switch (type) {
    case '0':
    case '1':
        if (insert) {
            ok = target_.add_breakpoint(r->addr);
            if (ok) breakpoints_.insert(r->addr);
        } else {
            ok = target_.remove_breakpoint(r->addr);
            breakpoints_.erase(r->addr);
        }
        break;
    case '2':
    case '3':
    case '4': {
        const WatchKind k = type == '2'   ? WatchKind::Write
                            : type == '3' ? WatchKind::Read
                                          : WatchKind::Access;
        if (r->len == 0) return {Action::Reply, std::string(kErrSyntax)};
        if (insert) {
            ok = target_.add_watchpoint(k, r->addr, r->len);
            if (ok) watchpoints_.insert({k, r->addr, r->len});
        } else {
            ok = target_.remove_watchpoint(k, r->addr, r->len);
            watchpoints_.erase({k, r->addr, r->len});
        }
        break;
    }
    default: return {};  // unknown kind of point: not supported
    }
    return {Action::Reply, ok ? "OK" : std::string(kErrRefused)};
}

GdbSession::Outcome GdbSession::resume_at(std::string_view addr, bool step) {
    if (!alive_) return {Action::Reply, std::string(kErrRefused)};  // killed: vRun first
    if (!addr.empty()) {
        const auto a = parse_hex(addr);
        if (!a || *a > 0xFFFFFFFFu) return {Action::Reply, std::string(kErrSyntax)};
        target_.write_register(kPc, static_cast<std::uint32_t>(*a));
    }
    return {Action::Resume, {}, step};
}

GdbSession::Outcome GdbSession::reverse(std::string_view p) {
    // Back through the target's history: one step (bs) or to the last stop (bc).
    if (!target_.can_reverse() || (p != "bs" && p != "bc")) return {};
    if (!alive_) return {Action::Reply, std::string(kErrRefused)};
    return {Action::Resume, {}, p == "bs", true};
}

GdbSession::Outcome GdbSession::vcont(std::string_view args) {
    // Actions are separated by ';', each optionally ":thread". There is one thread, so the
    // first action that names it (or names no thread) decides.
    while (!args.empty()) {
        const auto semi = args.find(';');
        std::string_view action = args.substr(0, semi);
        args = semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1);
        const auto colon = action.find(':');
        const std::string_view thread =
            colon == std::string_view::npos ? std::string_view{} : action.substr(colon + 1);
        action = action.substr(0, colon);
        if (!thread.empty() && thread != "1" && thread != "-1") continue;
        if (action.empty()) return {Action::Reply, std::string(kErrSyntax)};
        switch (action[0]) {
        case 'c':
        case 'C': return {Action::Resume, {}, false};
        case 's':
        case 'S': return {Action::Resume, {}, true};
        case 't':
            last_stop_ = StopInfo{StopInfo::Kind::Halted, WatchKind::Write, 0, {}};
            return {Action::Reply, stop_reply(last_stop_)};
        default: return {Action::Reply, std::string(kErrSyntax)};
        }
    }
    return {Action::Reply, std::string(kErrSyntax)};
}

}  // namespace orvex::gdb
