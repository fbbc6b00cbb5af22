#include "body_file.h"

#include "sysfile.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace tarvex {

void keepTransferBuffersInHeap()
{
#ifdef __GLIBC__
    // Buffers below 32 MiB come from the heap; up to 64 MiB of free heap is kept for reuse.
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

bool BodyFile::fail(const QString& what, int err)
{
    error_ = what.arg(kv::shownPath(path_), kv::errnoText(err));
    return false;
}

bool BodyFile::open(const QString& path)
{
    discard();
    error_.clear();
    path_ = path;
    written_ = 0;
    flushed_ = 0;
    const QByteArray name = QFile::encodeName(path);
    if (::unlink(name.constData()) != 0 && errno != ENOENT)
        return fail(QStringLiteral("No se pudo crear el archivo %1: %2"), errno);
    fd_ = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail(QStringLiteral("No se pudo crear el archivo %1: %2"), errno);
    buffer_.reserve(kBlock);
    return true;
}

bool BodyFile::writeOut(const char* data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(QStringLiteral("No se pudo escribir el archivo %1: %2"), errno);
        }
        written_ += n;
        data += n;
        size -= n;
    }
    writeback();
    return true;
}

void BodyFile::writeback()
{
#ifdef __linux__
    while (written_ - flushed_ >= kFlushStep) {
        ::sync_file_range(fd_, flushed_, kFlushStep, SYNC_FILE_RANGE_WRITE);
        if (flushed_ >= kFlushStep)
            ::sync_file_range(fd_, flushed_ - kFlushStep, kFlushStep,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        flushed_ += kFlushStep;
    }
#endif
}

bool BodyFile::write(const char* data, qsizetype size)
{
    if (fd_ < 0) return false;
    if (buffer_.size() + size < kBlock) {
        buffer_.append(data, size);
        return true;
    }
    // Complete the block gathered so far and write it; whole blocks of what is left go straight
    // through, the rest is gathered.
    if (!buffer_.isEmpty()) {
        const qsizetype fill = kBlock - buffer_.size();
        buffer_.append(data, fill);
        if (!writeOut(buffer_.constData(), buffer_.size())) return false;
        buffer_.resize(0);
        data += fill;
        size -= fill;
    }
    if (size >= kBlock) {
        const qsizetype whole = size - size % kBlock;
        if (!writeOut(data, whole)) return false;
        data += whole;
        size -= whole;
    }
    buffer_.append(data, size);
    return true;
}

bool BodyFile::finish()
{
    if (fd_ < 0) return false;
    bool ok = buffer_.isEmpty() || writeOut(buffer_.constData(), buffer_.size());
    buffer_.resize(0);
    // The data on the disk before the run's rename makes the name point at it.
    if (ok && ::fdatasync(fd_) != 0) ok = fail(QStringLiteral("No se pudo escribir el archivo %1: %2"), errno);
    if (::close(fd_) != 0 && ok) ok = fail(QStringLiteral("No se pudo escribir el archivo %1: %2"), errno);
    fd_ = -1;
    return ok;
}

void BodyFile::discard()
{
    buffer_.resize(0);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace tarvex
