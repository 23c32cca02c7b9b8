// Signal sources for the board's pulse input: constant levels, periodic waves exact to the
// picosecond, and one-bit signals read from VCD files; and the parser of the command line's
// --signal option.
//
// A periodic source is high from time 0 (reset) for its high phase, then low for its low
// phase, and so on: edges fall at k x period (rising, k >= 1) and k x period + high (falling,
// k >= 0), each rounded to the nearest picosecond on its own, so they never drift.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/common/edge_source.hpp"

namespace orvex {

class SignalSource : public EdgeSource {
public:
    // Short description for summaries, e.g. "square 125 Hz, duty 50 %".
    virtual std::string describe() const = 0;
    // The shortest time between two of its edges (rounded down to the picosecond); nullopt
    // when it has fewer than two. For the warning about inputs faster than the bus clock.
    virtual std::optional<Picos> shortest_gap() const { return std::nullopt; }
};

// A bad --signal value or an unreadable/malformed VCD file; what() says what, where and what to do.
struct SignalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ConstantSource final : public SignalSource {
public:
    explicit ConstantSource(bool level) : level_(level) {}
    std::optional<Edge> next_edge(Picos) const override { return std::nullopt; }
    bool level_at(Picos) const override { return level_; }
    std::string describe() const override { return level_ ? "constant high" : "constant low"; }

private:
    bool level_;
};

// Periodic wave. Times are fractions of a picosecond: period = period_num / den,
// high = high_num / den (0 < high_num < period_num).
class PeriodicSource final : public SignalSource {
public:
    __extension__ typedef unsigned __int128 u128;
    PeriodicSource(u128 period_num, u128 high_num, u128 den, std::string description);

    std::optional<Edge> next_edge(Picos t) const override;
    bool level_at(Picos t) const override;
    std::string describe() const override { return description_; }
    std::optional<Picos> shortest_gap() const override;

    Picos rising(std::uint64_t k) const;   // k >= 1
    Picos falling(std::uint64_t k) const;  // k >= 0

private:
    u128 period_, high_, den_;
    std::string description_;
};

// A one-bit signal from a VCD file: its level at time 0 and its changes.
class VcdSource final : public SignalSource {
public:
    // Reads `path` and picks the 1-bit variable `name` (its reference or its dotted scope
    // path; empty: the only 1-bit variable of the file). x and z read as low.
    static std::shared_ptr<VcdSource> load(const std::string& path, std::string_view name);
    // Same, from the text of a file (`path` only names it in messages).
    static std::shared_ptr<VcdSource> parse(std::string_view text, const std::string& path,
                                            std::string_view name);

    std::optional<Edge> next_edge(Picos t) const override;
    bool level_at(Picos t) const override;
    std::string describe() const override { return description_; }
    std::optional<Picos> shortest_gap() const override;
    const std::vector<Edge>& edges() const { return edges_; }

private:
    bool initial_ = false;
    std::vector<Edge> edges_;  // strictly increasing times, alternating levels
    std::string description_;
};

// One source taking over from another at time `at`, with its own time zero there: up to `at`
// the level is `before`'s (an edge of `before` at exactly `at` still happens); from `at` on
// it is `after`'s at (t - at). When `after` starts on another level than `before` has at
// `at`, the line changes there: an edge at exactly `at`. Switching at time 0 is just `after`.
//
// The one case an edge list cannot show: `before` has an edge at exactly `at` and `after`
// starts on the level from before that edge, a pulse of zero width. next_edge() then gives
// `before`'s edge at `at`, and level_at(at) already has `after`'s level: a consumer that
// walks the edges finds the second edge by comparing the two (see next_edge_after()).
class SwitchedSource final : public SignalSource {
public:
    SwitchedSource(std::shared_ptr<const SignalSource> before,
                   std::shared_ptr<const SignalSource> after, Picos at);

    std::optional<Edge> next_edge(Picos t) const override;
    bool level_at(Picos t) const override;
    std::string describe() const override { return after_->describe(); }
    std::optional<Picos> shortest_gap() const override { return after_->shortest_gap(); }

private:
    std::shared_ptr<const SignalSource> before_, after_;
    Picos at_;
    bool edge_at_switch_;  // the level changes at `at`
};

// Parses the value of the --signal option:
//   low | high | none (= low) | square:FREQ[,duty=PCT] | pulses:HIGH,LOW | vcd:FILE[,signal=NAME]
// FREQ with Hz, kHz or MHz; durations with ps, ns, us, ms or s; decimals allowed.
// Throws SignalError.
std::shared_ptr<SignalSource> parse_signal(std::string_view text);

// Exact decimal quantities (exposed for tests): value = num / den.
struct Ratio {
    std::uint64_t num, den;
};
// "125Hz", "1.5kHz", "2MHz" -> hertz.
Ratio parse_frequency(std::string_view text);
// "4ms", "2.5us", "100ns", "1s" -> picoseconds (must be whole).
Picos parse_duration(std::string_view text);

}  // namespace orvex
