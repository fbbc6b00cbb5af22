#include "worklock.h"

#include "sysfile.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tarvex {

WorkLock::Result WorkLock::acquire(const QString& folder, QString* error, bool create)
{
    release();
    const QByteArray path = QFile::encodeName(QDir(folder).filePath(kLockName));
    // O_NOFOLLOW: a symbolic link planted under the lock's name is refused, never followed.
    const int fd = ::open(path.constData(), (create ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        if (!create && (errno == ENOENT || errno == ENOTDIR)) return Acquired;
        if (error) *error = kv::errnoText(errno);
        return Failed;
    }
    // flock locks belong to the open file description, so two WorkLocks of one process exclude
    // each other as two processes do.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int cause = errno;
        ::close(fd);
        if (cause == EWOULDBLOCK) return Busy;
        if (error) *error = kv::errnoText(cause);
        return Failed;
    }
    fd_ = fd;
    return Acquired;
}

void WorkLock::release()
{
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace tarvex
