#include "install.h"

#include "ownfile.h"

#include "clock.h"
#include "fix_folder.h"
#include "ini.h"
#include "program.h"
#include "sysfile.h"
#include "textcodec.h"
#include "transaction.h"
#include "unpack.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex {
namespace {


// The files directly in a folder (hidden ones too), or an error when it cannot be read.
QFileInfoList filesIn(const QString& folder)
{
    const QFileInfo fi(folder);
    if (!fi.isDir())
        throw kv::AppError(kErrPathNotFound, QStringLiteral("No se encontró la ruta de acceso %1").arg(kv::shownPath(folder)));
    if (!fi.isReadable())
        throw kv::AppError(kErrPermissionDenied, QStringLiteral("Permiso denegado: %1").arg(kv::shownPath(folder)));
    return QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// Creates one folder level when it does not exist.
void makeFolder(const QString& folder)
{
    if (QFileInfo(folder).isDir()) return;
    if (::mkdir(kv::nativePath(folder).constData(), 0777) != 0 && errno != EEXIST)
        throw kv::AppError(errno == ENOENT ? kErrPathNotFound : kErrPathFileAccess,
                           QStringLiteral("No se puede crear la carpeta %1: %2").arg(kv::shownPath(folder), kv::errnoText(errno)));
    if (!QFileInfo(folder).isDir())
        throw kv::AppError(kErrPathFileAccess, QStringLiteral("%1 no es una carpeta").arg(kv::shownPath(folder)));
}


// Copies a file into a folder, replacing a file of the same name there. The copy is written
// under a temporary name beside its place, keeps the source's time and permission bits, and is
// renamed into place once it is on disk.
void copyInto(const QString& source, const QString& folder)
{
    const QString name = QFileInfo(source).fileName();
    const QString dest = QDir(folder).filePath(name);
    auto fail = [&](int err) {
        return kv::AppError(
            err == EACCES || err == EPERM ? kErrPermissionDenied : kErrPathFileAccess,
            QStringLiteral("No se puede copiar %1 en %2: %3").arg(kv::shownPath(source), kv::shownPath(folder), kv::errnoText(err)));
    };
    kv::Fd in(::open(kv::nativePath(source).constData(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) throw fail(errno);
    struct stat sb;
    if (::fstat(in.fd, &sb) != 0) throw fail(errno);

    QByteArray tmp = kv::nativePath(QDir(folder).filePath(QStringLiteral(".%1.XXXXXX").arg(name)));
    kv::Fd out(::mkstemp(tmp.data()));
    if (out.fd < 0) throw fail(errno);
    struct Unlink {
        const QByteArray* path;
        bool armed = true;
        ~Unlink()
        {
            if (armed) ::unlink(path->constData());
        }
    } cleanup{&tmp};

    std::vector<char> buf(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fail(errno);
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.fd, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                throw fail(errno);
            }
            done += w;
        }
    }
    ::fchmod(out.fd, sb.st_mode & 0777);
    const timespec times[2] = {sb.st_atim, sb.st_mtim};
    ::futimens(out.fd, times);
    if (::fsync(out.fd) != 0) throw fail(errno);
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) throw fail(errno);
    if (::rename(tmp.constData(), kv::nativePath(dest).constData()) != 0) throw fail(errno);
    cleanup.armed = false;
}

// Starts a program detached: no arguments, no shell, its own folder as working folder, the
// standard streams on the null device (a scheduler that waits for the run's output must not
// wait for the program's too), its own session so that it outlives this program.
bool startDetached(const QString& program, QString* why)
{
    const QFileInfo fi(program);
    if (!fi.isFile()) {
        *why = QStringLiteral("No se encontró el archivo");
        return false;
    }
    QProcess p;
    p.setProgram(fi.absoluteFilePath());
    p.setArguments({});
    p.setWorkingDirectory(fi.absolutePath());
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    // startDetached takes no child modifier (Qt 6.4): tarvex's descriptors (the working folder's
    // lock, the daily log, a connection, the window's sockets) are marked close-on-exec here, or
    // a sibling program that outlives the run would hold them.
    kv::closeInheritedDescriptorsOnExec();
    if (!p.startDetached(&pid)) {
        *why = p.errorString();
        return false;
    }
    if (pid <= 0) {
        why->clear();
        return false;
    }
    return true;
}

// A folder as the run keeps it, with its closing separator.
QString withSep(const QString& folder)
{
    return folder.endsWith(QLatin1Char('/')) || folder.endsWith(QDir::separator()) ? folder : folder + QLatin1Char('/');
}

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

}  // namespace

bool isReadOnlyFile(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && !(info.permissions() & QFileDevice::WriteOwner);
}

QStringList TmpLimp(const QString& DirVrs, InstallHost& host, bool dryRun, const QSet<QString>& keep)
{
    host.Log_Msg(QStringLiteral("TmpLimp"));
    QStringList deleted;
    // A dry run before the first real one finds no working folder: nothing to delete.
    if (dryRun && !QFileInfo(DirVrs).exists()) return deleted;
    for (const QFileInfo& fi : filesIn(DirVrs)) {
        if (fi.fileName().left(5).toUpper() != QLatin1String("TEMP.") || keep.contains(fi.fileName())) continue;
        deleted << fi.fileName();
        if (dryRun) {
            host.Log_Msg(QStringLiteral("Se borraría ") + kv::printable(fi.fileName()));
            continue;
        }
        if (isReadOnlyFile(fi.filePath()))
            throw kv::AppError(kErrPermissionDenied, QStringLiteral("No se pudo borrar el archivo %1: es de solo lectura")
                                                         .arg(kv::shownPath(fi.filePath())));
        if (::unlink(kv::nativePath(fi.filePath()).constData()) != 0 && errno != ENOENT)
            throw kv::AppError(
                errno == EACCES || errno == EPERM ? kErrPermissionDenied : kErrPathFileAccess,
                QStringLiteral("No se pudo borrar el archivo %1: %2").arg(kv::shownPath(fi.filePath()), kv::errnoText(errno)));
    }
    return deleted;
}

bool packageOrderLess(const QString& a, const QString& b)
{
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            // Leading zeros do not count; then the longer number is the greater.
            qsizetype si = i, sj = j;
            while (si + 1 < ei && a[si] == QLatin1Char('0')) ++si;
            while (sj + 1 < ej && b[sj] == QLatin1Char('0')) ++sj;
            if (ei - si != ej - sj) return ei - si < ej - sj;
            const int c = QStringView(a).mid(si, ei - si).compare(QStringView(b).mid(sj, ej - sj));
            if (c != 0) return c < 0;
            i = ei;
            j = ej;
            continue;
        }
        const QChar ca = a[i].toUpper(), cb = b[j].toUpper();
        if (ca != cb) return ca < cb;
        ++i;
        ++j;
    }
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
    return a < b;  // names that differ only in case or leading zeros: still one fixed order
}

namespace {

QString filesText(qsizetype n)
{
    return n == 1 ? QStringLiteral("1 archivo") : QStringLiteral("%1 archivos").arg(n);
}

// The packages of the folder that the list names, in the order they are installed; a line for
// each package the list does not name.
QStringList listedPackages(const QFileInfoList& files, const QList<ListedPackage>& listed, FixAplResult& result,
                           InstallHost& host)
{
    QSet<QString> wanted;
    for (const ListedPackage& p : listed) wanted.insert(p.file.toUpper());
    QStringList chosen;
    for (const QFileInfo& fi : files) {
        const QString name = fi.fileName();
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        if (dot < 0 || name.mid(dot + 1).toUpper() != QLatin1String("ZIP")) continue;
        // A download in progress or kept to resume (no list names a package "Temp."): no package.
        if (name.left(5).toUpper() == QLatin1String("TEMP.")) continue;
        if (wanted.contains(name.toUpper())) {
            chosen << name;
        } else {
            // Another version of a component (withdrawn, or older and not yet cleaned up), or a
            // component the list no longer names: never installed by this run.
            host.Log_Msg(QStringLiteral("Paquete ") + kv::printable(name) +
                         QStringLiteral(" no figura en la lista de esta ejecución, no se desempaqueta"));
            result.skipped << name;
        }
    }
    return chosen;
}

// The packages of DirVrs that the run installs, in order (what the run deletes before the install
// left out; in a dry run, also what the run would fetch first, whose contents are not known yet).
QStringList packagesToInstall(const QString& DirVrs, const QList<ListedPackage>& listed, bool dryRun,
                              const QStringList& deletedBefore, FixAplResult& result, InstallHost& host)
{
    // A dry run before the first real one finds no working folder: no package there yet.
    QFileInfoList files = dryRun && !QFileInfo(DirVrs).exists() ? QFileInfoList() : filesIn(DirVrs);
    files.removeIf([&](const QFileInfo& fi) { return deletedBefore.contains(fi.fileName()); });
    std::sort(files.begin(), files.end(),
              [](const QFileInfo& x, const QFileInfo& y) { return packageOrderLess(x.fileName(), y.fileName()); });
    QStringList chosen = listedPackages(files, listed, result, host);
    for (const ListedPackage& p : listed)
        if (p.pending) chosen.removeIf([&](const QString& c) { return c.compare(p.file, Qt::CaseInsensitive) == 0; });
    return chosen;
}

// Whether every package that the run fetched is there: the suite's components go together.
bool nothingMissing(const QList<ListedPackage>& listed, const QStringList& chosen, FixAplResult& result, InstallHost& host)
{
    for (const ListedPackage& p : listed) {
        if (!p.required || p.pending) continue;
        if (std::any_of(chosen.begin(), chosen.end(), [&](const QString& c) { return c.compare(p.file, Qt::CaseInsensitive) == 0; }))
            continue;
        const QString line = QStringLiteral("Falta el paquete ") + kv::printable(p.file) + QStringLiteral(" que nombra la lista: no se instala nada");
        host.Log_Msg(line);
        if (result.reason.isEmpty()) result.reason = line;
        result.failed << p.file;
    }
    return result.failed.isEmpty();
}

// The lines of what the packages did (or, in a dry run, would do) to the fix folder.
void reportPackages(const QList<install::PackagePlan>& packages, bool dryRun, FixAplResult& result, InstallHost& host)
{
    for (const install::PackagePlan& p : packages) {
        const QString name = kv::printable(QFileInfo(p.path).fileName());
        result.unpacked << QFileInfo(p.path).fileName();
        if (!dryRun) {
            host.Log_Msg(QStringLiteral("%1: reemplazó %2 y agregó %3").arg(name, filesText(p.replaced.size()), filesText(p.added.size())));
            continue;
        }
        for (const QString& f : p.replaced) host.Log_Msg(name + QStringLiteral(" reemplazaría ") + kv::printable(f));
        for (const QString& f : p.added) host.Log_Msg(name + QStringLiteral(" agregaría ") + kv::printable(f));
        host.Log_Msg(QStringLiteral("%1: reemplazaría %2 y agregaría %3").arg(name, filesText(p.replaced.size()), filesText(p.added.size())));
    }
}

// Dry run: whether KV_Morvik.exe would be started after the install.
bool morvikWouldStart(const QString& morvik, const QList<install::PackagePlan>& packages, bool fetchesFirst, InstallHost& host)
{
    const auto brings = [](const install::PackagePlan& p) {
        return p.added.contains(QStringLiteral("KV_Morvik.exe")) || p.replaced.contains(QStringLiteral("KV_Morvik.exe"));
    };
    if (QFileInfo(morvik).isFile() || std::any_of(packages.begin(), packages.end(), brings)) {
        host.Log_Msg(QStringLiteral("Se iniciaría ") + kv::shownPath(morvik));
        return true;
    }
    if (fetchesFirst) {
        host.Log_Msg(QStringLiteral("Se iniciaría ") + kv::shownPath(morvik) +
                     QStringLiteral(" si alguno de los paquetes por bajar lo trae; hoy no existe"));
        return true;
    }
    host.Log_Msg(QStringLiteral("No se iniciaría ") + kv::shownPath(morvik) + QStringLiteral(": no existe"));
    return false;
}

}  // namespace

FixAplResult Fix_Apl(const QString& DirVrs, const QString& DirFix, const QList<ListedPackage>& listed, InstallHost& host,
                     bool dryRun, const QStringList& deletedBefore)
{
    FixAplResult result;
    const QString notApplied =
        QStringLiteral("Actualización no aplicada: la carpeta de fixes %1 quedó como estaba").arg(kv::shownPath(DirFix));
    const QStringList chosen = packagesToInstall(DirVrs, listed, dryRun, deletedBefore, result, host);
    QStringList pending;  // dry run: what the run would fetch first
    for (const ListedPackage& p : listed)
        if (p.pending) pending << p.file;
    if (!dryRun && !nothingMissing(listed, chosen, result, host)) {
        host.Log_Msg(notApplied);
        return result;
    }

    // An install that a killed program left is undone (or finished) first. A dry run checks it as
    // the real run does (the start of the run said what the real run will do with it): one that
    // cannot be undone stops the install, as the real run's install refuses to start over it.
    const InstallRecovery left = recoverInstall(DirFix, dryRun ? RecoveryMode::Inspect : RecoveryMode::Act);
    if (left.what != InstallRecovery::Nothing && (!dryRun || left.what == InstallRecovery::Failed)) host.Log_Msg(left.line);
    if (dryRun && left.what == InstallRecovery::Failed) {
        result.failed << kv::shownPath(DirFix);
        result.reason = left.line;
        return result;
    }

    // Every package checked and planned, the space checked, every file staged, then moved in.
    std::optional<FixTransaction> t;
    QString failedPackage;  // the package the failure belongs to, when it belongs to one
    bool staged = false;    // every package staged: a failure from here on is no package's
    try {
        t.emplace(DirFix);
        for (const QString& name : chosen) {
            if (host.stopRequested()) throw InstallStopped{};
            const QString path = withSep(DirVrs) + name;
            if (!host.mayUnpack(path, name)) {
                result.failed << name;
                host.Log_Msg(notApplied);
                return result;
            }
            failedPackage = name;
            host.Log_Msg((dryRun ? QStringLiteral("Se desempaquetaría ") : QStringLiteral("Desempaquetar ")) + kv::shownPath(path));
            t->plan(path);
        }
        failedPackage.clear();
        for (const QString& p : std::as_const(pending))
            host.Log_Msg(QStringLiteral("Se desempaquetaría ") + kv::printable(p) +
                         QStringLiteral(" una vez bajado; lo que contiene no se sabe antes"));
        t->checkSpace();
        if (!dryRun) {
            t->stage([&host] {
                host.processEvents();
                if (host.stopRequested()) throw InstallStopped{};
            });
            if (host.stopRequested()) throw InstallStopped{};
            staged = true;
            t->commit();
        }
    } catch (const kv::AppError& e) {
        if (t && failedPackage.isEmpty() && !staged && !t->stagedPackage().isEmpty() && !dryRun)
            failedPackage = QFileInfo(t->stagedPackage()).fileName();
        host.Log_Msg(e.description());
        result.reason = e.description();
        if (!failedPackage.isEmpty()) {
            const QString line = QStringLiteral("Error desempaquetando ") + kv::printable(failedPackage);
            host.Log_Msg(line);
            result.reason = line + QStringLiteral(": ") + result.reason;
        }
        result.failed << (failedPackage.isEmpty() ? kv::shownPath(DirFix) : failedPackage);
        if (!dryRun) host.Log_Msg(notApplied);
        return result;
    }
    result.applied = true;
    reportPackages(t->packages(), dryRun, result, host);
    if (!t->packages().isEmpty() && !dryRun)
        host.Log_Msg(QStringLiteral("Actualización aplicada completa en %1: %2 paquete(s)")
                         .arg(kv::shownPath(DirFix))
                         .arg(t->packages().size()));

    // KV_Morvik.exe only after a committed install; a run told to end does not start it.
    if (host.stopRequested()) throw InstallStopped{};
    const QString morvik = withSep(DirFix) + QStringLiteral("KV_Morvik.exe");
    result.programStarted = dryRun ? morvikWouldStart(morvik, t->packages(), !pending.isEmpty(), host) : Prg_Eje(morvik, host);
    return result;
}

bool Zip_Dsmp(const QString& P, const QString& DirVrs, const QString& DirFix, InstallHost& host)
{
    try {
        host.Log_Msg(QStringLiteral("Desempaquetar ") + kv::shownPath(P));
        makeFolder(DirVrs);  // Tbj_Crear
        const InstallRecovery left = recoverInstall(DirFix);
        if (left.what != InstallRecovery::Nothing) host.Log_Msg(left.line);
        // A stop between two files leaves the package out whole: nothing of it is in place
        // before all of it has been written.
        unpackPackage(P, DirFix, [&host] {
            host.processEvents();
            if (host.stopRequested()) throw InstallStopped{};
        });
        return true;
    } catch (const kv::AppError& e) {
        host.Log_Msg(e.description());
    } catch (const std::exception& e) {
        host.Log_Msg(QString::fromLocal8Bit(e.what()));
    }
    return false;
}

bool Prg_Eje(const QString& P, InstallHost& host)
{
    QString why;
    if (startDetached(P, &why)) return true;
    if (why.isEmpty())
        host.Log_Msg(QStringLiteral("Error Ejecutando programa"));
    else
        host.Log_Msg(QStringLiteral("Error ejecutando ") + kv::shownPath(P) + QStringLiteral(" :") + why);
    return false;
}

bool Kavrin_Eje(const QString& programFolder, InstallHost& host)
{
    const QString P = QDir(programFolder).filePath(QStringLiteral("Kavrin.exe"));
    if (!QFileInfo(P).isFile()) {
        host.message(QStringLiteral("No encuentro el archivo Kavrin.exe"), 16, QStringLiteral("Error"));
        return false;
    }
    QString why;
    if (startDetached(P, &why)) return true;
    host.message(QStringLiteral("Error ejecutando ") + kv::shownPath(P) + QStringLiteral(" :") + why, 16,
                 QStringLiteral("Error"));
    return false;
}

bool Fix_Resp(const QString& ArchIni, const QString& programFolder, InstallHost& host)
{
    try {
        QString F = kv::ReadIniValueWhole(ArchIni, QStringLiteral("CFG"), QStringLiteral("DirFix"), programFolder);
        F = QDir::fromNativeSeparators(F);
        if (F.size() > 1 && F.endsWith(QLatin1Char('/'))) F.chop(1);
        if (F.isEmpty() || F == QLatin1String("/"))
            throw kv::AppError(
                kErrPathNotFound,
                QStringLiteral("La carpeta de fixes \"%1\" no está dentro de otra carpeta").arg(kv::shownPath(F)));
        // The backup goes beside the fix folder: never beside (and from) a folder of the system.
        if (const QString why = fixFolderProblem(F); !why.isEmpty())
            throw kv::AppError(kErrPathFileAccess, QStringLiteral("La carpeta de fixes %1 %2").arg(kv::shownPath(F), why));
        QString parent = QFileInfo(F).absolutePath();
        if (!parent.endsWith(QLatin1Char('/'))) parent += QLatin1Char('/');
        const QString D = parent + QStringLiteral("Fix") +
                          kv::clock().now().date().toString(QStringLiteral("yyyyMMdd")) + QLatin1Char('/');

        // What is to be copied is checked before the dated folder is made, so that a missing or
        // empty fix folder leaves no empty backup folder behind.
        QFileInfoList files = filesIn(F);
        files.erase(std::remove_if(files.begin(), files.end(), [](const QFileInfo& fi) { return !fi.isFile(); }),
                    files.end());
        if (files.isEmpty())
            throw kv::AppError(
                kErrFileNotFound,
                QStringLiteral("No se encontró el archivo: la carpeta %1 no tiene archivos").arg(kv::shownPath(F)));

        makeFolder(D);
        host.Log_Msg(QStringLiteral("Respaldando en ") + kv::shownPath(D) + QStringLiteral("..."));
        for (const QFileInfo& fi : std::as_const(files)) {
            copyInto(fi.filePath(), D);
            host.processEvents();
        }
        host.Log_Msg(QStringLiteral("Respaldo Listo"));
        return true;
    } catch (const kv::AppError& e) {
        host.Log_Msg(QStringLiteral("Error Respaldando \r\n") + e.description());
    }
    return false;
}

}  // namespace tarvex
