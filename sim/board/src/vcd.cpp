// Reading a one-bit signal out of a VCD file (IEEE 1364 value change dump): $timescale, the
// $scope/$var declarations up to $enddefinitions, then #times and value changes (also inside
// $dumpvars and friends). Only what a pulse input needs is kept: the chosen variable's level at
// time 0 and its changes; x and z read as low.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>

#include "orvex/board/signal_source.hpp"

namespace orvex {

namespace {

// The most a VCD file may have: its edges are kept in memory (16 bytes each, one edge for
// every five bytes of the file at the most), and a pipe or a device may never end.
constexpr std::uint64_t kMaxBytes = 256ull * 1024 * 1024;
// No VCD keyword, identifier, time or value comes near this.
constexpr std::size_t kMaxToken = 4096;

// Whitespace-separated tokens read from a stream as they come, so that the text is never
// held whole; a NUL or another control character means the file is not text.
class Tokens {
public:
    // The path is held by reference for the error messages, so both it and the stream buffer must
    // outlive this object. Characters are taken straight from the buffer, without the formatting
    // or state handling of an istream.
    Tokens(std::streambuf& in, const std::string& path) : in_(in), path_(path) {}
    unsigned line = 1;  // the line of the last token

    // Next token, empty at the end.
    std::string next() {
        // An empty result can stand for the end of input because a token that was started holds at
        // least one character. Callers therefore test for empty before they look at the first
        // character.
        tok_.clear();
        int c = get();
        while (c != EOF && is_space(c)) {
            if (c == '\n') ++line;
            c = get();
        }
        for (; c != EOF && !is_space(c); c = get()) {
            // The test comes before the append, so a word of exactly 4096 characters passes and
            // the next character throws. This bounds memory when the input has no whitespace at
            // all.
            if (tok_.size() == kMaxToken)
                throw SignalError(where() + "a word of more than " + std::to_string(kMaxToken) +
                                  " characters: this is not a VCD file");
            tok_.push_back(static_cast<char>(c));
        }
        // The newline has already been consumed, but counting it now would make an error about
        // this token name the line below it. The flag leaves the count to the next get().
        if (c == '\n') pending_newline_ = true;
        return tok_;
    }

private:
    // The range from tab to carriage return also covers line feed, vertical tab and form feed, so
    // files with CR LF line ends split into the same tokens.
    static bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    std::string where() const {
        return "VCD file '" + path_ + "', line " + std::to_string(line) + ": ";
    }
    int get() {
        if (pending_newline_) {  // the newline that ended the last token counts from now
            pending_newline_ = false;
            ++line;
        }
        // sbumpc() returns a byte as a non-negative value, which keeps bytes of 0x80 and above
        // distinct from EOF and lets them through the control character test, for instance in a
        // comment in another script.
        const int c = in_.sbumpc();
        if (c == EOF) return EOF;
        // Each byte counts, whitespace and skipped sections included. A file of exactly the limit
        // is accepted; the first byte beyond it throws, so an endless input stops here instead of
        // relying on a size known in advance.
        if (++read_ > kMaxBytes)
            throw SignalError("VCD file '" + path_ + "' is larger than " +
                              std::to_string(kMaxBytes / (1024 * 1024)) +
                              " MiB, the most the simulator reads (its edges are kept in "
                              "memory): cut the capture to the time you need");
        if ((c < 0x20 && !is_space(c)) || c == 0x7F)
            throw SignalError(where() + "a control character (byte " + std::to_string(c) +
                              "): this is not a VCD text file");
        return c;
    }

    std::streambuf& in_;
    const std::string& path_;
    std::string tok_;
    std::uint64_t read_ = 0;
    bool pending_newline_ = false;
};

// The text of a file already in memory, as a stream (no copy).
struct TextBuf : std::streambuf {
    // The whole text is the get area and underflow() is not overridden, so the base class reports
    // EOF once it is used up. The viewed text must outlive the buffer.
    explicit TextBuf(std::string_view text) {
        char* p = const_cast<char*>(text.data());  // only ever read
        setg(p, p, p + text.size());
    }
};

// One $var declaration. `path` is the enclosing scope names and the variable's own name joined by
// dots, such as top.cpu.clk, while `id` is the short code that the value changes use in its place.
struct Var {
    std::string id, path;
    unsigned width;
};

// The names for a message: the first kListed of them, then how many more.
std::string join_names(const std::vector<Var>& vars) {
    constexpr std::size_t kListed = 20;
    std::string out;
    for (std::size_t i = 0; i < vars.size() && i < kListed; ++i) {
        const Var& v = vars[i];
        if (!out.empty()) out += ", ";
        out += v.path.substr(0, 200) + (v.width == 1 ? "" : " (" + std::to_string(v.width) + " bits)");
    }
    if (vars.size() > kListed) out += " and " + std::to_string(vars.size() - kListed) + " more";
    return out.empty() ? "none" : out;
}

// A file's bytes through read(2), for a descriptor opened without waiting.
class FdBuf final : public std::streambuf {
public:
    explicit FdBuf(int fd) : fd_(fd) {}
    bool failed() const { return failed_; }

protected:
    int_type underflow() override {
        ssize_t n;
        do n = ::read(fd_, buf_, sizeof buf_);
        while (n < 0 && errno == EINTR);
        if (n < 0) failed_ = true;
        if (n <= 0) return traits_type::eof();
        setg(buf_, buf_, buf_ + n);
        return traits_type::to_int_type(buf_[0]);
    }

private:
    int fd_;
    bool failed_ = false;
    char buf_[1 << 16];
};

// The name of the board's own pulse input in its --vcd output: a capture of a run replays
// that signal unless told otherwise.
constexpr std::string_view kBoardPulseInput = "pulse_in";

}  // namespace

std::shared_ptr<VcdSource> VcdSource::load(const std::string& path, std::string_view name) {
    // Opened without waiting (a FIFO with no writer would block in open()), then looked at:
    // only a regular file is a capture; a FIFO or a device may never end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw SignalError("cannot open VCD file '" + path + "': " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw SignalError("cannot read VCD file '" + path + "': " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw SignalError("VCD file '" + path + "' is not a regular file but " +
                          (S_ISDIR(st.st_mode)    ? "a folder: name the capture file in it"
                           : S_ISFIFO(st.st_mode) ? "a pipe; give a file"
                                                  : "a device; give a file"));
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FdBuf in(fd);
    auto src = read(in, path, name);
    if (in.failed()) throw SignalError("reading VCD file '" + path + "' failed part-way");
    return src;
}

// Runs the same reader over text in memory. Nothing is opened here: `path` just labels the error
// messages and the description.
std::shared_ptr<VcdSource> VcdSource::parse(std::string_view text, const std::string& path,
                                            std::string_view name) {
    TextBuf buf(text);
    return read(buf, path, name);
}

std::shared_ptr<VcdSource> VcdSource::read(std::streambuf& in, const std::string& path,
                                           std::string_view name) {
    Tokens tok(in, path);
    auto fail = [&](const std::string& msg) -> SignalError {
        return SignalError("VCD file '" + path + "', line " + std::to_string(tok.line) + ": " +
                           msg);
    };
    auto skip_to_end = [&](std::string_view what) {
        for (std::string t = tok.next();; t = tok.next()) {
            if (t.empty()) throw fail(std::string(what) + " is not closed by $end");
            if (t == "$end") return;
        }
    };

    Picos unit = 0;  // picoseconds per time step
    std::vector<std::string> scope;
    std::vector<Var> vars;
    // ---- Declarations ----
    for (;;) {
        const std::string t = tok.next();
        if (t.empty()) throw fail("the file ends before $enddefinitions: not a complete VCD file");
        if (t == "$enddefinitions") {
            skip_to_end("$enddefinitions");
            break;
        }
        if (t == "$timescale") {
            std::string scale;
            for (std::string p = tok.next(); p != "$end"; p = tok.next()) {
                if (p.empty()) throw fail("$timescale is not closed by $end");
                scale += p;
            }
            static const std::pair<const char*, Picos> kUnits[] = {{"ps", 1},
                                                                   {"ns", 1000},
                                                                   {"us", 1'000'000},
                                                                   {"ms", 1'000'000'000},
                                                                   {"s", kPicosPerSecond}};
            std::size_t digits = 0;
            while (digits < scale.size() && std::isdigit(static_cast<unsigned char>(scale[digits])))
                ++digits;
            const std::string num = scale.substr(0, digits), u = scale.substr(digits);
            if (num != "1" && num != "10" && num != "100")
                throw fail("bad $timescale '" + scale + "': expected 1, 10 or 100 and a unit");
            if (u == "fs")
                throw fail("$timescale '" + scale +
                           "' is finer than 1 ps, the simulator's resolution");
            for (const auto& [n, ps] : kUnits)
                if (u == n) unit = ps * std::stoull(num);
            if (!unit)
                throw fail("bad $timescale unit in '" + scale + "': expected s, ms, us, ns or ps");
        } else if (t == "$scope") {
            tok.next();  // kind
            const std::string n = tok.next();
            if (n.empty() || n == "$end") throw fail("$scope without a name");
            scope.emplace_back(n);
            skip_to_end("$scope");
        } else if (t == "$upscope") {
            if (!scope.empty()) scope.pop_back();
            skip_to_end("$upscope");
        } else if (t == "$var") {
            tok.next();  // wire, reg, ...
            const std::string width = tok.next(), id = tok.next(), ref = tok.next();
            if (ref.empty() || ref == "$end" || id == "$end")
                throw fail("$var needs a type, a width, an identifier and a name");
            unsigned w = 0;
            for (char c : width) {
                if (!std::isdigit(static_cast<unsigned char>(c)) || w > 1'000'000)
                    throw fail("bad $var width '" + std::string(width) + "'");
                w = w * 10 + static_cast<unsigned>(c - '0');
            }
            std::string full;
            for (const auto& s : scope) full += s + ".";
            full += ref;
            vars.push_back({std::string(id), full, w});
            skip_to_end("$var");  // an optional bit select such as [0] sits before $end
        } else if (t[0] == '$') {
            skip_to_end(t);  // $date, $version, $comment, ...
        } else {
            throw fail("unexpected '" + std::string(t) + "' among the declarations");
        }
    }
    if (!unit) throw fail("no $timescale: the file does not say what its times mean");

    // ---- Choose the variable ----
    const Var* chosen = nullptr;
    auto matches = [&](const Var& v) {
        if (v.path == name) return true;
        const auto dot = v.path.rfind('.');
        return std::string_view(v.path).substr(dot == std::string::npos ? 0 : dot + 1) == name;
    };
    std::vector<Var> one_bit;
    for (const auto& v : vars)
        if (v.width == 1) one_bit.push_back(v);
    if (name.empty()) {
        // The board's own capture: its pulse input, whatever else it holds.
        const auto is_pulse = [](const Var& v) {
            return v.path == kBoardPulseInput ||
                   v.path.ends_with("." + std::string(kBoardPulseInput));
        };
        if (one_bit.size() == 1)
            chosen = &one_bit.front();
        else if (std::count_if(one_bit.begin(), one_bit.end(), is_pulse) == 1)
            chosen = &*std::find_if(one_bit.begin(), one_bit.end(), is_pulse);
        else
            throw SignalError("VCD file '" + path + "' has " + std::to_string(one_bit.size()) +
                              " one-bit signals; choose one with signal=NAME (available: " +
                              join_names(vars) + ")");
    } else {
        std::vector<const Var*> found;
        for (const auto& v : vars)
            if (matches(v) && std::none_of(found.begin(), found.end(),
                                           [&](const Var* f) { return f->path == v.path; }))
                found.push_back(&v);
        if (found.empty())
            throw SignalError("VCD file '" + path + "' has no signal named '" + std::string(name) +
                              "' (available: " + join_names(vars) + ")");
        if (found.size() > 1)
            throw SignalError("signal name '" + std::string(name) + "' is ambiguous in VCD file '" +
                              path + "': give the full path (one of: " + join_names(vars) + ")");
        chosen = found.front();
        if (chosen->width != 1)
            throw SignalError("signal '" + chosen->path + "' in VCD file '" + path + "' is " +
                              std::to_string(chosen->width) +
                              " bits wide; the pulse input takes a one-bit signal");
    }
    const std::string id = chosen->id;

    // ---- Value changes ----
    auto src = std::shared_ptr<VcdSource>(new VcdSource());
    src->description_ = "VCD " + path + " signal " + chosen->path;
    Picos now = 0;
    bool level = false, seen_time = false;
    auto change = [&](bool v) {
        if (now == 0) {  // the level at reset
            src->initial_ = level = v;
            return;
        }
        if (!src->edges_.empty() && src->edges_.back().time == now) {
            // Several changes at one time: the last one counts.
            src->edges_.pop_back();
            level = !level;
        }
        if (v != level) src->edges_.push_back({now, v});
        level = v;
    };
    for (std::string t = tok.next(); !t.empty(); t = tok.next()) {
        const char c = t[0];
        if (c == '#') {
            std::uint64_t v = 0;
            if (t.size() == 1) throw fail("'#' without a time");
            const std::uint64_t most = std::numeric_limits<Picos>::max() / unit;
            for (char d : t.substr(1)) {
                if (!std::isdigit(static_cast<unsigned char>(d)))
                    throw fail("bad time '" + std::string(t) + "'");
                const auto digit = static_cast<std::uint64_t>(d - '0');
                if (v > (most - digit) / 10)
                    throw fail("time '" + std::string(t) + "' is too large: at most #" +
                               std::to_string(most) +
                               " at this file's timescale (2^64 ps, "
                               "about 213 days, is where the simulator's time ends)");
                v = v * 10 + digit;
            }
            const Picos ps = v * unit;
            if (seen_time && ps < now)
                throw fail("time '" + std::string(t) +
                           "' goes backwards: VCD times must not decrease");
            now = ps;
            seen_time = true;
        } else if (c == '0' || c == '1' || c == 'x' || c == 'X' || c == 'z' || c == 'Z') {
            if (t.size() < 2)
                throw fail("value change '" + std::string(t) + "' without an identifier");
            if (t.substr(1) == id) change(c == '1');
        } else if (c == 'b' || c == 'B' || c == 'r' || c == 'R') {
            const std::string target = tok.next();
            if (target.empty())
                throw fail("vector change '" + std::string(t) + "' without an identifier");
            if (target == id && (c == 'b' || c == 'B')) change(t.back() == '1');
        } else if (t == "$dumpvars" || t == "$dumpall" || t == "$dumpon" || t == "$dumpoff" ||
                   t == "$end") {
            // Blocks of value changes: their contents are read as ordinary changes.
        } else if (c == '$') {
            skip_to_end(t);
        } else {
            throw fail("unexpected '" + std::string(t) + "' among the value changes");
        }
    }
    src->end_ = now;
    return src;
}

// An edge exactly at `t` is returned, as lower_bound finds the first one not before it. Past the
// last edge there is none, and the level stays as it is.
std::optional<Edge> VcdSource::next_edge(Picos t) const {
    const auto it = std::lower_bound(edges_.begin(), edges_.end(), t,
                                     [](const Edge& e, Picos v) { return e.time < v; });
    if (it == edges_.end()) return std::nullopt;
    return *it;
}

// With fewer than two edges the loop does not run and the result is empty. Times strictly
// increase, so the subtraction cannot wrap and a gap is at least 1 ps.
std::optional<Picos> VcdSource::shortest_gap() const {
    std::optional<Picos> gap;
    for (std::size_t i = 1; i < edges_.size(); ++i)
        gap = std::min(gap.value_or(~Picos{0}), edges_[i].time - edges_[i - 1].time);
    return gap;
}

// upper_bound finds the first edge after `t`, so the one before it sets the level and an edge at
// `t` itself already counts. With edges at 5 (high) and 9 (low), time 5 is high and time 4 has the
// initial level.
bool VcdSource::level_at(Picos t) const {
    const auto it = std::upper_bound(edges_.begin(), edges_.end(), t,
                                     [](Picos v, const Edge& e) { return v < e.time; });
    return it == edges_.begin() ? initial_ : std::prev(it)->level;
}

}  // namespace orvex
