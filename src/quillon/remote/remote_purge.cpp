/*
 * Decides which files of a remote listing to delete, touching nothing. It groups the history's
 * proven copies that are still listed by database, keeps every set of the newest `keepProven` of
 * each, and adds the sets other configurations name. Each listed file then goes only if it is
 * dated, older than the limit, one of the job's names, not uploaded this run, and not in a kept
 * set.
 */
#include "remote_purge.h"

#include <QHash>

#include <algorithm>

namespace quillon {

QStringList planRemotePurge(const RemotePurgeJob& job, const QList<RemoteFile>& listing)
{
    // Any of these returns an empty plan, so nothing is deleted.
    if (job.days <= 0 || !job.kindOf || !job.now.isValid()) return {};
    // Without setOf, each file is a set of its own.
    auto setOf = [&job](const QString& name) { return job.setOf ? job.setOf(name) : name; };

    QSet<QString> present;
    for (const RemoteFile& f : listing) present.insert(f.name);

    // The newest proven copies of each database that are still there stay, as many as Conservar
    // asks, every volume of their sets with them.
    QHash<QString, QList<const ProvenRemoteCopy*>> byDatabase;
    // A copy whose first volume is no longer listed takes no Conservar slot, so an older listed
    // copy is kept in its place.
    for (const ProvenRemoteCopy& c : job.proven)
        if (!c.names.isEmpty() && present.contains(c.names.first())) byDatabase[c.database.toLower()] << &c;
    QSet<QString> keptSets;
    for (auto it = byDatabase.begin(); it != byDatabase.end(); ++it) {
        QList<const ProvenRemoteCopy*>& copies = it.value();
        std::stable_sort(copies.begin(), copies.end(),
                         [](const ProvenRemoteCopy* a, const ProvenRemoteCopy* b) { return a->when > b->when; });
        for (qsizetype i = 0; i < copies.size() && i < job.keepProven; ++i)
            for (const QString& n : copies[i]->names) keptSets.insert(setOf(n));
    }
    QSet<QString> othersSets;
    for (const QString& n : job.othersNames) othersSets.insert(setOf(n));

    const QDateTime limit = job.now.addDays(-job.days);
    QList<const RemoteFile*> doomed;
    for (const RemoteFile& f : listing) {
        // A file dated exactly at the limit stays: with days=30 and now on 31 March, a file of 1
        // March is kept.
        if (!f.modified.isValid() || f.modified >= limit || f.modified > job.now) continue;
        const bool own = std::any_of(job.databases.begin(), job.databases.end(),
                                     [&](const QString& db) { return job.kindOf(f.name, db) != 0; });
        if (!own || job.thisRun.contains(f.name)) continue;
        const QString set = setOf(f.name);
        if (keptSets.contains(set) || othersSets.contains(set)) continue;
        doomed << &f;
    }
    // Ties on date are ordered by name, so the same listing always gives the same order.
    std::sort(doomed.begin(), doomed.end(), [](const RemoteFile* a, const RemoteFile* b) {
        return a->modified != b->modified ? a->modified < b->modified : a->name < b->name;
    });
    QStringList names;
    for (const RemoteFile* f : doomed) names << f->name;
    return names;
}

}  // namespace quillon
