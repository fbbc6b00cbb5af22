#pragma once
// A request to stop the program, as a termination signal (SIGTERM, SIGINT) makes it. The signal
// handler sets it (async-signal-safe); the long steps (waits for a server, copies, compression,
// an external program) look at it at their checkpoints, end promptly and clean up after
// themselves.

#include <QString>

namespace kv {

// Records the request and the signal that made it; only the first one counts.
// Async-signal-safe.
void requestStop(int signal) noexcept;
bool stopRequested() noexcept;
// The signal that asked (0 when none, or when the request came from the program itself).
int stopSignal() noexcept;
// Its name: "SIGTERM", "SIGINT", ... (empty when none).
QString stopSignalName();
// The name of a signal: "SIGTERM", "SIGINT", "SIGHUP", else its number.
QString signalName(int signal);
// Forgets the request (tests).
void clearStop() noexcept;

}  // namespace kv
