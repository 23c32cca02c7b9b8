// Ending a run from outside: Ctrl-C (SIGINT) or SIGTERM.
//
// Signals reach the whole process, so the request is process-wide too. A signal handler
// records it with request_end(), which is async-signal-safe; from then on every
// host::EventLoop wait returns at once, and the run's loops, which look at end_requested()
// between slices, wind the run down: output flushed, the debugger told, the summary printed.
#pragma once

namespace orvex::host {

// Records an end request for signal `signo` and wakes every wait. Async-signal-safe. The
// first request stands; later ones (a second Ctrl-C) change nothing.
void request_end(int signo) noexcept;

// The signal of the standing request, 0 while there is none.
int end_requested() noexcept;
// Whether the standing request was made half a second ago or more: a later signal is a second
// one from the user, not the same one delivered twice. Async-signal-safe.
bool end_requested_for_a_while() noexcept;

// Forgets a standing request (a new run begins). Not from a signal handler.
void clear_end_request();

// A descriptor that is readable while a request stands (for poll()).
int end_request_fd();

// "Ctrl-C (SIGINT)", "SIGTERM", "signal 10": for messages.
const char* signal_name(int signo);

}  // namespace orvex::host
