#include "series.h"

#include "atomicfile.h"
#include "sysfile.h"

#include <QElapsedTimer>
#include <QList>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex {

namespace {

// A change of the file takes a moment (a read, a write and a flush of a few lines): a run that
// finds another one changing it waits this long at most, and then reports it.
constexpr int kLockWaitMs = 10000;
constexpr int kLockPollMs = 20;

// An exclusive lock (flock) on the series file itself, for one read-change-write. The file is
// replaced by rename, so a lock taken on a file that another run has replaced meanwhile is
// dropped and taken again on the one at the name now. A file that is not there yet is created
// empty (never through a link, nothing but a regular file at the name).
class ChangeLock {
public:
    ChangeLock() = default;
    ~ChangeLock()
    {
        if (fd_ >= 0) ::close(fd_);   // closing the last descriptor releases the lock
    }
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;

    bool take(const QString& path, QString* why)
    {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            const int fd = kv::openOwnFile(path, O_RDWR | O_CREAT, 0666, why);
            if (fd < 0) return false;
            int r = 0;
            while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
            }
            if (r != 0 && errno != EWOULDBLOCK) {
                *why = kv::errnoText(errno);
                ::close(fd);
                return false;
            }
            if (r == 0 && isAtName(fd, path)) {
                fd_ = fd;
                return true;
            }
            ::close(fd);
            if (waited.elapsed() > kLockWaitMs) {
                *why = QStringLiteral("otra ejecución de tarvex lo está cambiando desde hace más de %1 segundos")
                           .arg(kLockWaitMs / 1000);
                return false;
            }
            QThread::msleep(kLockPollMs);
        }
    }

private:
    // Whether the locked file is still the one at the name (not replaced meanwhile).
    static bool isAtName(int fd, const QString& path)
    {
        struct stat held {}, named {};
        return ::fstat(fd, &held) == 0 && ::lstat(kv::nativePath(path).constData(), &named) == 0 &&
               held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    }

    int fd_ = -1;
};

}  // namespace

bool SeriesFile::read(QList<std::pair<quint64, QString>>* lines, QString* why) const
{
    lines->clear();
    QByteArray bytes;
    // Nothing at the name: no list accepted yet. Anything else that is not a regular file of
    // a few lines (a link, a FIFO, a device, a folder, a file past the bound) is not read.
    switch (kv::readOwnFile(path_, kMaxSeriesFileBytes, &bytes, why)) {
    case kv::ReadStatus::Missing: return true;
    case kv::ReadStatus::Ok: break;
    default: return false;
    }
    for (const QByteArray& line : kv::splitLines(bytes, nullptr)) {
        if (line.trimmed().isEmpty()) continue;
        const qsizetype sp = line.indexOf(' ');
        bool ok = sp > 0;
        const quint64 serie = ok ? line.left(sp).toULongLong(&ok) : 0;
        if (!ok || sp + 1 >= line.size()) {
            *why = QStringLiteral("una línea no es \"serie versión\"");
            return false;
        }
        lines->append({serie, QString::fromUtf8(line.mid(sp + 1))});
    }
    return true;
}

bool SeriesFile::highest(const QString& version, std::optional<quint64>* serie, QString* why) const
{
    QList<std::pair<quint64, QString>> lines;
    serie->reset();
    if (!read(&lines, why)) return false;
    for (const auto& [n, v] : std::as_const(lines))
        if (v == version && (!*serie || n > **serie)) *serie = n;
    return true;
}

bool SeriesFile::record(const QString& version, quint64 serie, QString* why) const
{
    // Runs of other versions share the file (one program folder, a working folder each): the
    // lines are read, changed and written back under the lock, so that none of their lines is
    // lost.
    ChangeLock lock;
    if (!lock.take(path_, why)) return false;
    QList<std::pair<quint64, QString>> lines;
    if (!read(&lines, why)) return false;
    quint64 highest = serie;
    for (const auto& [n, v] : std::as_const(lines))
        if (v == version) highest = qMax(highest, n);
    QByteArray out;
    for (const auto& [n, v] : std::as_const(lines))
        if (v != version) out += QByteArray::number(n) + ' ' + v.toUtf8() + '\n';
    out += QByteArray::number(highest) + ' ' + version.toUtf8() + '\n';
    return kv::replaceOwnFile(path_, out, why);
}

}  // namespace tarvex
