// Runs a scenario on a board: steps in order, console and pins watched through the board's
// listeners, each wait ended at the instruction boundary where what it waited for arrived.
//
// Memory stays bounded however long the run: console bytes are consumed as they come; what
// is kept is the state of the pending expectations (the next serial wait, each forbidden
// text, the current step's own) and the console's last kilobyte for messages.
//
// "Since the previous wait": a wait-serial step looks at the console output from the end of
// the wait-serial (or -regex) step before it, or from the start; text that arrives during the
// steps in between counts. So the runner feeds the next serial wait while earlier steps run,
// and a wait whose text has already come ends as soon as it starts.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "orvex/board/board.hpp"
#include "orvex/scenario/scenario.hpp"

namespace orvex::scenario {

struct Outcome {
    enum class Kind {
        Passed,       // every step done
        Failed,       // a step's expectation failed, or a forbidden text came
        Invalid,      // the scenario cannot go on: an `at` time already past
        Lockup,       // the core locked up (Board::lockup_report())
        Interrupted,  // someone else halted the core (Ctrl-C)
        Stopped,      // the core stopped for another reason (see `stop`)
    };
    Kind kind = Kind::Passed;
    std::size_t step = 0;  // the step it ended in (steps.size() when all passed)
    std::string message;   // Passed: a line; Failed, Invalid: what and where, and the
                           // console's last lines; others: the step it happened in
    // Failed, Invalid: the parts of the message. `what` is the failure without the console's
    // lines; `console` those lines, made visible, each ending in a line feed; `step_label` what
    // failed ("f.yaml:3:3: wait-serial ...", or the forbidden text's "--fail-text 'x'").
    std::string what, console, step_label;
    StopReason stop = StopReason::UntilReached;
    Picos time = 0;  // simulated time at the end
};

// "passed", "failed", "invalid", "lockup", "interrupted", "stopped".
const char* to_string(Outcome::Kind kind);

class Runner {
public:
    // Advances the board by a duration: Board::run_for unless given (a paced run, say).
    using Advance = std::function<StopReason(Board&, Picos)>;

    // Attaches to `board` (console and the pins the steps name) until destroyed. `s` must be
    // bound to the board's image (bind()) when it has expect-symbol steps (else this throws
    // std::invalid_argument), and outlive this.
    Runner(Board& board, const Scenario& s);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Runs the steps from the board's present time to their end. `interrupted` is asked
    // after every stretch of running (Ctrl-C).
    Outcome run(const Advance& advance = {}, const std::function<bool()>& interrupted = {});

    // For a driver of its own (a paced run serving sockets, a debugger's): runs the board
    // from where it stands up to `limit` at most, playing the steps on the way. Returns `over`
    // once the scenario has ended (outcome() says how); else UntilReached at `limit`, or the
    // board's reason for a stop that was not the scenario's own: someone else's halt (a
    // debugger, Ctrl-C), a breakpoint, a lock-up. The next call goes on where this one left
    // off; the board may run in between (a debugger's steps), and what the steps watch for
    // counts then too. The first call starts the steps at the board's present time.
    struct Driven {
        StopReason stop = StopReason::UntilReached;
        bool over = false;
    };
    Driven drive(Picos limit, const Advance& advance = {});
    bool over() const;
    const Outcome& outcome() const;  // once over()
    // Ends the steps where they stand, for a stop the driver does not go past (a lock-up, an
    // interruption): the outcome names `kind` and the step it happened in.
    void end(Outcome::Kind kind, StopReason stop);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::scenario
