#pragma once
// Termination requests (SIGTERM, SIGINT, SIGHUP) for a program with a window and an event loop.
//
// The handler records the request (kv::requestStop: the long steps see it at their checkpoints)
// and writes the signal's number to two pipes. One wakes the event loop of the thread that made
// the watch, which runs `end`, so that the program ends the normal way, cleaning up after
// itself; a step that lets pending events run (after a read that the signal interrupted, for
// one) finds the byte already there. The other wakes a watcher thread, which at once calls
// `received` (a log line: the program may be busy) and, when the program has not ended within
// the grace time, calls `overdue` and ends the process with the status it returns: a
// termination request always ends the process, whatever step was running.

#include "exit_status.h"

#include <QList>
#include <QSocketNotifier>
#include <QString>

#include <csignal>
#include <functional>
#include <memory>
#include <thread>

namespace kv {

class SignalWatch {
public:
    struct Options {
        QList<int> handled{SIGTERM, SIGINT, SIGHUP};
        // With SA_RESTART an interrupted system call goes on; without it a read that waits on a
        // slow source returns EINTR, so that the step can let the request in at once.
        bool restartCalls = true;
        int graceSecs = kStopGraceSecs;
    };
    // Made on the thread whose event loop runs `end` (once, for the first signal); `received`
    // and `overdue` run on the watcher thread.
    SignalWatch(const Options& options, std::function<void(int signal)> received, std::function<void(int signal)> end,
                std::function<int(int signal)> overdue);
    // The program is ending by itself: the watcher goes.
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    static void onSignal(int signal);
    void watch();
    // The next byte from the handler: false when the program ends (or the pipe fails); a time-out
    // leaves *signal at 0.
    bool next(int timeoutMs, int* signal);

    Options options_;
    std::function<void(int)> received_;
    std::function<void(int)> end_;
    std::function<int(int)> overdue_;
    int pipe_[2] = {-1, -1};      // to the watcher thread
    int mainPipe_[2] = {-1, -1};  // to the event loop
    std::unique_ptr<QSocketNotifier> notifier_;
    bool ended_ = false;
    std::thread thread_;
};

// The line of a program that has not ended within the grace time after the signal:
// "<program> no terminó en <graceSecs> segundos tras la señal SIGTERM: se termina el proceso".
QString overdueLine(const QString& program, int graceSecs, int signal);

}  // namespace kv
