#include "purga.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>

#include <sys/stat.h>

namespace quillon {

namespace {

// The time stamp of the names: yyyyMMdd_HHmm, and the seconds since names carry them.
const QString kStamp = QStringLiteral("\\d{8}_\\d{4}(?:\\d{2})?");

struct Candidate {
    QString path;
    QString database;
    int kind = 0;
    qint64 modifiedMs = 0;
};

qint64 modifiedMs(const struct stat& st) { return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000; }

}  // namespace

int Prg_Tipo(const QString& fileName, const QString& database, const QString& server, bool copies)
{
    if (database.isEmpty()) return 0;
    const QString db = QRegularExpression::escape(database);
    const QString prefix = server.trimmed().isEmpty() ? QString()
                                                      : QStringLiteral("(?:") + QRegularExpression::escape(server) + QStringLiteral("\\.)?");
    if (copies) {
        const QRegularExpression copy(QLatin1Char('^') + prefix + db + kStamp +
                                      QStringLiteral("\\.(?i:zip|bak|rar|[r-z]\\d\\d|part\\d+\\.rar)$"));
        return copy.match(fileName).hasMatch() ? 2 : 0;
    }
    const QRegularExpression backup(QLatin1Char('^') + db + kStamp + QLatin1Char('$'));
    if (backup.match(fileName).hasMatch()) return 1;
    const QRegularExpression zip(QLatin1Char('^') + prefix + db + kStamp + QStringLiteral("\\.(?i:zip)$"));
    const QRegularExpression rar(QLatin1Char('^') + db + kStamp + QStringLiteral("\\.(?i:rar|[r-z]\\d\\d|part\\d+\\.rar)$"));
    if (zip.match(fileName).hasMatch() || rar.match(fileName).hasMatch()) return 2;
    return 0;
}

QString Prg_Raiz(const QString& path)
{
    static const QRegularExpression ending(QStringLiteral("\\.(?i:part\\d+\\.rar|rar|[r-z]\\d\\d|zip|bak)$"));
    QString stem = path;
    return stem.remove(ending);
}

PurgePlan Prg_Plan(const PurgeJob& job, const Historial& history)
{
    PurgePlan plan;
    // What the history says about the files: which configuration made each (by the name of its
    // set, so that every volume of an archive belongs where its first one does), and which
    // archives of this configuration were proven, newest first.
    auto filesOf = [](const Registro& r, bool copies) {
        QStringList files;
        if (copies) {
            files << r.copia;
            // A move leaves its volumes in the copy folder.
            if (r.archivo == r.copia) files << r.volumenes;
        } else {
            files << (r.volumenes.isEmpty() ? QStringList{r.archivo} : r.volumenes);
        }
        files.removeAll(QString());
        return files;
    };
    QHash<QString, QString> madeBy;
    QHash<QString, QList<QStringList>> proven;  // database -> files of each proven archive
    const QList<Registro> records = history.read();
    for (const Registro& r : records)
        for (const QString& f : filesOf(r, false) + filesOf(r, true)) madeBy.insert(Prg_Raiz(QFileInfo(f).absoluteFilePath()), r.cfg);
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (!it->ok || it->cfg.compare(job.cfg, Qt::CaseInsensitive) != 0) continue;
        const QStringList files = filesOf(*it, job.copies);
        if (!files.isEmpty() && QFileInfo::exists(files.first())) proven[it->base] << files;
    }
    // The newest proven archives of each database stay, as many as Conservar asks: the files the
    // history names (the backup file itself when it was not compressed), and every volume of them.
    QSet<QString> kept, keptSets;
    for (auto it = proven.cbegin(); it != proven.cend(); ++it) {
        const QList<QStringList>& archives = it.value();
        for (qsizetype i = 0; i < archives.size() && i < job.keepProven; ++i)
            for (const QString& f : archives[i]) {
                kept.insert(QFileInfo(f).absoluteFilePath());
                keptSets.insert(Prg_Raiz(QFileInfo(f).absoluteFilePath()));
            }
    }

    QList<Candidate> found;
    const qint64 limitMs = job.limit.toMSecsSinceEpoch();
    const qint64 nowMs = job.now.toMSecsSinceEpoch();
    QDirIterator it(job.folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QString name = it.fileName();
        const QString path = QFileInfo(it.filePath()).absoluteFilePath();
        struct stat st {};
        // Looked at itself: a link is never followed, and never deleted (the program makes none).
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        for (const QString& db : job.databases) {
            const int kind = Prg_Tipo(name, db, job.server, job.copies);
            if (kind == 0) continue;
            found << Candidate{path, db, kind, modifiedMs(st)};
            break;
        }
    }
    // Oldest first; files of one age by name, so that the log reads the same each time.
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        return a.modifiedMs != b.modifiedMs ? a.modifiedMs < b.modifiedMs : a.path < b.path;
    });
    for (const Candidate& c : found) {
        if (c.kind == 2 && !job.archives) continue;
        const QString stem = Prg_Raiz(c.path);
        if (job.thisRun.contains(c.path) || kept.contains(c.path) || (c.kind == 2 && keptSets.contains(stem))) continue;
        if (c.modifiedMs >= limitMs || c.modifiedMs > nowMs) continue;
        const auto owner = madeBy.constFind(stem);
        if (owner != madeBy.constEnd() && owner->compare(job.cfg, Qt::CaseInsensitive) != 0) continue;
        plan.doomed << c.path;
    }
    return plan;
}

}  // namespace quillon
