#include "filecopy.h"

#include "error.h"
#include "file_sha256.h"
#include "stop.h"
#include "sysfile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon::fileio {
namespace {


bool ensureFolderOf(const QString& path, QString* error)
{
    const QString folder = QFileInfo(path).absolutePath();
    QFileInfo fi(folder);
    if (fi.isDir()) return true;
    if (fi.exists()) {
        *error = QStringLiteral("%1 no es una carpeta").arg(QDir::toNativeSeparators(folder));
        return false;
    }
    if (!QDir().mkpath(folder)) {
        // mkpath does not say why; find the first part that is in the way.
        QString part = folder;
        while (!QFileInfo(QFileInfo(part).absolutePath()).exists() && part != QFileInfo(part).absolutePath())
            part = QFileInfo(part).absolutePath();
        const QString parent = QFileInfo(part).absolutePath();
        if (QFileInfo(parent).exists() && !QFileInfo(parent).isDir())
            *error = QStringLiteral("no se pudo crear la carpeta %1: %2 no es una carpeta")
                         .arg(QDir::toNativeSeparators(folder), QDir::toNativeSeparators(parent));
        else
            *error = QStringLiteral("no se pudo crear la carpeta %1").arg(QDir::toNativeSeparators(folder));
        return false;
    }
    return true;
}

// Copies all of `in` to `out`, in the kernel where it can (copy_file_range), else through
// one buffer. Returns 0 or an errno value.
int pump(int in, int out, qint64 total, const ProgressFn& progress, qint64* copied)
{
    constexpr qint64 kKernelChunk = 64LL << 20;
    constexpr std::size_t kBuffer = 1 << 20;
    qint64 done = 0;
    bool kernel = true;
    std::vector<char> buf;
    for (;;) {
        // A program asked to stop ends its transfer here; the caller removes what it wrote.
        if (kv::stopRequested()) return ECANCELED;
        ssize_t n = 0;
        if (kernel) {
            n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(kKernelChunk), 0);
            if (n < 0 && done == 0 &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)) {
                kernel = false;
                continue;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
        } else {
            if (buf.empty()) buf.resize(kBuffer);
            n = ::read(in, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            for (ssize_t off = 0; off < n;) {
                const ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return errno;
                }
                off += w;
            }
        }
        if (n == 0) break;
        done += n;
        if (progress) progress(done, total);
    }
    *copied = done;
    return 0;
}

}  // namespace

QString reason(int err) { return kv::errnoText(err); }

namespace {

QMutex g_journalLock;
QString g_journal;

// Appends one created temporary file to the journal (best effort: a journal that cannot be
// written only means that a leftover would stay).
void journal(const QString& path)
{
    const QMutexLocker lock(&g_journalLock);
    if (g_journal.isEmpty()) return;
    // Percent-encoded, so that no name (a line break in it) can make a line of its own.
    const QByteArray line = QUrl::toPercentEncoding(QFileInfo(path).absoluteFilePath(), "/") + '\n';
    kv::Fd f(::open(kv::nativePath(g_journal).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (f.fd < 0 || ::write(f.fd, line.constData(), std::size_t(line.size())) != line.size())
        qWarning("%s: %s", qPrintable(g_journal), qPrintable(reason(errno)));
}

bool isRegularFile(const QByteArray& path)
{
    struct stat st{};
    return ::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void setPartJournal(const QString& journalFile)
{
    const QMutexLocker lock(&g_journalLock);
    g_journal = journalFile;
}

QStringList cleanPartFiles()
{
    const QMutexLocker lock(&g_journalLock);
    QStringList removed;
    if (g_journal.isEmpty()) return removed;
    QFile file(g_journal);
    if (!file.open(QIODevice::ReadOnly)) return removed;
    QStringList named;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty()) named << QUrl::fromPercentEncoding(line);
    file.close();
    // libzip writes a new archive under "<name>.XXXXXX" and renames it at the end.
    static const QRegularExpression helper(QStringLiteral("^\\.[A-Za-z0-9]{6}$"));
    for (const QString& part : named) {
        const QFileInfo fi(part);
        QStringList candidates{part};
        const QDir dir = fi.absoluteDir();
        const QString name = fi.fileName();
        for (const QString& entry : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
            if (entry.startsWith(name) && helper.match(entry.mid(name.size())).hasMatch()) candidates << dir.filePath(entry);
        for (const QString& c : candidates) {
            const QByteArray n = kv::nativePath(c);
            if (isRegularFile(n) && ::unlink(n.constData()) == 0) removed << c;
        }
    }
    if (::truncate(kv::nativePath(g_journal).constData(), 0) != 0 && errno != ENOENT)
        qWarning("%s: %s", qPrintable(g_journal), qPrintable(reason(errno)));
    return removed;
}

QString createPartFile(const QString& path, QString* error)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Built by concatenation: a "%1" in the path is part of the name, never a placeholder.
        const QString name = path + QLatin1Char('.') +
                             QString::number(QRandomGenerator::global()->generate() & 0xFFFFFF, 16).rightJustified(6, QLatin1Char('0')) +
                             QStringLiteral(".part");
        const int fd = ::open(kv::nativePath(name).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            journal(name);
            return name;
        }
        if (errno != EEXIST) {
            *error = reason(errno);
            return {};
        }
    }
    *error = reason(EEXIST);
    return {};
}

bool syncFile(const QString& path, QString* error)
{
    kv::Fd f(::open(kv::nativePath(path).constData(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0 || ::fsync(f.fd) != 0) {
        *error = reason(errno);
        return false;
    }
    return true;
}

void syncFolder(const QString& folder)
{
    kv::Fd f(::open(kv::nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (f.fd >= 0) ::fsync(f.fd);
}

bool renameOver(const QString& from, const QString& to, QString* error)
{
    if (::rename(kv::nativePath(from).constData(), kv::nativePath(to).constData()) != 0) {
        *error = reason(errno);
        return false;
    }
    syncFolder(QFileInfo(to).absolutePath());
    return true;
}

// A transfer takes a regular file to a file name (not a folder), whose folder is created when
// it is missing.
static bool checkEnds(const struct stat& st, const QString& destination, QString* error)
{
    if (!S_ISREG(st.st_mode)) {
        *error = QStringLiteral("el origen no es un archivo");
        return false;
    }
    if (QFileInfo(destination).isDir()) {
        *error = QStringLiteral("el destino es una carpeta");
        return false;
    }
    return ensureFolderOf(destination, error);
}
namespace {
// Reads the written file back from the disk and compares its hash: 0 when it matches, else the
// reason in *error.
bool readsBackAs(int fd, const QString& path, const QString& expectedSha256, QString* error)
{
    if (::fsync(fd) != 0) {
        *error = reason(errno);
        return false;
    }
    // The pages just written are clean now: dropping them makes the hash read the disk.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    QString actual;
    try {
        actual = kv::fileSha256(path);
    } catch (const kv::AppError& e) {
        *error = QStringLiteral("no se pudo leer la copia para comprobarla: ") + e.description();
        return false;
    }
    if (actual == expectedSha256.toLower()) return true;
    *error = QStringLiteral("la copia leída de nuevo no coincide con el original (sha256 esperado %1, leído %2)")
                 .arg(expectedSha256.toLower(), actual);
    return false;
}
}  // namespace

bool copyFile(const QString& source, const QString& destination, Durability durability,
              const ProgressFn& progress, QString* error, const QString& expectedSha256)
{
    kv::Fd in(::open(kv::nativePath(source).constData(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
        *error = reason(errno);
        return false;
    }
    struct stat st{};
    if (::fstat(in.fd, &st) != 0) {
        *error = reason(errno);
        return false;
    }
    if (!checkEnds(st, destination, error)) return false;
    ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    const QString part = createPartFile(destination, error);
    if (part.isEmpty()) return false;
    auto fail = [&](int err) {
        if (err) *error = reason(err);
        ::unlink(kv::nativePath(part).constData());
        return false;
    };
    // The part file is new and empty. No O_TRUNC: on ext4 a truncation marks the file for a
    // forced flush on close (the replace-by-truncate guard), which would stall every copy.
    kv::Fd out(::open(kv::nativePath(part).constData(), O_WRONLY | O_CLOEXEC));
    if (out.fd < 0) return fail(errno);

    qint64 copied = 0;
    if (const int err = pump(in.fd, out.fd, st.st_size, progress, &copied)) return fail(err);
    struct stat after{};
    if (::fstat(in.fd, &after) != 0) return fail(errno);
    if (after.st_size != copied) {
        *error = QStringLiteral("el archivo de origen cambió durante la copia");
        return fail(0);
    }
    // The copy keeps the source's permission bits and modification time.
    ::fchmod(out.fd, st.st_mode & 0777);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.fd, times);
    if (!expectedSha256.isEmpty()) {
        if (!readsBackAs(out.fd, part, expectedSha256, error)) return fail(0);
    } else if (durability == Durability::Synced && ::fsync(out.fd) != 0) {
        return fail(errno);
    }
    if (const int err = out.closeNow()) return fail(err);
    if (::rename(kv::nativePath(part).constData(), kv::nativePath(destination).constData()) != 0) return fail(errno);
    if (durability == Durability::Synced) syncFolder(QFileInfo(destination).absolutePath());
    return true;
}

bool moveFile(const QString& source, const QString& destination, const ProgressFn& progress,
              QString* error, bool* sourceLeft, const QString& expectedSha256)
{
    *sourceLeft = false;
    struct stat st{};
    if (::stat(kv::nativePath(source).constData(), &st) != 0) {
        *error = reason(errno);
        return false;
    }
    if (!checkEnds(st, destination, error)) return false;
    if (::rename(kv::nativePath(source).constData(), kv::nativePath(destination).constData()) == 0) {
        syncFolder(QFileInfo(destination).absolutePath());
        syncFolder(QFileInfo(source).absolutePath());
        return true;
    }
    if (errno != EXDEV) {
        *error = reason(errno);
        return false;
    }
    // Another file system: the source goes only once the copy is complete and on disk.
    if (!copyFile(source, destination, Durability::Synced, progress, error, expectedSha256)) return false;
    if (::unlink(kv::nativePath(source).constData()) != 0) {
        *error = QStringLiteral("el destino está completo pero no se pudo borrar el origen: %1").arg(reason(errno));
        *sourceLeft = true;
        return false;
    }
    syncFolder(QFileInfo(source).absolutePath());
    return true;
}

}  // namespace quillon::fileio
