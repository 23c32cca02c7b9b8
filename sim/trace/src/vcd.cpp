#include "orvex/trace/vcd.hpp"

#include <algorithm>
#include <cctype>
#include <ostream>
#include <stdexcept>

namespace orvex::trace {

namespace {

char ident(Signal s) { return static_cast<char>('!' + static_cast<int>(s)); }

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
    if (num == "1" || num == "10" || num == "100")
        for (const auto& [name, ps] : units)
            if (unit == name) return std::stoull(num) * ps;
    throw std::invalid_argument("bad VCD timescale '" + std::string(text) +
                                "': use 1, 10 or 100 followed by ps, ns, us, ms or s (e.g. 1ns)");
}

VcdWriter::VcdWriter(const std::string& path, Picos timescale, const Levels& initial)
    : scale_(checked_scale(timescale)) {
    file_ = std::make_unique<OutputFile>(path, "VCD file '" + path + "'");
    out_ = &file_->stream();
    header(initial);
}

VcdWriter::VcdWriter(std::ostream& out, Picos timescale, const Levels& initial)
    : out_(&out), scale_(checked_scale(timescale)) {
    header(initial);
}

VcdWriter::~VcdWriter() {
    if (finished_) return;
    try {
        finish(newest_);
    } catch (const OutputError&) {  // nobody asked: finish() is where failures are told
    }
}

void VcdWriter::header(const Levels& initial) {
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

void VcdWriter::open_dump() {
    if (stamp_open_) return;
    *out_ << "#0\n$dumpvars\n";
    for (std::size_t k = 0; k < kSignalCount; ++k)
        *out_ << (current_[k] ? '1' : '0') << ident(static_cast<Signal>(k)) << '\n';
    *out_ << "$end\n";
    stamp_open_ = true;
    written_ = 0;
}

void VcdWriter::emit(Picos t, Signal s, bool level) {
    const auto i = static_cast<std::size_t>(s);
    const Picos stamp = t / scale_;
    // Two changes of one signal on one timestamp: the pulse between them is lost.
    const auto note_change = [&] {
        if (const auto& last = last_change_[i]) {
            shortest_ = std::min(shortest_.value_or(t - *last), t - *last);
            if (*last / scale_ == stamp) ++merged_;
        }
        last_change_[i] = t;
    };
    if (!stamp_open_ && stamp == 0) {
        if (current_[i] != level) note_change();
        current_[i] = level;  // still part of the starting values
        return;
    }
    open_dump();
    if (current_[i] == level) return;
    note_change();
    if (stamp != written_) {
        *out_ << '#' << stamp << '\n';
        written_ = stamp;
    }
    current_[i] = level;
    *out_ << (level ? '1' : '0') << ident(s) << '\n';
}

void VcdWriter::flush_until(Picos t) {
    while (!held_.empty() && held_.begin()->first <= t) {
        const auto [time, change] = *held_.begin();
        held_.erase(held_.begin());
        emit(time, change.first, change.second);
    }
}

void VcdWriter::on_signal(const SignalChange& c) {
    if (finished_) return;
    Picos t = c.time;
    if (stamp_open_ && t / scale_ < written_) {
        ++late_;
        t = written_ * scale_;
    }
    held_.emplace(t, std::make_pair(c.signal, c.level));
    if (t > newest_) newest_ = t;
    if (newest_ > kReorderWindow) flush_until(newest_ - kReorderWindow);
}

void VcdWriter::finish(Picos end) {
    if (finished_) return;
    flush_until(~Picos{0});
    open_dump();  // the starting values, even for a run without changes
    const Picos stamp = end / scale_;
    if (stamp > written_) *out_ << '#' << stamp << '\n';
    out_->flush();
    finished_ = true;
    if (file_ && !file_->close()) throw OutputError(file_->error());
}

}  // namespace orvex::trace
