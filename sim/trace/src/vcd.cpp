/*
 * Writes signal changes as VCD text whose timestamps never go back, although changes may arrive
 * slightly out of order. Arriving changes wait in a ring sorted by time until the newest one is a
 * full reorder window ahead of them. They are then emitted oldest first: repeats of a level are
 * dropped, and the text gathers in a buffer that goes to the stream when it is full. Finishing
 * drains the ring, stamps the end time and closes the file; changes that come later are ignored.
 */
#include "orvex/trace/vcd.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ostream>
#include <stdexcept>

namespace orvex::trace {

namespace {

// Consecutive characters from '!' on: signal 0 is '!', signal 1 is '"'. VCD identifiers must be
// printable, so this holds for signals up to '~', number 93.
char ident(Signal s) { return static_cast<char>('!' + static_cast<int>(s)); }

// Divides by 1000 while nothing is lost: 100000 ps becomes "100 ns", since 100 cannot be divided
// again.
std::string timescale_text(Picos ps) {
    static const char* units[] = {"ps", "ns", "us", "ms", "s"};
    unsigned u = 0;
    while (u < 4 && ps % 1000 == 0) {
        ps /= 1000;
        ++u;
    }
    return std::to_string(ps) + " " + units[u];
}

Picos checked_scale(Picos ps) {
    for (Picos p = 1; p <= kPicosPerSecond * 100; p *= 10)
        if (p == ps) return ps;
    throw std::invalid_argument("VCD timescale of " + std::to_string(ps) +
                                " ps: it must be 1, 10 or 100 of ps, ns, us, ms or s");
}

}  // namespace

// Takes the largest power of ten that is not above the gap: 2500 ps gives "1ns". A gap of 0 still
// gives "1ps".
std::string timescale_within(Picos gap) {
    Picos best = 1;
    for (Picos p = 1; p <= kPicosPerSecond * 100 && p <= gap; p *= 10) best = p;
    std::string t = timescale_text(best);
    t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
    return t;
}

Levels reset_levels() {
    Levels l{};
    l[static_cast<std::size_t>(Signal::Uart2Tx)] = true;
    return l;
}

Picos parse_timescale(std::string_view text) {
    std::string t;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) t.push_back(c);
    std::size_t digits = 0;
    while (digits < t.size() && std::isdigit(static_cast<unsigned char>(t[digits]))) ++digits;
    const std::string num = t.substr(0, digits), unit = t.substr(digits);
    static const std::pair<const char*, Picos> units[] = {
        {"ps", 1}, {"ns", 1000}, {"us", 1'000'000}, {"ms", 1'000'000'000}, {"s", kPicosPerSecond}};
    // The number is compared as text, so "5" and "01" are both refused. "10us" gives 10 *
    // 1'000'000 = 10'000'000 ps.
    if (num == "1" || num == "10" || num == "100")
        for (const auto& [name, ps] : units)
            if (unit == name) return std::stoull(num) * ps;
    throw std::invalid_argument("bad VCD timescale '" + std::string(text) +
                                "': use 1, 10 or 100 followed by ps, ns, us, ms or s (e.g. 1ns)");
}

// The timescale is checked before the file is opened, so a bad one throws without touching the
// file.
VcdWriter::VcdWriter(const std::string& path, Picos timescale, const Levels& initial)
    : scale_(checked_scale(timescale)) {
    file_ = std::make_unique<OutputFile>(path, "VCD file '" + path + "'");
    out_ = &file_->stream();
    start(initial);
}

VcdWriter::VcdWriter(std::ostream& out, Picos timescale, const Levels& initial)
    : out_(&out), scale_(checked_scale(timescale)) {
    start(initial);
}

VcdWriter::~VcdWriter() {
    if (finished_) return;
    try {
        // With no end time given, the trace ends at the newest change received.
        finish(newest_);
    } catch (const OutputError&) {  // nobody asked: finish() is where failures are told
    }
}

void VcdWriter::start(const Levels& initial) {
    // Counts the zeros of the scale, 3 for 1000 ps, which picks the matching case in stamp_of().
    for (Picos p = scale_; p > 1; p /= 10) ++scale_digits_;
    current_ = initial;
    std::ostream& o = *out_;
    o << "$version orvex-sim board signals $end\n"
      << "$timescale " << timescale_text(scale_) << " $end\n"
      << "$scope module board $end\n";
    for (std::size_t i = 0; i < kSignalCount; ++i)
        o << "$var wire 1 " << ident(static_cast<Signal>(i)) << ' ' << kSignalNames[i] << " $end\n";
    o << "$upscope $end\n$enddefinitions $end\n";
    // The starting values stay open until the first change after time 0, so that changes
    // made at time 0 (a source that starts high) become the starting values.
}

// Rounds down: with a scale of 1000, both 1000 ps and 1999 ps get stamp 1.
Picos VcdWriter::stamp_of(Picos t) const {
    // A case per timescale, so that each division is by a constant (a multiplication).
    constexpr Picos k = 1;
    switch (scale_digits_) {
    case 0: return t;
    case 1: return t / (k * 10);
    case 2: return t / (k * 100);
    case 3: return t / (k * 1000);
    case 4: return t / (k * 10'000);
    case 5: return t / (k * 100'000);
    case 6: return t / (k * 1'000'000);
    case 7: return t / (k * 10'000'000);
    case 8: return t / (k * 100'000'000);
    case 9: return t / (k * 1'000'000'000);
    case 10: return t / (k * 10'000'000'000);
    case 11: return t / (k * 100'000'000'000);
    case 12: return t / (k * 1'000'000'000'000);
    case 13: return t / (k * 10'000'000'000'000);
    default: return t / scale_;
    }
}

void VcdWriter::write_text() {
    if (text_used_ == 0) return;
    out_->write(text_.data(), static_cast<std::streamsize>(text_used_));
    text_used_ = 0;
}

// Copies as much as fits, empties the buffer and goes on with the rest, so the text may be longer
// than the buffer. A buffer that is filled exactly is left for the next call to write.
void VcdWriter::put(std::string_view text) {
    for (;;) {
        const std::size_t n = std::min(text.size(), kTextSize - text_used_);
        std::memcpy(text_.data() + text_used_, text.data(), n);
        text_used_ += n;
        text.remove_prefix(n);
        if (text.empty()) return;
        write_text();
    }
}

void VcdWriter::put_stamp(Picos stamp) {
    constexpr std::size_t kLongest = 1 + 24 + 5;  // '#', the high digits' copy, four and '\n'
    // Room for the longest stamp is made beforehand, because the code below writes through a bare
    // pointer and copies the whole array of high digits, whatever their length.
    if (kTextSize - text_used_ < kLongest) write_text();
    char* p = text_.data() + text_used_;
    *p++ = '#';
    const Picos high = stamp / 10'000;
    if (high == 0) {  // no more than four digits
        p = std::to_chars(p, p + 4, stamp).ptr;
    } else {
        // The text of the high digits is kept from stamp to stamp and converted again only when
        // they change. Stamp 1234567 has high 123 and low 4567, and the low part is copied as the
        // pairs "45" and "67".
        if (high != high_of_) {
            high_of_ = high;
            high_length_ = static_cast<std::size_t>(
                std::to_chars(high_digits_.data(), high_digits_.data() + 20, high).ptr -
                high_digits_.data());
        }
        std::memcpy(p, high_digits_.data(), high_digits_.size());  // what lies past is overwritten
        p += high_length_;
        static constexpr char kPairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        const auto low = static_cast<unsigned>(stamp - high * 10'000);
        std::memcpy(p, kPairs + 2 * (low / 100), 2);
        std::memcpy(p + 2, kPairs + 2 * (low % 100), 2);
        p += 4;
    }
    *p++ = '\n';
    text_used_ = static_cast<std::size_t>(p - text_.data());
}

// Ends the time in which changes can still alter the starting values. written_ becomes 0, so a
// later change with stamp 0 follows without a second "#0".
void VcdWriter::open_dump() {
    if (stamp_open_) return;
    put("#0\n$dumpvars\n");
    for (std::size_t k = 0; k < kSignalCount; ++k) {
        const char line[3] = {current_[k] ? '1' : '0', ident(static_cast<Signal>(k)), '\n'};
        put({line, 3});
    }
    put("$end\n");
    stamp_open_ = true;
    written_ = 0;
}

void VcdWriter::emit(const Held& h) {
    const auto i = static_cast<std::size_t>(h.signal);
    // Two changes of one signal on one timestamp: the pulse between them is lost.
    const auto note_change = [&] {
        // With a scale of 1000, changes at 1200 and 1700 ps share stamp 1: merged_ goes up by one
        // and shortest_ falls to 500 if it was larger.
        if (last_change_[i] != kNone) {
            shortest_ = std::min(shortest_, h.time - last_change_[i]);
            merged_ += last_stamp_[i] == h.stamp;
        }
        last_change_[i] = h.time;
        last_stamp_[i] = h.stamp;
    };
    if (!stamp_open_ && h.stamp == 0) {
        if (current_[i] != h.level) note_change();
        current_[i] = h.level;  // still part of the starting values
        return;
    }
    open_dump();
    // A repeated level writes no line and does not count as a change, though it has already closed
    // the starting values if its stamp is past 0.
    if (current_[i] == h.level) return;
    note_change();
    // Changes that share a stamp follow one another under a single '#' line.
    if (h.stamp != written_) {
        put_stamp(h.stamp);
        written_ = h.stamp;
    }
    current_[i] = h.level;
    if (kTextSize - text_used_ < 3) write_text();
    char* p = text_.data() + text_used_;
    p[0] = h.level ? '1' : '0';
    p[1] = ident(h.signal);
    p[2] = '\n';
    text_used_ += 3;
}

// Handles a full ring or a change older than the last one held. The size must stay a power of two,
// because positions wrap with size - 1 as a mask; doubling keeps it so.
void VcdWriter::hold(const Held& h) {
    if (held_ == ring_.size()) {  // full: twice as long, the oldest first again
        std::vector<Held> longer(ring_.size() * 2);
        for (std::size_t k = 0; k < held_; ++k) longer[k] = ring_[(head_ + k) & (ring_.size() - 1)];
        ring_ = std::move(longer);
        head_ = 0;
    }
    const std::size_t mask = ring_.size() - 1;
    // After every change of its time or earlier.
    std::size_t at = held_;
    // With 10, 20 and 30 held, a change at 15 moves 30 and then 20 back one place. Equal times do
    // not move, so they keep their order of arrival.
    while (at > 0 && ring_[(head_ + at - 1) & mask].time > h.time) {
        ring_[(head_ + at) & mask] = ring_[(head_ + at - 1) & mask];
        --at;
    }
    ring_[(head_ + at) & mask] = h;
    ++held_;
}

void VcdWriter::flush_until(Picos t) {
    const std::size_t mask = ring_.size() - 1;
    while (held_ > 0 && ring_[head_].time <= t) {
        emit(ring_[head_]);
        head_ = (head_ + 1) & mask;
        --held_;
    }
}

void VcdWriter::on_signal(const SignalChange& c) {
    if (finished_) return;
    Held h{c.time, stamp_of(c.time), c.signal, c.level};
    // The output has already passed this time and a VCD stamp cannot go back, so the change moves
    // to the last stamp written: stamp 7 with a scale of 1000 becomes 7000 ps.
    if (stamp_open_ && h.stamp < written_) {
        ++late_;
        h.stamp = written_;
        h.time = written_ * scale_;
    }
    const std::size_t mask = ring_.size() - 1;
    if (held_ < ring_.size() && (held_ == 0 || ring_[(head_ + held_ - 1) & mask].time <= h.time))
        ring_[(head_ + held_++) & mask] = h;  // in order: at the back
    else
        hold(h);
    if (h.time > newest_) newest_ = h.time;
    // Comparing newest_ with the window first keeps the subtraction from going below zero. The
    // ring cannot be empty here, as a change has just been stored.
    if (newest_ > kReorderWindow && ring_[head_].time <= newest_ - kReorderWindow)
        flush_until(newest_ - kReorderWindow);
}

void VcdWriter::finish(Picos end) {
    if (finished_) return;
    // The largest possible time, so nothing stays in the ring.
    flush_until(~Picos{0});
    open_dump();  // the starting values, even for a run without changes
    const Picos at = stamp_of(end);
    // A closing stamp makes the trace last until the end of the run. It is left out when it would
    // repeat the last stamp or go back.
    if (at > written_) put_stamp(at);
    write_text();
    out_->flush();
    // Set before the file is closed, so that after a throw here the destructor does not try to
    // finish again.
    finished_ = true;
    if (file_ && !file_->close()) throw OutputError(file_->error());
}

}  // namespace orvex::trace
