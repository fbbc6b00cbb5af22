#include "verificacion.h"

#include "error.h"
#include "ownfile.h"
#include "sql/sqlserver.h"
#include "stop.h"
#include "sysfile.h"

#include <QElapsedTimer>
#include <optional>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTime>
#include <QUrl>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon {

namespace {

const QString kScratchPrefix = QStringLiteral("QuillonPrueba_");
constexpr qint64 kErrDropMissing = 3701;  // "Cannot drop the database ..., because it does not exist ..."
constexpr qint64 kErrVerif = 3013;        // the number of a check that found something wrong
// After a stop request the drop must fit in the time the program has left before it is ended.
constexpr int kDropSecsStopping = 3;
constexpr int kDropSecs = 120;
// The list of scratch databases a run may leave holds a few names.
constexpr qint64 kMaxScratchListBytes = 64 * 1024;

QString elapsed(const QElapsedTimer& t)
{
    return QTime(0, 0).addMSecs(int(qMin<qint64>(t.elapsed(), 86399999))).toString(QStringLiteral("hh:mm:ss"));
}

void say(const VerifContext& ctx, const QString& text)
{
    if (ctx.status) ctx.status->sb_Set(text);
}

std::function<quint64()>& scratchRandom()
{
    static std::function<quint64()> next;
    return next;
}

// A name no database of the server has, asked right before the restore.
QString newScratchName(SqlServer& sql)
{
    QSet<QString> taken;
    for (const QString& name : sql.Databases()) taken.insert(name.toLower());
    for (;;) {
        const quint64 digits = scratchRandom() ? scratchRandom()() : QRandomGenerator::system()->generate64();
        const QString name = kScratchPrefix + QStringLiteral("%1").arg(digits, 16, 16, QLatin1Char('0'));
        if (!taken.contains(name.toLower())) return name;
    }
}

// Errors with which the server refuses a restore because a database of that name is there:
// nothing was restored, and that database is somebody else's.
bool nameTaken(qint64 number)
{
    return number == 1801   // "Database '...' already exists."
           || number == 3154  // "The backup set holds a backup of a database other than the existing ..."
           || number == 3101  // "Exclusive access could not be obtained because the database is in use."
           || number == 3159;  // "The tail of the log for the database ... has not been backed up."
}

void reportError(const VerifContext& ctx, const QString& text)
{
    if (ctx.messages)
        ctx.messages->Msg_Dsp(text, kv::MsgCritical, QString());
    else if (ctx.status)
        ctx.status->sb_Set(text);
}

// A folder of the server (its own separator) and a file name in it.
QString serverPath(const QString& folder, const QString& file)
{
    if (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\'))) return folder + file;
    const QChar sep = folder.contains(QLatin1Char('\\')) && !folder.contains(QLatin1Char('/')) ? QLatin1Char('\\') : QLatin1Char('/');
    return folder + sep + file;
}

QString serverFolderOf(const QString& path)
{
    const qsizetype at = qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return at < 0 ? QString() : path.left(at + 1);
}

QString extensionOf(const QString& path)
{
    const QString name = path.mid(qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\'))) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot <= 0 ? QString() : name.mid(dot);
}

struct MoveTo {
    QString logical;
    QString file;
};

// Where each file of the backup goes: the server's default folders (or the folder the file had),
// under the scratch database's own name. Refuses a file any database of the server uses.
QList<MoveTo> planFiles(SqlServer& sql, const QString& backupFile, const QString& scratch)
{
    const SqlRows list = sql.Query(QStringLiteral("RESTORE FILELISTONLY FROM DISK = ") + quoteString(backupFile));
    const int logical = list.column(QStringLiteral("LogicalName"));
    const int physical = list.column(QStringLiteral("PhysicalName"));
    const int type = list.column(QStringLiteral("Type"));
    if (logical < 0 || physical < 0 || type < 0 || list.rows.isEmpty())
        throw kv::AppError(kErrVerif, QStringLiteral("El servidor no dio la lista de archivos del backup"));
    const SqlRows folders = sql.Query(
        QStringLiteral("SELECT CONVERT(nvarchar(4000), SERVERPROPERTY('InstanceDefaultDataPath')), "
                       "CONVERT(nvarchar(4000), SERVERPROPERTY('InstanceDefaultLogPath'))"));
    const QString dataFolder = folders.rows.isEmpty() ? QString() : folders.rows.first().value(0);
    const QString logFolder = folders.rows.isEmpty() ? QString() : folders.rows.first().value(1);

    QSet<QString> used;
    for (const QStringList& row : sql.Query(QStringLiteral("SELECT physical_name FROM sys.master_files")).rows)
        used.insert(row.value(0).toLower());

    QList<MoveTo> moves;
    int n = 0;
    for (const QStringList& row : list.rows) {
        const bool isLog = row.value(type).trimmed().compare(QStringLiteral("L"), Qt::CaseInsensitive) == 0;
        QString folder = isLog ? logFolder : dataFolder;
        if (folder.trimmed().isEmpty()) folder = serverFolderOf(row.value(physical));
        QString ext = extensionOf(row.value(physical));
        if (ext.isEmpty()) ext = isLog ? QStringLiteral(".ldf") : QStringLiteral(".mdf");
        const QString file = serverPath(folder, scratch + QStringLiteral("_%1").arg(++n) + ext);
        if (folder.isEmpty() || used.contains(file.toLower()))
            throw kv::AppError(kErrVerif, QStringLiteral("No hay un nombre libre para el archivo %1 de la restauración de prueba")
                                              .arg(row.value(logical)));
        used.insert(file.toLower());
        moves << MoveTo{row.value(logical), file};
    }
    return moves;
}

QString restoreStatement(const QString& scratch, const QString& backupFile, const QList<MoveTo>& moves)
{
    QStringList with;
    for (const MoveTo& m : moves) with << QStringLiteral("MOVE %1 TO %2").arg(quoteString(m.logical), quoteString(m.file));
    with << QStringLiteral("STATS = 10");
    return QStringLiteral("RESTORE DATABASE %1 FROM DISK = %2 WITH %3")
        .arg(quoteIdentifier(scratch), quoteString(backupFile), with.join(QStringLiteral(", ")));
}

// Drops a scratch database; true when it is gone (also when it never came to exist).
bool dropScratch(const VerifContext& ctx, const QString& name, QString* why)
{
    if (!isScratchName(name)) {
        *why = QStringLiteral("no es un nombre de base de prueba");
        return false;
    }
    SqlStatement drop;
    drop.sql = QStringLiteral("DROP DATABASE ") + quoteIdentifier(name);
    drop.stoppable = false;
    drop.silenceSecs = kv::stopRequested() ? kDropSecsStopping : kDropSecs;
    try {
        if (!ctx.sql->isConnected()) throw kv::AppError(SqlErrNotConnected, QStringLiteral("Not connected to a SQL Server"));
        ctx.sql->Execute(drop);
        return true;
    } catch (const kv::AppError& e) {
        if (e.number() == kErrDropMissing) {
            // Not there: the restore never created it (or somebody dropped it).
            try {
                bool listed = false;
                for (const QString& db : ctx.sql->Databases()) listed = listed || db.compare(name, Qt::CaseInsensitive) == 0;
                if (!listed) return true;
            } catch (const kv::AppError&) {
            }
        }
        *why = e.text();
        return false;
    }
}

// Takes a name off the journal; a journal that cannot be rewritten is reported (the name stays
// noted, and no drill starts until it is gone).
void forget(const VerifContext& ctx, const ScratchJournal& journal, const QString& name)
{
    QString why;
    if (!journal.remove(ctx.server, name, &why))
        reportError(ctx, QStringLiteral("No se pudo quitar la base de prueba ") + name + QStringLiteral(" de ") +
                             kv::shownPath(ctx.journalPath) + QStringLiteral(": ") + why);
}

void dropAndForget(const VerifContext& ctx, const ScratchJournal& journal, const QString& name)
{
    say(ctx, QStringLiteral("Borrando la base de prueba ") + name);
    QString why;
    if (dropScratch(ctx, name, &why)) {
        forget(ctx, journal, name);
        return;
    }
    reportError(ctx, QStringLiteral("No se pudo borrar la base de prueba ") + name + QStringLiteral(": ") + why +
                         QStringLiteral("; queda anotada en ") + kv::shownPath(ctx.journalPath) +
                         QStringLiteral(", no se hará otra restauración de prueba mientras siga en el servidor, y la "
                                        "próxima ejecución la borrará"));
}

}  // namespace

bool isScratchName(const QString& name)
{
    // Anchored at the very end (\z): "$" would also take a name with a final line feed.
    static const QRegularExpression pattern(QStringLiteral("\\AQuillonPrueba_[0-9a-f]{16}\\z"));
    return pattern.match(name).hasMatch();
}

void setScratchRandom(std::function<quint64()> next) { scratchRandom() = std::move(next); }

void Bak_Vrf(const VerifContext& ctx, const QString& database, const QString& backupFile, bool checksum)
{
    say(ctx, QStringLiteral("Verificando backup de ") + database + QStringLiteral("..."));
    if (ctx.progressAs) ctx.progressAs(QStringLiteral("Verificando backup de ") + database);
    SqlStatement verify;
    verify.sql = QStringLiteral("RESTORE VERIFYONLY FROM DISK = ") + quoteString(backupFile) +
                 (checksum ? QStringLiteral(" WITH CHECKSUM") : QString());
    verify.silenceSecs = ctx.silenceSecs;
    ctx.sql->Execute(verify);
    say(ctx, QStringLiteral("Backup de ") + database + QStringLiteral(" verificado"));
}

bool Bak_Prb(const VerifContext& ctx, const QString& database, const QString& backupFile, QString* whyNot)
{
    QElapsedTimer took;
    took.start();
    SqlServer& sql = *ctx.sql;
    const ScratchJournal journal(ctx.journalPath);
    const QString what = QStringLiteral("Restauración de prueba de ") + database;
    // One scratch copy on the server at a time: while one of an earlier drill is still noted
    // (its drop was refused), no other is made.
    QStringList left;
    QString why;
    if (!journal.pending(ctx.server, &left, &why)) {
        *whyNot = QStringLiteral("no se puede leer ") + kv::shownPath(ctx.journalPath) + QStringLiteral(": ") + why;
        return false;
    }
    if (!left.isEmpty()) {
        *whyNot = (left.size() == 1 ? QStringLiteral("la base de prueba %1 de una restauración anterior sigue en el servidor")
                                    : QStringLiteral("las bases de prueba %1 de restauraciones anteriores siguen en el servidor"))
                      .arg(left.join(QStringLiteral(", ")));
        return false;
    }
    std::optional<kv::AppError> failure;
    bool noted = false;
    bool ours = false;  // the scratch database is what this drill's restore made
    QString scratch;
    try {
        scratch = newScratchName(sql);
        say(ctx, what + QStringLiteral(": archivos del backup y carpetas del servidor"));
        const QList<MoveTo> moves = planFiles(sql, backupFile, scratch);
        // Noted before the server creates anything.
        if (!journal.add(ctx.server, scratch, &why)) {
            *whyNot = QStringLiteral("no se puede anotar la base de prueba en ") + kv::shownPath(ctx.journalPath) +
                      QStringLiteral(": ") + why;
            return false;
        }
        noted = true;
        say(ctx, what + QStringLiteral(" en la base ") + scratch + QStringLiteral("..."));
        if (ctx.progressAs) ctx.progressAs(what);
        SqlStatement restore;
        restore.sql = restoreStatement(scratch, backupFile, moves);
        restore.silenceSecs = ctx.silenceSecs;
        try {
            sql.Execute(restore);
        } catch (const kv::AppError& e) {
            // A restore that failed part-way leaves the database it was creating; one refused
            // because the name was taken restored nothing, and that database is not ours.
            ours = !nameTaken(e.number());
            throw;
        }
        ours = true;
        say(ctx, what + QStringLiteral(": restaurada en ") + elapsed(took) +
                     QStringLiteral("; comprobando la base ") + scratch + QStringLiteral(" (DBCC CHECKDB)..."));
        SqlStatement check;
        check.sql = QStringLiteral("DBCC CHECKDB (%1) WITH NO_INFOMSGS, ALL_ERRORMSGS").arg(quoteIdentifier(scratch));
        check.silenceSecs = ctx.silenceSecs;
        sql.Execute(check);
    } catch (const kv::AppError& e) {
        failure = e;
    }
    if (noted && ours) {
        dropAndForget(ctx, journal, scratch);
    } else if (noted) {
        say(ctx, QStringLiteral("La base ") + scratch + QStringLiteral(" ya estaba en el servidor: la restauración de prueba no "
                                                                      "la creó, y no se toca"));
        forget(ctx, journal, scratch);
    }
    if (failure) {
        // The server's explanation, its number and its text are kept, after what failed.
        const QString head = what + QStringLiteral(" fallida tras ") + elapsed(took) + QStringLiteral(": ");
        if (failure->explanation().isEmpty()) throw kv::AppError(failure->number(), head + failure->description());
        throw kv::AppError(failure->number(), failure->description()).explain(head + failure->explanation());
    }
    say(ctx, what + QStringLiteral(" correcta: restaurada y comprobada en ") + elapsed(took));
    return true;
}

QStringList Bak_PrbPendientes(const VerifContext& ctx)
{
    const ScratchJournal journal(ctx.journalPath);
    QStringList names, left;
    QString why;
    if (!journal.pending(ctx.server, &names, &why)) {
        reportError(ctx, QStringLiteral("No se puede leer la lista de bases de prueba ") + kv::shownPath(ctx.journalPath) +
                             QStringLiteral(": ") + why);
        return left;
    }
    for (const QString& name : std::as_const(names)) {
        say(ctx, QStringLiteral("Borrando la base de prueba ") + name + QStringLiteral(" que dejó una ejecución interrumpida"));
        if (dropScratch(ctx, name, &why)) {
            forget(ctx, journal, name);
        } else {
            reportError(ctx, QStringLiteral("No se pudo borrar la base de prueba ") + name + QStringLiteral(": ") + why +
                                 QStringLiteral("; sigue anotada en ") + kv::shownPath(ctx.journalPath));
            left << name;
        }
    }
    return left;
}

// ---- the journal ------------------------------------------------------------------------------

namespace {
QByteArray journalLine(const QString& server, const QString& name)
{
    return QUrl::toPercentEncoding(server) + '\t' + QUrl::toPercentEncoding(name) + '\n';
}
}  // namespace

bool ScratchJournal::entries(QList<QPair<QString, QString>>* out, QString* why) const
{
    out->clear();
    QByteArray bytes;
    switch (kv::readOwnFile(path_, kMaxScratchListBytes, &bytes, why)) {
    case kv::ReadStatus::Ok: break;
    case kv::ReadStatus::Missing: return true;
    default: return false;
    }
    for (const QByteArray& line : bytes.split('\n')) {
        const QList<QByteArray> parts = line.trimmed().split('\t');
        if (parts.size() != 2) continue;
        *out << qMakePair(QUrl::fromPercentEncoding(parts[0]), QUrl::fromPercentEncoding(parts[1]));
    }
    return true;
}

bool ScratchJournal::add(const QString& server, const QString& name, QString* why) const
{
    const QByteArray line = journalLine(server, name);
    kv::Fd f(kv::openOwnFile(path_, O_WRONLY | O_APPEND | O_CREAT, 0600, why, kv::OtherNames::Refused));
    if (f.fd < 0) return false;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) {
        *why = kv::errnoText(errno);
        return false;
    }
    if (st.st_size + line.size() > kMaxScratchListBytes) {
        *why = QStringLiteral("mide más que el límite de ") + kv::sizeLimitText(kMaxScratchListBytes);
        return false;
    }
    const ssize_t n = ::write(f.fd, line.constData(), std::size_t(line.size()));
    int err = n < 0 ? errno : n != line.size() ? ENOSPC : ::fdatasync(f.fd) != 0 ? errno : 0;
    if (err != 0) {
        // A line cut short is taken back: the journal holds whole lines only.
        if (::ftruncate(f.fd, st.st_size) != 0) err = errno;
        *why = kv::errnoText(err);
        return false;
    }
    if ((err = f.closeNow()) != 0) {
        *why = kv::errnoText(err);
        return false;
    }
    return true;
}

bool ScratchJournal::remove(const QString& server, const QString& name, QString* why) const
{
    QList<QPair<QString, QString>> all;
    if (!entries(&all, why)) return false;
    QByteArray rest;
    bool there = false;
    for (const auto& [s, n] : std::as_const(all)) {
        if (s == server && n == name)
            there = true;
        else
            rest += journalLine(s, n);
    }
    if (!there) return true;
    if (!rest.isEmpty()) return kv::replaceOwnFile(path_, rest, why, kv::NewFileAccess::OwnerOnly);
    // Read just now as a regular file: it is the journal itself that goes.
    if (::unlink(kv::nativePath(path_).constData()) != 0 && errno != ENOENT) {
        if (why) *why = kv::errnoText(errno);
        return false;
    }
    return true;
}

bool ScratchJournal::pending(const QString& server, QStringList* names, QString* why) const
{
    names->clear();
    QList<QPair<QString, QString>> all;
    if (!entries(&all, why)) return false;
    for (const auto& [s, n] : std::as_const(all))
        if (s == server && !names->contains(n)) *names << n;
    return true;
}

}  // namespace quillon
