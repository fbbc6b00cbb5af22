/*
 * Keeps the one stop request in a lock-free atomic so that a signal handler may set it: -1 is no
 * request, 0 the program's own, any other value the signal that asked.
 */
#include "stop.h"

#include <atomic>
#include <csignal>

namespace kv {

namespace {
// -1: no request; otherwise the signal (0 for a request without one).
std::atomic<int> g_stop{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the stop request is set from a signal handler");
}  // namespace

void requestStop(int signal) noexcept
{
    int current = g_stop.load();
    // On a failed exchange, compare_exchange_weak loads the current value back, so the condition
    // is checked again. Example: a cancel leaves 0, then SIGTERM replaces it; a later SIGINT finds
    // a signal there and leaves it.
    while (current == -1 || (current == 0 && signal != 0)) {
        if (g_stop.compare_exchange_weak(current, signal)) return;
    }
}

bool stopRequested() noexcept { return g_stop.load() >= 0; }

// qMax turns the -1 of no request into 0.
int stopSignal() noexcept { return qMax(0, g_stop.load()); }

QString stopSignalName() { return stopSignal() == 0 ? QString() : signalName(stopSignal()); }

QString signalName(int signal)
{
    switch (signal) {
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGINT: return QStringLiteral("SIGINT");
#ifdef SIGHUP
    case SIGHUP: return QStringLiteral("SIGHUP");
#endif
    default: return QString::number(signal);
    }
}

bool stopRequestedByProgram() noexcept { return g_stop.load() == 0; }

bool withdrawStop() noexcept
{
    int own = 0;
    // Clears only an exact 0, so a signal's request is never withdrawn.
    return g_stop.compare_exchange_strong(own, -1);
}

void clearStop() noexcept { g_stop = -1; }

}  // namespace kv
