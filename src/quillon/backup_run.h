#pragma once
// The backup run and the script of a backup: for every selected database a full backup to a
// dated file, compression, deletion of the uncompressed file, copy or move, then the purge of
// old files and the final command. The run talks to the window only through BackupWindow.

#include "ajustes.h"
#include "sinks.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

class QWidget;

namespace quillon {

class SqlServer;

// The job settings as the window's controls and flags hold them at the moment they are read.
struct JobView {
    QString pthBak;      // backup folder, used as a text prefix exactly as typed
    bool zip = false, useRar = false, elm = false, cop = false, mov = false;
    bool prfSvr = false, brrZipFch = false, exePos = false;
    bool checksum = true;  // Checksum: BACKUP ... WITH CHECKSUM
    int verif = 1;         // Verif: 0 none, 1 RESTORE VERIFYONLY, 2 restore drill with DBCC CHECKDB
    int conservar = 1;     // Conservar: proven archives of each database the purge always leaves
    bool copHist = false;  // CopHist: dated copies in the copy folder, purged like the backup folder's
    QString copA, ds, cmd, winRarPth, winRarPmt;
    QString winRarPrb = QStringLiteral("t");  // WinRARPrb: the archiver's test command
};

class BackupWindow : public kv::StatusSink, public kv::MessageSink {
public:
    virtual int dbCount() const = 0;
    virtual QString dbText(int index) const = 0;
    virtual bool dbSelected(int index) const = 0;
    virtual QString currentDatabase() const = 0;
    virtual void setCurrentDatabase(const QString& name) = 0;
    // Names of the loaded configuration's database list that the server does not list (so
    // that nothing could select them); empty once the user has changed the selection.
    virtual QStringList missingDatabases() const = 0;

    virtual bool isConnected() const = 0;
    virtual SqlServer& sqlServer() = 0;
    virtual QString serverName() const = 0;   // vcpSvr
    virtual JobView job() const = 0;
    // The program's cap on the zip step's threads (HilosZip; 0: every processor).
    virtual int zipThreads() const { return 0; }
    // The program settings (timeouts of the verification, the monitoring folder, the zip
    // step's level).
    virtual Ajustes ajustes() const { return {}; }
    // The configuration being run, as the list of configurations spells it ("Cfg" for the
    // working one): the name in the history, the monitoring and the final command's environment.
    virtual QString configName() const = 0;
    // What the server's progress messages belong to, for the status ("Backup D"); empty texts
    // show none.
    virtual void setSqlProgress(const QString& percentPrefix, const QString& completeText) = 0;

    virtual void showBackupName(const QString& baseName) = 0;       // txtArchBak
    virtual void showCopyDestination(const QString& path) = 0;      // txtNomArchCopA
    virtual void setGeneratedSql(const QString& sql) = 0;
    virtual QString generatedSql() const = 0;
    virtual void setRunning(bool running) = 0;   // disables the window during a run
    virtual QWidget* owner() = 0;

    // The progress of a backup run, for the window to show while it goes on (an unattended run
    // shows nothing): the run starts with that many databases to work on; the database of that
    // number (from 1) starts; a step starts, whose measure then comes through progress() (or
    // the server's PercentComplete for a step on the server). The run ends with setRunning(false).
    virtual void showRunStart(int databases) { (void)databases; }
    virtual void showRunDatabase(int number, const QString& name) { (void)number; (void)name; }
    virtual void showRunStep(const QString& step) { (void)step; }
};

// Runs the backup of the selected databases. Returns true when every selected database was
// backed up, proven, and compressed, copied or moved as configured, and no step failed.
// Every database of the job gets a line in the run history; the final command runs at the end
// of every run that was not stopped by a signal, told the outcome in its environment; an
// unattended run writes its metrics for monitoring.
bool Exe_Bakup(BackupWindow& w);

// Builds the T-SQL of the backup of the selected databases and shows it in the "SQL" box.
void Exe_GnrQuillon(BackupWindow& w);

// The whole number of days of the purge from the text of Ds: a decimal is rounded to the
// nearest whole number, halves to the even one. Throws kv::AppError for a text that is not a
// number (13) or a negative number of days.
int Ds_Dias(const QString& text);

// Names used by the run (exposed for tests).
QString timeStamp(const QDateTime& t);                 // yyyymmdd_hhnnss
// The copy's name: "[<server>.]<database>[<stamp>]" with ".zip" (or the archiver's ".rar"), or
// ".bak" for a backup file not compressed; the stamp is the backup file's (CopHist), else none.
QString copyDestination(const QString& copA, const QString& database, const QString& server,
                        bool prfSvr, bool zip, const QString& archiveExtension, const QString& stamp = QString());

}  // namespace quillon
