#pragma once
// The purge of a job's old files. It deletes only what the job made: for each database of the
// configuration, its archives (zip, or every volume of the external archiver's) and its leftover
// backup files, recognised by the names the program gives them (server prefix, database, time
// stamp, extension) and, for the files the run history knows, by the configuration that made
// them. Never a file of another configuration, never a file of another name, never a file of
// the run that purges, never a file dated after now, never through a link; and never an archive
// whose deletion would leave a database with fewer than `Conservar` archives the history records
// as proven.
//
// A file is known by what it is, not by how a path to it is spelled: the history keeps each
// file's device and inode beside its path, and a file of the folder is the history's when both
// its name and its identity are the ones recorded, whichever link or bind mount either path went
// through. A line whose file can no longer be found as recorded (moved, copied back, written by
// an older version and gone) stands for every file of that name. A line of the history that
// cannot be read protects what it could name and frees nothing; a history that cannot be read
// whole stops the purge.

#include "historial.h"

#include <QDateTime>
#include <QList>
#include <QPair>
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
    // Files that would go but that a line of the history that cannot be read could name, each
    // with the text that says which line.
    QList<QPair<QString, QString>> spared;
    // Why nothing may be deleted at all (the history cannot be read whole, or a line cut short
    // could name any file); empty when the purge may go on.
    QString blocked;
};

// The files of the job in the folder that the purge may delete now.
PurgePlan Prg_Plan(const PurgeJob& job, const Historial& history);

// Whether a file name is one the program gives a file of that database: in the backup folder
// the backup file "<db><yyyyMMdd_HHmm[ss]>", the zip archive "[<server>.]<db><stamp>.zip", the
// external archiver's "<db><stamp>.rar", ".r00"…, ".part<n>.rar"; in the copy folder (`copies`)
// the dated copies "[<server>.]<db><stamp>" with ".zip", ".bak", or the archiver's endings.
// The whole name must match, to its very end. Returns the kind: 0 none, 1 backup file, 2 archive
// (or dated copy).
int Prg_Tipo(const QString& fileName, const QString& database, const QString& server, bool copies = false);

// A file's name without the ending that makes it one volume or kind of a set: the volumes of
// one archive, and an archive and the backup file it holds (when they carry no server prefix),
// share it.
QString Prg_Raiz(const QString& path);

}  // namespace quillon
