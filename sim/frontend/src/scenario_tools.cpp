/*
 * Turns the check options into a scenario and threads it through a simulator run. check_hooks()
 * reads or builds the scenario up front, then wraps the caller's hooks: on_ready makes the runner,
 * run plays it and stores the outcome, and the later hooks only report from that outcome. They
 * share the CheckSession by reference, and on_finish holds the CheckOptions the same way, so both
 * must outlive the returned hooks. on_ready has to come before run, which uses the runner without
 * a test.
 */
#include "orvex/frontend/scenario_tools.hpp"

#include <CLI/CLI.hpp>

#include <ostream>
#include <stdexcept>

#include "interrupt.hpp"
#include "orvex/frontend/summary.hpp"
#include "orvex/scenario/runner.hpp"
#include "orvex/scenario/scenario.hpp"

namespace orvex {

// Defined here, where the runner and scenario headers are included: destroying what the session's
// pointers own needs the complete types.
CheckSession::CheckSession() = default;
CheckSession::~CheckSession() = default;

void add_check_options(CLI::App& app, CheckOptions& c) {
    auto* scen = app.add_option("--scenario", c.scenario,
                                "play a scenario file (YAML: a list of steps) and exit 0 when "
                                "every step passes");
    // Without allow_extra_args(false), CLI11 lets an option that fills a list take the bare words
    // after it too, a positional argument included.
    auto* expect = app.add_option("--expect-text", c.expect_texts,
                                  "a text the console must show (repeatable: in this order); "
                                  "the run ends once all have come. Escapes: \\r \\n \\f \\t \\\\")
                       ->allow_extra_args(false);
    app.add_option("--fail-text", c.fail_texts,
                   "a text that fails the run the moment the console shows it (repeatable)")
        ->allow_extra_args(false);
    auto* timeout = app.add_option("--timeout", c.timeout,
                                   "fail when the --expect-text texts have not all come by this "
                                   "simulated time (seconds, or with a unit: 500ms); it also "
                                   "ends the run, in place of --seconds");
    // --seconds must already be on the app for the exclusions to be set; an app without it simply
    // gets none.
    if (CLI::Option* seconds = app.get_option_no_throw("--seconds")) {
        scen->excludes(seconds);
        timeout->excludes(seconds);
    }
    // --fail-text is left out of the exclusions because check_hooks() merges those texts into the
    // scenario file's own.
    scen->excludes(expect);
    scen->excludes(timeout);
}

RunHooks check_hooks(const CheckOptions& c, const SimOptions& sim, CheckSession& s, RunHooks base) {
    if (!c.any()) return base;
    const char* what = !c.scenario.empty() ? "--scenario" : "--expect-text/--fail-text/--timeout";
    // There is one run hook, and the one set below would replace the caller's.
    if (base.run)
        throw std::invalid_argument(std::string(what) +
                                    " does not combine with --gdb or --serial: those drive the "
                                    "run themselves");
    if (sim.realtime)
        throw std::invalid_argument(std::string(what) +
                                    " does not combine with --realtime: checks run as fast as "
                                    "the simulator can");
    if (!c.scenario.empty()) {
        s.scenario = std::make_unique<scenario::Scenario>(scenario::read_scenario_file(c.scenario));
        // command_line_scenario() serves here only to turn the texts into forbidden entries; its
        // empty expectations and zero deadline are dropped. The loop's range is a member of the
        // temporary, which keeps that temporary alive until the loop ends.
        for (auto& f : scenario::command_line_scenario({}, c.fail_texts, 0).forbidden)
            s.scenario->forbidden.push_back(std::move(f));
    } else {
        Picos deadline = 0;
        try {
            deadline =
                c.timeout.empty() ? parse_seconds(sim.seconds) : scenario::parse_time(c.timeout);
        } catch (const SignalError& e) {
            // Without --timeout the bad value came from --seconds, so the error goes on unchanged
            // rather than blaming an option that was not given.
            if (c.timeout.empty()) throw;
            throw std::invalid_argument("--timeout '" + c.timeout + "': " + e.what());
        }
        s.scenario = std::make_unique<scenario::Scenario>(
            scenario::command_line_scenario(c.expect_texts, c.fail_texts, deadline));
    }

    // Starting from a copy keeps the base hooks that are not replaced; those wrapped below are
    // captured first and called before the checks' own work.
    RunHooks h = base;
    if (!c.scenario.empty()) h.inputs.push_back({"--scenario", c.scenario});
    h.on_ready = [&s, ready = base.on_ready](Board& board) {
        if (ready) ready(board);
        if (board.image()) scenario::bind(*s.scenario, *board.image());
        s.runner = std::make_unique<scenario::Runner>(board, *s.scenario);
    };
    // The time limit passed in is ignored: the scenario carries its own deadline.
    h.run = [&s](Board&, Picos) {
        s.outcome = std::make_unique<scenario::Outcome>(
            s.runner->run({}, [] { return InterruptGuard::interrupted(); }));
        using K = scenario::Outcome::Kind;
        // Passed, Failed and Invalid all become UntilReached; what tells them apart is verdict and
        // the summary.
        switch (s.outcome->kind) {
        case K::Lockup: return StopReason::Lockup;
        case K::Interrupted:
        case K::Stopped: return s.outcome->stop;
        default: return StopReason::UntilReached;
        }
    };
    h.on_finish = [&s, &c, finish = base.on_finish](Board& board, std::ostream& err) {
        if (finish) finish(board, err);
        // Comes before the test for an outcome, so the runner lets go of the board even when run
        // stored nothing.
        s.runner.reset();  // it leaves the board's listeners
        if (!s.outcome) return;
        const scenario::Outcome& o = *s.outcome;
        const std::string name = c.scenario.empty() ? "--expect-text" : c.scenario;
        using K = scenario::Outcome::Kind;
        if (o.kind == K::Passed) {
            if (!c.scenario.empty())
                err << "orvex-sim: " << name << ": " << o.message << '\n';
            else if (!c.expect_texts.empty())
                err << "orvex-sim: every --expect-text came, by " << scenario::time_text(o.time)
                    << '\n';
        } else if (o.kind == K::Failed || o.kind == K::Invalid) {
            // Printed as it stands, with no name or line end added, so the message has to bring
            // its own.
            err << "orvex-sim: " << o.message;
        } else {
            err << "orvex-sim: " << name << ": the run ended " << o.message << '\n';
        }
    };
    // A run that the checks ended, all met, ends for that reason; one with nothing to wait
    // for (only --fail-text) ends when the time is up.
    const bool waits = !c.scenario.empty() || !c.expect_texts.empty();
    // A reason from the base hook wins; an empty answer claims none.
    h.end_reason = [&s, waits, reason = base.end_reason]() -> std::string {
        if (reason)
            if (std::string why = reason(); !why.empty()) return why;
        const bool met = s.outcome && s.outcome->kind == scenario::Outcome::Kind::Passed;
        return met && waits ? "checks-met" : "";
    };
    h.annotate = [&s, annotate = base.annotate](RunSummary& summary) {
        if (annotate) annotate(summary);
        if (!s.outcome) return;
        const scenario::Outcome& o = *s.outcome;
        RunSummary::Checks checks;
        checks.result = scenario::to_string(o.kind);
        checks.simulated_s = static_cast<double>(o.time) / static_cast<double>(kPicosPerSecond);
        checks.step = o.step_label;
        // A failure gives o.what here, not the o.message that on_finish prints; step and console
        // text have fields of their own.
        checks.message =
            o.kind == scenario::Outcome::Kind::Failed || o.kind == scenario::Outcome::Kind::Invalid
                ? o.what
                : o.message;
        checks.console = o.console;
        summary.checks = std::move(checks);
    };
    // kExitOk means only that the checks found no failure: a lock-up or an interrupt gets it too,
    // and is told by the StopReason from run.
    h.verdict = [&s] {
        if (!s.outcome) return kExitOk;
        switch (s.outcome->kind) {
        case scenario::Outcome::Kind::Failed: return kExitFailed;
        case scenario::Outcome::Kind::Invalid: return kExitUsage;
        default: return kExitOk;
        }
    };
    return h;
}

}  // namespace orvex
