#include "compress.h"

#include "cZip.h"
#include "mArchFunc.h"
#include "ownfile.h"
#include "stop.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <QMap>

#include <csignal>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace quillon {
namespace {

constexpr int kErrFileNotFound = 53;

QString unquote(QString s)
{
    s = s.trimmed();
    if (s.size() >= 2 && s.startsWith(QLatin1Char('"')) && s.endsWith(QLatin1Char('"'))) s = s.mid(1, s.size() - 2);
    return s;
}

void repaint(const CompressContext& ctx)
{
    if (ctx.status) ctx.status->processEvents();
}

}  // namespace

QString Zip_Name(const QString& backupFile, const CompressContext& ctx)
{
    return Arch_Prf(backupFile, ctx.prfSvr ? ctx.server : QString(), QStringLiteral(".")) + QStringLiteral(".zip");
}

namespace {
// The message of a failed compression: the step, the error, then the two files.
void reportFailure(const CompressContext& ctx, const QString& step, const kv::AppError& e, const QString& backupFile,
                   const QString& archiveLabel, const QString& archive)
{
    if (!ctx.messages) return;
    ctx.messages->Msg_Dsp(step + e.text() + QStringLiteral("\r\nArchivo Bak: ") + backupFile + QStringLiteral("\r\n") +
                              archiveLabel + archive,
                          kv::MsgCritical, QString());
}
}  // namespace

void Exe_ZipDB(const QString& backupFile, QString& archive, bool& ok, const CompressContext& ctx)
{
    try {
        archive = Zip_Name(backupFile, ctx);
        const bool existed = QFileInfo::exists(archive);
        cZip zip;
        QObject::connect(&zip, &cZip::Progress, [&ctx](qint32, const QString& message) {
            if (ctx.status) ctx.status->sb_Set(QStringLiteral("Comprimiendo: ") + message);
        });
        QObject::connect(&zip, &cZip::FilePercent, [&ctx](const QString& entry, qint32 percent) {
            if (ctx.status) ctx.status->progress(QStringLiteral("Comprimiendo ") + entry, percent);
        });
        zip.setZipFile(archive);
        // The specs are resolved from the archive's folder; the process's current folder is
        // left alone.
        zip.setBasePath(archive.contains(Pth_Sep()) ? Pth_Dir(archive, true) : QString());
        zip.setStoreFolderNames(true);
        zip.setThreads(ctx.zipThreads);
        zip.setLevel(ctx.zipLevel);
        zip.AddFileSpec(Arch_Nom(backupFile));
        repaint(ctx);
        const qint32 rc = zip.Zip();
        repaint(ctx);
        if (rc != cZip::ZE_OK) throw zip.LastError();
        // The archive must be in place with the backup file's entry, checked on reading back.
        const QString entry = Arch_Nom(backupFile);
        bool found = false;
        for (const auto& w : zip.LastWritten()) found = found || w.entry == entry;
        if (!found || !QFileInfo(archive).isFile()) {
            // What this call put there does not hold the backup file: it goes.
            if (!existed) QFile::remove(archive);
            throw kv::AppError(cZip::ZE_TEST,
                               found ? QStringLiteral("El archivo zip no quedó escrito")
                                     : QStringLiteral("El archivo zip no contiene %1").arg(entry),
                               QStringLiteral("Exe_ZipDB"));
        }
        ok = true;
    } catch (const kv::AppError& e) {
        ok = false;
        reportFailure(ctx, QStringLiteral("Exe_ZipDB: "), e, backupFile, QStringLiteral("Archivo Zip: "), archive);
    }
}

QStringList Prm_Split(const QString& params)
{
    QStringList words;
    QString word;
    bool inWord = false, quoted = false;
    for (const QChar c : params) {
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == QLatin1Char(' ') || c == QLatin1Char('\t'))) {
            if (inWord) words << word;
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words << word;
    return words;
}

namespace {
// What identifies one written file: a volume left by an earlier call has the same.
struct Stamp {
    qint64 size = -1;
    qint64 modified = 0;
    quint64 inode = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const QString& file)
{
    struct stat st {};
    if (::stat(QFile::encodeName(file).constData(), &st) != 0) return {};
    return Stamp{qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, quint64(st.st_ino)};
}
}  // namespace

namespace {
// The archiver's output, tested before the backup file may go: every volume there and not
// empty, and the archiver's own test passing. An archive that fails is taken away.
void proveArchive(const QString& program, const QStringList& written, const CompressContext& ctx)
{
    auto discard = [&](const kv::AppError& why) {
        for (const QString& v : written) {
            if (QFile::remove(v) && ctx.status)
                ctx.status->sb_Set(QStringLiteral("Borrado el archivo comprimido que no pasó la prueba: ") + v);
        }
        return why;
    };
    for (const QString& v : written)
        if (QFileInfo(v).size() <= 0)
            throw discard(kv::AppError(kErrFileNotFound, QStringLiteral("El compresor dejó vacío el archivo ") + v,
                                       QStringLiteral("Exe_RARDB")));
    const QString testWords = ctx.winRarTest.trimmed().isEmpty() ? QStringLiteral("t") : ctx.winRarTest;
    QStringList argv;
    argv << program << Prm_Split(testWords) << written.first();
    if (ctx.status) ctx.status->sb_Set(QStringLiteral("Probando: ") + argv.join(u' '));
    QString message;
    int exitCode = 0;
    if (!Shell_Esp(argv, 1, message, ctx.rarTimeoutMs, &exitCode))
        throw discard(kv::AppError(0, message, QStringLiteral("Exe_RARDB")));
    if (exitCode != 0)
        throw discard(kv::AppError(exitCode, QStringLiteral("La prueba del archivo comprimido (%1) terminó con error")
                                                 .arg(testWords.trimmed()),
                                   QStringLiteral("Exe_RARDB")));
}
}  // namespace

void Exe_RARDB(const QString& backupFile, QString& archive, bool& ok, const CompressContext& ctx, QStringList* volumes)
{
    try {
        const QString bak = backupFile.trimmed();
        archive = bak + QStringLiteral(".rar");
        if (volumes) volumes->clear();
        QStringList argv;
        argv << unquote(ctx.winRarPath) << Prm_Split(ctx.winRarParams) << archive << bak;
        QMap<QString, Stamp> before;
        for (const QString& v : Arch_Vol(bak)) before.insert(v, stampOf(v));
        QString message;
        int exitCode = 0;
        ok = Shell_Esp(argv, 1, message, ctx.rarTimeoutMs, &exitCode);
        // An archiver that cannot be started, watched or waited for is reported too: in an
        // unattended run the log is the only place where the reason can be read.
        if (!ok) throw kv::AppError(exitCode == -1 && !QFileInfo(argv.first()).isFile() ? kErrFileNotFound : 0, message,
                                    QStringLiteral("Exe_RARDB"));
        // An archiver that reports a failure, or leaves no archive, did not compress.
        if (exitCode != 0) {
            ok = false;
            throw kv::AppError(exitCode, QStringLiteral("El compresor terminó con error"), QStringLiteral("Exe_RARDB"));
        }
        // The archive, or its volumes: the files of this archive that this call wrote.
        QStringList written;
        for (const QString& v : Arch_Vol(bak))
            if (!before.contains(v) || !(before.value(v) == stampOf(v))) written << v;
        if (written.isEmpty()) {
            ok = false;
            throw kv::AppError(kErrFileNotFound, QStringLiteral("El compresor no creó el archivo"), QStringLiteral("Exe_RARDB"));
        }
        archive = written.first();
        if (volumes) *volumes = written;
        proveArchive(argv.first(), written, ctx);
    } catch (const kv::AppError& e) {
        ok = false;
        if (volumes) volumes->clear();
        reportFailure(ctx, QStringLiteral("Exe_RARDB: "), e, backupFile, QStringLiteral("Archivo RAR: "), archive);
    }
}

bool Shell_Esp(const QStringList& argv, int windowStyle, QString& message, qint32 timeoutMs, int* exitCode)
{
    (void)windowStyle;
    if (exitCode) *exitCode = -1;
    if (argv.isEmpty() || argv.first().isEmpty()) {
        message = QStringLiteral("No program to start.");
        return false;
    }
    QProcess p;
    p.setProgram(argv.first());
    p.setArguments(argv.mid(1));
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The program gets a process group of its own, so that stopping it stops its helpers too,
    // and none of the program's descriptors (the server's connection, the log, the lock).
    p.setChildProcessModifier([] {
        ::setpgid(0, 0);
        kv::closeInheritedDescriptorsOnExec();
    });
    p.start();
    if (!p.waitForStarted(-1)) {
        message = p.errorString();
        return false;
    }
    const qint64 pid = p.processId();
    if (pid <= 0) {
        message = QStringLiteral("This program could not determine whether the process started.") +
                  QStringLiteral("Please watch the program and check it completes.");
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (QCoreApplication::instance()) QCoreApplication::processEvents();
        if (p.waitForFinished(100)) break;
        if (p.state() == QProcess::NotRunning) break;
        const bool timedOut = clock.elapsed() > static_cast<qint64>(timeoutMs);
        if (timedOut || kv::stopRequested()) {
            message = timedOut ? QStringLiteral("The process has timed out.")
                               : QStringLiteral("The process was stopped because the program was asked to stop.");
            ::kill(-static_cast<pid_t>(pid), SIGTERM);
            if (!p.waitForFinished(2000)) {
                ::kill(-static_cast<pid_t>(pid), SIGKILL);
                p.waitForFinished(-1);
            }
            return false;
        }
    }
    if (exitCode) *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return true;
}

}  // namespace quillon
