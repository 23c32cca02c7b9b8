/*
 * Parses the T:FILE requests, loads a starting state and has the board call back at each time to
 * save. start() comes before the run; failure() and unreached() read afterwards what the callbacks
 * left in failed_ and done. The callbacks keep pointers to this object and its saves_ entries, so
 * neither may move or go away while the board can still call them.
 */
#include "snapshots.hpp"

#include "orvex/common/state.hpp"

namespace orvex {

Snapshots::Snapshots(const SimOptions& o) : load_(o.load_state) {
    for (const std::string& text : o.save_state_at) {
        // The first colon splits, so a file name may hold more of them: "5s:a:b" saves to "a:b" at
        // 5s.
        const auto colon = text.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
            throw SignalError("--save-state-at '" + text +
                              "': give the time and the file as T:FILE, e.g. 5s:state.orvex");
        const std::string t = text.substr(0, colon);
        Picos at = 0;
        try {
            at = t == "0" ? 0 : parse_seconds(t);
        } catch (const SignalError&) {
            throw SignalError("--save-state-at '" + text + "': '" + t +
                              "' is no time the board can reach: give seconds (5, 0.5) or a "
                              "time with its unit (500ms, 2min) before the ':'");
        }
        if (at == kRunForever)
            throw SignalError("--save-state-at '" + text + "': a state is saved at a time, not at inf");
        saves_.push_back({at, text, text.substr(colon + 1)});
    }
}

void Snapshots::add_files(std::vector<NamedFile>& inputs, std::vector<NamedFile>& outputs) const {
    if (!load_.empty()) inputs.push_back({"--load-state", load_});
    for (const Save& s : saves_) outputs.push_back({"--save-state-at", s.path});
}

std::string Snapshots::start(Board& board) {
    if (!load_.empty()) {
        try {
            board.load_snapshot_file(load_);
        } catch (const StateError& e) {
            return std::string("--load-state ") + e.what();
        }
    }
    // Read after the load, because a loaded state brings its own time. With a state from 5 s, a
    // save at 3 s is refused, while one at exactly 5 s is accepted.
    const Picos now = board.clock().now_ps();
    for (Save& s : saves_) {
        if (s.at < now)
            return "--save-state-at '" + s.text + "': the run starts at " + seconds_text(now) +
                   " (the loaded state's time), after it; give a later time";
        board.at_time(s.at, [this, &s, &board] {
            try {
                board.save_snapshot_file(s.path);
                s.done = true;
            } catch (const StateError& e) {
                // Only the first failure is kept; done stays false.
                if (failed_.empty()) failed_ = std::string("--save-state-at ") + e.what();
                board.cpu().request_halt();  // the state asked for is lost: no point going on
            }
        });
    }
    return {};
}

std::string Snapshots::unreached(const Board& board) const {
    // A failed save halted the run, so later times were missed because of it; failure() tells that
    // instead.
    if (!failed_.empty()) return {};
    for (const Save& s : saves_)
        if (!s.done)
            return "--save-state-at '" + s.text + "': the run ended at " +
                   seconds_text(board.clock().now_ps()) + ", before that time: nothing was saved";
    return {};
}

}  // namespace orvex
