#include "transaction.h"

#include "journal.h"
#include "ownfile.h"
#include "sysfile.h"
#include "textcodec.h"
#include "zip_util.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <cerrno>
#include <climits>
#include <limits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tarvex {

using install::Comps;
using install::Journal;
using install::Kind;

bool isOwnName(QStringView component) { return component.startsWith(u".tarvex-", Qt::CaseInsensitive); }

namespace {

QByteArray native(const QString& s) { return kv::nativePath(s); }

QString parentOf(const QString& rel)
{
    const qsizetype slash = rel.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : rel.left(slash);
}

QString nameOf(const QString& rel) { return rel.mid(rel.lastIndexOf(QLatin1Char('/')) + 1); }

// A name that stays in the folder it is looked up in: not empty, not "." or "..", no "/" and no
// NUL (where the system would end the name).
bool plainName(const QByteArray& name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\0');
}

bool existsAt(int dirFd, const QByteArray& name)
{
    struct stat st;
    return ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

QString sizeText(qint64 bytes) { return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB"); }

// The folders of the fix folder, opened one component at a time from the fix folder's
// descriptor and never through a symbolic link, kept open for the length of the install.
class Folders {
public:
    explicit Folders(int rootFd) : rootFd_(rootFd) {}
    ~Folders()
    {
        for (int fd : std::as_const(open_)) ::close(fd);
    }
    Folders(const Folders&) = delete;
    Folders& operator=(const Folders&) = delete;

    // The folder `rel` (relative to the fix folder; empty for itself), or -1 with errno set.
    int at(const QString& rel)
    {
        if (rel.isEmpty()) return rootFd_;
        const auto it = open_.constFind(rel);
        if (it != open_.constEnd()) return *it;
        const int parent = at(parentOf(rel));
        if (parent < 0) return -1;
        const QByteArray name = native(nameOf(rel));
        if (!plainName(name)) {
            errno = EINVAL;
            return -1;
        }
        const int fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
        open_.insert(rel, fd);
        return fd;
    }
    // Flushes the names of every folder opened so far.
    void sync()
    {
        ::fsync(rootFd_);
        for (int fd : std::as_const(open_)) ::fsync(fd);
    }

private:
    int rootFd_;
    QHash<QString, int> open_;
};

// The install's folder inside the fix folder, open.
struct InstallDirs {
    kv::Fd tx, staged, aside;

    // Opens what exists of it, never through a link; false (errno set) when the folder itself
    // cannot be opened.
    bool open(int rootFd)
    {
        tx.fd = ::openat(rootFd, native(kInstallFolder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (tx.fd < 0) return false;
        staged.fd = ::openat(tx.fd, install::kStagedFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        aside.fd = ::openat(tx.fd, install::kAsideFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        return true;
    }
};

// Deletes the numbered files that the install wrote into one of its folders (staged or kept
// aside): only names made of digits, never following a link. Returns the errno of a failure.
int removeNumbered(int dirFd)
{
    if (dirFd < 0) return 0;
    const int dup = ::dup(dirFd);
    if (dup < 0) return errno;
    DIR* dir = ::fdopendir(dup);
    if (!dir) {
        const int err = errno;
        ::close(dup);
        return err;
    }
    ::rewinddir(dir);
    QList<QByteArray> names;
    while (const dirent* e = ::readdir(dir)) {
        const QByteArray name(e->d_name);
        bool digits = !name.isEmpty();
        for (char c : name) digits = digits && c >= '0' && c <= '9';
        if (digits) names << name;
    }
    ::closedir(dir);
    for (const QByteArray& name : std::as_const(names))
        if (::unlinkat(dirFd, name.constData(), 0) != 0 && errno != ENOENT) return errno;
    return 0;
}

// Whether the install's folder is the program's own: it and its two subfolders are folders (or
// missing, the subfolders), never links or files, made by this user and writable by nobody else.
QString checkInstallFolder(const InstallDirs& dirs)
{
    if (const QString odd = install::ownershipProblem(dirs.tx.fd); !odd.isEmpty())
        return QStringLiteral("%1 no es una carpeta de tarvex (%2); no se toca").arg(kInstallFolder, odd);
    for (const auto& [name, fd] : {std::pair{install::kStagedFolder, dirs.staged.fd}, std::pair{install::kAsideFolder, dirs.aside.fd}}) {
        struct stat st;
        if (fd < 0 && ::fstatat(dirs.tx.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            return QStringLiteral("%1/%2 no es una carpeta de tarvex (es un enlace o un archivo); no se toca")
                .arg(kInstallFolder, QLatin1String(name));
        if (fd >= 0) {
            if (const QString odd = install::ownershipProblem(fd); !odd.isEmpty())
                return QStringLiteral("%1/%2 no es una carpeta de tarvex (%3); no se toca").arg(kInstallFolder, QLatin1String(name), odd);
        }
    }
    return {};
}

// The names in a folder open at `dirFd` (without "." and ".."); false (errno set) when it cannot
// be read.
bool namesIn(int dirFd, QList<QByteArray>* names)
{
    const int dup = ::dup(dirFd);
    if (dup < 0) return false;
    DIR* dir = ::fdopendir(dup);
    if (!dir) {
        const int err = errno;
        ::close(dup);
        errno = err;
        return false;
    }
    ::rewinddir(dir);
    while (const dirent* e = ::readdir(dir)) {
        const QByteArray name(e->d_name);
        if (name != "." && name != "..") *names << name;
    }
    ::closedir(dir);
    return true;
}

bool numbered(const QByteArray& name)
{
    bool digits = !name.isEmpty();
    for (char c : name) digits = digits && c >= '0' && c <= '9';
    return digits;
}

// Whether the install's folder holds only what the install itself writes there, before anything
// is removed: its journal (and the one being written), its two subfolders, and in those only the
// numbered files that a journal covers (`recorded`), else nothing. Empty when so, else the line's
// reason.
QString foreignIn(const InstallDirs& dirs, bool recorded)
{
    const QString foreign = QStringLiteral("contiene archivos que tarvex no registró; no se toca");
    QList<QByteArray> names;
    if (!namesIn(dirs.tx.fd, &names)) return kv::errnoText(errno);
    for (const QByteArray& name : std::as_const(names))
        if (name != install::kJournalName && name != install::kJournalNewName && name != install::kStagedFolder &&
            name != install::kAsideFolder)
            return QStringLiteral("%1 %2").arg(kInstallFolder, foreign);
    for (const auto& [name, fd] : {std::pair{install::kStagedFolder, dirs.staged.fd}, std::pair{install::kAsideFolder, dirs.aside.fd}}) {
        if (fd < 0) continue;
        QList<QByteArray> inside;
        if (!namesIn(fd, &inside)) return kv::errnoText(errno);
        for (const QByteArray& n : std::as_const(inside))
            if (!recorded || !numbered(n)) return QStringLiteral("%1/%2 %3").arg(kInstallFolder, QLatin1String(name), foreign);
    }
    return {};
}

// Removes the install's folder once nothing in it is needed. With its journal (`recorded`), the
// numbered files that the install wrote into its two subfolders go, then the journal; without
// one, only empty folders do. Then the subfolders, the folder, and the fix folder itself when the
// install created it (and it is empty). Returns the reason it could not, empty when it is gone.
QString removeInstallFolder(int rootFd, InstallDirs& dirs, bool recorded, bool rootNew, const QString& rootPath)
{
    if (const QString odd = checkInstallFolder(dirs); !odd.isEmpty()) return odd;
    if (recorded) {
        for (int fd : {dirs.staged.fd, dirs.aside.fd})
            if (const int err = removeNumbered(fd)) return kv::errnoText(err);
        for (const char* name : {install::kJournalNewName, install::kJournalName})
            if (::unlinkat(dirs.tx.fd, name, 0) != 0 && errno != ENOENT) return kv::errnoText(errno);
    }
    const QString foreign = QStringLiteral("contiene archivos que tarvex no registró; no se toca");
    for (const char* name : {install::kStagedFolder, install::kAsideFolder})
        if (::unlinkat(dirs.tx.fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
            return errno == ENOTEMPTY || errno == EEXIST ? QStringLiteral("%1/%2 %3").arg(kInstallFolder, QLatin1String(name), foreign)
                                                         : kv::errnoText(errno);
    if (::unlinkat(rootFd, native(kInstallFolder).constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return errno == ENOTEMPTY || errno == EEXIST ? QStringLiteral("%1 %2").arg(kInstallFolder, foreign)
                                                     : kv::errnoText(errno);
    ::fsync(rootFd);
    if (rootNew) ::rmdir(native(rootPath).constData());  // only when empty
    return {};
}

// Puts one move of the journal back (`act`), or only checks that it can be put back: what was
// kept aside returns to its place, and what was moved in goes back to the staging folder (where
// the clean-up deletes it). Every step is a rename, and the rules go by what is there, so that
// running it again after an interruption (of the install or of this) is safe. A file is taken
// back from its place only when it is the very file that the install put there (the device and
// inode of the staged file, which the journal records), and what was kept aside returns only
// over nothing, over a second name of itself, or over that file: anything else at the place is
// not the install's, and is left alone. Returns the reason it cannot, empty when it can (did).
QString undoMove(const Journal::Move& m, Folders& folders, InstallDirs& dirs, dev_t device, bool act)
{
    const auto failed = [&](int err) { return QStringLiteral("%1: %2").arg(kv::printable(m.path), kv::errnoText(err)); };
    const int parent = folders.at(parentOf(m.path));
    if (parent < 0) {
        if (errno == ENOENT) return {};  // its folder was never made: nothing of it was moved
        return failed(errno);
    }
    const QByteArray n = QByteArray::number(m.n);
    const QByteArray name = native(nameOf(m.path));
    if (!plainName(name)) return failed(EINVAL);
    const bool staged = existsAt(dirs.staged.fd, n);
    struct stat kept, there;
    const bool aside = ::fstatat(dirs.aside.fd, n.constData(), &kept, AT_SYMLINK_NOFOLLOW) == 0;
    bool present = ::fstatat(parent, name.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    const bool ours = present && there.st_dev == device && there.st_ino == m.ino;
    const bool spare = present && aside && sameFile(kept, there);
    const QString notOurs = QStringLiteral("%1 no es el archivo que puso la instalación; no se toca").arg(kv::printable(m.path));
    if (!staged && present && !spare) {
        // The new file in place goes back to the staging folder; anything else there stays.
        if (!ours) return notOurs;
        if (act && ::renameat(parent, name.constData(), dirs.staged.fd, n.constData()) != 0) return failed(errno);
        present = false;
    }
    if (!aside) return {};
    if (present && !spare) return notOurs;
    if (!act) return {};
    if (::renameat(dirs.aside.fd, n.constData(), parent, name.constData()) != 0) return failed(errno);
    // Kept aside as a second name of the file still in place: renaming one name of a file over
    // the other does nothing, so the spare name goes.
    if (existsAt(dirs.aside.fd, n) && ::unlinkat(dirs.aside.fd, n.constData(), 0) != 0 && errno != ENOENT) return failed(errno);
    return {};
}

// Puts every move of the journal back, the last first, once every one of them was checked:
// either the fix folder is as it was before the install, or nothing was changed (a reason is
// returned). The folders the install made go too, when they are empty. `checkOnly`: only the
// checks.
QString rollBack(const Journal& j, Folders& folders, InstallDirs& dirs, bool checkOnly = false)
{
    if (dirs.staged.fd < 0 || dirs.aside.fd < 0) return QStringLiteral("faltan las carpetas de la instalación");
    struct stat st;
    if (::fstat(dirs.staged.fd, &st) != 0) return kv::errnoText(errno);
    for (const bool act : {false, true}) {
        if (act && checkOnly) return {};
        for (qsizetype i = j.moves.size() - 1; i >= 0; --i)
            if (const QString why = undoMove(j.moves[i], folders, dirs, st.st_dev, act); !why.isEmpty()) return why;
        for (qsizetype i = j.folders.size() - 1; i >= 0; --i) {
            const int parent = folders.at(parentOf(j.folders[i]));
            if (parent < 0 && errno != ENOENT)
                return QStringLiteral("%1: %2").arg(kv::printable(j.folders[i]), kv::errnoText(errno));
            const QByteArray name = native(nameOf(j.folders[i]));
            if (act && parent >= 0 && plainName(name)) ::unlinkat(parent, name.constData(), AT_REMOVEDIR);  // only when empty
        }
    }
    folders.sync();
    return {};
}

// Takes the lock of the fix folder without waiting. False when another process holds it; a file
// system without such locks is used without one.
bool lockFolder(int fd)
{
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return errno != EWOULDBLOCK;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct FixTransaction::Impl {
    kv::Fd root;
    InstallDirs dirs;
    std::unique_ptr<Folders> folders;
    Journal journal;
    QString rootPath;
    bool begun = false;
    bool rootCreated = false;
    bool committed = false;
    bool leftForRecovery = false;  // a failed roll-back: the next start tries again
    int count = 0;
    QString current;  // the package being staged
    // What each staged file is for, in the order of the packages and their entries.
    struct Staged {
        int n;
        QString path;  // relative to the fix folder
    };
    QList<Staged> staged;
    QList<QString> dirs_;  // folders that entries name, relative

    void begin(const install::FixPlan& plan);
    void stageFile(const install::PackagePlan& p, const install::Op& op, const QString& rel);
    void discard();
};

FixTransaction::FixTransaction(const QString& DirFix) : plan_(DirFix), d_(std::make_unique<Impl>()) {}

FixTransaction::~FixTransaction()
{
    if (d_->begun && !d_->committed && !d_->leftForRecovery) d_->discard();
}

const install::PackagePlan& FixTransaction::plan(const QString& package) { return plan_.add(package); }

void FixTransaction::checkSpace() const
{
    // The install's journal names every file and folder it brings; it must stay within what a
    // start reads back after a kill (the largest inode number counted for each file).
    {
        Journal bound;
        bound.phase = Journal::Committed;
        bound.rootNew = true;
        qint64 size = bound.encode().size();
        QSet<QString> named;
        int n = 0;
        const auto folder = [&](const QString& rel) {
            QString sofar;
            for (const QString& part : rel.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
                sofar = sofar.isEmpty() ? part : sofar + QLatin1Char('/') + part;
                if (!named.contains(sofar)) {
                    named.insert(sofar);
                    size += Journal::folderLine(sofar).size();
                }
            }
        };
        for (const install::PackagePlan& p : packages()) {
            for (const install::Op& op : p.ops) {
                const QString rel = plan_.relative(op.path);
                if (op.kind == Kind::Dir) {
                    folder(rel);
                } else {
                    folder(parentOf(rel));
                    size += Journal::moveLine(Journal::Move{n++, rel, std::numeric_limits<quint64>::max()}).size();
                }
                if (size > install::kMaxJournalBytes)
                    throw kv::AppError(kErrPathFileAccess,
                                       QStringLiteral("Los paquetes traen demasiados archivos para una instalación: su diario "
                                                      "pasaría el límite de %1; no se instala nada")
                                           .arg(kv::sizeLimitText(install::kMaxJournalBytes)));
            }
        }
    }
    const QString where = plan_.rootExists() ? plan_.rootPath() : QFileInfo(plan_.rootPath()).absolutePath();
    struct statvfs vfs;
    if (::statvfs(native(where).constData(), &vfs) != 0)
        throw kv::AppError(kErrPathFileAccess, QStringLiteral("No se puede saber el espacio libre de %1: %2")
                                                   .arg(kv::shownPath(where), kv::errnoText(errno)));
    const qint64 block = qMax<qint64>(1, qint64(vfs.f_frsize));
    // A package may declare any size up to 2^64: the sum stops at the largest number it can hold
    // (more than any disk), never wraps round to a small one.
    const auto add = [](qint64 a, qint64 b) { return b > LLONG_MAX - a ? LLONG_MAX : a + b; };
    qint64 needed = 0;
    qint64 entries = 0;
    for (const install::PackagePlan& p : packages()) {
        for (const install::Op& op : p.ops) {
            ++entries;
            if (op.kind == Kind::File) needed = add(needed, add(op.size, block - 1) / block * block);
        }
    }
    const qint64 free = qint64(vfs.f_bavail) * block;
    if (needed > free - kInstallReserve)
        throw kv::AppError(kErrPathFileAccess, QStringLiteral("No hay espacio para desempaquetar en %1: los paquetes declaran "
                                                              "%2, quedan %3 libres y se dejan %4 de reserva; no se instala nada")
                                                   .arg(kv::shownPath(where), sizeText(needed), sizeText(free),
                                                        sizeText(kInstallReserve)));
    // File systems with a fixed number of files (tmpfs, ext4) can run out of those first.
    if (vfs.f_files != 0 && qint64(vfs.f_favail) < entries + 16)
        throw kv::AppError(kErrPathFileAccess, QStringLiteral("No hay espacio para desempaquetar en %1: los paquetes traen %2 "
                                                              "archivos y carpetas y el sistema de archivos admite %3 más; no "
                                                              "se instala nada")
                                                   .arg(kv::shownPath(where))
                                                   .arg(entries)
                                                   .arg(qint64(vfs.f_favail)));
}

void FixTransaction::Impl::begin(const install::FixPlan& plan)
{
    rootPath = plan.rootPath();
    const QString shown = kv::shownPath(rootPath);
    if (!plan.rootExists()) {
        if (::mkdir(native(rootPath).constData(), 0777) != 0)
            throw kv::AppError(kErrPathFileAccess,
                               QStringLiteral("No se puede crear la carpeta de fixes %1: %2").arg(shown, kv::errnoText(errno)));
        rootCreated = true;
    }
    begun = true;
    root.fd = ::open(native(rootPath).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root.fd < 0)
        throw kv::AppError(kErrPathFileAccess, QStringLiteral("No se puede abrir la carpeta de fixes %1: %2").arg(shown, kv::errnoText(errno)));
    if (!lockFolder(root.fd))
        throw kv::AppError(kErrPathFileAccess,
                           QStringLiteral("Otra ejecución de tarvex está instalando en %1: no se instala nada").arg(shown));
    folders = std::make_unique<Folders>(root.fd);
    if (::mkdirat(root.fd, native(kInstallFolder).constData(), 0700) != 0) {
        const int err = errno;
        if (err == EEXIST) {
            begun = false;  // not ours: never cleared by this install
            throw kv::AppError(kErrPathFileAccess,
                               QStringLiteral("En %1 quedó una instalación sin terminar (%2) que no se pudo deshacer: no se "
                                              "instala nada")
                                   .arg(shown, kInstallFolder));
        }
        throw kv::AppError(kErrPathFileAccess,
                           QStringLiteral("No se puede escribir en la carpeta de fixes %1: %2").arg(shown, kv::errnoText(err)));
    }
    const auto fail = [&](int err) {
        return kv::AppError(kErrPathFileAccess,
                            QStringLiteral("No se puede escribir en la carpeta de fixes %1: %2").arg(shown, kv::errnoText(err)));
    };
    if (!dirs.open(root.fd)) throw fail(errno);
    if (::fsync(root.fd) != 0) throw fail(errno);
    journal.phase = Journal::Preparing;
    journal.rootNew = rootCreated;
    if (const int err = install::writeJournal(dirs.tx.fd, journal)) throw fail(err);
    for (const char* name : {install::kStagedFolder, install::kAsideFolder})
        if (::mkdirat(dirs.tx.fd, name, 0700) != 0) throw fail(errno);
    if (!dirs.open(root.fd) || dirs.staged.fd < 0 || dirs.aside.fd < 0) throw fail(errno);
}

void FixTransaction::Impl::stageFile(const install::PackagePlan& p, const install::Op& op, const QString& rel)
{
    const QString what = QStringLiteral("\"%1\"").arg(kv::printable(op.entry));
    const auto fail = [&](int err) {
        return kv::AppError(kErrPathFileAccess, QStringLiteral("No se puede escribir %1: %2").arg(what, kv::errnoText(err)));
    };
    const int n = count++;
    const QByteArray name = QByteArray::number(n);
    if (op.kind == Kind::Link) {
        if (::symlinkat(native(op.linkTarget).constData(), dirs.staged.fd, name.constData()) != 0)
            throw kv::AppError(kErrPathFileAccess,
                               QStringLiteral("No se puede crear el enlace %1: %2").arg(what, kv::errnoText(errno)));
        staged << Staged{n, rel};
        return;
    }
    // Permission bits: those of the archive, else those of the file it replaces (the umask
    // applies to new files only through open()).
    mode_t mode = 0666;
    bool keepExisting = false;
    struct stat old;
    if (op.unixMode) {
        mode = op.mode & 0777;
    } else if (::lstat(native(install::pathOf(op.path)).constData(), &old) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 0777;
        keepExisting = true;
    }
    kv::Fd out(::openat(dirs.staged.fd, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0) throw fail(errno);
    staged << Staged{n, rel};
    qint64 written = 0;
    install::readEntry(p.archive.get(), op.index, p.path, op.entry, [&](const char* data, std::size_t size) {
        // Never more than the archive declares: the free space was checked against that.
        written += qint64(size);
        if (written > op.size)
            throw kv::AppError(kErrBadFormat, QStringLiteral("El paquete %1 está dañado: la entrada %2 trae más datos de los que "
                                                             "declara")
                                                  .arg(kv::shownPath(p.path), what));
        while (size > 0) {
            const ssize_t w = ::write(out.fd, data, size);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw fail(errno);
            }
            data += w;
            size -= std::size_t(w);
        }
    });
    if (keepExisting && ::fchmod(out.fd, mode) != 0) throw fail(errno);
    if (op.hasTime) {
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = op.mtime;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ::futimens(out.fd, times);  // a time that cannot be kept is not worth failing the install
    }
    if (const int err = out.closeNow()) throw fail(err);
}

void FixTransaction::stage(const UnpackTick& tick)
{
    Impl& d = *d_;
    if (!d.begun) d.begin(plan_);
    for (const install::PackagePlan& p : packages()) {
        d.current = p.path;
        for (const install::Op& op : p.ops) {
            const QString rel = plan_.relative(op.path);
            if (op.kind == Kind::Dir) {
                d.dirs_ << rel;
                continue;
            }
            d.stageFile(p, op, rel);
            if (tick) tick();
        }
    }
    // Every staged file on the disk before the journal names it: one flush of the file system
    // rather than one per file (an update may hold thousands).
    if (::syncfs(d.dirs.staged.fd) != 0 || ::fsync(d.dirs.staged.fd) != 0)
        throw kv::AppError(kErrPathFileAccess, QStringLiteral("No se puede escribir en la carpeta de fixes %1: %2")
                                                   .arg(kv::shownPath(d.rootPath), kv::errnoText(errno)));
}

QString FixTransaction::stagedPackage() const { return d_->current; }

void FixTransaction::commit()
{
    Impl& d = *d_;
    if (!d.begun) stage();
    const QString shown = kv::shownPath(d.rootPath);

    // The journal first: which folders are made, and which staged file goes where (the last
    // package to name a place wins it).
    Journal& j = d.journal;
    j.phase = Journal::Moving;
    QSet<QString> listed;
    const auto addFolders = [&](const QString& rel) {
        const QStringList parts = rel.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        QString sofar;
        for (const QString& part : parts) {
            sofar = sofar.isEmpty() ? part : sofar + QLatin1Char('/') + part;
            if (listed.contains(sofar)) continue;
            listed.insert(sofar);
            struct stat st;
            if (::fstatat(d.root.fd, native(sofar).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) j.folders << sofar;
        }
    };
    QHash<QString, int> last;
    for (qsizetype i = 0; i < d.staged.size(); ++i) last.insert(d.staged[i].path, int(i));
    for (const QString& rel : std::as_const(d.dirs_)) addFolders(rel);
    for (qsizetype i = 0; i < d.staged.size(); ++i) {
        if (last.value(d.staged[i].path) != i) continue;
        addFolders(parentOf(d.staged[i].path));
        // The staged file's identity: what an undo may take back from its place is that file.
        struct stat st;
        if (::fstatat(d.dirs.staged.fd, QByteArray::number(d.staged[i].n).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            throw kv::AppError(kErrPathFileAccess, QStringLiteral("No se puede escribir en la carpeta de fixes %1: %2; no se instaló nada")
                                                       .arg(shown, kv::errnoText(errno)));
        j.moves << Journal::Move{d.staged[i].n, d.staged[i].path, quint64(st.st_ino)};
    }
    if (const int err = install::writeJournal(d.dirs.tx.fd, j))
        throw kv::AppError(kErrPathFileAccess,
                           QStringLiteral("No se puede escribir el diario de la instalación en %1: %2; no se instaló nada")
                               .arg(shown, kv::errnoText(err)));

    // Then everything into place.
    QString failure;
    for (const QString& rel : std::as_const(j.folders)) {
        const int parent = d.folders->at(parentOf(rel));
        if (parent < 0 || (::mkdirat(parent, native(nameOf(rel)).constData(), 0777) != 0 && errno != EEXIST)) {
            failure = QStringLiteral("No se puede crear la carpeta %1: %2").arg(kv::shownPath(d.rootPath + u'/' + rel), kv::errnoText(errno));
            break;
        }
    }
    for (qsizetype i = 0; failure.isEmpty() && i < j.moves.size(); ++i) {
        const Journal::Move& m = j.moves[i];
        const QByteArray n = QByteArray::number(m.n);
        const QByteArray name = native(nameOf(m.path));
        const int parent = d.folders->at(parentOf(m.path));
        const auto failed = [&](int err) {
            failure = QStringLiteral("No se puede poner en su lugar %1: %2").arg(kv::shownPath(d.rootPath + u'/' + m.path), kv::errnoText(err));
        };
        if (parent < 0) {
            failed(errno);
            break;
        }
        for (int attempt = 0; attempt < 2 && failure.isEmpty(); ++attempt) {
            // What is there is kept aside: a second name of the same file (it stays in its
            // place until the new one replaces it), or moved aside where that is not possible.
            bool kept = ::linkat(parent, name.constData(), d.dirs.aside.fd, n.constData(), 0) == 0;
            if (!kept && errno != ENOENT) {
                if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != ENOSYS) {
                    failed(errno);
                    break;
                }
                kept = ::renameat(parent, name.constData(), d.dirs.aside.fd, n.constData()) == 0;
                if (!kept && errno != ENOENT) {
                    failed(errno);
                    break;
                }
            }
            if (kept) {
                if (::renameat(d.dirs.staged.fd, n.constData(), parent, name.constData()) != 0) failed(errno);
                break;
            }
            // Nothing there: the new file must not replace one that appeared meanwhile.
            if (::renameat2(d.dirs.staged.fd, n.constData(), parent, name.constData(), RENAME_NOREPLACE) == 0) break;
            if (errno == EINVAL && !existsAt(parent, name)) {  // a file system without RENAME_NOREPLACE
                if (::renameat(d.dirs.staged.fd, n.constData(), parent, name.constData()) != 0) failed(errno);
                break;
            }
            if (errno != EEXIST) failed(errno);
            // It appeared: keep it aside like any other.
        }
    }
    d.folders->sync();
    ::fsync(d.dirs.aside.fd);

    if (!failure.isEmpty()) {
        const QString undo = rollBack(j, *d.folders, d.dirs);
        if (!undo.isEmpty()) {
            d.leftForRecovery = true;
            throw kv::AppError(kErrPathFileAccess,
                               failure + QStringLiteral("; no se pudo deshacer (%1): la carpeta de fixes %2 quedó a medias y la "
                                                        "próxima ejecución de tarvex intentará deshacerlo")
                                             .arg(undo, shown));
        }
        throw kv::AppError(kErrPathFileAccess, failure + QStringLiteral("; se deshizo: la carpeta de fixes quedó como estaba"));
    }

    // Committed: from here on the update is in place, and a start after an interruption
    // finishes the clean-up instead of undoing it.
    j.phase = Journal::Committed;
    if (const int err = install::writeJournal(d.dirs.tx.fd, j)) {
        // Without the mark, an interrupted clean-up would be undone: undo it now instead.
        const QString undo = rollBack(j, *d.folders, d.dirs);
        d.leftForRecovery = !undo.isEmpty();
        throw kv::AppError(kErrPathFileAccess,
                           QStringLiteral("No se puede escribir el diario de la instalación en %1: %2; %3")
                               .arg(shown, kv::errnoText(err),
                                    undo.isEmpty() ? QStringLiteral("se deshizo: la carpeta de fixes quedó como estaba")
                                                   : QStringLiteral("no se pudo deshacer (%1)").arg(undo)));
    }
    d.committed = true;
    // What was kept aside and the staging folder go; a failure here leaves only the program's
    // own folder, which the next start clears.
    removeInstallFolder(d.root.fd, d.dirs, true, false, d.rootPath);
}

void FixTransaction::Impl::discard()
{
    if (dirs.tx.fd < 0) {
        if (rootCreated) ::rmdir(native(rootPath).constData());
        return;
    }
    removeInstallFolder(root.fd, dirs, true, rootCreated, rootPath);
}

// ---------------------------------------------------------------------------------------------

namespace {

// What a "diario.nuevo" without a "diario" is.
enum class LoneJournal {
    None,     // there is none
    First,    // the first journal of an install killed before it was renamed: nothing was touched
    Foreign   // anything else (*why says what)
};

LoneJournal loneJournal(int txFd, bool* rootNew, QString* why)
{
    const QString name = kInstallFolder + u'/' + QLatin1String(install::kJournalNewName);
    QString reason;
    const kv::Fd fd(kv::openOwnFileAt(txFd, install::kJournalNewName, O_RDONLY, 0, &reason, kv::OtherNames::Refused));
    if (fd.fd < 0) {
        if (errno == ENOENT) return LoneJournal::None;
        *why = QStringLiteral("%1 no es un archivo de tarvex (%2); no se toca").arg(name, reason);
        return LoneJournal::Foreign;
    }
    if (const QString odd = install::ownershipProblem(fd.fd); !odd.isEmpty()) {
        *why = QStringLiteral("%1 no es un archivo de tarvex (%2); no se toca").arg(name, odd);
        return LoneJournal::Foreign;
    }
    // That journal is a few dozen bytes.
    QByteArray text(4097, '\0');
    qsizetype have = 0;
    while (have < text.size()) {
        const ssize_t n = ::read(fd.fd, text.data() + have, size_t(text.size() - have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = QStringLiteral("%1: %2").arg(name, kv::errnoText(errno));
            return LoneJournal::Foreign;
        }
        if (n == 0) break;
        have += n;
    }
    text.truncate(have);
    if (!install::isFirstJournal(text, rootNew)) {
        *why = QStringLiteral("%1 no es el diario que una instalación escribe al empezar; no se toca").arg(name);
        return LoneJournal::Foreign;
    }
    return LoneJournal::First;
}

}  // namespace

InstallRecovery recoverInstall(const QString& DirFix, RecoveryMode mode)
{
    const bool act = mode == RecoveryMode::Act;
    InstallRecovery r;
    const QFileInfo fi(DirFix);
    if (!fi.isDir()) return r;
    const QString rootPath = fi.canonicalFilePath();
    const QString shown = kv::shownPath(DirFix);
    kv::Fd root(::open(native(rootPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return r;
    struct stat st;
    if (::fstatat(root.fd, native(kInstallFolder).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return r;
    const auto failed = [&](const QString& why) {
        r.what = InstallRecovery::Failed;
        r.line = QStringLiteral("No se pudo revisar la instalación interrumpida en %1: %2").arg(shown, why);
        return r;
    };
    // What was found; a look that changes nothing says what the next run will do.
    const auto found = [&](InstallRecovery::What what, const QString& line) {
        r.what = what;
        r.line = act ? line
                     : QStringLiteral("En %1 hay una instalación interrumpida: la próxima ejecución la deshará (o la terminará) "
                                      "antes de seguir")
                           .arg(shown);
        return r;
    };
    const QString discarded = QStringLiteral("Instalación interrumpida en %1 antes de tocar la carpeta de fixes: se borró lo "
                                             "que había preparado")
                                  .arg(shown);
    if (!S_ISDIR(st.st_mode))
        return failed(QStringLiteral("%1 no es una carpeta de tarvex (es un enlace o un archivo); no se toca").arg(kInstallFolder));
    if (!lockFolder(root.fd)) {
        r.what = InstallRecovery::Busy;
        r.line = QStringLiteral("Otra ejecución de tarvex está instalando en %1; su instalación no se revisa").arg(shown);
        return r;
    }
    InstallDirs dirs;
    if (!dirs.open(root.fd)) {
        if (errno == ENOENT) return r;  // the other install ended meanwhile
        return failed(kv::errnoText(errno));
    }
    // Everything is checked before anything is changed: a folder, a journal or a file that is not
    // the program's leaves the whole install folder, and the fix folder, as they are.
    if (const QString odd = checkInstallFolder(dirs); !odd.isEmpty()) return failed(odd);
    int err = 0;
    QString why;
    const std::optional<Journal> j = install::readJournal(dirs.tx.fd, &err, &why);
    if (!j && err != 0) return failed(why.isEmpty() ? kv::errnoText(err) : why);
    if (const QString odd = foreignIn(dirs, j.has_value()); !odd.isEmpty()) return failed(odd);
    if (!j) {
        // No journal: the install was killed before its first journal had its name, so it staged
        // nothing: there is only that journal, half written or whole, and empty folders.
        bool rootNew = false;
        QString lone;
        const LoneJournal l = loneJournal(dirs.tx.fd, &rootNew, &lone);
        if (l == LoneJournal::Foreign) return failed(lone);
        if (act) {
            if (l == LoneJournal::First && ::unlinkat(dirs.tx.fd, install::kJournalNewName, 0) != 0 && errno != ENOENT)
                return failed(kv::errnoText(errno));
            const QString left = removeInstallFolder(root.fd, dirs, false, rootNew, rootPath);
            if (!left.isEmpty()) return failed(left);
        }
        if (l == LoneJournal::None) return found(InstallRecovery::Discarded, discarded);
        return found(InstallRecovery::Discarded,
                     QStringLiteral("Instalación interrumpida en %1 al empezar, antes de tocar la carpeta de fixes: se borró su "
                                    "diario a medio escribir (%2/%3)")
                         .arg(shown, kInstallFolder, QLatin1String(install::kJournalNewName)));
    }
    Folders folders(root.fd);
    switch (j->phase) {
    case Journal::Preparing:
        found(InstallRecovery::Discarded, discarded);
        break;
    case Journal::Moving: {
        const QString undo = rollBack(*j, folders, dirs, !act);
        if (!undo.isEmpty()) return failed(QStringLiteral("no se pudo deshacer (%1)").arg(undo));
        found(InstallRecovery::RolledBack,
              QStringLiteral("Instalación interrumpida en %1: se deshizo, la carpeta de fixes quedó como antes de esa "
                             "ejecución (%2 archivos devueltos a su estado anterior)")
                  .arg(shown)
                  .arg(j->moves.size()));
        break;
    }
    case Journal::Committed:
        found(InstallRecovery::Finished,
              QStringLiteral("Instalación interrumpida en %1 después de confirmada: se terminó, la carpeta de fixes tiene "
                             "la actualización completa")
                  .arg(shown));
        break;
    }
    if (act) {
        const QString left = removeInstallFolder(root.fd, dirs, true, j->phase != Journal::Committed && j->rootNew, rootPath);
        if (!left.isEmpty()) return failed(left);
    }
    return r;
}

}  // namespace tarvex
