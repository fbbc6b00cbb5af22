/*
 * Reads a regular file in a detached thread of its own and hands it to the caller in blocks of up
 * to 1 MiB through a queue of at most four blocks. The thread and the reader share one State
 * through a shared_ptr, and every field of it is touched only under its mutex. next() waits a
 * bounded time and takes a block first, then reports an error, then the end, so blocks queued
 * before a failure are still delivered. The destructor only raises cancelled: the thread holds its
 * own copy of the state, and it ends when it next checks for room or when a hanging read returns.
 */
#include "source_reader.h"

#include "sysfile.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace tarvex {

namespace {
constexpr qsizetype kBlock = 1 << 20;
constexpr std::size_t kQueued = 4;   // blocks read ahead of the writer
}  // namespace

// Written by the reading thread and read by next(), size() and error(); the condition variable
// wakes both sides, whether for a new block, the end, an error, cancellation or room freed in the
// queue.
struct SourceReader::State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<QByteArray> blocks;
    bool done = false;
    bool cancelled = false;
    qint64 size = 0;
    QString error;
};

SourceReader::SourceReader(const QString& path) : s_(std::make_shared<State>())
{
    // The lambda holds its own shared_ptr, so the state outlives this object for as long as the
    // detached thread runs.
    std::thread([s = s_, name = kv::nativePath(path), shown = kv::shownPath(path)] {
        auto fail = [&](const QString& why) {
            std::lock_guard<std::mutex> lock(s->m);
            s->error = why;
            s->cv.notify_all();
        };
        // Opened without waiting: a FIFO without a writer must not hold even this thread.
        kv::Fd in(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (in.fd < 0) {
            const int err = errno;
            return fail(err == ENOENT ? QStringLiteral("No se encuentra el archivo ") + shown
                                      : QStringLiteral("No se puede leer el archivo ") + shown + QStringLiteral(": ") +
                                            kv::errnoText(err));
        }
        struct stat st {};
        // The descriptor is switched back to blocking reads only once it is known to be a regular
        // file.
        if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(QStringLiteral("No es un archivo: ") + shown);
        ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);
        {
            std::lock_guard<std::mutex> lock(s->m);
            s->size = st.st_size;
        }
        for (;;) {
            QByteArray block(kBlock, Qt::Uninitialized);
            ssize_t n;
            do {
                n = ::read(in.fd, block.data(), size_t(block.size()));
            } while (n < 0 && errno == EINTR);
            // An error ends the thread without setting done, so next() reports Failed, not End.
            if (n < 0) return fail(QStringLiteral("Error leyendo ") + shown + QStringLiteral(": ") + kv::errnoText(errno));
            std::unique_lock<std::mutex> lock(s->m);
            if (n == 0) {
                s->done = true;
                s->cv.notify_all();
                return;
            }
            block.truncate(n);
            // This releases the mutex while it waits, so a reader with four blocks waiting stops
            // here until next() takes one or the destructor cancels.
            s->cv.wait(lock, [&] { return s->cancelled || s->blocks.size() < kQueued; });
            if (s->cancelled) return;
            s->blocks.push_back(std::move(block));
            s->cv.notify_all();
        }
    }).detach();
}

// The reader is not joined: a thread blocked in read() keeps running until that call returns, then
// ends at its next wait.
SourceReader::~SourceReader()
{
    std::lock_guard<std::mutex> lock(s_->m);
    s_->cancelled = true;
    s_->cv.notify_all();
}

SourceReader::Wait SourceReader::next(QByteArray* block, int waitMs)
{
    std::unique_lock<std::mutex> lock(s_->m);
    // The wait returns early on a block, the end or an error, and otherwise after waitMs, giving
    // Pending.
    s_->cv.wait_for(lock, std::chrono::milliseconds(waitMs),
                    [&] { return !s_->blocks.empty() || s_->done || !s_->error.isEmpty(); });
    if (!s_->blocks.empty()) {
        *block = std::move(s_->blocks.front());
        s_->blocks.pop_front();
        // This wakes the reading thread if it was waiting for room in the queue.
        s_->cv.notify_all();
        return Wait::Block;
    }
    if (!s_->error.isEmpty()) return Wait::Failed;
    if (s_->done) return Wait::End;
    return Wait::Pending;
}

qint64 SourceReader::size() const
{
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->size;
}

QString SourceReader::error() const
{
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->error;
}

}  // namespace tarvex
