#pragma once
// Proving a backup on the server before the run counts it: the server reads the backup file
// back (RESTORE VERIFYONLY), or restores it under a name of its own and checks the copy
// (RESTORE DATABASE ... MOVE, DBCC CHECKDB, DROP DATABASE).
//
// The restore drill never goes over a database: the scratch database has a name no database of
// the server has, no REPLACE, and files of new names that no database of the server uses. It
// drops only what its own restore made: after a restore that succeeded, or one that failed
// part-way (which leaves the database it was creating); never after a restore the server refused
// because a database of that name was already there (1801, 3154). It drops it also when the
// check failed or the program was asked to stop. Each scratch name is noted in a journal before
// its restore starts and taken off once it is dropped; a run killed during a drill leaves its
// name there, and the next run on that server drops that database, by that name only. While a
// scratch database of an earlier drill is still noted (the server refused to drop it), no new
// drill starts.

#include "sinks.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace quillon {

class SqlServer;

struct VerifContext {
    SqlServer* sql = nullptr;
    kv::StatusSink* status = nullptr;   // the steps, one line each
    // Failures of the run that are not the database's: a scratch database the server would
    // not drop (reported as errors: the run fails).
    kv::MessageSink* messages = nullptr;
    QString server;                     // the server as the job names it (the journal's key)
    QString journalPath;                // <program folder>/quillon.TMPBD
    int silenceSecs = 43200;            // the longest silence of the server in one statement
    // Names what the server's "<n> percent processed." belongs to in the status ("Backup D").
    std::function<void(const QString& what)> progressAs;
};

// The name of a scratch database: "QuillonPrueba_" and 16 hex digits.
bool isScratchName(const QString& name);

// Where the random part of scratch names comes from: by default the system's random generator.
// Tests set a sequence of their own (an empty function restores the default).
void setScratchRandom(std::function<quint64()> next);

// RESTORE VERIFYONLY of the backup file (WITH CHECKSUM when the backup had it): "Verificando
// backup de D..." then "Backup de D verificado". Throws kv::AppError with the server's error.
void Bak_Vrf(const VerifContext& ctx, const QString& database, const QString& backupFile, bool checksum);

// The restore drill of the backup file, every step logged with the time it took. Throws
// kv::AppError with the first failure (restore, check), after the scratch database is dropped.
// Returns false, having asked the server for nothing but lists, when the drill cannot be done
// safely: a scratch database of an earlier drill is still noted for this server, or the journal
// cannot be read or written; *whyNot says why.
bool Bak_Prb(const VerifContext& ctx, const QString& database, const QString& backupFile, QString* whyNot);

// Drops the scratch databases that an earlier run left noted in the journal for this server.
// Returns the names it could not drop (they stay noted; each is reported as an error).
QStringList Bak_PrbPendientes(const VerifContext& ctx);

// The journal of scratch databases (quillon.TMPBD): one line per database, "<server>\t<name>"
// percent-encoded. It is opened by the rules of the program's own files: never through a link,
// never a FIFO, only a regular file, read within 64 KiB; it is replaced by a temporary file and
// a rename, and a name holding anything but a regular file is refused and left as it is.
class ScratchJournal {
public:
    explicit ScratchJournal(QString path) : path_(std::move(path)) {}
    // Notes the name, flushed to disk; false with *why when it cannot (nothing half written stays).
    bool add(const QString& server, const QString& name, QString* why) const;
    // Takes the name off; false with *why when the journal cannot be read or rewritten.
    bool remove(const QString& server, const QString& name, QString* why = nullptr) const;
    // The names noted for the server; false with *why when the journal cannot be read.
    bool pending(const QString& server, QStringList* names, QString* why = nullptr) const;

private:
    bool entries(QList<QPair<QString, QString>>* out, QString* why) const;
    QString path_;
};

}  // namespace quillon
