/*
 * Installs the termination handler and runs the watcher thread behind it. The constructor makes
 * two pipes, attaches a socket notifier to the event-loop pipe, publishes both write ends in
 * globals for onSignal, installs the handler for each handled signal and starts the watcher. The
 * handler records the stop and writes the signal number to both pipes. The watcher blocks in
 * next() until a byte arrives, then counts down the grace time and calls _exit, unless the
 * destructor's zero byte arrives first.
 */
#include "signal_watch.h"

#include "stop.h"

#include <QDeadlineTimer>

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace kv {

namespace {
// The write ends of the watch's pipes, for the handler.
std::atomic<int> g_watchPipe{-1};
std::atomic<int> g_mainPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the pipes are read from a signal handler");
}  // namespace

void SignalWatch::onSignal(int signal)
{
    // errno is saved and restored so that the interrupted code does not see the value left by the
    // writes.
    const int saved = errno;
    requestStop(signal);
    // A zero byte means "the program ends" to next(), so the nonzero signal numbers stay apart
    // from the destructor's byte.
    const char c = char(signal);
    // The event loop's first: a step that was interrupted finds the byte when it lets events run.
    [[maybe_unused]] auto n = ::write(g_mainPipe.load(), &c, 1);
    // After the destructor both loads give -1 and the writes just fail; their results are ignored.
    n = ::write(g_watchPipe.load(), &c, 1);
    errno = saved;
}

SignalWatch::SignalWatch(const Options& options, std::function<void(int)> received, std::function<void(int)> end,
                         std::function<int(int)> overdue)
    : options_(options), received_(std::move(received)), end_(std::move(end)), overdue_(std::move(overdue))
{
    // If either pipe cannot be made, no handler is installed and no thread starts, so the
    // destructor finds thread_ not joinable and does nothing.
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    // Non-blocking, so the notifier's read loop stops when the pipe is drained instead of blocking
    // the event loop.
    if (::pipe2(mainPipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
        pipe_[0] = pipe_[1] = -1;
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(mainPipe_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
        char c = 0;
        int first = 0;
        // Drains every byte so the notifier is not triggered again, keeping only the first:
        // SIGTERM then SIGINT gives end_(SIGTERM).
        while (::read(mainPipe_[0], &c, 1) == 1)
            if (first == 0) first = c;
        // ended_ makes end_ run at most once, however many signals arrive.
        if (first == 0 || ended_) return;
        ended_ = true;
        if (end_) end_(first);
    });
    // The write ends are published before the handler is installed, so a signal never finds them
    // unset once it is handled.
    g_mainPipe = mainPipe_[1];
    g_watchPipe = pipe_[1];
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = options_.restartCalls ? SA_RESTART : 0;
    for (int sig : options_.handled) sigaction(sig, &sa, nullptr);
    thread_ = std::thread([this] { watch(); });
}

SignalWatch::~SignalWatch()
{
    if (!thread_.joinable()) return;
    // The zero byte makes next() return false, so watch() returns from its first wait or from the
    // grace loop before reaching _exit.
    const char done = 0;
    [[maybe_unused]] const auto n = ::write(pipe_[1], &done, 1);
    thread_.join();
    notifier_.reset();
    // The handler stays installed (a late request is still recorded), with nowhere to write.
    g_mainPipe = -1;
    g_watchPipe = -1;
    for (int fd : {pipe_[0], pipe_[1], mainPipe_[0], mainPipe_[1]}) ::close(fd);
}

bool SignalWatch::next(int timeoutMs, int* signal)
{
    *signal = 0;
    pollfd p{pipe_[0], POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return true;  // timed out: the caller decides
        char c = 0;
        if (r < 0 || ::read(pipe_[0], &c, 1) != 1 || c == 0) return false;
        *signal = c;
        return true;
    }
}

void SignalWatch::watch()
{
    // The signals go to the other threads (the main thread first), whose calls they interrupt.
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : options_.handled) sigaddset(&mask, sig);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);

    int signal = 0;
    // Blocks until the first signal; the destructor's zero byte ends the thread here.
    if (!next(-1, &signal) || signal == 0) return;
    if (received_) received_(signal);
    QDeadlineTimer deadline(qint64(options_.graceSecs) * 1000);
    int later = 0;
    while (!deadline.hasExpired()) {
        // Further signals during the grace time are read and ignored; the timeout is at least 1 ms
        // so poll is never given 0 when the deadline is nearly reached.
        if (!next(int(qMax<qint64>(1, deadline.remainingTime())), &later)) return;  // ended by itself
    }
    // Without overdue the status is ExitSignalBase plus the signal, so SIGTERM (15) gives
    // ExitSignalBase + 15.
    const int status = overdue_ ? overdue_(signal) : int(ExitSignalBase) + signal;
    ::_exit(status);
}

QString overdueLine(const QString& program, int graceSecs, int signal)
{
    return program + QStringLiteral(" no terminó en ") + QString::number(graceSecs) + QStringLiteral(" segundos tras la señal ") +
           signalName(signal) + QStringLiteral(": se termina el proceso");
}

}  // namespace kv
