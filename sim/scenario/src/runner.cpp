#include "orvex/scenario/runner.hpp"
#include "orvex/common/state.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "play.hpp"
#include "symbols.hpp"

namespace orvex::scenario {

namespace {
// Marks that no forbidden text has been seen; it can never be a valid index.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
}

struct Runner::Impl {
    // What the running step itself watches for.
    enum class Watch { None, Serial, NoSerial, Pin, Toggles };

    Impl(Board& b, const Scenario& sc) : board(b), s(sc) {
        // Copies, since feeding a pattern changes it and the scenario is const. The order stays
        // the same, so an index here also finds the label in the scenario.
        for (const auto& f : s.forbidden) forbidden.push_back(f.pattern);
        console_id = board.add_console_listener([this](const ConsoleByte& c) { on_byte(c); });
        std::vector<Signal> pins;
        for (const Step& st : s.steps) {
            if (const auto* w = std::get_if<WaitPin>(&st.action)) pins.push_back(w->pin);
            if (const auto* p = std::get_if<ExpectPin>(&st.action)) pins.push_back(p->pin);
            // A size of 0 marks a symbol that has not been looked up yet. Checking now reports it
            // before the board runs, not in the middle of the scenario.
            if (const auto* x = std::get_if<ExpectSymbol>(&st.action); x && x->var.size == 0)
                throw std::invalid_argument(st.label +
                                            ": the scenario is not bound to an image "
                                            "(call bind() first)");
        }
        // Each pin gets one listener however many steps use it. With two, every change would be
        // counted twice and expect-pin would fail.
        std::sort(pins.begin(), pins.end());
        pins.erase(std::unique(pins.begin(), pins.end()), pins.end());
        for (const Signal p : pins)
            signal_ids.push_back(
                board.add_signal_listener({p}, [this](const SignalChange& c) { on_signal(c); }));
    }
    ~Impl() {
        board.remove_console_listener(console_id);
        for (const auto id : signal_ids) board.remove_signal_listener(id);
    }

    // The steps, suspended wherever the board must run.
    Play<Outcome> play();

    // ---- What the listeners see ----
    void stop() {
        // Asks at most once per run of the board, and only while it runs: a request made outside
        // would cut short the next run.
        if (running && !stop_asked) {
            stop_asked = true;
            board.request_stop();
        }
    }

    void on_byte(const ConsoleByte& b) {
        const char c = static_cast<char>(b.byte);
        tail.feed(c);
        // Every pattern gets every byte, even after a hit, so none loses its place in the text.
        // Only the first hit is kept.
        for (std::size_t i = 0; i < forbidden.size(); ++i) {
            if (forbidden[i].feed(c) && forbidden_seen == kNone) {
                forbidden_seen = i;
                forbidden_at = b.time;
                stop();
            }
        }
        // The awaited text is followed even while earlier steps run, so a text printed during a
        // "run" before its wait counts. The board is stopped only when the wait itself is the
        // running step.
        if (serial && !serial_seen && serial->feed(c)) {
            serial_seen = true;
            serial_at = b.time;
            if (watch == Watch::Serial) stop();
        }
        if (watch == Watch::NoSerial && !no_serial_seen && no_serial->feed(c)) {
            no_serial_seen = true;
            no_serial_at = b.time;
            stop();
        }
    }

    void on_signal(const SignalChange& c) {
        // The listeners cover the pins of all steps; only the running step's pin matters.
        if (c.signal != pin) return;
        if (watch == Watch::Pin && c.level == pin_level && !pin_reached) {
            pin_reached = true;
            pin_at = c.time;
            stop();
        }
        // Counts changes in both directions. The step allows exactly the maximum, so with 10 the
        // 11th change settles the failure and there is no need to run on.
        if (watch == Watch::Toggles && ++toggles > toggles_max) {
            toggle_over_at = c.time;
            stop();
        }
    }

    // The next wait-serial step from `from` on starts looking at the console now.
    void arm_serial(std::size_t from) {
        serial.reset();
        serial_seen = false;
        for (std::size_t i = from; i < s.steps.size(); ++i) {
            if (const auto* w = std::get_if<WaitSerial>(&s.steps[i].action)) {
                serial = w->pattern;
                return;
            }
        }
    }

    // ---- Running ----
    Picos now() const { return board.clock().now_ps(); }

    // Makes the switches of the signal steps from `from` on whose exact times are known,
    // the steps before them starting at `t`: up to the first wait, whose end is not.
    void plan_switches(std::size_t from, Picos t);

    // A stretch of running up to the exact time `end`, with the running step's watch `w` on:
    // `co_await run_to(end)` gives an outcome when the scenario must end there (a forbidden
    // text came), nothing when the steps go on. The driver runs the board meanwhile (drive()).
    struct Stretch {
        Impl& impl;
        Picos end;
        Watch w;
        bool suspended = false;
        bool await_ready() const { return end <= impl.now(); }
        void await_suspend(std::coroutine_handle<>) {
            suspended = true;
            impl.target = end;
            impl.watch = w;
            impl.in_stretch = true;
        }
        std::optional<Outcome> await_resume() {
            if (!suspended) return std::nullopt;
            impl.watch = Watch::None;
            impl.in_stretch = false;
            return impl.after_stretch();
        }
    };
    Stretch run_to(Picos end, Watch w = Watch::None) { return Stretch{*this, end, w}; }

    // What a stretch's end means for the steps: a forbidden text ends them.
    std::optional<Outcome> after_stretch() const {
        if (forbidden_seen != kNone)
            return failed(
                s.forbidden[forbidden_seen].label + ": seen at " + time_text(forbidden_at) +
                    (current < s.steps.size() ? ", during " + s.steps[current].label : ""),
                Outcome::Kind::Failed, s.forbidden[forbidden_seen].label);
        return std::nullopt;
    }
    // Whether the stretch in progress is over without the board running: its time has come,
    // or what it watches for came while the board ran outside drive() (a debugger's steps).
    bool stretch_over() const {
        if (now() >= target || forbidden_seen != kNone) return true;
        switch (watch) {
        case Watch::Serial: return serial_seen;
        case Watch::NoSerial: return no_serial_seen;
        case Watch::Pin: return pin_reached;
        case Watch::Toggles: return toggles > toggles_max;
        case Watch::None: return false;
        }
        return false;
    }
    void resume() {
        play_.resume();
        if (play_.done()) result = play_.value();
    }
    Runner::Driven drive(Picos limit, const Advance& advance);

    Outcome ended(Outcome::Kind kind, StopReason r) const {
        Outcome o;
        o.kind = kind;
        o.step = current;
        o.stop = r;
        o.time = now();
        o.step_label = current < s.steps.size() ? s.steps[current].label : "";
        o.message = "during " + o.step_label;
        return o;
    }

    // A step that would end past the end of simulated time, started at `start`.
    Outcome beyond(const Step& st, Picos start) const {
        return failed(st.span_at.str() + ": " + past_the_end(st.span_what, start),
                      Outcome::Kind::Invalid);
    }

    // `label`: what failed, when not the current step (a forbidden text).
    Outcome failed(const std::string& what, Outcome::Kind kind = Outcome::Kind::Failed,
                   const std::string& label = {}) const {
        Outcome o;
        o.kind = kind;
        o.step = current;
        o.time = now();
        o.what = what;
        o.console = tail.lines("");
        o.step_label = !label.empty()             ? label
                       : current < s.steps.size() ? s.steps[current].label
                                                  : "";
        o.message = what + "\nthe console's last lines at " + time_text(o.time) + ":\n" +
                    tail.lines("  | ");
        return o;
    }

    Board& board;
    const Scenario& s;
    std::size_t console_id = 0;
    std::vector<std::size_t> signal_ids;
    ConsoleTail tail;
    Play<Outcome> play_;
    std::optional<Outcome> result;  // once the steps are over
    Picos target = 0;               // the end of the stretch in progress
    bool in_stretch = false;
    std::size_t current = 0;
    bool running = false, stop_asked = false;
    std::vector<bool> switched;  // signal steps made ahead of time, by plan_switches()

    std::vector<ConsolePattern> forbidden;
    std::size_t forbidden_seen = kNone;
    Picos forbidden_at = 0;

    std::optional<ConsolePattern> serial;  // the next serial wait's
    bool serial_seen = false;
    Picos serial_at = 0;

    // The running step's own watch.
    Watch watch = Watch::None;
    std::optional<ConsolePattern> no_serial;
    bool no_serial_seen = false;
    Picos no_serial_at = 0;
    Signal pin = Signal::Count_;
    bool pin_level = false, pin_reached = false;
    Picos pin_at = 0;
    std::uint64_t toggles = 0, toggles_max = 0;
    Picos toggle_over_at = 0;
};

namespace {
// A regex is shown bare, as quotes could be taken for a part of it.
std::string wanted(const ConsolePattern& p) {
    return std::string(p.is_regex() ? "\n  regex:  " : "\n  wanted: \"") +
           visible(p.source(), !p.is_regex()) + (p.is_regex() ? "" : "\"");
}
}  // namespace

// Steps have exact times: each starts where the one before it ended (a run's end, the
// instant of the byte or pin change a wait saw) or at its `at`. The board stops only at
// instruction boundaries, a little after such a time; the steps measure from the exact times,
// and every signal switch whose time is known is made ahead, exact to the picosecond.
Play<Outcome> Runner::Impl::play() {
    arm_serial(0);
    switched.assign(s.steps.size(), false);
    Picos start = now();  // the running step's exact start
    plan_switches(0, start);
    for (current = 0; current < s.steps.size(); ++current) {
        const Step& st = s.steps[current];
        if (st.at) {
            if (*st.at < start)
                co_return failed(st.at_where.str() + ": at: " + time_text(*st.at) +
                                     " is in the past: the step before it ended at " +
                                     time_text(start),
                                 Outcome::Kind::Invalid);
            start = *st.at;
            if (auto o = co_await run_to(start)) co_return *o;
        }
        std::optional<Outcome> o;
        if (const auto* sig = std::get_if<SetSignal>(&st.action)) {
            if (!switched[current]) board.set_pulse_input(sig->source, start);
        } else if (const auto* r = std::get_if<RunFor>(&st.action)) {
            const auto end = later(start, r->duration);
            if (!end) co_return beyond(st, start);
            start = *end;
            if ((o = co_await run_to(start))) co_return *o;
        } else if (const auto* w = std::get_if<WaitSerial>(&st.action)) {
            const auto until = w->deadline ? w->timeout : later(start, w->timeout);
            if (!until) co_return beyond(st, start);
            const Picos deadline = *until;
            if (!serial_seen) {
                o = co_await run_to(deadline, Watch::Serial);
                if (o) co_return *o;
            }
            if (!serial_seen)
                co_return failed(st.label + ": not seen " +
                                 (w->deadline
                                      ? "by " + time_text(deadline)
                                      : "from " + time_text(start) + " to " + time_text(deadline)) +
                                 wanted(w->pattern));
            start = std::max(start, serial_at);
            arm_serial(current + 1);
            plan_switches(current + 1, start);
        } else if (const auto* n = std::get_if<ExpectNoSerial>(&st.action)) {
            const auto end = later(start, n->duration);
            if (!end) co_return beyond(st, start);
            no_serial = n->pattern;
            no_serial_seen = false;
            o = co_await run_to(*end, Watch::NoSerial);
            if (o) co_return *o;
            if (no_serial_seen)
                co_return failed(st.label + ": seen at " + time_text(no_serial_at) + ", " +
                                 time_text(no_serial_at - start) + " after the step's start" +
                                 wanted(n->pattern));
            start = *end;
        } else if (const auto* x = std::get_if<ExpectSymbol>(&st.action)) {
            const Reading v = read_symbol(*x, board.bus(), board.image());
            if (!v.equal)
                co_return failed(st.label + ": " + x->name + " (" + x->var.type + ") is " +
                                 v.value + " at " + time_text(now()) + ", not " + x->equals.text +
                                 (x->tolerance ? " within " + x->tolerance_text : ""));
        } else if (const auto* p = std::get_if<WaitPin>(&st.action)) {
            const auto deadline = later(start, p->timeout);
            if (!deadline) co_return beyond(st, start);
            if (board.level(p->pin) != p->level) {
                pin = p->pin;
                pin_level = p->level;
                pin_reached = false;
                o = co_await run_to(*deadline, Watch::Pin);
                if (o) co_return *o;
                if (!pin_reached)
                    co_return failed(st.label + ": " + std::string(signal_name(p->pin)) +
                                     " did not reach " + (p->level ? "1" : "0") + " from " +
                                     time_text(start) + " to " + time_text(*deadline));
                start = std::max(start, pin_at);
            }
            plan_switches(current + 1, start);
        } else if (const auto* e = std::get_if<ExpectPin>(&st.action)) {
            const auto end = later(start, e->within);
            if (!end) co_return beyond(st, start);
            pin = e->pin;
            toggles = 0;
            toggles_max = e->toggles;
            o = co_await run_to(*end, Watch::Toggles);
            if (o) co_return *o;
            const std::string name(signal_name(e->pin));
            if (toggles > e->toggles)
                co_return failed(st.label + ": " + name + " changed more than " +
                                 std::to_string(e->toggles) + " times: change " +
                                 std::to_string(toggles) + " came at " + time_text(toggle_over_at));
            if (toggles < e->toggles)
                co_return failed(st.label + ": " + name + " changed " + std::to_string(toggles) +
                                 " times from " + time_text(start) + " to " + time_text(*end) +
                                 ", not " + std::to_string(e->toggles));
            start = *end;
        } else if (std::holds_alternative<ChipReset>(st.action)) {
            board.reset();
            arm_serial(current + 1);  // the next wait looks at what the chip says from now on
        } else if (const auto* save = std::get_if<SaveState>(&st.action)) {
            try {
                board.save_snapshot_file(save->path);
            } catch (const StateError& e) {
                co_return failed(st.label + ": " + e.what());
            }
        }
    }
    Outcome done;
    done.step = s.steps.size();
    done.time = now();
    const std::size_t n = s.steps.size();
    done.message = (n == 1 ? std::string("1 step") : "all " + std::to_string(n) + " steps") +
                   " passed at " + time_text(done.time);
    co_return done;
}

namespace {
// t += d, unless that is past the end of simulated time.
bool advance(Picos& t, Picos d) {
    const auto end = later(t, d);
    if (end) t = *end;
    return end.has_value();
}
}  // namespace

void Runner::Impl::plan_switches(std::size_t from, Picos t) {
    for (std::size_t k = from; k < s.steps.size(); ++k) {
        const Step& n = s.steps[k];
        if (n.at) {
            if (*n.at < t) return;  // an error, reported when the step comes
            t = *n.at;
        }
        if (const auto* sig = std::get_if<SetSignal>(&n.action)) {
            if (!switched[k]) board.set_pulse_input(sig->source, t);
            switched[k] = true;
        } else if (const auto* r = std::get_if<RunFor>(&n.action)) {
            if (!advance(t, r->duration)) return;  // past the end: an error when it comes
        } else if (const auto* x = std::get_if<ExpectNoSerial>(&n.action)) {
            if (!advance(t, x->duration)) return;
        } else if (const auto* e = std::get_if<ExpectPin>(&n.action)) {
            if (!advance(t, e->within)) return;
        } else if (std::holds_alternative<WaitSerial>(n.action) ||
                   std::holds_alternative<WaitPin>(n.action)) {
            return;  // it ends when what it waits for comes
        }
    }
}

Runner::Driven Runner::Impl::drive(Picos limit, const Advance& advance) {
    if (!play_.started()) {
        arm_serial(0);
        switched.assign(s.steps.size(), false);
        play_ = play();
        resume();  // the steps up to the first stretch of running
    }
    for (;;) {
        if (result) return {StopReason::UntilReached, true};
        if (stretch_over()) {
            resume();
            continue;
        }
        const Picos t = now();
        if (t >= limit) return {StopReason::UntilReached, false};
        const Picos to = std::min(target, limit);
        running = true;
        stop_asked = false;
        const StopReason r = advance ? advance(board, to - t) : board.run_for(to - t);
        running = false;
        const bool ours = stop_asked && r == StopReason::HaltRequested;
        stop_asked = false;
        if (ours || (r == StopReason::UntilReached && now() >= target)) {
            resume();
            continue;
        }
        if (r != StopReason::UntilReached) return {r, false};
    }
}

const char* to_string(Outcome::Kind kind) {
    switch (kind) {
    case Outcome::Kind::Passed: return "passed";
    case Outcome::Kind::Failed: return "failed";
    case Outcome::Kind::Invalid: return "invalid";
    case Outcome::Kind::Lockup: return "lockup";
    case Outcome::Kind::Interrupted: return "interrupted";
    case Outcome::Kind::Stopped: return "stopped";
    }
    return "";
}

Runner::Runner(Board& board, const Scenario& s) : impl_(std::make_unique<Impl>(board, s)) {}
// Defined here, where Impl is complete, as std::unique_ptr needs to delete it.
Runner::~Runner() = default;

Runner::Driven Runner::drive(Picos limit, const Advance& advance) {
    return impl_->drive(limit, advance);
}

bool Runner::over() const { return impl_->result.has_value(); }

const Outcome& Runner::outcome() const {
    if (!impl_->result) throw std::logic_error("Runner::outcome() before the steps are over");
    return *impl_->result;
}

void Runner::end(Outcome::Kind kind, StopReason stop) {
    if (!impl_->result) impl_->result = impl_->ended(kind, stop);
}

Outcome Runner::run(const Advance& advance, const std::function<bool()>& interrupted) {
    for (;;) {
        const Driven d = drive(kLastTime, advance);
        if (d.over) return outcome();
        using K = Outcome::Kind;
        if (d.stop == StopReason::Lockup)
            end(K::Lockup, d.stop);
        else if ((interrupted && interrupted()) || d.stop == StopReason::HaltRequested)
            end(K::Interrupted, d.stop);
        else
            end(K::Stopped, d.stop);
    }
}

}  // namespace orvex::scenario
