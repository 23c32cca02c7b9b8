// The board's snapshots: saving its whole state, loading it again, the snapshot file, and the
// points in time a run stops at to save it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "orvex/board/board.hpp"
#include "orvex/common/state.hpp"

namespace orvex {

namespace {

// Eight characters with no terminating zero, so they fill bytes 0 to 7 of the file exactly and the
// format number can follow at byte 8.
constexpr char kMagic[8] = {'O', 'R', 'V', 'X', 'S', 'N', 'A', 'P'};
constexpr std::size_t kHeaderSize = 64;

// Overwrites `n` bytes in place, lowest first, whatever the host's byte order: 64 in four bytes
// becomes 40 00 00 00 in hex. `out` must already reach `at + n`, and `n` is at most 8.
void put_le(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The reverse of put_le(). It checks no bounds, so a caller has to know that `in` reaches `at +
// n`. Each byte is widened before the shift, which can be as large as 56 bits.
std::uint64_t get_le(std::span<const std::uint8_t> in, std::size_t at, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= std::uint64_t{in[at + i]} << (8 * i);
    return v;
}

// FNV-1a, 64 bits.
struct Fnv {
    std::uint64_t h = 0xcbf29ce484222325ull;
    void byte(std::uint8_t b) { h = (h ^ b) * 0x100000001b3ull; }
    void word(std::uint64_t v) {
        for (unsigned i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
};

std::string hash_text(std::uint64_t h) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

}  // namespace

// Identifies the image by its entry point and segments. Each segment's byte count goes in ahead of
// its bytes, so moving a boundary between two segments changes the hash even where the joined
// bytes stay the same. Without an image the result is the bare starting value.
std::uint64_t Board::image_hash() const {
    Fnv f;
    if (!image_) return f.h;
    f.word(image_->entry());
    for (const Segment& s : image_->segments()) {
        f.word(s.vaddr);
        f.word(s.paddr);
        f.word(s.memsz);
        f.word(s.bytes.size());
        for (std::uint8_t b : s.bytes) f.byte(b);
    }
    return f.h;
}

// Byte number i of the console lives in slot i % kConsoleTail, so the oldest one kept is number
// console_bytes_ - n. With a ring of 4 and 6 bytes printed, i runs from 2 to 5 and reads slots 2,
// 3, 0, 1.
std::string Board::console_tail() const {
    const std::uint64_t n = std::min<std::uint64_t>(console_bytes_, kConsoleTail);
    std::string s;
    s.reserve(n);
    for (std::uint64_t i = console_bytes_ - n; i < console_bytes_; ++i)
        s.push_back(static_cast<char>(tail_[i % kConsoleTail]));
    return s;
}

// Brings the scheduler up to the cycles the core has run and fires what is due by then, so that
// the state is taken at one common instant.
void Board::settle() {
    sched_.advance_to(cpu_->cycles());
    if (sched_.next() <= sched_.now()) sched_.fire_due();
}

// ---- State ----

void Board::save_state(StateWriter& w, const StateParts& parts) {
    // Comes before announce_deferred(), which delivers changes up to the scheduler's present
    // cycle: that cycle may still move here.
    settle();
    announce_deferred();  // UART2's pin as it is now
    // The board's own run machinery is no state: the end of run_for() and the time points.
    std::uint64_t excluded = 0;
    // Those three events are counted only while pending. load_state() does not restore them: it
    // zeroes their ids and arms the time points anew.
    for (Scheduler::EventId id : {end_event_, cycle_event_, time_event_})
        if (sched_.event_state(id)) ++excluded;
    clock_.save(w);
    sched_.save(w, excluded);
    // Flash while it holds the image as loaded is the image's: left out.
    {
        auto s = w.section("flash", 1);
        const bool changed = bus_.flash_generation() != image_flash_gen_;
        w.boolean(changed);
        if (changed) w.bytes(std::span(bus_.flash(), kFlashSize));
    }
    {
        auto s = w.section("sram", 1);
        // The flag goes ahead of the bytes so that a reader expecting the other choice of parts
        // can refuse before it takes the wrong data.
        w.boolean(parts.sram);
        if (parts.sram) w.bytes(std::span(bus_.sram(), kSramSize));
    }
    for (const Model* m : models_) m->save(w);
    cpu_->save_state(w);
    {
        auto s = w.section("pulse", 1);
        // This is the combined source, so a switch to another input that is still ahead is part of
        // what is saved.
        pulse_->save(w);
        w.u64(pulse_last_.time);
        w.boolean(pulse_last_.level);
        // The sequence number is kept beside the cycle because it orders events that share a
        // cycle; the restored edge then fires in its old place among them.
        const auto e = sched_.event_state(pulse_event_);
        w.boolean(e.has_value());
        if (e) {
            w.u64(e->when);
            w.u64(e->seq);
            w.u64(pulse_next_.time);
            w.boolean(pulse_next_.level);
        }
        w.boolean(pulse_gap_said_);
    }
    {
        auto s = w.section("board", 2);
        for (bool b : levels_) w.boolean(b);
        for (std::uint64_t n : led_toggles_) w.u64(n);
        w.u64(console_bytes_);
        w.boolean(parts.console_tail);
        if (parts.console_tail) w.text(console_tail());
        w.u32(watchdog_resets_);
        w.u32(software_resets_);
        w.boolean(watchdog_fired_);
        w.u64(debugger_words_.size());  // version 2: painted words a debugger wrote
        for (std::uint32_t a : debugger_words_) w.u32(a);
    }
}

// Reads the sections in exactly the order save_state() writes them, so a change to one needs the
// same change in the other. A failure part-way leaves the board partly replaced; load_snapshot()
// tries the state on another board first for that reason.
void Board::load_state(StateReader& r, const StateParts& parts) {
    announce_deferred();  // what happened before the board goes to another time
    // Whatever is pending now goes: the state brings its own events.
    end_event_ = 0;
    cycle_event_ = 0;
    time_event_ = 0;
    pulse_event_ = 0;
    clock_.load(r);
    sched_.load(r);
    {
        auto s = r.section("flash", 1);
        if (r.boolean()) {
            r.bytes_into(std::span(bus_.flash(), kFlashSize));
            bus_.notify_flash_changed(kFlashBase, kFlashSize);
        } else if (bus_.flash_generation() != image_flash_gen_) {
            // Patched since the image was loaded: the image as it was, again (SRAM follows).
            image_->load_into(bus_);
            // Flash is the image's again from this generation on, so the next save can leave it
            // out.
            image_flash_gen_ = bus_.flash_generation();
        }
    }
    {
        auto s = r.section("sram", 1);
        const bool has = r.boolean();
        if (has != parts.sram) r.fail(has ? "SRAM where none belongs" : "no SRAM");
        if (has) r.bytes_into(std::span(bus_.sram(), kSramSize));
    }
    for (Model* m : models_) m->load(r);
    cpu_->load_state(r);
    bool pulse_armed = false;
    {
        auto s = r.section("pulse", 1);
        pulse_ = load_signal_source(r);
        pulse_given_ = pulse_;
        // Done after the models have loaded, so the PWT already has its own saved state when it
        // gets the source back.
        pwt_->restore_input(pulse_);
        pulse_last_.time = r.u64();
        pulse_last_.level = r.boolean();
        if (r.boolean()) {
            // Braces evaluate their items from left to right, so the cycle is read before the
            // sequence number, as they were written. Arguments in a plain call would have no such
            // fixed order.
            const Scheduler::EventState e{r.u64(), r.u64()};
            pulse_next_.time = r.u64();
            pulse_next_.level = r.boolean();
            // A callback cannot be stored in a file, so it is built again here from the saved edge
            // and cycle, matching the one arm_pulse_events() makes.
            pulse_event_ = sched_.restore(
                e, [this, edge = pulse_next_, when = e.when] { pulse_event(edge, when); });
            pulse_armed = true;
        }
        pulse_gap_said_ = r.boolean();
    }
    {
        auto s = r.section("board", 2);
        for (bool& b : levels_) b = r.boolean();
        for (std::uint64_t& n : led_toggles_) n = r.u64();
        console_bytes_ = r.u64();
        const bool has_tail = r.boolean();
        if (has_tail) {
            const std::string tail = r.text();
            // The second test also keeps the subtraction below from wrapping: 3 bytes printed with
            // a tail of 5 would start at a huge index.
            if (tail.size() > kConsoleTail || tail.size() > console_bytes_)
                r.fail("a console tail longer than the console");
            // Puts each byte back in the slot the console callback would have used, so later
            // output carries on round the ring.
            for (std::size_t i = 0; i < tail.size(); ++i)
                tail_[(console_bytes_ - tail.size() + i) % kConsoleTail] =
                    static_cast<std::uint8_t>(tail[i]);
        }
        watchdog_resets_ = r.u32();
        software_resets_ = r.u32();
        watchdog_fired_ = r.boolean();
        debugger_words_.clear();
        // An older section has no such list, and the set stays empty.
        if (s.version() >= 2) {
            const std::uint64_t n = r.count(4);
            if (n > kMaxDebuggerWrites) r.fail("more words a debugger wrote than are kept");
            for (std::uint64_t i = 0; i < n; ++i) debugger_words_.insert(r.u32());
        }
    }
    if (!r.at_end()) r.fail("more follows the last section: the file is damaged");
    sched_.check_restored();
    // Announced edges follow this board's listeners, not the saved one's.
    const bool wanted = wanted_ & (1u << static_cast<unsigned>(Signal::PulseInput));
    // An edge armed in the saved board is dropped if nobody here hears edges promptly. In the
    // opposite case the edges start from the present level, without announcing the earlier ones.
    // If both agree, the restored event or its absence stands.
    if (pulse_armed && !wanted) {
        sched_.cancel(pulse_event_);
        pulse_event_ = 0;
    } else if (!pulse_armed && wanted) {
        pulse_last_ = {clock_.now_ps(), pulse_->level_at(clock_.now_ps())};
        levels_[static_cast<std::size_t>(Signal::PulseInput)] = pulse_last_.level;
        arm_pulse_events();
    }
    if (deferred_) follow_deferred({clock_.now_ps(), pulse_->level_at(clock_.now_ps())});
    // Requests left from a run before the load must not end the next one.
    end_reached_ = stop_requested_ = false;
    // A time-out that fired just before the save resets the chip at the next run's start.
    if (watchdog_fired_) cpu_->request_halt();
    // The time points belong to this board and stay through a load; their cycle is worked out
    // again on the loaded clock.
    arm_time_points();
}

// ---- Snapshot files ----

std::vector<std::uint8_t> Board::snapshot() {
    StateWriter w;
    std::vector<std::uint8_t> out(kHeaderSize, 0);
    // Runs before the header is filled in, because settling can move the time that goes into it.
    save_state(w, {});
    const std::vector<std::uint8_t>& body = w.data();
    std::copy(std::begin(kMagic), std::end(kMagic), out.begin());
    put_le(out, 8, kSnapshotFormat, 4);
    put_le(out, 12, kHeaderSize, 4);
    put_le(out, 16, image_hash(), 8);
    put_le(out, 24, sched_.now(), 8);
    put_le(out, 32, clock_.now_ps(), 8);
    put_le(out, 40, body.size(), 8);
    put_le(out, 48, crc32_of(body), 4);
    // Covers bytes 0 to 51, the body's checksum among them, so it has to be written last.
    put_le(out, 52, crc32_of(std::span(out.data(), 52)), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void Board::load_snapshot(std::span<const std::uint8_t> file) {
    // Sixteen bytes are enough for the two fields read before the full header size is checked, so
    // a newer format gets its own message even if its header differs.
    if (file.size() < 16 || !std::equal(std::begin(kMagic), std::end(kMagic), file.begin()))
        throw StateError("not an orvex-sim snapshot (it does not begin with ORVXSNAP)");
    const auto format = static_cast<std::uint32_t>(get_le(file, 8, 4));
    if (format > kSnapshotFormat)
        throw StateError("a snapshot of format " + std::to_string(format) +
                         ", newer than the format " + std::to_string(kSnapshotFormat) +
                         " this orvex-sim reads: load it with the orvex-sim that wrote it");
    if (format == 0 || get_le(file, 12, 4) != kHeaderSize || file.size() < kHeaderSize)
        throw StateError("the snapshot's header is damaged or cut short");
    if (get_le(file, 52, 4) != crc32_of(file.first(52)))
        throw StateError("the snapshot's header is damaged (its checksum does not match)");
    const std::uint64_t len = get_le(file, 40, 8);
    // The size is at least 64 by now, so the subtraction cannot wrap. A body of 1000 bytes needs a
    // file of 1064.
    if (len != file.size() - kHeaderSize)
        throw StateError("the snapshot is " + std::to_string(file.size()) + " bytes where its " +
                         "header says " + std::to_string(kHeaderSize + len) +
                         ": it is cut short or has bytes added");
    const auto body = file.subspan(kHeaderSize);
    if (get_le(file, 48, 4) != crc32_of(body))
        throw StateError("the snapshot is damaged: its checksum does not match its contents");
    // The hash must match because a state with unchanged flash holds none of it and relies on the
    // image loaded here.
    if (const std::uint64_t h = get_le(file, 16, 8); h != image_hash())
        throw StateError("the snapshot is of another image (image hash " + hash_text(h) +
                         ", this one's is " + hash_text(image_hash()) +
                         "): load it with the image it was saved from");
    // First on a board of its own: a state that fails half-way leaves this one as it was.
    {
        Board trial;
        trial.set_diagnostic_sink([](std::string_view) {});
        trial.load(image_);
        StateReader r(body);
        trial.load_state(r, {});
    }
    // The trial used up its reader, so the same bytes are read again from the start.
    StateReader r(body);
    load_state(r, {});
    if (observer_.replaced) observer_.replaced();
}

void Board::save_snapshot_file(const std::string& path) {
    const std::vector<std::uint8_t> bytes = snapshot();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the last buffered bytes, so a full disk can still show up in the test that
    // follows.
    if (out) out.close();
    if (!out)
        throw StateError("'" + path + "': writing the snapshot failed: " + std::strerror(errno));
}

void Board::load_snapshot_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw StateError("'" + path + "': cannot read it: " + std::strerror(errno));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) throw StateError("'" + path + "': reading it failed: " + std::strerror(errno));
    try {
        load_snapshot(bytes);
    } catch (const StateError& e) {
        throw StateError("'" + path + "': " + e.what());
    }
}

// ---- Time points ----

void Board::at_time(Picos t, std::function<void()> fn) {
    // The running number keeps points given for the same time in the order they were added.
    time_points_.push_back({t, time_point_order_++, std::move(fn)});
    arm_time_points();
}

// One event serves the whole list, set for its earliest time. It is armed again whenever the list
// or the clock changes, since either can move that cycle.
void Board::arm_time_points() {
    sched_.cancel(time_event_);
    time_event_ = 0;
    if (time_points_.empty()) return;
    Picos first = time_points_.front().at;
    for (const TimePoint& p : time_points_) first = std::min(first, p.at);
    time_event_ = sched_.at(clock_.first_cycle_at_or_after(first), [this] {
        time_event_ = 0;
        // The functions do not run inside the event: run_loop() calls them through
        // run_time_points() once the core has stopped.
        time_due_ = true;
        cpu_->request_halt();  // taken at this instruction boundary
    });
}

void Board::run_time_points() {
    time_due_ = false;
    const Picos now = clock_.now_ps();
    // Due points leave the list before they are called, since a function may call at_time() and
    // change the list under a running loop.
    std::vector<TimePoint> due;
    for (auto it = time_points_.begin(); it != time_points_.end();)
        if (it->at <= now) {
            due.push_back(std::move(*it));
            it = time_points_.erase(it);
        } else {
            ++it;
        }
    // With points at 500 (order 3), 200 (order 5) and 500 (order 1), the calls go 200, then 500 of
    // order 1, then 500 of order 3.
    std::sort(due.begin(), due.end(), [](const TimePoint& a, const TimePoint& b) {
        return a.at != b.at ? a.at < b.at : a.order < b.order;
    });
    arm_time_points();
    for (TimePoint& p : due) p.fn();
}

}  // namespace orvex
