#include "ownfile.h"

#include "sysfile.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace kv {

namespace {

QString kindOf(mode_t mode)
{
    if (S_ISLNK(mode)) return QStringLiteral("un enlace simbólico");
    if (S_ISDIR(mode)) return QStringLiteral("una carpeta");
    if (S_ISFIFO(mode)) return QStringLiteral("una tubería (FIFO)");
    if (S_ISSOCK(mode)) return QStringLiteral("un socket");
    if (S_ISCHR(mode) || S_ISBLK(mode)) return QStringLiteral("un dispositivo");
    if (S_ISREG(mode)) return {};
    return QStringLiteral("algo que no es un archivo normal");
}

void setWhy(QString* why, const QString& text)
{
    if (why) *why = text;
}

}  // namespace

QString whatIsAt(const QString& path)
{
    struct stat st {};
    if (::lstat(nativePath(path).constData(), &st) != 0) return {};
    return kindOf(st.st_mode);
}

namespace {

// What is at `name` in the folder `dirFd` (AT_FDCWD for a path), without following a link.
QString kindAt(int dirFd, const char* name)
{
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return kindOf(st.st_mode);
}

// Opens `name` in the folder `dirFd` (AT_FDCWD for a path) and checks what it opened;
// `followLink` only for names a person chose (LinkAtName::Followed).
int openChecked(int dirFd, const char* name, int flags, mode_t mode, QString* why, OtherNames otherNames, bool followLink)
{
    // A truncation waits for the checks: open(2) would truncate whatever is at the name, a second
    // name of someone else's file included, before it could be refused.
    const bool truncate = (flags & O_TRUNC) != 0;
    const int fd = ::openat(dirFd, name, (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW), mode);
    if (fd < 0) {
        const int err = errno;
        // ELOOP: a symbolic link at the name. ENXIO: a FIFO opened for writing with no reader.
        // EISDIR: a folder opened for writing. The name itself tells which.
        const QString kind = (err == ELOOP || err == ENXIO || err == EISDIR) ? kindAt(dirFd, name) : QString();
        setWhy(why, kind.isEmpty() ? errnoText(err) : QStringLiteral("es %1").arg(kind));
        errno = (kind.isEmpty() || err == ELOOP) ? err : EINVAL;
        return -1;
    }
    struct stat st {};
    int refused = 0;
    if (::fstat(fd, &st) != 0) {
        refused = errno;
        setWhy(why, errnoText(refused));
    } else if (!S_ISREG(st.st_mode)) {
        refused = EINVAL;
        setWhy(why, QStringLiteral("es %1").arg(kindOf(st.st_mode)));
    } else if (otherNames == OtherNames::Refused && st.st_nlink != 1) {
        refused = EMLINK;
        setWhy(why, QStringLiteral("tiene otros nombres (enlaces duros: %1)").arg(st.st_nlink));
    } else if (truncate && ::ftruncate(fd, 0) != 0) {
        refused = errno;
        setWhy(why, errnoText(refused));
    }
    if (refused != 0) {
        ::close(fd);
        errno = refused;
        return -1;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

int openChecked(const QString& path, int flags, mode_t mode, QString* why, OtherNames otherNames, bool followLink)
{
    return openChecked(AT_FDCWD, nativePath(path).constData(), flags, mode, why, otherNames, followLink);
}

// The process's umask, read without changing it (umask(2) would change it for every thread).
mode_t currentUmask()
{
    QByteArray status;
    if (const Fd f(::open("/proc/self/status", O_RDONLY | O_CLOEXEC)); f.fd >= 0) {
        char buf[4096];
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n > 0) status = QByteArray(buf, qsizetype(n));
    }
    const qsizetype at = status.indexOf("\nUmask:");
    if (at < 0) return 022;
    bool ok = false;
    const mode_t mask = mode_t(status.mid(at + 7, status.indexOf('\n', at + 1) - at - 7).trimmed().toUInt(&ok, 8));
    return ok ? mask : mode_t(022);
}

}  // namespace

int openOwnFile(const QString& path, int flags, mode_t mode, QString* why, OtherNames otherNames)
{
    return openChecked(path, flags, mode, why, otherNames, false);
}

int openOwnFileAt(int dirFd, const QByteArray& name, int flags, mode_t mode, QString* why, OtherNames otherNames)
{
    // One name in that folder: a path would leave the folder the caller opened.
    if (name.isEmpty() || name.contains('/') || name.contains('\0') || name == "." || name == "..") {
        setWhy(why, QStringLiteral("no es un nombre de archivo"));
        errno = EINVAL;
        return -1;
    }
    return openChecked(dirFd, name.constData(), flags, mode, why, otherNames, false);
}

QString sizeLimitText(qint64 bytes)
{
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024));
    if (bytes >= 1024 && bytes % 1024 == 0) return QStringLiteral("%1 KiB").arg(bytes / 1024);
    return QStringLiteral("%1 bytes").arg(bytes);
}

ReadStatus readOwnFile(const QString& path, qint64 limit, QByteArray* contents, QString* why, LinkAtName link)
{
    contents->clear();
    const int fd = openChecked(path, O_RDONLY, 0, why, OtherNames::Allowed, link == LinkAtName::Followed);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return ReadStatus::Missing;
        if (err == ELOOP || err == ENXIO || err == EISDIR || err == EINVAL || err == EMLINK) return ReadStatus::Refused;
        return ReadStatus::Failed;
    }
    const Fd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > limit) {
        setWhy(why, QStringLiteral("mide %1 bytes, más que el límite de %2").arg(st.st_size).arg(sizeLimitText(limit)));
        return ReadStatus::TooLarge;
    }
    // The file may grow while it is read: one byte past the limit is enough to tell.
    QByteArray bytes;
    bytes.resize(qsizetype(std::min<qint64>(limit + 1, std::max<qint64>(st.st_size + 1, 4096))));
    qint64 have = 0;
    for (;;) {
        if (have == bytes.size()) {
            if (have > limit) break;
            bytes.resize(qsizetype(std::min<qint64>(limit + 1, bytes.size() * 2)));
        }
        const ssize_t n = ::read(fd, bytes.data() + have, size_t(bytes.size() - have));
        if (n < 0) {
            if (errno == EINTR) continue;
            setWhy(why, errnoText(errno));
            return ReadStatus::Failed;
        }
        if (n == 0) break;
        have += n;
    }
    if (have > limit) {
        setWhy(why, QStringLiteral("mide más que el límite de %1").arg(sizeLimitText(limit)));
        return ReadStatus::TooLarge;
    }
    bytes.resize(qsizetype(have));
    *contents = std::move(bytes);
    return ReadStatus::Ok;
}

bool replaceOwnFile(const QString& path, const QByteArray& contents, QString* why, NewFileAccess access)
{
    const QByteArray name = nativePath(path);
    struct stat old {};
    bool existed = false;
    if (::lstat(name.constData(), &old) == 0) {
        if (!S_ISREG(old.st_mode)) {
            setWhy(why, QStringLiteral("es %1").arg(kindOf(old.st_mode)));
            return false;
        }
        existed = true;
    } else if (errno != ENOENT) {
        setWhy(why, errnoText(errno));
        return false;
    }
    const QFileInfo info(path);
    const QByteArray folder = nativePath(info.absolutePath());
    QByteArray tmpl = nativePath(QDir(info.absolutePath()).filePath(QLatin1Char('.') + info.fileName())) + ".XXXXXX";
    // mkostemp creates the file exclusively (O_EXCL): never through a link, never an old file.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        setWhy(why, errnoText(errno));
        return false;
    }
    Fd out(fd);
    auto fail = [&](int err) {
        out.closeNow();
        ::unlink(tmpl.constData());
        setWhy(why, err != 0 ? errnoText(err) : QStringLiteral("el archivo no se escribió entero"));
        return false;
    };
    const mode_t mode = existed ? (old.st_mode & 07777)
                                : (access == NewFileAccess::OwnerOnly ? mode_t(0600) : mode_t(0666 & ~currentUmask()));
    if (::fchmod(fd, mode) != 0) return fail(errno);
    qint64 done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.constData() + done, size_t(contents.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) return fail(0);
        done += n;
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (const int err = out.closeNow(); err != 0) return fail(err);
    // rename() replaces whatever is at the name by then, a link planted meanwhile included, and
    // never writes through it.
    if (::rename(tmpl.constData(), name.constData()) != 0) {
        const int err = errno;
        ::unlink(tmpl.constData());
        const QString kind = whatIsAt(path);
        setWhy(why, kind.isEmpty() ? errnoText(err) : QStringLiteral("es %1").arg(kind));
        return false;
    }
    if (const Fd dir(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.fd >= 0) ::fsync(dir.fd);
    return true;
}

namespace {

// Why a file that lstat found is not one the program may change in place: empty when it is a
// regular file with no other name.
QString notOwn(const struct stat& st)
{
    if (!S_ISREG(st.st_mode)) return QStringLiteral("es %1").arg(kindOf(st.st_mode));
    if (st.st_nlink != 1) return QStringLiteral("tiene otros nombres (enlaces duros: %1)").arg(st.st_nlink);
    return {};
}

}  // namespace

QString notOwnFileReason(const QString& path)
{
    struct stat st {};
    if (::lstat(nativePath(path).constData(), &st) != 0) return {};
    return notOwn(st);
}

RemoveStatus removeOwnFile(const QString& path, QString* why)
{
    const QByteArray name = nativePath(path);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return RemoveStatus::Missing;
        setWhy(why, errnoText(err));
        return RemoveStatus::Failed;
    }
    if (const QString reason = notOwn(st); !reason.isEmpty()) {
        setWhy(why, reason);
        return RemoveStatus::Refused;
    }
    // unlink() removes the name itself: whatever is swapped in under it meanwhile, no file's
    // contents are touched through it.
    if (::unlink(name.constData()) != 0) {
        const int err = errno;
        if (err == ENOENT) return RemoveStatus::Missing;
        setWhy(why, errnoText(err));
        return RemoveStatus::Failed;
    }
    return RemoveStatus::Removed;
}

bool disableCoreDumps()
{
    bool ok = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    struct rlimit none {0, 0};
    ok = ::setrlimit(RLIMIT_CORE, &none) == 0 && ok;
    return ok;
}

void closeInheritedDescriptorsOnExec() noexcept
{
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: one fcntl per possible descriptor.
    struct rlimit lim {};
    long top = (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) ? long(lim.rlim_cur) : 65536;
    if (top > 1048576) top = 1048576;
    for (int fd = 3; fd < top; ++fd) {
        const int fl = ::fcntl(fd, F_GETFD);
        if (fl >= 0 && !(fl & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
    }
}

}  // namespace kv
