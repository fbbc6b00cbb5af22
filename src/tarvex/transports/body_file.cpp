#include "body_file.h"

#include "ownfile.h"
#include "sysfile.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <utility>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

qint64 diskReserve(qint64 fileSystemSize) { return std::min<qint64>(64 * 1024 * 1024, fileSystemSize / 20); }

bool BodyFile::refuse(const QString& why)
{
    error_ = why;
    return false;
}

// Whether `more` bytes beyond what the file holds leave the reserve free.
bool BodyFile::roomFor(qint64 more)
{
    struct statvfs fs {};
    if (::fstatvfs(fd_, &fs) != 0) return true;   // nothing to go by: the writes themselves will tell
    const qint64 free = qint64(fs.f_bavail) * qint64(fs.f_frsize);
    const qint64 reserve = diskReserve(qint64(fs.f_blocks) * qint64(fs.f_frsize));
    if (free - more >= reserve) return true;
    return refuse(QStringLiteral("No hay espacio para %1 en su disco: quedan %2 bytes libres y se reservan %3")
                      .arg(kv::shownPath(path_))
                      .arg(std::max<qint64>(0, free))
                      .arg(reserve));
}

bool BodyFile::admits(qint64 announced)
{
    if (fd_ < 0 || announced <= 0) return true;
    if (limits_.maxBytes > 0 && announced > limits_.maxBytes)
        return refuse(QStringLiteral("%1 anuncia %2 bytes, más de los %3 que se aceptan")
                          .arg(kv::shownPath(path_))
                          .arg(announced)
                          .arg(limits_.maxBytes));
    return roomFor(announced - written_);
}

// The average rate over the window: measured in steps of a second; a body that stays below the
// minimum for the whole window is given up.
bool BodyFile::fastEnough()
{
    if (limits_.minRate <= 0) return true;
    const qint64 now = clock_.elapsed();
    if (now - sampleAt_ < 1000) return true;
    const qint64 rate = (total_ - sampleBytes_) * 1000 / (now - sampleAt_);
    if (rate >= limits_.minRate) {
        slowSince_ = -1;
    } else {
        if (slowSince_ < 0) slowSince_ = sampleAt_;
        if (now - slowSince_ >= qint64(limits_.rateWindowSecs) * 1000)
            return refuse(QStringLiteral("La transferencia de %1 va a menos de %2 bytes por segundo desde hace %3 segundos (VelMin)")
                              .arg(kv::shownPath(path_))
                              .arg(limits_.minRate)
                              .arg((now - slowSince_) / 1000));
    }
    sampleAt_ = now;
    sampleBytes_ = total_;
    return true;
}

void BodyFile::reset(const QString& path, const DownloadLimits& limits, qint64 offset)
{
    discard();
    error_.clear();
    path_ = path;
    limits_ = limits;
    written_ = offset;
    flushed_ = offset;
    total_ = offset;
    sampleBytes_ = offset;
    sampleAt_ = 0;
    slowSince_ = -1;
    clock_.start();
}

bool BodyFile::open(const QString& path, const DownloadLimits& limits)
{
    reset(path, limits, 0);
    // What an earlier download left under the name goes first, when it is such a file (a regular
    // file with no other name). Anything else there (a link, a FIFO, a folder, a second name of
    // another file) is left as it is, and the download fails.
    QString why;
    switch (kv::removeOwnFile(path, &why)) {
    case kv::RemoveStatus::Removed:
    case kv::RemoveStatus::Missing: break;
    default: return refuse(QStringLiteral("No se pudo crear el archivo %1: %2").arg(kv::shownPath(path), why));
    }
    const QByteArray name = QFile::encodeName(path);
    fd_ = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail(QStringLiteral("No se pudo crear el archivo %1: %2"), errno);
    buffer_.reserve(kBlock);
    return true;
}

bool BodyFile::openAt(const QString& path, qint64 offset, const DownloadLimits& limits)
{
    reset(path, limits, offset);
    // Appended to in place: only a regular file with no other name, never through a link (a
    // second name planted there would carry the server's bytes into another file).
    QString why;
    fd_ = kv::openOwnFile(path, O_WRONLY, 0, &why, kv::OtherNames::Refused);
    if (fd_ < 0) return refuse(QStringLiteral("No se pudo abrir el archivo %1: %2").arg(kv::shownPath(path), why));
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_size != offset || ::lseek(fd_, offset, SEEK_SET) != offset) {
        discard();
        return refuse(QStringLiteral("%1 ya no es el archivo a medio bajar de %2 bytes").arg(kv::shownPath(path)).arg(offset));
    }
    buffer_.reserve(kBlock);
    return true;
}

bool BodyFile::restart()
{
    if (fd_ < 0) return false;
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
        return fail(QStringLiteral("No se pudo vaciar el archivo %1: %2"), errno);
    const int fd = std::exchange(fd_, -1);
    reset(path_, limits_, 0);
    fd_ = fd;
    return true;
}

bool BodyFile::writeOut(const char* data, qsizetype size)
{
    if (!roomFor(size)) return false;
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
    total_ += size;
    if (limits_.maxBytes > 0 && total_ > limits_.maxBytes)
        return refuse(QStringLiteral("%1 pasa de los %2 bytes que se aceptan").arg(kv::shownPath(path_)).arg(limits_.maxBytes));
    if (!fastEnough()) return false;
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

void BodyFile::keep()
{
    if (fd_ < 0) return;
    const char* data = buffer_.constData();
    qsizetype size = buffer_.size();
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size_t(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written_ += n;
        data += n;
        size -= n;
    }
    ::fdatasync(fd_);
    discard();
}

void BodyFile::discard()
{
    buffer_.resize(0);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace tarvex
