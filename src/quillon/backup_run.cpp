#include "backup_run.h"

#include "dialogs.h"
#include "error.h"
#include "files/compress.h"
#include "files/filecopy.h"
#include "files/mArchFunc.h"
#include "mMain.h"
#include "program.h"
#include "stop.h"
#include "waitcursor.h"
#include "sql/sqlserver.h"

#include <QFileInfo>
#include <QLocale>
#include <QTime>

#include <cmath>

namespace quillon {

namespace {

const QString kNotConnected = QStringLiteral("No esta conectado");

// The window is disabled from the start of a run to its end, whichever way it ends.
class RunningWindow {
public:
    explicit RunningWindow(BackupWindow& w) : w_(w) { w_.setRunning(true); }
    ~RunningWindow() { w_.setRunning(false); }

private:
    BackupWindow& w_;
};

// Elapsed time shown as a time of day: a run of 24 hours or more shows only the remainder.
QString elapsedText(const QDateTime& start)
{
    const qint64 secs = qMax<qint64>(0, start.secsTo(kv::clock().now()));
    return QTime(0, 0).addSecs(int(secs % 86400)).toString(QStringLiteral("hh:mm:ss"));
}

// The backup folder as the names are built from it: the text as typed, with the separator
// added when it lacks one, so that the files land inside the folder and the purge looks there.
QString backupFolder(const JobView& job)
{
    if (job.pthBak.trimmed().isEmpty())
        throw kv::AppError(5, QStringLiteral("No se ha indicado la carpeta de backup"));
    return Pth_Bsl(job.pthBak);
}

// The checks of one database before anything is written for it. Returns false after
// reporting why it cannot be backed up.
bool databaseUsable(BackupWindow& w, const QString& db)
{
    const QString why = Nom_Arch(db);
    if (why.isEmpty()) return true;
    w.Msg_Dsp(QStringLiteral("No se hace backup de la base de datos \"") + Nom_Vis(db) + QStringLiteral("\": ") + why +
                  QStringLiteral(", y no puede formar parte del nombre de un archivo"),
              kv::MsgCritical, QString());
    return false;
}

// A termination signal ends the run at the next step, as an error of the run.
void checkStop()
{
    if (kv::stopRequested())
        throw kv::AppError(18, QStringLiteral("Ejecución interrumpida por la señal ") + kv::stopSignalName());
}

// The file the server said it wrote: a backup that left nothing (or nothing but an empty file)
// is a failed backup, whatever the server said.
void checkBackupFile(const QString& file)
{
    const QFileInfo fi(file);
    if (!fi.exists())
        throw kv::AppError(53, QStringLiteral("El servidor dio por terminada la copia pero el archivo %1 no existe").arg(file));
    if (!fi.isFile())
        throw kv::AppError(75, QStringLiteral("El servidor dio por terminada la copia pero %1 no es un archivo").arg(file));
    if (fi.size() == 0)
        throw kv::AppError(53, QStringLiteral("El servidor dio por terminada la copia pero el archivo %1 está vacío").arg(file));
}

// Prepares the backup of the window's current database: the dated names and the backup
// object. Returns the backup file.
QString prepare(BackupWindow& w, const QString& folder)
{
    const QString db = w.currentDatabase();
    const QString base = db + timeStamp(kv::clock().now());
    w.showBackupName(base);
    SqlServer& sql = w.sqlServer();
    BackupRequest request;
    request.backupSetName = QStringLiteral("BackUp_") + base;
    request.database = sql.DatabaseName(db);
    request.file = folder + base;
    request.percentCompleteNotification = 2;
    sql.SetBackup(request);
    return request.file;
}

// The steps the backup of one database and its script share: the dated names, the backup
// object, the status line with the wait cursor; then the backup itself or its statement text.
// Returns the backup file, or the empty text after reporting why there is none.
enum class BakMode { Run, Script };

QString bakDB(BackupWindow& w, const QString& folder, BakMode mode, QString* errorText)
{
    if (!w.isConnected()) {
        w.Msg_Dsp(kNotConnected, kv::MsgCritical, QString());
        return QString();
    }
    try {
        kv::WaitCursor wait;
        const QString file = prepare(w, folder);
        w.sb_Set(QStringLiteral("Iniciando BackUp de ") + w.currentDatabase() + QStringLiteral("..."));
        if (mode == BakMode::Run) {
            w.sqlServer().SQLBackup();
            checkBackupFile(file);
        } else {
            w.setGeneratedSql(w.sqlServer().GenerateSQL());
        }
        return file;
    } catch (const kv::AppError& e) {
        if (errorText) *errorText = e.text();
        w.Msg_Dsp(e.text(), kv::MsgCritical, QString());
        return QString();
    }
}

// Exe_BakDB: the full backup of the window's current database.
QString Exe_BakDB(BackupWindow& w, const QString& folder, QString& errorText)
{
    return bakDB(w, folder, BakMode::Run, &errorText);
}

// Gnr_BakDB: the statement of that backup instead of the backup.
QString Gnr_BakDB(BackupWindow& w, const QString& folder) { return bakDB(w, folder, BakMode::Script, nullptr); }

// The error handler of a whole run: the window comes back, and the tagged message is shown
// (logged in an unattended run) and left in the status bar.
void reportRunError(BackupWindow& w, const QString& tag, const std::exception& e)
{
    const auto* app = dynamic_cast<const kv::AppError*>(&e);
    const QString text = tag + (app ? app->text() : QString::fromLocal8Bit(e.what()) + QStringLiteral(" (0)"));
    w.setRunning(false);
    w.Msg_Dsp(text, kv::MsgCritical, QString());
    w.sb_Set(text);
}

}  // namespace

QString timeStamp(const QDateTime& t) { return t.toString(QStringLiteral("yyyyMMdd_HHmm")); }

int Ds_Dias(const QString& text)
{
    // A whole number, or a decimal rounded to the nearest whole number with halves to the even
    // one, in the program's own form ("2.5") or the system's ("2,5" where that is the form).
    const QString t = text.trimmed();
    bool ok = false;
    double value = QLocale::c().toDouble(t, &ok);
    if (!ok) value = QLocale::system().toDouble(t, &ok);
    if (!ok || !std::isfinite(value)) throw kv::AppError(13, QStringLiteral("No coinciden los tipos"));
    const double whole = std::nearbyint(value);  // the default rounding mode: halves to even
    if (whole < 0) throw kv::AppError(5, QStringLiteral("El número de días no puede ser negativo: ") + t);
    if (whole > 2147483647.0) throw kv::AppError(6, QStringLiteral("Desbordamiento"));
    return int(whole);
}

QString copyDestination(const QString& copA, const QString& database, const QString& server, bool prfSvr, bool zip,
                        const QString& archiveExtension)
{
    const QString name = prfSvr && !server.trimmed().isEmpty() ? server + QLatin1Char('.') + database : database;
    return Pth_Bsl(copA) + name + (zip ? archiveExtension : QStringLiteral(".bak"));
}

namespace {

// The copy's full name as the window shows it during a run: none without a copy folder, where
// the copy is refused and the name would point at the root folder.
QString shownCopyDestination(const JobView& job, const QString& destination)
{
    return job.copA.trimmed().isEmpty() ? QString() : destination;
}

// The files of one database that the copy or move takes, and where each goes: the archive,
// every volume of an archive the external archiver split (each to the copy name with the
// volume's own ending), or the backup file itself.
struct Transfer {
    QStringList sources;
    QStringList destinations;
    QString staleBase;  // volumes of an earlier set at the destination, for a split archive
};

Transfer transferOf(const JobView& job, const QString& backupFile, const QString& compressed,
                    const QStringList& volumes, const QString& destination)
{
    Transfer t;
    if (job.zip && job.useRar) {
        const QString base = backupFile.trimmed();
        const QString destBase = destination.endsWith(QStringLiteral(".rar")) ? destination.chopped(4) : destination;
        for (const QString& v : volumes) {
            t.sources << v;
            t.destinations << destBase + v.mid(base.size());
        }
        t.staleBase = destBase;
    } else {
        t.sources << (job.zip ? compressed : backupFile);
        t.destinations << destination;
    }
    return t;
}

// The copy or the move of one database's files, with a status line for each file.
bool transfer(BackupWindow& w, bool move, const Transfer& t)
{
    for (qsizetype i = 0; i < t.sources.size(); ++i)
        w.sb_Set((move ? QStringLiteral("Moviendo: ") : QStringLiteral("Copiando: ")) + t.sources[i] +
                 QStringLiteral(" a ") + t.destinations[i]);
    if (t.staleBase.isEmpty())
        return move ? Arch_Mov(t.sources.first(), t.destinations.first(), &w, &w)
                    : Arch_Cop(t.sources.first(), t.destinations.first(), &w, &w);
    return move ? Arch_Mov(t.sources, t.destinations, t.staleBase, &w, &w)
                : Arch_Cop(t.sources, t.destinations, t.staleBase, &w, &w);
}

}  // namespace

bool Exe_Bakup(BackupWindow& w)
{
    try {
        RunningWindow running(w);
        checkStop();
        // Without a connection nothing can be backed up: the run ends at once, without summary.
        if (!w.isConnected()) {
            w.Msg_Dsp(kNotConnected, kv::MsgCritical, QString());
            return false;
        }
        const QDateTime start = kv::clock().now();
        const QString extension = w.job().useRar ? QStringLiteral(".rar") : QStringLiteral(".zip");
        const QString folder = backupFolder(w.job());
        // The default folder is the program's own in the temporary folder: made when a run
        // needs it, and only ever used while it is private to the user.
        if (folder == Bak_PthDef()) Bak_PthPrv(folder);

        // What a run killed earlier left half-written.
        for (const QString& left : fileio::cleanPartFiles())
            w.sb_Set(QStringLiteral("Borrado el temporal abandonado ") + left);

        // A database of the job that the server does not list is a database not backed up.
        const QStringList missing = w.missingDatabases();
        for (const QString& name : missing)
            w.Msg_Dsp(QStringLiteral("No se encuentra la base de datos \"") + name +
                          QStringLiteral("\" en el servidor: no se hace su copia"),
                      kv::MsgCritical, QString());

        int selected = 0;
        int succeededCount = 0;
        const int count = w.dbCount();
        for (int i = 0; i < count; ++i) {
            if (!w.dbSelected(i)) continue;
            checkStop();
            ++selected;
            const QString db = w.dbText(i);
            // A name that cannot be a file name is refused before anything is written; it
            // counts as a failed database.
            if (!databaseUsable(w, db)) continue;
            w.setCurrentDatabase(db);
            // The settings as the (disabled) window holds them now.
            const JobView job = w.job();
            const QString destination = copyDestination(job.copA, db, w.serverName(), job.prfSvr, job.zip, extension);
            w.showCopyDestination(shownCopyDestination(job, destination));
            w.sb_Set(QStringLiteral("Iniciando backup de ") + db + QStringLiteral("..."));

            QString errorText;
            const QString backupFile = Exe_BakDB(w, folder, errorText);
            checkStop();
            // A lost connection ends the run: every database left would fail the same way.
            if (!w.isConnected()) {
                int left = 0;
                for (int j = i + 1; j < count; ++j) left += w.dbSelected(j) ? 1 : 0;
                w.Msg_Dsp(QStringLiteral("Se perdió la conexión con el servidor: la copia se detiene") +
                              (left > 0 ? QStringLiteral(" sin hacer %1 bases de datos más").arg(left) : QString()),
                          kv::MsgCritical, QString());
                return false;
            }
            bool ok = errorText.isEmpty() && !backupFile.isEmpty();

            QString compressed;
            QStringList volumes;
            if (job.zip && ok) {
                CompressContext ctx;
                ctx.prfSvr = job.prfSvr;
                ctx.server = w.serverName();
                ctx.winRarPath = job.winRarPth;
                ctx.winRarParams = job.winRarPmt;
                ctx.zipThreads = w.zipThreads();
                ctx.status = &w;
                ctx.messages = &w;
                if (job.useRar)
                    Exe_RARDB(backupFile, compressed, ok, ctx, &volumes);
                else
                    Exe_ZipDB(backupFile, compressed, ok, ctx);
                w.processEvents();
                checkStop();
                // The backup file goes only once its archive has been checked.
                if (ok && job.elm) Arch_Brr(backupFile);
            }

            w.processEvents();
            const Transfer files = transferOf(job, backupFile, compressed, volumes, destination);
            // Never to the root folder: an empty destination is refused like an empty backup
            // folder, and the files stay where they are.
            if ((job.cop || job.mov) && ok && job.copA.trimmed().isEmpty()) {
                w.Msg_Dsp((job.cop ? QStringLiteral("No se copió ") : QStringLiteral("No se movió ")) +
                              files.sources.join(QStringLiteral(", ")) +
                              QStringLiteral(": no se ha indicado la carpeta de destino"),
                          kv::MsgCritical, QString());
                ok = false;
            }
            if (job.cop && ok) ok = transfer(w, false, files);
            checkStop();
            w.processEvents();
            if (job.mov && ok) ok = transfer(w, true, files);
            checkStop();
            if (ok) ++succeededCount;
        }

        w.sb_Set(QStringLiteral("Listo (") + elapsedText(start) + QLatin1Char(')'));

        // Old files are purged only after a run in which every database of the job made it, so
        // that a job that fails night after night never deletes the last good backups.
        const JobView job = w.job();
        const int days = Ds_Dias(job.ds);
        const int wanted = selected + int(missing.size());
        const bool allOk = wanted > 0 && succeededCount == selected && missing.isEmpty();
        if (allOk) {
            const QDate limitDay = kv::clock().now().date().addDays(-days);
            const QDateTime limit(limitDay, QTime(0, 0));
            const QString shown = QLocale::system().toString(limitDay, QLocale::ShortFormat);
            if (job.brrZipFch) {
                w.sb_Set(QStringLiteral("Borrando archivos .ZIP anteriores al ") + shown);
                Arch_BrrAnt(folder, QStringLiteral("ZIP"), limit);
            }
            w.sb_Set(QStringLiteral("Borrando archivos anteriores al ") + shown);
            Arch_BrrAnt(folder, QString(), limit);
        } else if (wanted == 0) {
            w.sb_Set(QStringLiteral("No se borran archivos anteriores: no hay bases de datos seleccionadas"));
        } else {
            w.sb_Set(QStringLiteral("No se borran archivos anteriores: fallaron ") +
                     QString::number(wanted - succeededCount) + QStringLiteral(" de ") + QString::number(wanted) +
                     QStringLiteral(" bases de datos"));
        }

        bool commandOk = true;
        if (job.exePos) {
            checkStop();
            w.sb_Set(QStringLiteral("Ejecutando ") + job.cmd);
            QString why;
            commandOk = Exe_Cmd(job.cmd, w.owner(), !isUnattended(), &why);
            if (!commandOk)
                w.Msg_Dsp(QStringLiteral("No se pudo ejecutar el comando ") + job.cmd.trimmed() + QStringLiteral(": ") + why,
                          kv::MsgCritical, QString());
        }
        w.setRunning(false);
        w.sb_Set();
        return allOk && commandOk;
    } catch (const std::exception& e) {
        reportRunError(w, QStringLiteral("Exe_BackUp "), e);
        return false;
    }
}

void Exe_GnrQuillon(BackupWindow& w)
{
    try {
        RunningWindow running(w);
        const QDateTime start = kv::clock().now();
        const QString folder = backupFolder(w.job());
        QString script;
        const int count = w.dbCount();
        for (int i = 0; i < count; ++i) {
            if (!w.dbSelected(i)) continue;
            const QString db = w.dbText(i);
            if (!databaseUsable(w, db)) continue;
            w.setCurrentDatabase(db);
            const JobView job = w.job();
            w.showCopyDestination(shownCopyDestination(
                job, copyDestination(job.copA, db, w.serverName(), job.prfSvr, true, QStringLiteral(".zip"))));
            w.sb_Set(QStringLiteral("Iniciando backup de ") + db + QStringLiteral("..."));
            const QString file = Gnr_BakDB(w, folder);
            if (file.isEmpty()) continue;  // reported; no statement to show for it
            QString printed = file;
            printed.replace(QLatin1Char('\''), QStringLiteral("''"));
            script += QStringLiteral("PRINT '") + printed + QStringLiteral("'\r\n");
            script += w.generatedSql() + QStringLiteral("\r\n\r\n");
        }
        kv::dialogs().showText(w.owner(), script, QStringLiteral("SQL"));
        w.sb_Set(QStringLiteral("Listo (") + elapsedText(start) + QLatin1Char(')'));
        w.setRunning(false);
        w.sb_Set();
    } catch (const std::exception& e) {
        reportRunError(w, QStringLiteral("Exe_GnrQuillon "), e);
    }
}

}  // namespace quillon
