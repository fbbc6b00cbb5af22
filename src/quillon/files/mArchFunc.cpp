/*
 * Path helpers build the backup's file names with the platform separator, and the file operations
 * act on them. Deletion turns errno into a kv::AppError. Single-file copy and move go to fileio,
 * with a TransferProgress forwarding the progress to the status sink. Set transfers go through
 * transferSet, which stages every file under a part name before any is renamed into place. A purge
 * by age, the listing of archive volumes and the launch of the final command complete the set.
 * Transfer failures go to the message sink and give false; deletions, the purge and the backup
 * folder check throw instead.
 */
#include "mArchFunc.h"

#include "dialogs.h"
#include "filecopy.h"
#include "ownfile.h"
#include "program.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace quillon {
namespace {

// Error numbers of the file operations, as the runtime of the original program numbered them.
constexpr int kErrPermissionDenied = 70;
// These are the numbers carried by the kv::AppError of these operations. The permission number is
// used for EACCES or EPERM and for a backup folder owned by another user. The access number is
// used for every other failure, and the not-found number for a purge folder that is missing.
constexpr int kErrPathFileAccess = 75;
constexpr int kErrPathNotFound = 76;

// Removes the name with unlink, so a link goes and its target stays. A name already gone (ENOENT)
// counts as done, so a purge racing with another deletion does not fail. EACCES and EPERM throw
// the permission number and any other errno the access number, with the errno's reason text in the
// message.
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
    // The clock starts with the object, so the first event processing comes 100 ms into the
    // transfer at the earliest.
    TransferProgress(kv::StatusSink* status, QString label) : status_(status), label_(std::move(label))
    {
        clock_.start();
    }
    // Sends -1 only when a percentage was shown, so a transfer that never reported leaves the
    // display alone. The callers scope the object in a block so that this runs before any failure
    // message appears.
    ~TransferProgress()
    {
        if (status_ && shown_) status_->progress(label_, -1);
    }
    void operator()(qint64 done, qint64 total)
    {
        if (!status_) return;
        // The percentage is an integer clamped to 100, and a total of 0 (an empty file) reads as
        // 100; for example 512 of 2048 bytes gives 25. Only a changed value reaches the sink, so a
        // large file produces about one update per percent however small its parts are.
        const int pct = total > 0 ? static_cast<int>(qMin<qint64>(100, done * 100 / total)) : 100;
        if (pct != last_) {
            last_ = pct;
            shown_ = true;
            status_->progress(label_, pct);
        }
        // Events are processed at most every 100 ms, whatever the pace of the parts, so the window
        // repaints during a long copy without the copy spending its time in the event loop.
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

// The verb is "copiar" or "mover", the paths are shown with native separators, and the lines are
// separated by CR LF.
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

// Only the last character is looked at: "a//" stays as it is, and "a" becomes "a/" on POSIX.
QString Pth_Bsl(const QString& folder)
{
    if (folder.endsWith(Pth_Sep())) return folder;
    return folder + Pth_Sep();
}

// On POSIX, "/a/b/c" gives "/a/b/", or "/a/b" with dropSeparator. "/c" gives "/" either way,
// because a separator at position 0 is kept so that the root is not lost.
QString Pth_Dir(const QString& path, bool dropSeparator)
{
    const qsizetype at = path.lastIndexOf(Pth_Sep());
    if (at < 0) return path;
    if (dropSeparator && at > 0) return path.left(at);
    return path.left(at + 1);
}

// For example, "/data/ x.bak" gives folder "/data" and file "x.bak": each half is trimmed after
// the split, not the whole path before it.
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

// For example, " Backup.tar.gz " gives "GZ", ".hidden" gives "HIDDEN", and a name ending in "."
// gives an empty text.
QString Arch_Ext(const QString& fileName)
{
    const QString name = fileName.trimmed();
    const qsizetype at = name.lastIndexOf(QLatin1Char('.'));
    return at < 0 ? QString() : name.mid(at + 1).toUpper();
}

// For example, prefix "old" with separator "_" turns "/bak/db.bak" into "/bak/old_db.bak" and a
// bare "db.bak" into "old_db.bak". A path in the root gets its separator back through Pth_Bsl,
// because Pth_Div gives an empty folder there.
QString Arch_Prf(const QString& path, const QString& prefix, const QString& separator)
{
    if (prefix.trimmed().isEmpty()) return path;
    if (!path.contains(Pth_Sep())) return prefix + separator + path;
    QString folder, file;
    Pth_Div(path, folder, file);
    return Pth_Bsl(folder) + prefix + separator + file;
}

// Everything from an embedded NUL character on is cut off, so the path handed to later file calls
// never contains one.
QString Tmp_Pth()
{
    QString t = QDir::toNativeSeparators(QDir::tempPath());
    const qsizetype nul = t.indexOf(QChar(0));
    if (nul >= 0) t.truncate(nul);
    return Pth_Bsl(t);
}

QString Bak_PthDef()
{
#ifdef Q_OS_WIN
    // The temporary folder is the user's own there.
    return Tmp_Pth();
#else
    // Not "quillon-<uid>", which is the folder of the single-instance lock.
    return Tmp_Pth() + QStringLiteral("quillon-bak-") + QString::number(::geteuid()) + Pth_Sep();
#endif
}

void Bak_PthPrv(const QString& folder)
{
#ifndef Q_OS_WIN
    // Trailing separators are chopped first, keeping a lone "/", so that mkdir and lstat act on
    // the folder itself. mkdir asks for owner-only access, and an entry that already exists
    // (EEXIST) goes on to the checks below.
    QString f = folder;
    while (f.size() > 1 && f.endsWith(Pth_Sep())) f.chop(1);
    const QByteArray native = QFile::encodeName(f);
    const QString shown = QDir::toNativeSeparators(f);
    auto fail = [&](int number, const QString& why) {
        throw kv::AppError(number, QStringLiteral("La carpeta de backup ") + shown + QStringLiteral(" no es privada: ") + why,
                           QStringLiteral("Bak_PthPrv"));
    };
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        throw kv::AppError(kErrPathFileAccess,
                           QStringLiteral("No se pudo crear la carpeta de backup ") + shown + QStringLiteral(": ") +
                               fileio::reason(errno),
                           QStringLiteral("Bak_PthPrv"));
    struct stat st {};
    // lstat does not follow links, so a link standing where the folder should be fails the folder
    // test instead of being judged by its target. Every failure throws through fail, naming the
    // folder as shown.
    if (::lstat(native.constData(), &st) != 0) fail(kErrPathFileAccess, fileio::reason(errno));
    if (!S_ISDIR(st.st_mode)) fail(kErrPathFileAccess, QStringLiteral("no es una carpeta"));
    if (st.st_uid != ::geteuid()) fail(kErrPermissionDenied, QStringLiteral("pertenece a otro usuario"));
    // In a temporary folder with the sticky bit, nobody else can replace an entry of ours
    // between the check above and this change.
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
        fail(kErrPermissionDenied, fileio::reason(errno));
#else
    (void)folder;
#endif
}

// The two special names are checked first, then each character in order. The first separator or
// control character found gives the reason, so "a/b\c" is reported for "/".
QString Nom_Arch(const QString& name)
{
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("su nombre es \"") + name + QLatin1Char('"');
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\'))
            return QStringLiteral("su nombre contiene \"") + c + QLatin1Char('"');
        if (c.category() == QChar::Other_Control) return QStringLiteral("su nombre contiene un carácter de control");
    }
    return QString();
}

// Each control character becomes "\x" followed by at least two upper-case hex digits of its code,
// so a tab shows as "\x09" and DEL as "\x7F". Every other character, non-ASCII ones included,
// passes unchanged.
QString Nom_Vis(const QString& name)
{
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        if (c.category() == QChar::Other_Control)
            out += QStringLiteral("\\x") + QString::number(c.unicode(), 16).toUpper().rightJustified(2, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// exists() follows links, so a dangling link fails it and is still deleted through the isSymLink
// test. isDir() also follows links, so a folder, or a link to one, is left alone without an error.
void Arch_Brr(const QString& file)
{
    QFileInfo fi(file);
    if (!fi.exists() && !fi.isSymLink()) return;
    if (fi.isDir()) return;
    deleteOrThrow(file);
}

// The progress object lives in its own block, so its destructor hides the display before the
// failure message appears. std::ref lets the std::function call this very object rather than a
// copy, so the state the destructor checks is the state the transfer updated.
bool Arch_Cop(const QString& source, const QString& destination, kv::StatusSink* status,
              kv::MessageSink* messages, const QString& expectedSha256)
{
    QString why;
    bool done;
    {
        TransferProgress progress(status, QStringLiteral("Copiando %1").arg(Arch_Nom(source)));
        done = fileio::copyFile(source, destination, fileio::Durability::Cached, std::ref(progress), &why, expectedSha256);
    }
    if (!done && messages)
        messages->Msg_Dsp(transferFailure(QStringLiteral("copiar"), source, destination, why), kv::MsgCritical, {});
    return done;
}

// Works like the single copy, with moveFile choosing between a rename and a synced copy followed
// by removal of the source.
bool Arch_Mov(const QString& source, const QString& destination, kv::StatusSink* status,
              kv::MessageSink* messages, const QString& expectedSha256)
{
    QString why;
    bool sourceLeft = false;
    bool done;
    {
        TransferProgress progress(status, QStringLiteral("Moviendo %1").arg(Arch_Nom(source)));
        done = fileio::moveFile(source, destination, std::ref(progress), &why, &sourceLeft, expectedSha256);
    }
    if (!done && messages)
        messages->Msg_Dsp(transferFailure(QStringLiteral("mover"), source, destination, why), kv::MsgCritical, {});
    return done;
}

void Arch_BrrAnt(const QString& folder, const QString& extension, const QDateTime& limit)
{
    // The extension is compared in the form Arch_Ext gives, trimmed and in upper case, so "bak"
    // selects both "x.BAK" and "x.Bak".
    const QString ext = extension.trimmed().toUpper();
    QFileInfo dir(folder);
    if (!dir.isDir())
        throw kv::AppError(kErrPathNotFound,
                           QStringLiteral("No se encontró la ruta de acceso %1").arg(QDir::toNativeSeparators(folder)),
                           QStringLiteral("Arch_BrrAnt"));
    const qint64 limitMs = limit.toMSecsSinceEpoch();
    // Entries directly in the folder, hidden ones too; subfolders are not entered. Each is
    // looked at itself (lstat): a link is judged and removed as a link, never followed.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QString name = it.fileName();
        if (Arch_Ext(name) != ext) continue;
        const QString file = it.filePath();
        struct stat st {};
        if (::lstat(QFile::encodeName(file).constData(), &st) != 0) continue;  // gone meanwhile
        // Only regular files and links pass this test; folders, FIFOs, sockets and devices are
        // skipped without a report.
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
        // The entry's own time, truncated to milliseconds, is compared with the limit, so a file
        // modified exactly at the limit stays.
        const qint64 modifiedMs = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        if (modifiedMs >= limitMs) continue;
        deleteOrThrow(file);
    }
}

bool Exe_Cmd(const QString& command, QWidget* owner, bool openDocuments, QString* why,
             const QList<QPair<QString, QString>>& environment)
{
    QString reasonText;
    auto fail = [&](const QString& r) {
        if (why) *why = r;
        return false;
    };
    // A blank command is a success with nothing started. A text with a separator is used as given
    // and runs in its own folder, taken from Pth_Dir with its separator. A bare name runs in the
    // program folder, or in the current folder when the program folder is unknown, whether it was
    // found there or on the PATH.
    const QString text = command.trimmed();
    if (text.isEmpty()) return true;  // nothing to start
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
            if (onPath.isEmpty())
                return fail(QStringLiteral("no se encuentra ni en la carpeta del programa ni en el PATH"));
            target = onPath;
        }
        folder = Pth_Bsl(folder);
    }
    const QFileInfo fi(target);
    if (!fi.exists()) return fail(QStringLiteral("no existe"));
    // Only an executable regular file is started, detached and with standard input from the null
    // device. Any other existing target goes to the desktop's shellOpen, and only when
    // openDocuments is set.
    if (fi.isFile() && fi.isExecutable()) {
        QProcess p;
        p.setProgram(fi.absoluteFilePath());
        p.setWorkingDirectory(QFileInfo(folder).absoluteFilePath());
        p.setStandardInputFile(QProcess::nullDevice());
        // The extra variables are laid over a copy of the system environment. With none given, the
        // process simply inherits the program's environment.
        if (!environment.isEmpty()) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            for (const auto& [name, value] : environment) env.insert(name, value);
            p.setProcessEnvironment(env);
        }
        // startDetached takes no child modifier (Qt 6.4): the program's descriptors (the
        // server's connection, the log, the run's lock) are marked close-on-exec here instead,
        // or a command that outlives the run would hold them, the lock among them.
        kv::closeInheritedDescriptorsOnExec();
        if (!p.startDetached()) return fail(QStringLiteral("no se pudo iniciar: ") + p.errorString());
        return true;
    }
    if (!openDocuments)
        return fail(fi.isDir() ? QStringLiteral("es una carpeta, no un programa")
                               : QStringLiteral("no es un programa ejecutable"));
    if (!kv::dialogs().shellOpen(owner, target, folder))
        return fail(QStringLiteral("no hay con qué abrirlo"));
    return true;
}

QStringList Arch_Vol(const QString& base)
{
    const QFileInfo fi(base);
    const QString prefix = fi.fileName() + QLatin1Char('.');
    static const QRegularExpression oldStyle(QStringLiteral("^([r-z])(\\d\\d)$"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression newStyle(QStringLiteral("^part(\\d+)\\.rar$"), QRegularExpression::CaseInsensitiveOption);
    QList<QPair<qint64, QString>> found;
    const QDir dir = fi.absoluteDir();
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!name.startsWith(prefix)) continue;
        const QString rest = name.mid(prefix.size());
        // Each volume gets an order key. "<base>.rar" is 0. Old-style names get 1 + 100 per letter
        // after "r" + the number, so "r00" is 1, "r99" 100, "s00" 101 and "z99" 900. New-style
        // "partN.rar" gets 100000 + N, so it follows every old-style name and "part10" follows
        // "part9". The prefix must match in case; the rest may be in any case.
        qint64 order = -1;
        if (rest.compare(QStringLiteral("rar"), Qt::CaseInsensitive) == 0) {
            order = 0;
        } else if (const auto m = oldStyle.match(rest); m.hasMatch()) {
            order = 1 + (m.captured(1).toLower().at(0).unicode() - u'r') * 100 + m.captured(2).toInt();
        } else if (const auto n = newStyle.match(rest); n.hasMatch()) {
            order = 100000 + n.captured(1).toLongLong();
        }
        if (order >= 0) found.append({order, dir.filePath(name)});
    }
    // The pairs sort by key, and by path where two names give the same key.
    std::sort(found.begin(), found.end());
    QStringList out;
    for (const auto& f : found) out << f.second;
    return out;
}

namespace {

// Puts a set of files in place, all or nothing (see Arch_Cop for sets).
bool transferSet(bool move, const QStringList& sources, const QStringList& destinations, const QString& staleBase,
                 kv::StatusSink* status, kv::MessageSink* messages, const QStringList& expectedSha256)
{
    const QString what = move ? QStringLiteral("mover") : QStringLiteral("copiar");
    QStringList staged;
    // staged[i] and renamed[i] describe sources[i]. Both grow only after a file is fully staged,
    // so undo never meets a half-written stage; that one is unlinked separately.
    QList<bool> renamed;  // the source itself was renamed to its staged name
    // Takes back what was staged from position `from` on.
    auto undo = [&](qsizetype from) {
        for (qsizetype j = from; j < staged.size(); ++j) {
            const QByteArray n = QFile::encodeName(staged[j]);
            // A source that was renamed is renamed back to its own path. A copied stage is simply
            // deleted, since its source never changed.
            if (renamed[j])
                ::rename(n.constData(), QFile::encodeName(sources[j]).constData());
            else
                ::unlink(n.constData());
        }
    };
    auto failed = [&](qsizetype i, const QString& why) {
        if (messages)
            messages->Msg_Dsp(transferFailure(what, sources[i], destinations[i], why), kv::MsgCritical, {});
        return false;
    };
    // Mismatched or empty lists fail before anything is staged.
    if (sources.size() != destinations.size() || sources.isEmpty())
        return failed(0, QStringLiteral("no hay archivos que transferir"));

    for (qsizetype i = 0; i < sources.size(); ++i) {
        QString why;
        const QByteArray src = QFile::encodeName(sources[i]);
        struct stat st {};
        // stat follows links, so a link to a regular file is accepted as a source. On failure
        // every earlier stage is taken back first, leaving all sources and destinations as they
        // were.
        if (::stat(src.constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
            undo(0);
            return failed(i, QStringLiteral("el origen no es un archivo"));
        }
        if (QFileInfo(destinations[i]).isDir()) {
            undo(0);
            return failed(i, QStringLiteral("el destino es una carpeta"));
        }
        // The destination folder is created before the part file, which needs it; createPartFile
        // then reports a folder that still could not be made.
        QDir().mkpath(QFileInfo(destinations[i]).absolutePath());
        const QString stage = fileio::createPartFile(destinations[i], &why);
        if (stage.isEmpty()) {
            undo(0);
            return failed(i, why);
        }
        bool ok = false, wasRenamed = false;
        {
            TransferProgress progress(status, QStringLiteral("%1 %2").arg(move ? QStringLiteral("Moviendo") : QStringLiteral("Copiando"),
                                                                          Arch_Nom(sources[i])));
            // For a move, rename replaces the empty part file with the source itself, so no data
            // is copied. Only EXDEV (another file system) falls through to a copy, and any other
            // rename error fails with its errno. A move's copy is synced, so its source is removed
            // later only once the data is on disk.
            if (move && ::rename(src.constData(), QFile::encodeName(stage).constData()) == 0) {
                ok = wasRenamed = true;
            } else if (move && errno != EXDEV) {
                why = fileio::reason(errno);
            } else {
                ok = fileio::copyFile(sources[i], stage,
                                      move ? fileio::Durability::Synced : fileio::Durability::Cached,
                                      std::ref(progress), &why, expectedSha256.value(i));
            }
        }
        // The failed stage is not yet in staged, so it is removed here, and then the earlier
        // stages are taken back.
        if (!ok) {
            ::unlink(QFile::encodeName(stage).constData());
            undo(0);
            return failed(i, why);
        }
        staged << stage;
        renamed << wasRenamed;
    }
    // No destination changes until every file is staged. If renaming position i fails, undo(i)
    // takes back that stage and those after it, while destinations before i already hold their new
    // files.
    for (qsizetype i = 0; i < staged.size(); ++i) {
        QString why;
        if (!fileio::renameOver(staged[i], destinations[i], &why)) {
            undo(i);
            return failed(i, why);
        }
    }
    bool sourcesGone = true;
    // Copied sources of a move are removed only now, with every destination in place; renamed ones
    // are already gone. Each source that stays is reported, the others are still removed, and the
    // call returns false even though every destination is complete.
    if (move) {
        for (qsizetype i = 0; i < sources.size(); ++i) {
            if (renamed[i]) continue;
            if (::unlink(QFile::encodeName(sources[i]).constData()) != 0) {
                failed(i, QStringLiteral("el destino está completo pero no se pudo borrar el origen: %1").arg(fileio::reason(errno)));
                sourcesGone = false;
            }
        }
    }
    // Volumes of an earlier, longer set would read as part of this one.
    if (!staleBase.isEmpty()) {
        for (const QString& old : Arch_Vol(staleBase)) {
            bool ours = false;
            // Comparing QFileInfo objects matches the same file under differently spelled paths. A
            // volume the new set wrote over is kept, and every other one found for staleBase is
            // unlinked without checking the result.
            for (const QString& d : destinations) ours = ours || QFileInfo(d) == QFileInfo(old);
            if (!ours) ::unlink(QFile::encodeName(old).constData());
        }
    }
    return sourcesGone;
}

}  // namespace

bool Arch_Cop(const QStringList& sources, const QStringList& destinations, const QString& staleBase,
              kv::StatusSink* status, kv::MessageSink* messages, const QStringList& expectedSha256)
{
    // A set copy writes each stage with Durability::Cached, whereas a set move's cross-file-system
    // copies are synced.
    return transferSet(false, sources, destinations, staleBase, status, messages, expectedSha256);
}

bool Arch_Mov(const QStringList& sources, const QStringList& destinations, const QString& staleBase,
              kv::StatusSink* status, kv::MessageSink* messages, const QStringList& expectedSha256)
{
    return transferSet(true, sources, destinations, staleBase, status, messages, expectedSha256);
}

}  // namespace quillon
