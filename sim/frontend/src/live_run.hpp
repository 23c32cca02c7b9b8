// A run that serves the world outside while it goes: paced to the wall clock (--realtime),
// with the sockets of a host::EventLoop served between steps (the console client), and cut
// short at once by an end request (Ctrl-C, SIGTERM). The debugger's runs live in the GDB
// server, which takes the same steps (host::Pacer::next) and waits in the same loop.
#pragma once

#include "orvex/board/board.hpp"
#include "orvex/host/event_loop.hpp"
#include "orvex/host/pacer.hpp"

namespace orvex {

// Runs `board` for `duration` (kRunForever: until an end is requested). Returns UntilReached
// when the time is up, HaltRequested on an end request, or the board's reason for any other
// stop.
StopReason live_run(Board& board, Picos duration, host::Pacer& pacer, host::EventLoop& loop);

}  // namespace orvex
