#include "verificacion.h"

#include "atomicfile.h"
#include "error.h"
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

#include <fcntl.h>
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

QString newScratchName(SqlServer& sql)
{
    QSet<QString> taken;
    for (const QString& name : sql.Databases()) taken.insert(name.toLower());
    for (;;) {
        const QString name = kScratchPrefix + QStringLiteral("%1").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
        if (!taken.contains(name.toLower())) return name;
    }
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

void dropAndForget(const VerifContext& ctx, const ScratchJournal& journal, const QString& name)
{
    say(ctx, QStringLiteral("Borrando la base de prueba ") + name);
    QString why;
    if (dropScratch(ctx, name, &why)) {
        journal.remove(ctx.server, name);
        return;
    }
    say(ctx, QStringLiteral("No se pudo borrar la base de prueba ") + name + QStringLiteral(": ") + why +
                 QStringLiteral("; queda anotada en ") + kv::shownPath(ctx.journalPath) +
                 QStringLiteral(" y la próxima ejecución la borrará"));
}

}  // namespace

bool isScratchName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^QuillonPrueba_[0-9a-f]{16}$"));
    return pattern.match(name).hasMatch();
}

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

void Bak_Prb(const VerifContext& ctx, const QString& database, const QString& backupFile)
{
    QElapsedTimer took;
    took.start();
    SqlServer& sql = *ctx.sql;
    const ScratchJournal journal(ctx.journalPath);
    const QString scratch = newScratchName(sql);
    const QString what = QStringLiteral("Restauración de prueba de ") + database;
    std::optional<kv::AppError> failure;
    bool noted = false;
    try {
        say(ctx, what + QStringLiteral(": archivos del backup y carpetas del servidor"));
        const QList<MoveTo> moves = planFiles(sql, backupFile, scratch);
        // Noted before the server creates anything.
        journal.add(ctx.server, scratch);
        noted = true;
        say(ctx, what + QStringLiteral(" en la base ") + scratch + QStringLiteral("..."));
        if (ctx.progressAs) ctx.progressAs(what);
        SqlStatement restore;
        restore.sql = restoreStatement(scratch, backupFile, moves);
        restore.silenceSecs = ctx.silenceSecs;
        sql.Execute(restore);
        say(ctx, what + QStringLiteral(": restaurada en ") + elapsed(took) +
                     QStringLiteral("; comprobando la base ") + scratch + QStringLiteral(" (DBCC CHECKDB)..."));
        SqlStatement check;
        check.sql = QStringLiteral("DBCC CHECKDB (%1) WITH NO_INFOMSGS, ALL_ERRORMSGS").arg(quoteIdentifier(scratch));
        check.silenceSecs = ctx.silenceSecs;
        sql.Execute(check);
    } catch (const kv::AppError& e) {
        failure = e;
    }
    if (noted) dropAndForget(ctx, journal, scratch);
    if (failure)
        throw kv::AppError(failure->number(), what + QStringLiteral(" fallida tras ") + elapsed(took) +
                                                  QStringLiteral(": ") + failure->description());
    say(ctx, what + QStringLiteral(" correcta: restaurada y comprobada en ") + elapsed(took));
}

QStringList Bak_PrbPendientes(const VerifContext& ctx)
{
    const ScratchJournal journal(ctx.journalPath);
    QStringList left;
    for (const QString& name : journal.pending(ctx.server)) {
        say(ctx, QStringLiteral("Borrando la base de prueba ") + name + QStringLiteral(" que dejó una ejecución interrumpida"));
        QString why;
        if (dropScratch(ctx, name, &why)) {
            journal.remove(ctx.server, name);
        } else {
            say(ctx, QStringLiteral("No se pudo borrar la base de prueba ") + name + QStringLiteral(": ") + why);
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

QList<QPair<QString, QString>> ScratchJournal::entries() const
{
    QList<QPair<QString, QString>> out;
    QByteArray bytes;
    if (!kv::readWholeFile(path_, kMaxScratchListBytes, &bytes)) return out;
    for (const QByteArray& line : bytes.split('\n')) {
        const QList<QByteArray> parts = line.trimmed().split('\t');
        if (parts.size() != 2) continue;
        out << qMakePair(QUrl::fromPercentEncoding(parts[0]), QUrl::fromPercentEncoding(parts[1]));
    }
    return out;
}

void ScratchJournal::add(const QString& server, const QString& name) const
{
    const QByteArray line = journalLine(server, name);
    kv::Fd f(::open(kv::nativePath(path_).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (f.fd < 0 || ::write(f.fd, line.constData(), std::size_t(line.size())) != line.size() || ::fdatasync(f.fd) != 0)
        throw kv::AppError(75, QStringLiteral("No se pudo anotar la base de prueba en ") + kv::shownPath(path_) +
                                   QStringLiteral(": ") + kv::errnoText(errno));
}

void ScratchJournal::remove(const QString& server, const QString& name) const
{
    QByteArray rest;
    for (const auto& [s, n] : entries())
        if (!(s == server && n == name)) rest += journalLine(s, n);
    if (rest.isEmpty())
        QFile::remove(path_);
    else
        kv::writeFileAtomically(path_, rest, nullptr, kv::NewFileAccess::OwnerOnly);
}

QStringList ScratchJournal::pending(const QString& server) const
{
    QStringList out;
    for (const auto& [s, n] : entries())
        if (s == server && !out.contains(n)) out << n;
    return out;
}

}  // namespace quillon
