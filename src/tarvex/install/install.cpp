#include "install.h"

#include "clock.h"
#include "ini.h"
#include "program.h"
#include "sysfile.h"
#include "unpack.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

void TmpLimp(const QString& DirVrs, InstallHost& host)
{
    host.Log_Msg(QStringLiteral("TmpLimp"));
    for (const QFileInfo& fi : filesIn(DirVrs)) {
        if (fi.fileName().left(5).toUpper() != QLatin1String("TEMP.")) continue;
        if (::unlink(kv::nativePath(fi.filePath()).constData()) != 0 && errno != ENOENT)
            throw kv::AppError(
                errno == EACCES || errno == EPERM ? kErrPermissionDenied : kErrPathFileAccess,
                QStringLiteral("No se pudo borrar el archivo %1: %2").arg(kv::shownPath(fi.filePath()), kv::errnoText(errno)));
    }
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

FixAplResult Fix_Apl(const QString& DirVrs, const QString& DirFix, InstallHost& host)
{
    FixAplResult result;
    QFileInfoList files = filesIn(DirVrs);
    std::sort(files.begin(), files.end(),
              [](const QFileInfo& x, const QFileInfo& y) { return packageOrderLess(x.fileName(), y.fileName()); });
    for (const QFileInfo& fi : std::as_const(files)) {
        const QString name = fi.fileName();
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        if (dot < 0) continue;
        if (name.mid(dot + 1).toUpper() != QLatin1String("ZIP")) continue;
        if (host.stopRequested()) throw InstallStopped{};
        if (!host.mayUnpack(withSep(DirVrs) + name, name)) {
            result.skipped << name;
            continue;
        }
        if (Zip_Dsmp(withSep(DirVrs) + name, DirVrs, DirFix, host)) {
            result.unpacked << name;
        } else {
            host.Log_Msg(QStringLiteral("Error desempaquetando ") + name);
            result.failed << name;
        }
    }
    // A run told to end does not start the suite's program on its way out.
    if (host.stopRequested()) throw InstallStopped{};
    result.programStarted = Prg_Eje(withSep(DirFix) + QStringLiteral("KV_Morvik.exe"), host);
    return result;
}

bool Zip_Dsmp(const QString& P, const QString& DirVrs, const QString& DirFix, InstallHost& host)
{
    try {
        host.Log_Msg(QStringLiteral("Desempaquetar ") + kv::shownPath(P));
        makeFolder(DirVrs);  // Tbj_Crear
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
        QString F = kv::ReadIniValue(ArchIni, QStringLiteral("CFG"), QStringLiteral("DirFix"), programFolder);
        F = QDir::fromNativeSeparators(F);
        if (F.size() > 1 && F.endsWith(QLatin1Char('/'))) F.chop(1);
        if (F.isEmpty() || F == QLatin1String("/"))
            throw kv::AppError(
                kErrPathNotFound,
                QStringLiteral("La carpeta de fixes \"%1\" no está dentro de otra carpeta").arg(kv::shownPath(F)));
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
