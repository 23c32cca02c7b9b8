#include "orvex/gdb/board_monitor.hpp"

#include <stdexcept>

#include "orvex/board/signal_source.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/state.hpp"
#include "orvex/trace/register_view.hpp"

namespace orvex::gdb {

namespace {

std::string trimmed(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return std::string(s);
}

// What gdb does not learn from a monitor command: it keeps the registers it has read.
constexpr const char* kStaleRegisters =
    "gdb keeps the registers it read before: 'maint flush register-cache' shows the loaded "
    "state.\n";

void add_state_commands(std::vector<MonitorCommand>& cmds, Board& board, History* history) {
    cmds.push_back({"save-state", "FILE",
                    "write the whole board's state to FILE (a snapshot, as --save-state-at)",
                    [&board](std::string_view args) {
                        const std::string path = trimmed(args);
                        if (path.empty())
                            throw std::invalid_argument(
                                "give the file, e.g. 'monitor save-state here.orvex'");
                        try {
                            board.save_snapshot_file(path);
                        } catch (const StateError& e) {
                            throw std::invalid_argument(e.what());
                        }
                        return "board state at " + seconds_text(board.clock().now_ps()) +
                               " written to " + path + "\n";
                    }});
    cmds.push_back({"load-state", "FILE",
                    "put the board in the state FILE holds (same image); history starts there",
                    [&board](std::string_view args) {
                        const std::string path = trimmed(args);
                        if (path.empty())
                            throw std::invalid_argument(
                                "give the file, e.g. 'monitor load-state here.orvex'");
                        try {
                            board.load_snapshot_file(path);
                        } catch (const StateError& e) {
                            throw std::invalid_argument(std::string(e.what()) +
                                                        "; the board is as it was");
                        }
                        return "board state from " + path + " loaded: the board is at " +
                               seconds_text(board.clock().now_ps()) + ", pc " +
                               hex(board.cpu().reg(15)) + ".\n" + kStaleRegisters;
                    }});
    if (history)
        cmds.push_back({"history", "",
                        "the span of history reverse execution reaches, and where the board is",
                        [history](std::string_view) { return history->describe(); }});
}

}  // namespace

std::vector<MonitorCommand> board_monitor(Board& board, History* history) {
    std::vector<MonitorCommand> cmds;
    add_state_commands(cmds, board, history);
    cmds.push_back(
        {"signal", "SIGNAL", std::string("switch the pulse input now: ") + kSignalForms,
         [&board](std::string_view args) {
             const std::string form = trimmed(args);
             if (form.empty())
                 throw std::invalid_argument(
                     "give the new signal, e.g. 'monitor signal square:1kHz'");
             std::shared_ptr<SignalSource> source;
             try {
                 source = parse_signal(form);
             } catch (const SignalError& e) {
                 throw std::invalid_argument(std::string(e.what()) +
                                             "; the pulse input is unchanged");
             }
             const Picos now = board.clock().now_ps();
             // What the new source does from here: a constant level, or a signal whose time
             // zero is now and which starts at its level at zero.
             std::string reply = "pulse input: " + source->describe() + " from " +
                                 seconds_text(now) + " on";
             if (source->next_edge(0))
                 reply += std::string(" (its time zero is now; it starts ") +
                          (source->level_at(0) ? "high" : "low") + ")";
             if (const std::string w = capture_end_warning(*source, now, ~Picos{0}); !w.empty())
                 reply += "; " + w;
             board.set_pulse_input(std::move(source));
             return reply + "\n";
         }});
    cmds.push_back({"regs", "DEVICE",
                    "a peripheral's registers and fields (PWT, UART2, RTC, ...), read without "
                    "side effects",
                    [&board](std::string_view args) {
                        const std::string name = trimmed(args);
                        if (name.empty())
                            throw std::invalid_argument(
                                "give a peripheral, e.g. 'monitor regs PWT'");
                        return trace::describe_registers(board.bus(), name);
                    }});
    return cmds;
}

}  // namespace orvex::gdb
