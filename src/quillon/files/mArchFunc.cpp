#include "mArchFunc.h"

#include "dialogs.h"
#include "filecopy.h"
#include "program.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>

#include <unistd.h>

namespace quillon {
namespace {

// Error numbers of the file operations, as the runtime of the original program numbered them.
constexpr int kErrPermissionDenied = 70;
constexpr int kErrPathFileAccess = 75;
constexpr int kErrPathNotFound = 76;

void deleteOrThrow(const QString& file)
{
#ifdef Q_OS_WIN
    // A read-only file must lose the attribute before it can be deleted.
    QFile::setPermissions(file, QFile::permissions(file) | QFileDevice::WriteOwner);
#endif
    if (::unlink(QFile::encodeName(file).constData()) == 0) return;
    const int err = errno;
    if (err == ENOENT) return;
    throw kv::AppError(err == EACCES || err == EPERM ? kErrPermissionDenied : kErrPathFileAccess,
                       QStringLiteral("No se pudo borrar el archivo %1: %2")
                           .arg(QDir::toNativeSeparators(file), fileio::reason(err)),
                       QStringLiteral("Arch_Brr"));
}

// Shows the progress of one transfer on the window (no log lines) and lets it repaint now
// and then; hides the display at the end, whatever happened.
class TransferProgress {
public:
    TransferProgress(kv::StatusSink* status, QString label) : status_(status), label_(std::move(label))
    {
        clock_.start();
    }
    ~TransferProgress()
    {
        if (status_ && shown_) status_->progress(label_, -1);
    }
    void operator()(qint64 done, qint64 total)
    {
        if (!status_) return;
        const int pct = total > 0 ? static_cast<int>(qMin<qint64>(100, done * 100 / total)) : 100;
        if (pct != last_) {
            last_ = pct;
            shown_ = true;
            status_->progress(label_, pct);
        }
        if (clock_.elapsed() >= 100) {
            status_->processEvents();
            clock_.restart();
        }
    }

private:
    kv::StatusSink* status_;
    QString label_;
    QElapsedTimer clock_;
    int last_ = -1;
    bool shown_ = false;
};

QString transferFailure(const QString& what, const QString& source, const QString& destination,
                        const QString& why)
{
    return QStringLiteral("No se pudo %1 el archivo.\r\nOrigen: %2\r\nDestino: %3\r\nMotivo: %4")
        .arg(what, QDir::toNativeSeparators(source), QDir::toNativeSeparators(destination), why);
}

}  // namespace

QChar Pth_Sep()
{
#ifdef Q_OS_WIN
    return QLatin1Char('\\');
#else
    return QLatin1Char('/');
#endif
}

QString Pth_Bsl(const QString& folder)
{
    if (folder.endsWith(Pth_Sep())) return folder;
    return folder + Pth_Sep();
}

QString Pth_Dir(const QString& path, bool dropSeparator)
{
    const qsizetype at = path.lastIndexOf(Pth_Sep());
    if (at < 0) return path;
    if (dropSeparator && at > 0) return path.left(at);
    return path.left(at + 1);
}

void Pth_Div(const QString& path, QString& folder, QString& file)
{
    const qsizetype at = path.lastIndexOf(Pth_Sep());
    if (at < 0) {
        file = path;
        return;
    }
    folder = path.left(at).trimmed();
    file = path.mid(at + 1).trimmed();
}

QString Arch_Nom(const QString& path)
{
    const qsizetype at = path.lastIndexOf(Pth_Sep());
    return at < 0 ? path : path.mid(at + 1);
}

QString Arch_Ext(const QString& fileName)
{
    const QString name = fileName.trimmed();
    const qsizetype at = name.lastIndexOf(QLatin1Char('.'));
    return at < 0 ? QString() : name.mid(at + 1).toUpper();
}

QString Arch_Prf(const QString& path, const QString& prefix, const QString& separator)
{
    if (prefix.trimmed().isEmpty()) return path;
    if (!path.contains(Pth_Sep())) return prefix + separator + path;
    QString folder, file;
    Pth_Div(path, folder, file);
    return Pth_Bsl(folder) + prefix + separator + file;
}

QString Tmp_Pth()
{
    QString t = QDir::toNativeSeparators(QDir::tempPath());
    const qsizetype nul = t.indexOf(QChar(0));
    if (nul >= 0) t.truncate(nul);
    return Pth_Bsl(t);
}

void Arch_Brr(const QString& file)
{
    QFileInfo fi(file);
    if (!fi.exists() && !fi.isSymLink()) return;
    if (fi.isDir()) return;
    deleteOrThrow(file);
}

bool Arch_Cop(const QString& source, const QString& destination, kv::StatusSink* status,
              kv::MessageSink* messages)
{
    QString why;
    bool done;
    {
        TransferProgress progress(status, QStringLiteral("Copiando %1").arg(Arch_Nom(source)));
        done = fileio::copyFile(source, destination, fileio::Durability::Cached, std::ref(progress), &why);
    }
    if (!done && messages)
        messages->Msg_Dsp(transferFailure(QStringLiteral("copiar"), source, destination, why), kv::MsgCritical, {});
    return done;
}

bool Arch_Mov(const QString& source, const QString& destination, kv::StatusSink* status,
              kv::MessageSink* messages)
{
    QString why;
    bool sourceLeft = false;
    bool done;
    {
        TransferProgress progress(status, QStringLiteral("Moviendo %1").arg(Arch_Nom(source)));
        done = fileio::moveFile(source, destination, std::ref(progress), &why, &sourceLeft);
    }
    if (!done && messages)
        messages->Msg_Dsp(transferFailure(QStringLiteral("mover"), source, destination, why), kv::MsgCritical, {});
    return done;
}

void Arch_BrrAnt(const QString& folder, const QString& extension, const QDateTime& limit)
{
    const QString ext = extension.trimmed().toUpper();
    QFileInfo dir(folder);
    if (!dir.isDir())
        throw kv::AppError(kErrPathNotFound,
                           QStringLiteral("No se encontró la ruta de acceso %1").arg(QDir::toNativeSeparators(folder)),
                           QStringLiteral("Arch_BrrAnt"));
    const qint64 limitMs = limit.toMSecsSinceEpoch();
    // Files directly in the folder, hidden ones too; subfolders are not entered.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QFileInfo fi = it.fileInfo();
        if (Arch_Ext(fi.fileName()) != ext) continue;
        if (fi.lastModified().toMSecsSinceEpoch() >= limitMs) continue;
        deleteOrThrow(fi.filePath());
    }
}

void Exe_Cmd(const QString& command, QWidget* owner)
{
    const QString text = command.trimmed();
    if (text.isEmpty()) return;
    QString target = text;
    QString folder = Pth_Dir(text);
    if (!text.contains(Pth_Sep())) {
        // A bare name: the program folder first, then the PATH. It runs in the program folder.
        folder = kv::programFolder();
        if (folder.isEmpty()) folder = QDir::currentPath();
        const QString local = QDir(folder).filePath(text);
        if (QFileInfo::exists(local)) {
            target = local;
        } else {
            const QString onPath = QStandardPaths::findExecutable(text);
            if (!onPath.isEmpty()) target = onPath;
        }
        folder = Pth_Bsl(folder);
    }
    const QFileInfo fi(target);
    if (fi.isFile() && fi.isExecutable()) {
        QProcess::startDetached(fi.absoluteFilePath(), {}, QFileInfo(folder).absoluteFilePath());
        return;
    }
    kv::dialogs().shellOpen(owner, target, folder);
}

}  // namespace quillon
