#pragma once
// A request to stop the work under way, as a termination signal (SIGTERM, SIGINT) makes it, or
// the program itself when the user cancels a run. The signal handler sets it (async-signal-safe);
// the long steps (waits for a server, copies, compression, an external program) look at it at
// their checkpoints, end promptly and clean up after themselves. There is one request for the
// whole program, so that a step stops the same way whoever asked.

#include <QString>

namespace kv {

// Records the request and the signal that made it (0: the program's own, a user's cancel); only
// the first one counts, except that a signal replaces the program's own request, so that the
// program then ends. Async-signal-safe.
void requestStop(int signal) noexcept;
bool stopRequested() noexcept;
// The signal that asked (0 when none, or when the request came from the program itself).
int stopSignal() noexcept;
// Its name: "SIGTERM", "SIGINT", ... (empty when none).
QString stopSignalName();
// The name of a signal: "SIGTERM", "SIGINT", "SIGHUP", else its number.
QString signalName(int signal);
// Whether the request is the program's own (a user's cancel), not a signal's.
bool stopRequestedByProgram() noexcept;
// Forgets the program's own request once the work it stopped has ended, so that the next run
// can go; a signal's request stays. Returns whether there was one to forget.
bool withdrawStop() noexcept;
// Forgets the request (tests).
void clearStop() noexcept;

}  // namespace kv
