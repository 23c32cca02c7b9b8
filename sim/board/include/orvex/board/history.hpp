// The board's history, for running it backwards: checkpoints of its state kept in memory at
// intervals while it runs, and a log of every input it was given (a signal switched, bytes
// for the console, a debugger's write, a reset), each at the instruction boundary where it
// came. The board is deterministic to the cycle, so a checkpoint and the inputs after it
// replay exactly: any position since the first checkpoint can be reached again.
//
//   History history(board, 256 << 20);
//   ... the run: history.run(until) in place of board.run_until(until), and
//       history.after_step() after each single step ...
//   history.go_to(c);          // the board as it was at cycle c, reached by replay
//   history.run(kNever);       // on from there: the same history up to the present, then live
//
// Positions are cycles of settled instruction boundaries (Board::settle()): a boundary's cycle
// names it, whatever kind of stop reached it. While the board stands in the past its console
// and signal listeners are muted: what a replay sends they have seen already. An input given
// in the past starts a new history from there: what came after it is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvex/board/board.hpp"

namespace orvex {

class History {
public:
    // Records `board` from where it stands: its first checkpoint is the beginning of history.
    // `budget_bytes` bounds the checkpoints' memory: when they would take more, every other
    // one goes (the span stays, replays get longer).
    History(Board& board, std::size_t budget_bytes);
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // While quiet, the debugger's breakpoints and watchpoints must not stop the board: the
    // replays that only move it call this around their runs.
    void set_quiet_hook(std::function<void(bool quiet)> fn) { quiet_ = std::move(fn); }

    // ---- Running ----
    // Runs the board up to cycle `until` (Board::run_until's meaning), through history while
    // in the past (inputs applied where they came; live again once past the present), live
    // after it, taking checkpoints as they fall due.
    StopReason run(Cycle until);
    // After a single step of the core: the inputs logged where it stands, or a checkpoint.
    void after_step();

    // ---- Moving ----
    Cycle begin() const;
    Cycle present() const { return present_; }
    Cycle now() const { return board_.scheduler().now(); }
    Board& board() const { return board_; }
    bool in_past() const { return now() < present_; }
    // The board at position `c` (begin() <= c <= present(), a position it has stood at).
    void go_to(Cycle c);
    // The position a single step forward would have come from: the last instruction boundary
    // before `p` that stepping stops at; nothing at the beginning of history.
    std::optional<Cycle> previous_position(Cycle p);
    // Checkpoints by index, oldest first: where each stands, and putting the board there.
    std::size_t checkpoints() const;
    Cycle checkpoint_at(std::size_t i) const;
    void restore(std::size_t i);

    // ---- Inputs ----
    // An input that changes the board from outside is logged here before it is applied, with
    // what applies it again; Board's own inputs (signal, console, reset) come by themselves.
    void input(std::function<void()> redo);

    // Starts history afresh where the board stands (a state was loaded into it).
    void restart();
    // Changes with every input and every new start: what was found by replaying history
    // holds while it stays the same.
    std::uint64_t generation() const { return generation_; }

    struct Figures {
        std::size_t checkpoints = 0, bytes = 0, budget = 0, inputs = 0;
        Cycle begin = 0, present = 0, now = 0;
        Picos begin_ps = 0, present_ps = 0, now_ps = 0;
    };
    Figures figures() const;
    // "history: 0.000 s (cycle 0) to 12.345 s (cycle 246900000), now at the present; ..."
    std::string describe() const;

private:
    struct Page;
    struct Checkpoint;
    struct Input {
        Cycle at;
        std::function<void()> redo;
    };
    void checkpoint();
    void maybe_checkpoint();
    void thin();
    void arrived();  // at a position of the replay: its inputs, the present
    void set_live();
    void note_present();  // the board stands at or past the present: it is the present
    void quiet(bool q) {
        if (quiet_) quiet_(q);
    }

    Board& board_;
    std::size_t budget_;
    std::vector<Checkpoint> cps_;
    std::size_t bytes_ = 0;
    std::vector<Input> inputs_;
    std::size_t next_input_ = 0;  // in the past: the first input not yet applied again
    Cycle present_ = 0;
    Picos present_ps_ = 0;
    std::uint64_t generation_ = 0;
    bool replaying_ = false;  // applying a logged input: not a new one
    Cycle interval_;          // cycles between checkpoints at least
    std::chrono::steady_clock::time_point last_wall_;
    std::function<void(bool)> quiet_;
};

}  // namespace orvex
