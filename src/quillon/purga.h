#pragma once
// The purge of a job's old files. It deletes only what the job made: for each database of the
// configuration, its archives (zip, or every volume of the external archiver's) and its leftover
// backup files, recognised by the names the program gives them (server prefix, database, time
// stamp, extension) and, for the files the run history knows, by the configuration that made
// them. Never a file of another configuration, never a file of another name, never a file of
// the run that purges, never a file dated after now, never through a link; and never an archive
// whose deletion would leave a database with fewer than `Conservar` archives the history records
// as proven.

#include "historial.h"

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

namespace quillon {

struct PurgeJob {
    QString folder;          // the backup folder, or the copy folder when `copies`
    bool copies = false;     // the copy folder's dated copies (CopHist) rather than the backup folder
    QString cfg;             // the configuration, as the history names it
    QStringList databases;   // every database of the job
    QString server;          // the server prefix of zip archives ("" when PrfSvr is off)
    bool archives = true;    // BrrZipFch: purge archives too (leftover backup files always)
    QDateTime limit;         // files last modified before it go (taken when the run started)
    QDateTime now;           // files dated after it never go
    int keepProven = 1;      // Conservar
    QSet<QString> thisRun;   // absolute paths of the files this run made
};

// What the purge would delete and why the rest stays, decided without touching anything.
struct PurgePlan {
    QStringList doomed;      // absolute paths, oldest first
};

// The files of the job in the folder that the purge may delete now.
PurgePlan Prg_Plan(const PurgeJob& job, const Historial& history);

// Whether a file name is one the program gives a file of that database: in the backup folder
// the backup file "<db><yyyyMMdd_HHmm[ss]>", the zip archive "[<server>.]<db><stamp>.zip", the
// external archiver's "<db><stamp>.rar", ".r00"…, ".part<n>.rar"; in the copy folder (`copies`)
// the dated copies "[<server>.]<db><stamp>" with ".zip", ".bak", or the archiver's endings.
// Returns the kind: 0 none, 1 backup file, 2 archive (or dated copy).
int Prg_Tipo(const QString& fileName, const QString& database, const QString& server, bool copies = false);

// A file's name without the ending that makes it one volume or kind of a set: the volumes of
// one archive, and an archive and the backup file it holds (when they carry no server prefix),
// share it.
QString Prg_Raiz(const QString& path);

}  // namespace quillon
