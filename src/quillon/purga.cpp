#include "purga.h"

#include "ownfile.h"
#include "sysfile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <numeric>

#include <sys/stat.h>

namespace quillon {

namespace {

// The time stamp of the names: yyyyMMdd_HHmm, and the seconds since names carry them.
const QString kStamp = QStringLiteral("\\d{8}_\\d{4}(?:\\d{2})?");
// The endings of an external archiver's volumes.
const QString kRarEndings = QStringLiteral("rar|[r-z]\\d\\d|part\\d+\\.rar");

struct Candidate {
    QString path;
    QString name;
    QString stem;      // the name without the ending of its set
    QString key;       // "<db><stamp>": the name without server prefix and ending
    QString database;
    QString id;        // "<device>:<inode>"
    int kind = 0;
    qint64 modifiedMs = 0;
};

qint64 modifiedMs(const struct stat& st) { return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000; }

QString idOf(const struct stat& st) { return QStringLiteral("%1:%2").arg(quint64(st.st_dev)).arg(quint64(st.st_ino)); }

// The kind of a name and its "<db><stamp>" part. Every pattern is anchored at the very end of
// the name (\z): "$" would also match before a final line feed.
QPair<int, QString> nameOf(const QString& fileName, const QString& database, const QString& server, bool copies)
{
    if (database.isEmpty()) return {0, QString()};
    const QString key = QLatin1Char('(') + QRegularExpression::escape(database) + kStamp + QLatin1Char(')');
    const QString prefix = server.trimmed().isEmpty() ? QString()
                                                      : QStringLiteral("(?:") + QRegularExpression::escape(server) + QStringLiteral("\\.)?");
    auto match = [&fileName](const QString& pattern) {
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("\\A") + pattern + QStringLiteral("\\z")).match(fileName);
        return m.hasMatch() ? m.captured(1) : QString();
    };
    QString found;
    if (copies) {
        found = match(prefix + key + QStringLiteral("\\.(?i:zip|bak|") + kRarEndings + QLatin1Char(')'));
        return {found.isEmpty() ? 0 : 2, found};
    }
    if (!(found = match(key)).isEmpty()) return {1, found};
    if (!(found = match(prefix + key + QStringLiteral("\\.(?i:zip)"))).isEmpty()) return {2, found};
    if (!(found = match(key + QStringLiteral("\\.(?i:") + kRarEndings + QLatin1Char(')'))).isEmpty()) return {2, found};
    return {0, QString()};
}

// The identity of the file at `path` now, never through a link at its name; empty when none.
QString idNow(const QString& path)
{
    struct stat st {};
    if (path.isEmpty() || ::lstat(kv::nativePath(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return idOf(st);
}

// A file a line of the history names: as the job spelled it, and what it was.
struct Ref {
    QString path;
    Identidad id;
};

// The files of a record in the backup folder, or in the copy folder (`copies`).
QList<Ref> refsOf(const Registro& r, bool copies)
{
    QList<Ref> refs;
    auto volumes = [&r, &refs] {
        for (qsizetype i = 0; i < r.volumenes.size(); ++i) refs << Ref{r.volumenes[i], r.volumenesId.value(i)};
    };
    if (copies) {
        refs << Ref{r.copia, r.copiaId};
        // A move leaves its volumes in the copy folder.
        if (r.archivo == r.copia) volumes();
    } else if (r.volumenes.isEmpty()) {
        refs << Ref{r.archivo, r.archivoId};
    } else {
        volumes();
    }
    refs.removeIf([](const Ref& f) { return f.path.isEmpty(); });
    return refs;
}

// Where a file a line names is now: found as recorded (the identity it had, at its resolved
// path or as spelled; a line of an older version, which recorded none: the file now at its
// path), or not found, when the line stands for every file of that name.
struct Resolved {
    bool found = false;
    QString id;
};

Resolved resolve(const Ref& f)
{
    if (f.id.known()) {
        if (idNow(f.id.real) == f.id.id || idNow(f.path) == f.id.id) return {true, f.id.id};
        return {};
    }
    // The path as written may go through a link or a mount to the folder: followed, as the
    // job that wrote it followed it; the file itself must still be a regular file.
    const QString id = idNow(QFileInfo(f.path).absoluteFilePath());
    return id.isEmpty() ? Resolved{} : Resolved{true, id};
}

// A line that cannot be read, as text: JSON's escapes undone where they can be.
QString looselyDecoded(const QByteArray& text)
{
    const QString s = QString::fromUtf8(text);
    QString out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] != u'\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        const QChar c = s[++i];
        if (c == u'n') out += u'\n';
        else if (c == u't') out += u'\t';
        else if (c == u'r') out += u'\r';
        else if (c == u'u' && i + 4 < s.size()) {
            bool ok = false;
            const ushort code = s.mid(i + 1, 4).toUShort(&ok, 16);
            if (ok) {
                out += QChar(code);
                i += 4;
            } else {
                out += c;
            }
        } else {
            out += c;  // \" \\ \/ and anything else: the character itself
        }
    }
    return out;
}

}  // namespace

int Prg_Tipo(const QString& fileName, const QString& database, const QString& server, bool copies)
{
    return nameOf(fileName, database, server, copies).first;
}

QString Prg_Raiz(const QString& path)
{
    static const QRegularExpression ending(QStringLiteral("\\.(?i:part\\d+\\.rar|rar|[r-z]\\d\\d|zip|bak)\\z"));
    QString stem = path;
    return stem.remove(ending);
}

PurgePlan Prg_Plan(const PurgeJob& job, const Historial& history)
{
    PurgePlan plan;

    // The files of the job's names in the folder, each with what it is.
    QList<Candidate> found;
    QDirIterator it(job.folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QString name = it.fileName();
        const QString path = QFileInfo(it.filePath()).absoluteFilePath();
        struct stat st {};
        // Looked at itself: a link is never followed, and never deleted (the program makes none).
        if (::lstat(kv::nativePath(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        for (const QString& db : job.databases) {
            const auto [kind, key] = nameOf(name, db, job.server, job.copies);
            if (kind == 0) continue;
            found << Candidate{path, name, Prg_Raiz(name), key, db, idOf(st), kind, modifiedMs(st)};
            break;
        }
    }
    QHash<QString, qsizetype> byName;
    for (qsizetype i = 0; i < found.size(); ++i) byName.insert(found[i].name, i);
    // The candidate a file of a line is, if any: by name and identity, or by name alone when the
    // line's file can no longer be found as recorded.
    auto matchOf = [&](const Ref& f) -> qsizetype {
        const auto at = byName.constFind(QFileInfo(f.path).fileName());
        if (at == byName.constEnd()) return -1;
        const Resolved r = resolve(f);
        return !r.found || r.id == found[*at].id ? *at : -1;
    };

    // What the history says: which configurations made each set of files (by the name of its
    // set, so that every volume of an archive belongs where its first one does); the archives of
    // this configuration that were proven, in the history's order; and what its unreadable
    // lines could name.
    QHash<QString, QSet<QString>> owners;                 // stem -> configurations (lower case)
    QHash<QString, QList<QList<qsizetype>>> proven;       // database -> candidates of each kept proven archive
    QHash<qsizetype, QString> spared;                     // candidate -> the unreadable line that could name it
    const QString cfg = job.cfg.toLower();
    const int keep = qMax(0, job.keepProven);
    auto whereIs = [](const LineaIlegible& line) {
        return QStringLiteral("la línea %1 de %2").arg(line.number).arg(kv::shownPath(line.file));
    };
    static const QRegularExpression stamp(QStringLiteral("\\d{8}_\\d{4}"));
    const Lectura reading = history.forEach(
        [&](const Registro& r) {
            for (const Ref& f : refsOf(r, false) + refsOf(r, true))
                if (const qsizetype c = matchOf(f); c >= 0) owners[found[c].stem].insert(r.cfg.toLower());
            if (!r.ok || keep == 0 || r.cfg.toLower() != cfg) return;
            // A proven archive counts while its first file is there: found as recorded, or a file
            // of its name in the folder when it can no longer be found so.
            const QList<Ref> refs = refsOf(r, job.copies);
            if (refs.isEmpty()) return;
            QList<qsizetype> files;
            for (const Ref& f : refs)
                if (const qsizetype c = matchOf(f); c >= 0) files << c;
            if (!resolve(refs.first()).found && matchOf(refs.first()) < 0) return;
            QList<QList<qsizetype>>& newest = proven[r.base];
            newest << files;
            if (newest.size() > keep) newest.removeFirst();
        },
        [&](const LineaIlegible& line) {
            const QString text = looselyDecoded(line.text);
            for (qsizetype i = 0; i < found.size(); ++i)
                if (!spared.contains(i) && text.contains(found[i].key)) spared.insert(i, whereIs(line));
            // A record cut short before it named a whole file could have named any; so could a
            // line longer than any the program writes, which is not looked at whole.
            const bool cut = line.text.startsWith('{') && !line.text.endsWith('}');
            if (plan.blocked.isEmpty() && line.bytes > line.text.size())
                plan.blocked = whereIs(line) + QStringLiteral(" no se puede leer y es más larga que cualquiera que escriba el "
                                                              "programa: podría nombrar cualquier archivo");
            if (plan.blocked.isEmpty() && cut && !stamp.match(text).hasMatch())
                plan.blocked = whereIs(line) + QStringLiteral(" no se puede leer y no llega a nombrar un archivo entero: podría "
                                                              "nombrar cualquiera");
        });
    if (!reading.complete) {
        plan.blocked = QStringLiteral("no se puede leer el historial entero: ") + reading.why;
        return plan;
    }
    if (!plan.blocked.isEmpty()) return plan;

    // The newest proven archives of each database stay, as many as Conservar asks, with every
    // volume of their sets.
    QSet<qsizetype> kept;
    QSet<QString> keptSets;
    for (const QList<QList<qsizetype>>& archives : std::as_const(proven))
        for (const QList<qsizetype>& files : archives)
            for (const qsizetype c : files) {
                kept.insert(c);
                keptSets.insert(found[c].stem);
            }

    QList<qsizetype> order(found.size());
    std::iota(order.begin(), order.end(), 0);
    // Oldest first; files of one age by name, so that the log reads the same each time.
    std::sort(order.begin(), order.end(), [&found](qsizetype a, qsizetype b) {
        return found[a].modifiedMs != found[b].modifiedMs ? found[a].modifiedMs < found[b].modifiedMs : found[a].path < found[b].path;
    });
    const qint64 limitMs = job.limit.toMSecsSinceEpoch();
    const qint64 nowMs = job.now.toMSecsSinceEpoch();
    for (const qsizetype i : order) {
        const Candidate& c = found[i];
        if (c.kind == 2 && !job.archives) continue;
        if (job.thisRun.contains(c.path) || kept.contains(i) || (c.kind == 2 && keptSets.contains(c.stem))) continue;
        if (c.modifiedMs >= limitMs || c.modifiedMs > nowMs) continue;
        const QSet<QString> madeBy = owners.value(c.stem);
        if (std::any_of(madeBy.begin(), madeBy.end(), [&cfg](const QString& other) { return other != cfg; })) continue;
        if (const auto line = spared.constFind(i); line != spared.constEnd()) {
            plan.spared << qMakePair(c.path, *line);
            continue;
        }
        plan.doomed << c.path;
    }
    return plan;
}

}  // namespace quillon
