#include "backup_run.h"

#include "dialogs.h"
#include "error.h"
#include "files/compress.h"
#include "files/filecopy.h"
#include "file_sha256.h"
#include "files/mArchFunc.h"
#include "files/mZip.h"
#include "historial.h"
#include "metricas.h"
#include "purga.h"
#include "mMain.h"
#include "sysfile.h"
#include "verificacion.h"
#include "program.h"
#include "stop.h"
#include "waitcursor.h"
#include "sql/sqlserver.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QSet>
#include <QTime>

#include <cerrno>
#include <cmath>
#include <utility>

#include <unistd.h>

namespace quillon {

namespace {

const QString kNotConnected = QStringLiteral("No esta conectado");
const QString kCancelledByUser = QStringLiteral("Backup cancelado por el usuario");
constexpr qint64 kErrStopped = 18;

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
bool databaseUsable(kv::MessageSink& w, const QString& db)
{
    const QString why = Nom_Arch(db);
    if (why.isEmpty()) return true;
    w.Msg_Dsp(QStringLiteral("No se hace backup de la base de datos \"") + Nom_Vis(db) + QStringLiteral("\": ") + why +
                  QStringLiteral(", y no puede formar parte del nombre de un archivo"),
              kv::MsgCritical, QString());
    return false;
}

// A stop request -- a termination signal, or the user's "Cancelar" -- ends the run at the next
// step, as an error of the run.
void checkStop()
{
    if (!kv::stopRequested()) return;
    if (kv::stopRequestedByProgram()) throw kv::AppError(kErrStopped, kCancelledByUser);
    throw kv::AppError(kErrStopped, QStringLiteral("Ejecución interrumpida por la señal ") + kv::stopSignalName());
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
QString prepare(BackupWindow& w, const QString& folder, bool checksum)
{
    const QString db = w.currentDatabase();
    // The name is the run's own: when a file of that stamp is already in the folder (an earlier
    // run in the same second, whose backup may be kept for inspection), the stamp moves on by a
    // second rather than writing over it.
    const QStringList there = QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    const auto taken = [&](const QString& name) {
        return std::any_of(there.begin(), there.end(), [&](const QString& f) { return f.contains(name); });
    };
    QDateTime when = kv::clock().now();
    QString base = db + timeStamp(when);
    for (int i = 0; i < 60 && taken(base); ++i) {
        when = when.addSecs(1);
        base = db + timeStamp(when);
    }
    w.showBackupName(base);
    SqlServer& sql = w.sqlServer();
    BackupRequest request;
    request.backupSetName = QStringLiteral("BackUp_") + base;
    request.database = sql.DatabaseName(db);
    request.file = folder + base;
    request.percentCompleteNotification = 2;
    request.checksum = checksum;
    sql.SetBackup(request);
    return request.file;
}

// The steps the backup of one database and its script share: the dated names, the backup
// object, the status line with the wait cursor; then the backup itself or its statement text.
// Returns the backup file, or the empty text after reporting why there is none.
enum class BakMode { Run, Script };

QString bakDB(BackupWindow& w, const QString& folder, bool checksum, BakMode mode, kv::MessageSink& messages,
              QString* errorText, QString* attempted = nullptr)
{
    if (!w.isConnected()) {
        messages.Msg_Dsp(kNotConnected, kv::MsgCritical, QString());
        return QString();
    }
    try {
        kv::WaitCursor wait;
        const QString file = prepare(w, folder, checksum);
        w.sb_Set(QStringLiteral("Iniciando BackUp de ") + w.currentDatabase() + QStringLiteral("..."));
        // A file of that name that is already there is somebody else's: a failed backup never
        // takes it away.
        if (attempted && !QFileInfo::exists(file) && !QFileInfo(file).isSymLink()) *attempted = file;
        if (mode == BakMode::Run) {
            w.sqlServer().SQLBackup();
            checkBackupFile(file);
        } else {
            w.setGeneratedSql(w.sqlServer().GenerateSQL());
        }
        return file;
    } catch (const kv::AppError& e) {
        if (errorText) *errorText = e.text();
        messages.Msg_Dsp(e.text(), kv::MsgCritical, QString());
        return QString();
    }
}

// Exe_BakDB: the full backup of the window's current database.
// attempted: the file the server was asked to write (when none was there before).
QString Exe_BakDB(BackupWindow& w, const QString& folder, bool checksum, kv::MessageSink& messages, QString& errorText,
                  QString* attempted)
{
    return bakDB(w, folder, checksum, BakMode::Run, messages, &errorText, attempted);
}

// Gnr_BakDB: the statement of that backup instead of the backup.
QString Gnr_BakDB(BackupWindow& w, const QString& folder, bool checksum)
{
    return bakDB(w, folder, checksum, BakMode::Script, w, nullptr);
}

// The error handler of a whole run: the window comes back, and the tagged message is shown
// (logged in an unattended run) and left in the status bar.
QString reportRunError(BackupWindow& w, const QString& tag, const std::exception& e)
{
    // A run the user cancelled ends with the one line that says so; nobody is asked to read a box.
    if (kv::stopRequestedByProgram()) {
        w.sb_Set(kCancelledByUser);
        w.setRunning(false);
        return kCancelledByUser;
    }
    const auto* app = dynamic_cast<const kv::AppError*>(&e);
    const QString text = tag + (app ? app->text() : QString::fromLocal8Bit(e.what()) + QStringLiteral(" (0)"));
    w.setRunning(false);
    w.Msg_Dsp(text, kv::MsgCritical, QString());
    // Unattended, the message is already the log's line; a second one would only repeat it.
    if (!isUnattended()) w.sb_Set(text);
    return text;
}

}  // namespace

QString timeStamp(const QDateTime& t) { return t.toString(QStringLiteral("yyyyMMdd_HHmmss")); }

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
                        const QString& archiveExtension, const QString& stamp)
{
    const QString name = prfSvr && !server.trimmed().isEmpty() ? server + QLatin1Char('.') + database : database;
    return Pth_Bsl(copA) + name + stamp + (zip ? archiveExtension : QStringLiteral(".bak"));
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

// The copy or the move of one database's files, with a status line for each file. Every file
// written at the destination is read back and must have the hash of its source.
bool transfer(BackupWindow& w, kv::MessageSink& messages, bool move, const Transfer& t, const QStringList& hashes)
{
    w.showRunStep(move ? QStringLiteral("Movimiento") : QStringLiteral("Copia"));
    for (qsizetype i = 0; i < t.sources.size(); ++i)
        w.sb_Set((move ? QStringLiteral("Moviendo: ") : QStringLiteral("Copiando: ")) + t.sources[i] +
                 QStringLiteral(" a ") + t.destinations[i]);
    if (t.staleBase.isEmpty())
        return move ? Arch_Mov(t.sources.first(), t.destinations.first(), &w, &messages, hashes.value(0))
                    : Arch_Cop(t.sources.first(), t.destinations.first(), &w, &messages, hashes.value(0));
    return move ? Arch_Mov(t.sources, t.destinations, t.staleBase, &w, &messages, hashes)
                : Arch_Cop(t.sources, t.destinations, t.staleBase, &w, &messages, hashes);
}

}  // namespace

namespace {

constexpr qint64 kPageBytes = 8192;
constexpr qint64 kErrShortBackup = 57;

// The messages of one database's steps: shown (or logged) as ever, and the first failure kept
// as the database's error in the history.
class DbMessages : public kv::MessageSink {
public:
    explicit DbMessages(BackupWindow& w) : w_(w) {}
    void Msg_Dsp(const QString& message, int style, const QString& title) override
    {
        if ((style & 0x70) == kv::MsgCritical && first_.isEmpty()) first_ = message;
        w_.Msg_Dsp(message, style, title);
    }
    // Reports a failure of a step.
    void fail(const QString& message) { Msg_Dsp(message, kv::MsgCritical, QString()); }
    const QString& first() const { return first_; }

private:
    BackupWindow& w_;
    QString first_;
};

// The backup file against what the server said it wrote: a file smaller than the pages it
// reported is not the backup the server made (cut, or spoiled on the disk).
void checkBackupSize(const QString& file, qint64 pages)
{
    const qint64 size = QFileInfo(file).size();
    if (pages > 0 && size < pages * kPageBytes)
        throw kv::AppError(kErrShortBackup, QStringLiteral("El archivo de backup %1 tiene %2 bytes, menos que las %3 páginas "
                                                           "(%4 bytes) que el servidor dijo haber escrito")
                                                .arg(file)
                                                .arg(size)
                                                .arg(pages)
                                                .arg(pages * kPageBytes));
}

// The SHA-256 of a file of the run, letting the window repaint and a stop request end it.
QString sha256Of(BackupWindow& w, const QString& file)
{
    try {
        return kv::fileSha256(file, [&w](qint64) {
            w.processEvents();
            return !kv::stopRequested();
        });
    } catch (const kv::AppError&) {
        checkStop();  // a stop request ends the run as a stop, whatever step it met
        throw;
    }
}

// One run of the job, step by step: each database is backed up, proven, compressed, copied or
// moved and written to the history; then the summary, the purge, the final command and the
// metrics.
class Run {
public:
    // failedBefore: the process already failed before the run (its exit status will say so).
    Run(BackupWindow& w, bool failedBefore) : w_(w), history_(program().historyPath), failedBefore_(failedBefore) {}

    bool execute();
    // After an error that ended the run: every database not accounted for gets its line.
    void accountForTheRest(const QString& why);
    // The final command and the metrics; the run's result.
    bool finish(bool done);
    // The run got through its databases to the summary.
    bool reachedEnd() const { return reachedEnd_; }

private:
    Registro newRecord(const QString& db) const;
    void record(const Registro& r);
    Registro backupDatabase(const QString& db);
    bool backupStep(const JobView& job, const QString& db, DbMessages& msgs, QString& backupFile);
    bool verifyStep(const JobView& job, const QString& db, const QString& backupFile, Registro& r, DbMessages& msgs);
    bool compressStep(const JobView& job, const QString& backupFile, DbMessages& msgs, QString& compressed,
                      QStringList& volumes);
    void purge(const JobView& job, bool allOk);
    void removePartial(const QString& file);
    // Deletes a file of the job; a file that cannot go is reported and fails the run, which goes on.
    bool remove(const QString& file, const QString& what);
    VerifContext verifContext() const;

    BackupWindow& w_;
    Historial history_;
    QString cfg_;
    QDateTime start_;
    QString folder_;
    QString extension_;
    QStringList jobDatabases_;   // every database of the job, in the job's order
    QSet<QString> accounted_;    // the databases that have their line in the history
    QStringList failed_;         // the databases that failed
    bool runFailed_ = false;     // an error ended the run
    bool reachedEnd_ = false;
    bool failedBefore_ = false;
    bool historyFailed_ = false;     // a line of this run could not be written to the history
    bool rotationReported_ = false;
    QSet<QString> made_;         // absolute paths of the files this run made (never purged by it)
};

Registro Run::newRecord(const QString& db) const
{
    Registro r;
    r.cfg = cfg_;
    r.base = db;
    r.inicio = kv::clock().now();
    // What ran, set by the check when it runs.
    r.verificacion = Verificacion::Ninguna;
    return r;
}

void Run::record(const Registro& done)
{
    Registro r = done;
    r.fin = kv::clock().now();
    accounted_.insert(r.base);
    if (!r.ok) failed_ << r.base;
    // Beside each path as the job spells it, what the file is: the purge knows it by that.
    r.identify();
    QString rotation;
    try {
        history_.append(r, &rotation);
    } catch (const kv::AppError& e) {
        // A history that cannot be written never stops the backups: the run goes on, fails, and
        // says so once. A database without its line is never counted as proven.
        if (!historyFailed_) w_.Msg_Dsp(e.text(), kv::MsgCritical, QString());
        historyFailed_ = true;
        return;
    }
    if (!rotation.isEmpty() && !rotationReported_) {
        w_.Msg_Dsp(rotation, kv::MsgCritical, QString());
        rotationReported_ = true;
    }
}

VerifContext Run::verifContext() const
{
    VerifContext ctx;
    ctx.sql = &w_.sqlServer();
    ctx.status = &w_;
    ctx.messages = &w_;
    ctx.server = w_.serverName();
    ctx.journalPath = program().scratchJournalPath;
    ctx.silenceSecs = w_.ajustes().verifySilenceSecs;
    ctx.progressAs = [this](const QString& what) { w_.setSqlProgress(what, QString()); };
    return ctx;
}

void Run::removePartial(const QString& file)
{
    QFileInfo fi(file);
    if (file.isEmpty() || !fi.exists() || fi.isSymLink() || !fi.isFile()) return;
    if (::unlink(kv::nativePath(file).constData()) == 0)
        w_.sb_Set(QStringLiteral("Borrado el archivo de backup incompleto ") + file);
    else
        w_.sb_Set(QStringLiteral("Queda el archivo de backup incompleto ") + file + QStringLiteral(": no se pudo borrar: ") +
                  kv::errnoText(errno));
}

bool Run::backupStep(const JobView& job, const QString& db, DbMessages& msgs, QString& backupFile)
{
    QString errorText;
    QString attempted;
    w_.setSqlProgress(QStringLiteral("Backup ") + db, QStringLiteral("Backup ") + db + QStringLiteral(" completo"));
    w_.showRunStep(QStringLiteral("Backup en el servidor"));
    backupFile = Exe_BakDB(w_, folder_, job.checksum, msgs, errorText, &attempted);
    if (!errorText.isEmpty() || backupFile.isEmpty()) {
        // What a backup that failed or was cancelled left is no backup: it goes, so that it
        // neither looks like one nor fills the folder night after night.
        removePartial(attempted);
        checkStop();
        return false;
    }
    made_.insert(QFileInfo(backupFile).absoluteFilePath());
    checkStop();
    try {
        checkBackupSize(backupFile, w_.sqlServer().BackupPages());
    } catch (const kv::AppError& e) {
        msgs.fail(e.text());
        return false;
    }
    return true;
}

bool Run::verifyStep(const JobView& job, const QString& db, const QString& backupFile, Registro& r, DbMessages& msgs)
{
    // The history records the check that ran.
    r.verificacion = Verificacion(qBound(0, job.verif, 2));
    try {
        if (r.verificacion == Verificacion::Restauracion) {
            w_.showRunStep(QStringLiteral("Restauración de prueba en el servidor"));
            QString whyNot;
            if (Bak_Prb(verifContext(), db, backupFile, &whyNot)) return true;
            // No drill can be done safely now: the backup is still proven, by the server reading
            // it back, and the run fails saying why.
            w_.Msg_Dsp(QStringLiteral("No se hace la restauración de prueba de ") + db + QStringLiteral(": ") + whyNot +
                           QStringLiteral("; el backup se comprueba con RESTORE VERIFYONLY"),
                       kv::MsgCritical, QString());
            r.verificacion = Verificacion::Archivo;
        }
        if (r.verificacion == Verificacion::Archivo) {
            w_.showRunStep(QStringLiteral("Verificación en el servidor"));
            Bak_Vrf(verifContext(), db, backupFile, job.checksum);
        }
        return true;
    } catch (const kv::AppError& e) {
        msgs.fail(e.text());
        return false;
    }
}

bool Run::compressStep(const JobView& job, const QString& backupFile, DbMessages& msgs, QString& compressed,
                       QStringList& volumes)
{
    CompressContext ctx;
    ctx.prfSvr = job.prfSvr;
    ctx.server = w_.serverName();
    ctx.winRarPath = job.winRarPth;
    ctx.winRarParams = job.winRarPmt;
    ctx.winRarTest = job.winRarPrb;
    ctx.zipThreads = w_.zipThreads();
    ctx.zipLevel = w_.ajustes().zipLevel;
    ctx.status = &w_;
    ctx.messages = &msgs;
    bool ok = true;
    w_.showRunStep(job.useRar ? QStringLiteral("Compresión con WinRAR") : QStringLiteral("Compresión"));
    if (job.useRar)
        Exe_RARDB(backupFile, compressed, ok, ctx, &volumes);
    else
        Exe_ZipDB(backupFile, compressed, ok, ctx);
    if (ok && volumes.isEmpty()) volumes << compressed;
    w_.processEvents();
    checkStop();
    return ok;
}

// One database of the job, from its backup to its line in the history.
Registro Run::backupDatabase(const QString& db)
{
    Registro r = newRecord(db);
    DbMessages msgs(w_);
    // A name that cannot be a file name is refused before anything is written.
    if (!databaseUsable(msgs, db)) {
        r.error = msgs.first();
        return r;
    }
    w_.setCurrentDatabase(db);
    // The settings as the (disabled) window holds them now.
    const JobView job = w_.job();
    QString destination = copyDestination(job.copA, db, w_.serverName(), job.prfSvr, job.zip, extension_);
    w_.showCopyDestination(shownCopyDestination(job, destination));
    w_.sb_Set(QStringLiteral("Iniciando backup de ") + db + QStringLiteral("..."));

    QString backupFile;
    // What stays of this database when a step fails, named in the history.
    auto failed = [&](const QString& left) {
        r.error = msgs.first();
        r.archivo = QFileInfo::exists(left) ? left : QString();
        return r;
    };
    try {
        if (!backupStep(job, db, msgs, backupFile)) return failed(backupFile);
        if (job.copHist) {
            // The copy keeps the night's stamp, so that the copy folder holds one copy a night.
            destination = copyDestination(job.copA, db, w_.serverName(), job.prfSvr, job.zip, extension_,
                                          QFileInfo(backupFile).fileName().mid(db.size()));
            w_.showCopyDestination(shownCopyDestination(job, destination));
        }
        if (!verifyStep(job, db, backupFile, r, msgs)) {
            w_.sb_Set(QStringLiteral("Se conserva el archivo de backup para revisarlo: ") + backupFile);
            return failed(backupFile);
        }
        checkStop();

        // The result: the archive (every volume) or the backup file itself, hashed once; the
        // copy is read back against these hashes.
        QString compressed;
        QStringList files{backupFile};
        if (job.zip) {
            QStringList volumes;
            if (!compressStep(job, backupFile, msgs, compressed, volumes)) return failed(backupFile);
            files = volumes;
        }
        for (const QString& f : files) made_.insert(QFileInfo(f).absoluteFilePath());
        QStringList hashes;
        for (const QString& f : files) hashes << sha256Of(w_, f);
        checkStop();
        r.archivo = files.first();
        r.volumenes = files.size() > 1 ? files : QStringList();
        r.bytes = QFileInfo(files.first()).size();
        r.sha256 = hashes.first();

        // The backup file goes only once its archive has been proven.
        // A backup file that cannot be deleted fails the run, not the database: its archive
        // is proven and goes on to the copy.
        if (job.zip && job.elm) remove(backupFile, QStringLiteral("el archivo de backup"));

        w_.processEvents();
        const Transfer t = transferOf(job, backupFile, compressed, job.zip && job.useRar ? files : QStringList(), destination);
        if (job.cop || job.mov) {
            // Never to the root folder: an empty destination is refused like an empty backup
            // folder, and the files stay where they are.
            if (job.copA.trimmed().isEmpty()) {
                msgs.fail((job.cop ? QStringLiteral("No se copió ") : QStringLiteral("No se movió ")) +
                          t.sources.join(QStringLiteral(", ")) + QStringLiteral(": no se ha indicado la carpeta de destino"));
                r.error = msgs.first();
                return r;
            }
            const bool moved = transfer(w_, msgs, job.mov, t, hashes);
            checkStop();
            if (!moved) {
                r.error = msgs.first();
                if (!QFileInfo::exists(r.archivo)) r.archivo.clear();
                return r;
            }
            r.copia = t.destinations.first();
            for (const QString& f : t.destinations) made_.insert(QFileInfo(f).absoluteFilePath());
            if (job.mov) {
                // The files that stay are the ones moved.
                r.archivo = r.copia;
                r.volumenes = t.destinations.size() > 1 ? t.destinations : QStringList();
            }
        }
        r.ok = msgs.first().isEmpty();
        r.error = msgs.first();
        return r;
    } catch (const kv::AppError& e) {
        // A stop request (or an error that ends the run) still leaves this database's line.
        r.ok = false;
        r.error = msgs.first().isEmpty() ? e.text() : msgs.first();
        if (!QFileInfo::exists(r.archivo)) r.archivo = QFileInfo::exists(backupFile) ? backupFile : QString();
        r.bytes = -1;
        r.sha256.clear();
        record(r);
        throw;
    }
}

bool Run::remove(const QString& file, const QString& what)
{
    QFileInfo fi(file);
    if (!fi.exists() && !fi.isSymLink()) return true;
    if (::unlink(kv::nativePath(file).constData()) == 0) return true;
    w_.Msg_Dsp(QStringLiteral("No se pudo borrar ") + what + QLatin1Char(' ') + file + QStringLiteral(": ") + kv::errnoText(errno),
               kv::MsgCritical, QString());
    return false;
}

void Run::purge(const JobView& job, bool allOk)
{
    // Old files are purged only after a run in which every database of the job made it, so
    // that a job that fails night after night never deletes the last good backups.
    const int wanted = int(jobDatabases_.size());
    if (!allOk) {
        if (wanted == 0)
            w_.sb_Set(QStringLiteral("No se borran archivos anteriores: no hay bases de datos seleccionadas"));
        else
            w_.sb_Set(QStringLiteral("No se borran archivos anteriores: fallaron ") + QString::number(failed_.size()) +
                      QStringLiteral(" de ") + QString::number(wanted) + QStringLiteral(" bases de datos"));
        return;
    }
    // Without this run's lines the history cannot tell what is whose, nor what is proven.
    if (historyFailed_) {
        w_.sb_Set(QStringLiteral("No se borran archivos anteriores: no se pudo escribir el historial"));
        return;
    }
    w_.showRunStep(QStringLiteral("Borrado de archivos anteriores"));
    // The limit is taken from the start of the run: a run that crosses midnight never reaches
    // its own new files.
    const QDate limitDay = start_.date().addDays(-Ds_Dias(job.ds));
    const QString shown = QLocale::system().toString(limitDay, QLocale::ShortFormat);
    if (job.brrZipFch) w_.sb_Set(QStringLiteral("Borrando archivos .ZIP anteriores al ") + shown);
    w_.sb_Set(QStringLiteral("Borrando archivos anteriores al ") + shown);
    PurgeJob p;
    p.folder = folder_;
    p.cfg = cfg_;
    p.databases = jobDatabases_;
    p.server = job.prfSvr ? w_.serverName() : QString();
    p.archives = job.brrZipFch;
    p.limit = QDateTime(limitDay, QTime(0, 0));
    p.now = kv::clock().now();
    p.keepProven = job.conservar;
    p.thisRun = made_;
    // What the purge may delete; what a line of the history that cannot be read could name
    // stays, and said so; a history that cannot be read whole stops the purge.
    QStringList doomed;
    auto plan = [&](const PurgeJob& where) {
        const PurgePlan planned = Prg_Plan(where, history_);
        if (!planned.blocked.isEmpty()) {
            w_.Msg_Dsp(QStringLiteral("No se borra ningún archivo anterior de ") + kv::shownPath(where.folder) +
                           QStringLiteral(": ") + planned.blocked,
                       kv::MsgCritical, QString());
            return;
        }
        for (const auto& [file, line] : planned.spared)
            w_.sb_Set(QStringLiteral("No se borra ") + file + QStringLiteral(": ") + line +
                      QStringLiteral(" no se puede leer y podría nombrarlo"));
        for (const QString& f : planned.doomed)
            if (!doomed.contains(f)) doomed << f;
    };
    plan(p);
    // The dated copies of the copy folder go by the same rules as the archives.
    if (job.copHist && job.brrZipFch && (job.cop || job.mov) && !job.copA.trimmed().isEmpty()) {
        w_.sb_Set(QStringLiteral("Borrando copias anteriores al ") + shown + QStringLiteral(" en ") + Pth_Bsl(job.copA));
        p.folder = Pth_Bsl(job.copA);
        p.copies = true;
        plan(p);
    }
    int deleted = 0;
    for (const QString& file : std::as_const(doomed)) {
        if (!remove(file, QStringLiteral("el archivo anterior"))) continue;
        w_.sb_Set(QStringLiteral("Borrado: ") + file);
        ++deleted;
    }
    w_.sb_Set(deleted == 1 ? QStringLiteral("1 archivo borrado") : QString::number(deleted) + QStringLiteral(" archivos borrados"));
}

bool Run::execute()
{
    cfg_ = w_.configName();
    start_ = kv::clock().now();
    for (int i = 0; i < w_.dbCount(); ++i)
        if (w_.dbSelected(i)) jobDatabases_ << w_.dbText(i);
    const QStringList missing = w_.missingDatabases();
    jobDatabases_ << missing;

    checkStop();
    // Without a connection nothing can be backed up: every database of the job fails at once.
    if (!w_.isConnected()) {
        w_.Msg_Dsp(kNotConnected, kv::MsgCritical, QString());
        accountForTheRest(kNotConnected);
        return false;
    }
    extension_ = w_.job().useRar ? QStringLiteral(".rar") : QStringLiteral(".zip");
    folder_ = backupFolder(w_.job());
    // The days of the purge, checked before anything is backed up.
    Ds_Dias(w_.job().ds);
    // The default folder is the program's own in the temporary folder: made when a run
    // needs it, and only ever used while it is private to the user.
    if (folder_ == Bak_PthDef()) Bak_PthPrv(folder_);

    w_.showRunStart(int(jobDatabases_.size() - missing.size()));

    // What a run killed earlier left half-written, and the scratch databases of its drills.
    for (const QString& left : fileio::cleanPartFiles())
        w_.sb_Set(QStringLiteral("Borrado el temporal abandonado ") + left);
    Bak_PrbPendientes(verifContext());
    const QString metrics = w_.ajustes().metricsFolder;
    if (!metrics.isEmpty() && !QFileInfo(metrics).isDir())
        w_.Msg_Dsp(QStringLiteral("MetricasProm de ") + kv::shownPath(program().settingsPath) + QStringLiteral(" no es una carpeta: ") +
                       metrics,
                   kv::MsgCritical, QString());

    // A database of the job that the server does not list is a database not backed up.
    for (const QString& name : missing) {
        const QString text = QStringLiteral("No se encuentra la base de datos \"") + name +
                             QStringLiteral("\" en el servidor: no se hace su copia");
        w_.Msg_Dsp(text, kv::MsgCritical, QString());
        Registro r = newRecord(name);
        r.error = text;
        record(r);
    }

    const int count = w_.dbCount();
    int number = 0;
    for (int i = 0; i < count; ++i) {
        if (!w_.dbSelected(i)) continue;
        checkStop();
        w_.showRunDatabase(++number, w_.dbText(i));
        record(backupDatabase(w_.dbText(i)));
        // A stop request met by a step that handles its own failure ends the run here.
        checkStop();
        // A lost connection ends the run: every database left would fail the same way.
        if (!w_.isConnected()) {
            int left = 0;
            for (int j = i + 1; j < count; ++j) left += w_.dbSelected(j) ? 1 : 0;
            const QString text = QStringLiteral("Se perdió la conexión con el servidor: la copia se detiene") +
                                 (left > 0 ? QStringLiteral(" sin hacer %1 bases de datos más").arg(left) : QString());
            w_.Msg_Dsp(text, kv::MsgCritical, QString());
            accountForTheRest(text);
            return false;
        }
    }

    w_.sb_Set(QStringLiteral("Listo (") + elapsedText(start_) + QLatin1Char(')'));
    reachedEnd_ = true;
    const bool allOk = !jobDatabases_.isEmpty() && failed_.isEmpty();
    purge(w_.job(), allOk);
    return allOk;
}

void Run::accountForTheRest(const QString& why)
{
    runFailed_ = true;
    for (const QString& db : jobDatabases_) {
        if (accounted_.contains(db)) continue;
        Registro r = newRecord(db);
        r.error = why;
        record(r);
    }
}

bool Run::finish(bool done)
{
    const bool jobOk = done && !runFailed_ && !failedBefore_ && !program().criticalReported && !kv::stopRequested();
    const JobView job = w_.job();
    bool commandOk = true;
    // The final command runs after a failed run too (it is how a failure is mailed), but not
    // after a termination signal: the program is asked to end, not to start something.
    if (job.exePos && !kv::stopRequested()) {
        w_.showRunStep(QStringLiteral("Comando final"));
        w_.sb_Set(QStringLiteral("Ejecutando ") + job.cmd);
        QString why;
        const QList<QPair<QString, QString>> env{
            {QStringLiteral("QUILLON_CFG"), cfg_},
            {QStringLiteral("QUILLON_ESTADO"), jobOk ? QStringLiteral("0") : QStringLiteral("1")},
            {QStringLiteral("QUILLON_FALLIDAS"), failed_.join(QStringLiteral(", "))},
            {QStringLiteral("QUILLON_HISTORIAL"), QFileInfo(history_.path()).absoluteFilePath()}};
        commandOk = Exe_Cmd(job.cmd, w_.owner(), !isUnattended(), &why, env);
        if (!commandOk)
            w_.Msg_Dsp(QStringLiteral("No se pudo ejecutar el comando ") + job.cmd.trimmed() + QStringLiteral(": ") + why,
                       kv::MsgCritical, QString());
    }
    const bool ok = jobOk && commandOk;
    program().basesTotal = int(jobDatabases_.size());
    program().basesOk = int(jobDatabases_.size() - failed_.size());
    const QString metrics = w_.ajustes().metricsFolder;
    if (program().batch && !metrics.isEmpty() && start_.isValid()) {
        RunOutcome outcome;
        outcome.cfg = cfg_;
        outcome.inicio = start_;
        outcome.fin = kv::clock().now();
        outcome.exito = ok && !program().criticalReported;
        outcome.bases = jobDatabases_;
        outcome.fallidas = int(failed_.size());
        // Scratch databases of drills that the server would not drop, still noted.
        QStringList left;
        if (ScratchJournal(program().scratchJournalPath).pending(w_.serverName(), &left)) outcome.basesPrueba = int(left.size());
        QString why;
        if (!Met_Esc(metrics, outcome, history_, &why))
            w_.sb_Set(QStringLiteral("No se pudieron escribir las métricas en ") + kv::shownPath(metrics) + QStringLiteral(": ") + why);
    }
    return ok;
}

}  // namespace

bool Exe_Bakup(BackupWindow& w)
{
    // Whether this run reported a failure of its own: what happened before it (a connection
    // that failed, an earlier run in the window) is counted apart, and kept for the process.
    const bool reportedBefore = std::exchange(program().criticalReported, false);
    struct KeepReported {
        bool before;
        ~KeepReported() { program().criticalReported = program().criticalReported || before; }
    } keep{reportedBefore};
    Run run(w, program().batch && reportedBefore);
    bool ok = false;
    {
        // The run shows its progress to its end, the final command included.
        RunningWindow running(w);
        bool done = false;
        try {
            done = run.execute();
        } catch (const std::exception& e) {
            run.accountForTheRest(reportRunError(w, QStringLiteral("Exe_BackUp "), e));
        }
        w.setSqlProgress(QString(), QString());
        ok = run.finish(done);
    }
    if (run.reachedEnd()) w.sb_Set();
    return ok;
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
            const QString file = Gnr_BakDB(w, folder, job.checksum);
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
