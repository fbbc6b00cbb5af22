#pragma once
// The SQL Server management component of quillon: server discovery, one connection with a
// SQL Server login, the database list, and a full database backup to one disk file with
// progress and completion events, or the T-SQL text of that backup.
//
// One object per window. Every failure is thrown as kv::AppError (number, description); the
// password never appears in an error text or a log line.

#include "error.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace quillon {

// Numbers of the errors the component raises on its own account. Every other failure carries
// the number of the server's message (18456, 911, 3201, ...) or of db-lib (20009, 20003, 20017, ...).
enum SqlErrorNumber : qint64 {
    SqlErrUnavailable = 20009,   // the instance's port could not be found (SQL Server Browser)
    SqlErrBusy = 20019,          // a backup is running on this connection
    SqlErrNotConnected = 20047,  // no connection, or it was lost
    SqlErrInvalid = 20194,       // a value the component cannot use (server name, backup not prepared)
    SqlErrNoDatabase = 911,      // DatabaseName: the server has no database of that name
    SqlErrTimeout = 20003,       // the server stayed silent longer than allowed (login, query, backup)
    SqlErrCancelled = 20201,     // the call was cancelled because the program was asked to stop
};

// The server's messages that name what a backup wrote and what a check found.
enum SqlMessageNumber : qint64 {
    SqlMsgPercent = 3211,        // "<n> percent processed."
    SqlMsgPagesProcessed = 4035, // "Processed <n> pages for database '<db>', file '<file>' on file 1."
    SqlMsgDone = 3014,           // "BACKUP DATABASE successfully processed ..." (RESTORE too)
};

// How the component finds servers and how long it waits. These are program settings, not
// settings of a backup job.
struct SqlOptions {
    QStringList browseHosts{QStringLiteral("localhost")};  // hosts asked through the SQL Server Browser (UDP 1434)
    int browsePort = 1434;
    bool browseBroadcast = false;   // also ask the local network, only when the user turns it on
    int browseTimeoutMs = 1000;
    int loginTimeoutSecs = 15;
    // The longest silence of the server during a query (the database list, a lookup): the query
    // is then cancelled and the call fails with SqlErrTimeout.
    int queryTimeoutSecs = 30;
    // The longest time a backup may go without a progress message: it is then cancelled on the
    // server and the call fails with SqlErrTimeout. 0 waits for ever.
    int backupIdleTimeoutSecs = 7200;
    // Asked about once a second while a call waits for the server after the login: when it
    // returns true, the call is cancelled on the server and fails with SqlErrCancelled. Called
    // on the thread that waits (a backup's worker thread too), so it must be thread-safe. (A
    // login is bounded by loginTimeoutSecs alone.)
    std::function<bool()> stopRequested;
};

// How long a cancel waits for the server's acknowledgement before the connection is closed.
constexpr int kSqlCancelAckSecs = 3;

// The backup of one database, as the run prepares it.
struct BackupRequest {
    QString backupSetName;   // "BackUp_" + base name
    QString database;        // the server's own name of the database
    QString file;            // the target disk file, full path
    int percentCompleteNotification = 2;  // step between progress events (STATS = n)
    bool checksum = false;   // WITH CHECKSUM: the server checks every page it reads and writes a checksum
};

// A statement that can run long (a restore, a verification, a consistency check). It runs as a
// backup runs: on a worker thread, the server's "<n> percent processed." as PercentComplete,
// cancelled on the server when it stays silent too long or (when stoppable) when the program is
// asked to stop.
struct SqlStatement {
    QString sql;
    int silenceSecs = 0;     // the longest silence of the server (0: no limit)
    // False for the clean-up that must still run after a stop request (dropping what the run
    // created): a stop then does not cancel it, and silenceSecs bounds it.
    bool stoppable = true;
};

// A message of the server (number, severity, text).
struct SqlMessage {
    qint64 number = 0;
    int severity = 0;
    QString text;
};

// The rows of a query, every value as text (NULL as a null QString).
struct SqlRows {
    QStringList columns;
    QList<QStringList> rows;
    // The index of a column by name (case ignored), -1 when there is none.
    int column(const QString& name) const;
};

class SqlServer : public QObject {
    Q_OBJECT
public:
    ~SqlServer() override = default;

    // Instance names found on the network, in a stable order.
    virtual QStringList ListAvailableSQLServers() = 0;

    // Harmless when not connected.
    virtual void DisConnect() = 0;
    // Server forms: "host", "host,port", "host\instance", "" (the local default server).
    virtual void Connect(const QString& server, const QString& login, const QString& password) = 0;
    virtual bool isConnected() const = 0;

    // Names of the server's databases, in the order the server lists them (system databases too).
    virtual QStringList Databases() = 0;
    // Databases.Item(name): the server's own spelling of the database; throws when it has none.
    virtual QString DatabaseName(const QString& name) = 0;

    // Prepares the backup; SQLBackup runs it, GenerateSQL gives the statement it runs.
    // Throws SqlErrInvalid when the database or the file is empty or a text holds a NUL.
    virtual void SetBackup(const BackupRequest& request) = 0;
    // Runs the prepared backup on the connection and returns when it has finished. While it
    // runs, PercentComplete and Complete are emitted on the calling thread and the calling
    // thread's events keep being processed (the window repaints). The events come from the
    // server's own messages: 3211 "<n> percent processed." and 3014 at the end.
    // While it runs, the other calls that need the connection (Connect, DisConnect, Databases,
    // DatabaseName, SQLBackup) fail with SqlErrBusy; destroying the object ends the backup
    // (the connection is closed) and the call then fails with SqlErrNotConnected.
    // A backup that reports no progress for backupIdleTimeoutSecs, or that runs when
    // stopRequested turns true, is cancelled on the server (an attention); when the server does
    // not acknowledge it within kSqlCancelAckSecs the connection is closed.
    virtual void SQLBackup() = 0;
    // The T-SQL text that SQLBackup sends for the prepared backup (SqlErrInvalid when none is).
    virtual QString GenerateSQL() const = 0;
    // The pages the last successful SQLBackup reported writing: the sum of its "Processed <n>
    // pages ..." messages (0 when it reported none).
    virtual qint64 BackupPages() const = 0;

    // Runs a long statement (see SqlStatement) and returns the server's messages. A message of
    // severity above 10 fails the call with that message's number and text, as for a backup.
    virtual QList<SqlMessage> Execute(const SqlStatement& statement) = 0;
    // Runs a query on the calling thread (limited by queryTimeoutSecs) and returns its rows.
    virtual SqlRows Query(const QString& sql) = 0;

signals:
    void PercentComplete(const QString& message, int percent);
    void Complete(const QString& message);
    // The connection was found dead after a call (lost, or closed after a cancel the server did
    // not acknowledge): isConnected() is now false. Emitted on the calling thread.
    void ConnectionLost();
};

// The component over FreeTDS db-lib.
std::unique_ptr<SqlServer> createSqlServer(const SqlOptions& options);

// The statement of a full database backup, the one text both SQLBackup and GenerateSQL use:
// BACKUP DATABASE [db] TO DISK = N'file' WITH NAME = N'set', INIT[, CHECKSUM], STATS = n
// INIT: the file holds this backup alone, even when a file of that name was there.
// The database name is a bracketed identifier ("]" doubled), the file and the set name are
// N'' strings ("'" doubled), so no name can change the statement.
QString backupStatement(const BackupRequest& request);

// T-SQL quoting: [name] with "]" doubled; N'text' with "'" doubled.
QString quoteIdentifier(const QString& name);
QString quoteString(const QString& text);

}  // namespace quillon
