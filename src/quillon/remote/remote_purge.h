#pragma once
// The retention of a job's copies on its remote, decided without touching anything: which files
// of the remote folder's listing go. Only the job's own names (as the local purge recognises
// them: its databases, its time stamps, its endings), only files older than RemotoDs days, never
// a file dated after now, never a file of a set another configuration's records name, never one
// this run uploaded, and never one of the newest `Conservar` remote copies of each database the
// history records as proven there (with every volume of their sets). RemotoDs=0 keeps everything
// (for a bucket with a lifecycle or object lock of its own).

#include "remote.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

namespace quillon {

// A remote copy the history records as proven: its database, when, and its files' names in the
// remote folder (every volume of a split archive).
struct ProvenRemoteCopy {
    QString database;
    QDateTime when;
    QStringList names;
};

struct RemotePurgeJob {
    QStringList databases;  // every database of the job
    // Whether a file name is one the job gives a file of that database (non-zero: the kind, as
    // Prg_Tipo gives it), and the name of the set a file belongs to (Prg_Raiz): volumes of one
    // archive share it.
    std::function<int(const QString& fileName, const QString& database)> kindOf;
    std::function<QString(const QString& fileName)> setOf;
    int days = 0;         // RemotoDs; 0 keeps everything
    QDateTime now;        // taken when the run started
    int keepProven = 1;   // Conservar
    QList<ProvenRemoteCopy> proven;  // this configuration's proven remote copies, any order
    QSet<QString> othersNames;       // names of remote copies other configurations' records give
    QSet<QString> thisRun;           // names this run uploaded
};

// The names of the remote files that go, oldest first.
QStringList planRemotePurge(const RemotePurgeJob& job, const QList<RemoteFile>& listing);

}  // namespace quillon
