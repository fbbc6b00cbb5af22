#include "compress.h"

#include "cZip.h"
#include "mArchFunc.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <csignal>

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
        cZip zip;
        QObject::connect(&zip, &cZip::Progress, [&ctx](qint32, const QString& message) {
            if (ctx.status) ctx.status->sb_Set(QStringLiteral("Comprimiendo: ") + message);
        });
        zip.setZipFile(archive);
        // The specs are resolved from the archive's folder; the process's current folder is
        // left alone.
        zip.setBasePath(archive.contains(Pth_Sep()) ? Pth_Dir(archive, true) : QString());
        zip.setStoreFolderNames(true);
        zip.setThreads(ctx.zipThreads);
        zip.AddFileSpec(Arch_Nom(backupFile));
        repaint(ctx);
        const qint32 rc = zip.Zip();
        repaint(ctx);
        if (rc != cZip::ZE_OK) throw zip.LastError();
        // The archive must be in place with the backup file's entry, checked on reading back.
        const QString entry = Arch_Nom(backupFile);
        bool found = false;
        for (const auto& w : zip.LastWritten()) found = found || w.entry == entry;
        if (!found || !QFileInfo(archive).isFile())
            throw kv::AppError(cZip::ZE_TEST, QStringLiteral("El archivo zip no quedó escrito"), QStringLiteral("Exe_ZipDB"));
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

void Exe_RARDB(const QString& backupFile, QString& archive, bool& ok, const CompressContext& ctx)
{
    try {
        const QString bak = backupFile.trimmed();
        archive = bak + QStringLiteral(".rar");
        QStringList argv;
        argv << unquote(ctx.winRarPath) << Prm_Split(ctx.winRarParams) << archive << bak;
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
        if (!QFileInfo(archive).isFile()) {
            ok = false;
            throw kv::AppError(kErrFileNotFound, QStringLiteral("El compresor no creó el archivo"), QStringLiteral("Exe_RARDB"));
        }
    } catch (const kv::AppError& e) {
        ok = false;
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
    // The program gets a process group of its own, so that stopping it stops its helpers too.
    p.setChildProcessModifier([] { ::setpgid(0, 0); });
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
        if (clock.elapsed() > static_cast<qint64>(timeoutMs)) {
            message = QStringLiteral("The process has timed out.");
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
