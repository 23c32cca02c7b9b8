#include "orvex/gdb/board_monitor.hpp"

#include <stdexcept>

#include "orvex/board/signal_source.hpp"
#include "orvex/trace/register_view.hpp"

namespace orvex::gdb {

namespace {

std::string trimmed(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return std::string(s);
}

}  // namespace

std::vector<MonitorCommand> board_monitor(Board& board) {
    std::vector<MonitorCommand> cmds;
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
