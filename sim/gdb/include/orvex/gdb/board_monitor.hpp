// The board's monitor commands, beyond the session's own reset, time and help:
//   monitor signal SIGNAL switches the pulse input now (any --signal form)
//   monitor regs DEVICE   a peripheral's registers and their fields, read without side effects
//   monitor save-state FILE / load-state FILE   the board's whole state to and from a file
//   monitor history       the span of history reverse execution reaches (with a history)
//
//   orvex::gdb::GdbServer server(target, port, {.monitor = orvex::gdb::board_monitor(board)});
#pragma once

#include <vector>

#include "orvex/board/board.hpp"
#include "orvex/board/history.hpp"
#include "orvex/gdb/session.hpp"

namespace orvex::gdb {

// The commands act on `board` (and `history`, when there is one), which must outlive them.
std::vector<MonitorCommand> board_monitor(Board& board, History* history = nullptr);

}  // namespace orvex::gdb
