#pragma once
// Proving a backup on the server before the run counts it: the server reads the backup file
// back (RESTORE VERIFYONLY), or restores it under a name of its own and checks the copy
// (RESTORE DATABASE ... MOVE, DBCC CHECKDB, DROP DATABASE).
//
// The restore drill never goes over a database: the scratch database has a name no database of
// the server has, no REPLACE, and files of new names that no database of the server uses. It
// drops only the scratch database it created, also when the restore or the check failed or the
// program was asked to stop. Each scratch name is noted in a journal before its restore starts
// and taken off once it is dropped; a run killed during a drill leaves its name there, and the
// next run on that server drops that database, by that name only.

#include "sinks.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace quillon {

class SqlServer;

struct VerifContext {
    SqlServer* sql = nullptr;
    kv::StatusSink* status = nullptr;   // the steps, one line each
    QString server;                     // the server as the job names it (the journal's key)
    QString journalPath;                // <program folder>/quillon.TMPBD
    int silenceSecs = 43200;            // the longest silence of the server in one statement
    // Names what the server's "<n> percent processed." belongs to in the status ("Backup D").
    std::function<void(const QString& what)> progressAs;
};

// The name of a scratch database: "QuillonPrueba_" and 16 hex digits.
bool isScratchName(const QString& name);

// RESTORE VERIFYONLY of the backup file (WITH CHECKSUM when the backup had it): "Verificando
// backup de D..." then "Backup de D verificado". Throws kv::AppError with the server's error.
void Bak_Vrf(const VerifContext& ctx, const QString& database, const QString& backupFile, bool checksum);

// The restore drill of the backup file, every step logged with the time it took. Throws
// kv::AppError with the first failure (restore, check), after the scratch database is dropped.
void Bak_Prb(const VerifContext& ctx, const QString& database, const QString& backupFile);

// Drops the scratch databases that an earlier run left noted in the journal for this server.
// Returns the names it could not drop (they stay noted).
QStringList Bak_PrbPendientes(const VerifContext& ctx);

// The journal of scratch databases: one line per database, "<server>\t<name>" percent-encoded.
class ScratchJournal {
public:
    explicit ScratchJournal(QString path) : path_(std::move(path)) {}
    void add(const QString& server, const QString& name) const;     // throws kv::AppError
    void remove(const QString& server, const QString& name) const;  // best effort
    QStringList pending(const QString& server) const;

private:
    QList<QPair<QString, QString>> entries() const;
    QString path_;
};

}  // namespace quillon
