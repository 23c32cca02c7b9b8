// Value change dump of the board's signals (pins and interrupt lines), for GTKWave,
// PulseView and sigrok-cli.
//
//   orvex::trace::VcdWriter vcd("run.vcd");          // 1 ns resolution
//   board.add_signal_listener({}, [&](const orvex::SignalChange& c) { vcd.on_signal(c); },
//                             orvex::Board::Delivery::Deferred);  // it sorts what it hears
//   ... run ...
//   vcd.finish(board.clock().now_ps());
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/common/signals.hpp"
#include "orvex/trace/output_file.hpp"

namespace orvex::trace {

using Levels = std::array<bool, kSignalCount>;

// Levels at reset: the serial transmit pin idles high, everything else is low.
Levels reset_levels();

// "1ns", "10 ps", "1us" ... -> picoseconds. Throws std::invalid_argument naming the text and
// the accepted forms (1, 10 or 100 of ps, ns, us, ms, s).
Picos parse_timescale(std::string_view text);

class VcdWriter {
public:
    // Writes to `path`; throws OutputError (a std::runtime_error) if it cannot be created,
    // and finish() throws one if writing it failed.
    explicit VcdWriter(const std::string& path, Picos timescale = 1000,
                       const Levels& initial = reset_levels());
    // Writes to a stream the caller keeps alive and checks (tests, an OutputFile).
    explicit VcdWriter(std::ostream& out, Picos timescale = 1000,
                       const Levels& initial = reset_levels());
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    void on_signal(const SignalChange& change);

    // Writes every held change and a last timestamp at `end`, so viewers show the run to its
    // end, and flushes. Further changes are ignored. The destructor does this if nobody did.
    // Writing to `path`: closes the file, and throws OutputError when any write failed.
    void finish(Picos end);

    // Changes that arrived later than the reorder window allows and were written at the last
    // timestamp instead of their own (0 on a sound board).
    std::uint64_t late_changes() const { return late_; }

    // Changes written on the same timestamp as the change of the same signal before them: a
    // pulse shorter than the timescale, which a viewer or decoder sees merged (0 when the
    // timescale keeps every edge apart).
    std::uint64_t merged_edges() const { return merged_; }
    // The shortest time between two changes of one signal, in picoseconds (nothing before two).
    std::optional<Picos> shortest_pulse() const {
        return shortest_ == kNone ? std::nullopt : std::optional<Picos>(shortest_);
    }

private:
    struct Held {
        Picos time;
        Picos stamp;  // time / scale_
        Signal signal;
        bool level;
    };
    void start(const Levels& initial);
    Picos stamp_of(Picos t) const;
    void hold(const Held& h);
    void flush_until(Picos t);
    void open_dump();
    void emit(const Held& h);
    void put_stamp(Picos stamp);
    void put(std::string_view text);
    void write_text();

    std::unique_ptr<OutputFile> file_;
    std::ostream* out_;
    Picos scale_;
    unsigned scale_digits_ = 0;  // scale_ is 10^scale_digits_ ps
    bool finished_ = false;

    Levels current_{};
    // Devices report changes at instruction boundaries, so changes of different signals can
    // arrive slightly out of time order; they are held this long and written sorted.
    static constexpr Picos kReorderWindow = 10'000'000;  // 10 us
    // A ring of held changes, sorted by time, equal times in the order they came. They mostly
    // come in order: a change goes in at the back or a few places before it.
    std::vector<Held> ring_ = std::vector<Held>(64);  // a power of two long
    std::size_t head_ = 0, held_ = 0;
    // The text not yet passed to the stream: it goes in pieces of some kilobytes.
    static constexpr std::size_t kTextSize = 16384;
    std::array<char, kTextSize> text_;
    std::size_t text_used_ = 0;
    // A stamp from 10000 on is written as its digits above the last four, which change
    // seldom (kept here as text, with room for a fixed-size copy), then those four.
    std::array<char, 24> high_digits_{};
    std::size_t high_length_ = 0;
    Picos high_of_ = 0;  // the number high_digits_ holds (0: none)
    Picos newest_ = 0;
    Picos written_ = 0;
    bool stamp_open_ = false;  // a "#t" for written_ is already out
    std::uint64_t late_ = 0;
    std::uint64_t merged_ = 0;
    static constexpr Picos kNone = ~Picos{0};
    Picos shortest_ = kNone;
    // Each signal's last change written (kNone: none yet): its time and its stamp.
    std::array<Picos, kSignalCount> last_change_ = filled(kNone), last_stamp_ = filled(0);
    static std::array<Picos, kSignalCount> filled(Picos v) {
        std::array<Picos, kSignalCount> a;
        a.fill(v);
        return a;
    }
};

// The coarsest timescale that keeps changes `gap` apart on timestamps of their own: "100us".
std::string timescale_within(Picos gap);

}  // namespace orvex::trace
