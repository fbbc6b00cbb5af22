// The SQL Server component over FreeTDS db-lib.
//
// db-lib reports through two process-wide handlers: the message handler receives the server's
// messages (errors with their real text, the login's informational messages, and a backup's
// progress), the error handler db-lib's own errors (connection refused, time-out, lost
// connection, and a generic 20018 for every server error). Both handlers route what they receive
// to the Conversation of the connection in use: the one stored with dbsetuserdata, or, while
// dbopen runs and the DBPROCESS is not ours yet, the one this thread is opening.
//
// A backup blocks in dbsqlexec for as long as the server works (minutes to hours, possibly
// silent for a long time). It runs on a worker thread; the calling thread waits in a QEventLoop
// and receives the progress and completion events as queued calls, so the window keeps
// repainting and the caller still sees one call that returns when the backup has finished.
//
// Nothing waits for ever. db-lib's query time-out is one second, so while the server is silent
// the error handler hears SYBETIME once a second, on the thread that waits. It answers from the
// call's own limits: keep waiting; or cancel (an attention, which the server acknowledges and
// which leaves the connection usable) when the server has been silent for longer than the call
// allows or the program was asked to stop; or, when a cancel has gone unacknowledged for
// kSqlCancelAckSecs, give up the connection.

#include "sqlserver.h"

#include "sqlerrors.h"
#include "sqlnet.h"
#include "textcodec.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QRegularExpression>

#include <sybfront.h>
#include <sybdb.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quillon {

QString quoteIdentifier(const QString& name)
{
    QString quoted = name;
    quoted.replace(QLatin1Char(']'), QLatin1String("]]"));
    return QLatin1Char('[') + quoted + QLatin1Char(']');
}

QString quoteString(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1String("N'") + quoted + QLatin1Char('\'');
}

int SqlRows::column(const QString& name) const
{
    for (qsizetype i = 0; i < columns.size(); ++i)
        if (columns[i].compare(name, Qt::CaseInsensitive) == 0) return int(i);
    return -1;
}

QString backupStatement(const BackupRequest& request)
{
    // One multi-argument arg(): a "%1" inside a name is not substituted again.
    return QStringLiteral("BACKUP DATABASE %1 TO DISK = %2 WITH NAME = %3, INIT%4, STATS = %5")
        .arg(quoteIdentifier(request.database), quoteString(request.file), quoteString(request.backupSetName),
             request.checksum ? QStringLiteral(", CHECKSUM") : QString(),
             QString::number(request.percentCompleteNotification));
}

namespace {

constexpr int kMsgTerminating = 3013;// "BACKUP DATABASE is terminating abnormally." (RESTORE too)

using ServerMessage = SqlMessage;

struct LibraryError {
    qint64 number = 0;
    QString text;
    int osError = 0;
    QString osText;
};

using SteadyClock = std::chrono::steady_clock;

// What db-lib reports about one connection while one call runs on it. Everything but the
// stop function is touched only by the thread that runs the call, or before it starts and
// after it has ended.
struct Conversation {
    std::vector<ServerMessage> messages;
    std::vector<LibraryError> errors;
    // Called for every server message, on the thread that runs the call (the backup's worker).
    std::function<void(const ServerMessage&)> onMessage;

    // The wait in progress and its limit: for a login the whole time allowed, for a query or a
    // backup the longest silence of the server (0: no limit).
    enum class Wait { Login, Query, Backup, Statement } wait = Wait::Query;
    int limitSecs = 0;
    SteadyClock::time_point lastHeard;
    std::function<bool()> stop;
    // Set when the call was cancelled, and why. A backup's caller may cancel it too (from its
    // own thread, while the worker waits): these three are shared.
    enum class Cancel { None, Silent, Stopped };
    std::atomic<Cancel> cancel{Cancel::None};
    std::atomic<bool> attentionSent{false};  // one attention per call, whoever sends it
    std::atomic<bool> cancelUnanswered{false};
    std::optional<SteadyClock::time_point> cancelSent;  // when the waiting thread saw it go

    void clear()
    {
        messages.clear();
        errors.clear();
        cancel = Cancel::None;
        attentionSent = false;
        cancelUnanswered = false;
        cancelSent.reset();
    }

    // Starts the watch of one call.
    void begin(Wait w, int limit)
    {
        clear();
        wait = w;
        limitSecs = limit;
        heard();
    }

    void heard() { lastHeard = SteadyClock::now(); }

    // One second of silence went by: what db-lib is to do.
    int onSilence()
    {
        const auto now = SteadyClock::now();
        if (cancelSent) {
            if (now - *cancelSent < std::chrono::seconds(kSqlCancelAckSecs)) return INT_CONTINUE;
            cancelUnanswered = true;
            return INT_CANCEL;  // the connection is closed
        }
        if (attentionSent) {
            // The caller's thread sent it: wait for the acknowledgement the same way.
            cancelSent = now;
            return INT_CONTINUE;
        }
        const bool stopping = stop && stop();
        // db-lib itself times the login: its time-out abandons it (nothing to cancel yet).
        if (wait == Wait::Login) {
            cancel = stopping ? Cancel::Stopped : Cancel::Silent;
            return INT_CANCEL;
        }
        const bool silent = limitSecs > 0 && now - lastHeard >= std::chrono::seconds(limitSecs);
        if (!stopping && !silent) return INT_CONTINUE;
        cancel = stopping ? Cancel::Stopped : Cancel::Silent;
        cancelSent = now;
        if (attentionSent.exchange(true)) return INT_CONTINUE;
        return INT_TIMEOUT;  // db-lib sends the attention and waits for its acknowledgement
    }

    // The failure of a cancelled call, with what it means to the administrator.
    kv::AppError cancelled(const SqlErrorContext& context) const
    {
        const QString server = context.server.trimmed().isEmpty() ? QStringLiteral("local") : context.server.trimmed();
        const QString secs = limitSecs == 1 ? QStringLiteral("1 segundo") : QStringLiteral("%1 segundos").arg(limitSecs);
        QString text, explanation;
        qint64 number = SqlErrTimeout;
        if (cancel == Cancel::Stopped) {
            number = SqlErrCancelled;
            text = wait == Wait::Backup      ? QStringLiteral("The backup was cancelled on the server: the program was asked to stop")
                   : wait == Wait::Statement ? QStringLiteral("The statement was cancelled on the server: the program was asked to stop")
                                             : QStringLiteral("The call to the server was cancelled: the program was asked to stop");
            explanation = wait == Wait::Backup      ? QStringLiteral("Se canceló el backup en el servidor porque se pidió detener la copia")
                          : wait == Wait::Statement ? QStringLiteral("Se canceló en el servidor la comprobación en curso porque se pidió "
                                                                     "detener la copia")
                                                    : QStringLiteral("Se canceló la espera del servidor porque se pidió detener la copia");
        } else if (wait == Wait::Login) {
            text = QStringLiteral("The server did not complete the login within %1 seconds").arg(limitSecs);
            explanation = QStringLiteral("El servidor SQL Server %1 no completó el inicio de sesión en %2. Compruebe la red y "
                                         "la carga del servidor; se puede esperar más con el ajuste EsperaConexion")
                              .arg(server, secs);
        } else if (wait == Wait::Backup) {
            text = QStringLiteral("The backup reported no progress for %1 seconds and was cancelled on the server").arg(limitSecs);
            explanation = QStringLiteral("El backup no avanzó en %1 y se canceló en el servidor. Compruebe la carga y los "
                                         "discos del servidor; se puede esperar más con el ajuste EsperaBackup")
                              .arg(secs);
        } else if (wait == Wait::Statement) {
            text = QStringLiteral("The server said nothing for %1 seconds and the statement was cancelled").arg(limitSecs);
            explanation = QStringLiteral("El servidor SQL Server %1 no dijo nada en %2 y se canceló la comprobación. Compruebe "
                                         "la carga y los discos del servidor; se puede esperar más con el ajuste EsperaVerif")
                              .arg(server, secs);
        } else {
            text = QStringLiteral("The server did not answer within %1 seconds").arg(limitSecs);
            explanation = QStringLiteral("El servidor SQL Server %1 no respondió en %2. Compruebe la red y la carga del "
                                         "servidor; se puede esperar más con el ajuste EsperaConsulta")
                              .arg(server, secs);
        }
        if (cancelUnanswered) {
            text += QStringLiteral("; the server did not acknowledge the cancel and the connection was closed");
            explanation += QStringLiteral("; el servidor no confirmó la cancelación y se cerró la conexión");
        }
        return kv::AppError(number, text).explain(explanation);
    }
};

thread_local Conversation* t_opening = nullptr;

Conversation* conversationOf(DBPROCESS* dbproc)
{
    auto* talk = dbproc ? reinterpret_cast<Conversation*>(dbgetuserdata(dbproc)) : nullptr;
    return talk ? talk : t_opening;
}

QString dbText(const char* text)
{
    return text ? kv::bytesToText(QByteArrayView(text)).trimmed() : QString();
}

int onLibraryError(DBPROCESS* dbproc, int, int dberr, int oserr, char* dberrstr, char* oserrstr)
{
    if (dberr == SYBETIME) {
        Conversation* talk = conversationOf(dbproc);
        return talk ? talk->onSilence() : INT_CANCEL;
    }
    if (Conversation* talk = conversationOf(dbproc)) {
        LibraryError error;
        error.number = dberr;
        error.text = dbText(dberrstr);
        error.osError = oserr;
        error.osText = oserr == DBNOERR || oserr == 0 ? QString() : dbText(oserrstr);
        talk->errors.push_back(error);
    }
    // Never INT_EXIT (db-lib would end the process); the call that failed returns FAIL.
    return INT_CANCEL;
}

int onServerMessage(DBPROCESS* dbproc, DBINT msgno, int, int severity, char* msgtext, char*, char*, int)
{
    if (Conversation* talk = conversationOf(dbproc)) {
        ServerMessage message;
        message.number = msgno;
        message.severity = severity;
        message.text = dbText(msgtext);
        talk->heard();
        talk->messages.push_back(message);
        if (talk->onMessage) talk->onMessage(message);
    }
    return 0;
}

void initDbLib()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (dbinit() == FAIL) throw kv::AppError(SYBEMEM, QStringLiteral("db-lib could not be initialised"));
        dberrhandle(onLibraryError);
        dbmsghandle(onServerMessage);
        // Every wait for the server comes back to the error handler after one second of
        // silence, where the call's own limits decide (Conversation::onSilence).
        dbsettime(1);
    });
}

QString libraryText(const LibraryError& error)
{
    if (error.osText.isEmpty() || error.osText == error.text) return error.text;
    return error.text + QStringLiteral(" (") + error.osText + QLatin1Char(')');
}

// The error a call ended with: the server's first message of severity above 10 (followed by
// the last one, which sums up, when there is another), else db-lib's own error with the operating system's
// text, else, when the call failed without a word, db-lib's generic one; explained for the
// administrator as far as the table knows it.
std::optional<kv::AppError> failureOf(const Conversation& talk, bool ok, const SqlErrorContext& context)
{
    if (talk.cancel != Conversation::Cancel::None) return talk.cancelled(context);
    const ServerMessage* first = nullptr;
    const ServerMessage* closing = nullptr;
    // The last one sums up: "... is terminating abnormally." (3013) after a backup or restore,
    // "CHECKDB found ... errors" (8989) after a check.
    for (const ServerMessage& message : talk.messages) {
        if (message.severity <= 10) continue;
        if (!first) first = &message;
        else closing = &message;
    }
    if (first) {
        QString text = first->text;
        if (closing && closing->text != text) text += QLatin1Char(' ') + closing->text;
        return explained(kv::AppError(first->number, text), context);
    }
    // 20018 only points at the server's messages; 20012 says the name is not in freetds.conf,
    // which is never used here (the component passes host:port), so the next error tells more
    // (20013 unknown host).
    for (const LibraryError& error : talk.errors)
        if (error.number != SYBESMSG && error.number != SYBEINTF)
            return explained(kv::AppError(error.number, libraryText(error)), context);
    if (!talk.errors.empty()) return explained(kv::AppError(talk.errors.front().number, libraryText(talk.errors.front())), context);
    if (!ok) return kv::AppError(SYBESMSG, QStringLiteral("General SQL Server error: Check messages from the SQL Server"));
    return std::nullopt;
}

// Sends one batch and reads all of its results; onRow is called for every row. False when
// db-lib or the server said the batch failed.
bool execute(DBPROCESS* dbproc, const QByteArray& sql, const std::function<void(DBPROCESS*)>& onRow)
{
    dbfreebuf(dbproc);
    if (dbcmd(dbproc, sql.constData()) == FAIL) return false;
    bool ok = dbsqlexec(dbproc) != FAIL;
    while (ok) {
        const RETCODE results = dbresults(dbproc);
        if (results == NO_MORE_RESULTS) break;
        if (results == FAIL) {
            ok = false;
            break;
        }
        for (;;) {
            const STATUS row = dbnextrow(dbproc);
            if (row == NO_MORE_ROWS) break;
            if (row == FAIL) {
                ok = false;
                break;
            }
            if (row == REG_ROW) {
                if (Conversation* talk = conversationOf(dbproc)) talk->heard();
                if (onRow) onRow(dbproc);
            }
        }
    }
    if (!ok && !dbdead(dbproc)) dbcancel(dbproc);
    return ok;
}

int firstNumber(const QString& text)
{
    static const QRegularExpression digits(QStringLiteral("\\d+"));
    const QRegularExpressionMatch match = digits.match(text);
    return match.hasMatch() ? match.captured().toInt() : 0;
}

bool hasNul(const QString& text) { return text.contains(QChar(u'\0')); }

// One backup in progress: the worker that runs it and the wait of the calling thread.
struct BackupRun {
    std::thread worker;
    // A duplicate of the connection's socket, to end a running backup with shutdown(): db-lib
    // closes its own descriptor when the connection drops, and that number may then belong to
    // something else; this one stays ours until the run is over.
    int socket = -1;
    bool ok = false;        // the worker's result, written before it posts the end
    bool finished = false;  // set on the calling thread
    QEventLoop* loop = nullptr;

    ~BackupRun()
    {
        if (socket >= 0) ::close(socket);
    }
};

class FreeTdsSqlServer final : public SqlServer {
public:
    explicit FreeTdsSqlServer(const SqlOptions& options) : options_(options) { talk_->stop = options_.stopRequested; }

    ~FreeTdsSqlServer() override
    {
        // Destroyed while its own backup runs (from an event handled by SQLBackup's wait):
        // close the socket so that the worker's dbsqlexec returns, and end the wait.
        if (run_) {
            std::shared_ptr<BackupRun> run = run_;
            abortRun(*run);
            run->finished = true;
            if (run->loop) run->loop->quit();
            run_.reset();
        }
        closeConnection();
    }

    QStringList ListAvailableSQLServers() override { return browseSqlServers(options_); }

    void DisConnect() override
    {
        requireIdle();
        closeConnection();
    }

    void Connect(const QString& server, const QString& login, const QString& password) override
    {
        requireIdle();
        closeConnection();
        initDbLib();
        context_ = SqlErrorContext{server, {}, {}};

        const SqlServerAddress address = parseServerName(server);
        int port = address.port;
        if (port == 0 && !address.instance.isEmpty()) {
            port = lookupInstancePort(address.host, address.instance, options_);
            if (port == 0)
                throw explained(kv::AppError(SqlErrUnavailable,
                                             QStringLiteral("Unable to connect: the SQL Server Browser of %1 does not give the "
                                                            "port of instance %2")
                                                 .arg(address.host, address.instance)),
                                context_);
        }
        if (port == 0) port = 1433;
        const QByteArray target = (address.host + QLatin1Char(':') + QString::number(port)).toUtf8();

        talk_->begin(Conversation::Wait::Login, options_.loginTimeoutSecs);
        struct Opening {
            explicit Opening(Conversation* talk) { t_opening = talk; }
            ~Opening() { t_opening = nullptr; }
        } opening(talk_.get());

        LOGINREC* record = dblogin();
        if (!record) throw failureOf(*talk_, false, context_).value();
        struct Free {
            LOGINREC* record;
            ~Free() { dbloginfree(record); }
        } freeRecord{record};
        const bool set = DBSETLUSER(record, login.toUtf8().constData()) != FAIL &&
                         DBSETLPWD(record, password.toUtf8().constData()) != FAIL &&
                         DBSETLAPP(record, "quillon") != FAIL &&
                         // Without it names such as "Años" arrive garbled.
                         DBSETLCHARSET(record, "UTF-8") != FAIL &&
                         DBSETLVERSION(record, DBVERSION_74) != FAIL;
        if (!set) throw failureOf(*talk_, false, context_).value();
        dbsetlogintime(options_.loginTimeoutSecs);

        DBPROCESS* dbproc = dbopen(record, target.constData());
        if (!dbproc) throw failureOf(*talk_, false, context_).value();
        dbsetuserdata(dbproc, reinterpret_cast<BYTE*>(talk_.get()));
        dbproc_ = dbproc;
    }

    bool isConnected() const override
    {
        if (run_) return true;  // the worker owns the connection; it was alive when the backup started
        return dbproc_ && !dbdead(dbproc_);
    }

    QStringList Databases() override
    {
        requireIdle();
        requireConnected();
        QStringList names;
        context_ = SqlErrorContext{context_.server, {}, {}};
        talk_->begin(Conversation::Wait::Query, options_.queryTimeoutSecs);
        const bool ok = execute(dbproc_, QByteArrayLiteral("SELECT name FROM sys.databases ORDER BY database_id"),
                                [&names](DBPROCESS* dbproc) {
                                    const BYTE* data = dbdata(dbproc, 1);
                                    const DBINT length = dbdatlen(dbproc, 1);
                                    names << (data ? kv::bytesToText(QByteArrayView(reinterpret_cast<const char*>(data), length))
                                                   : QString());
                                });
        finishCall(ok);
        return names;
    }

    QString DatabaseName(const QString& name) override
    {
        const QStringList names = Databases();
        for (const QString& candidate : names)
            if (candidate == name) return candidate;
        for (const QString& candidate : names)
            if (candidate.compare(name, Qt::CaseInsensitive) == 0) return candidate;
        throw explained(kv::AppError(SqlErrNoDatabase,
                                     QStringLiteral("Database '%1' does not exist. Make sure that the name is entered correctly.").arg(name)),
                        SqlErrorContext{context_.server, name, {}});
    }

    void SetBackup(const BackupRequest& request) override
    {
        if (request.database.isEmpty() || request.file.isEmpty())
            throw kv::AppError(SqlErrInvalid, QStringLiteral("The backup needs a database and a file"));
        if (hasNul(request.database) || hasNul(request.file) || hasNul(request.backupSetName))
            throw kv::AppError(SqlErrInvalid, QStringLiteral("A name of the backup contains a NUL character"));
        request_ = request;
        prepared_ = true;
    }

    QString GenerateSQL() const override
    {
        requirePrepared();
        return backupStatement(request_);
    }

    qint64 BackupPages() const override { return backupPages_; }

    void SQLBackup() override
    {
        requireIdle();
        requirePrepared();
        requireConnected();
        backupPages_ = 0;
        context_ = SqlErrorContext{context_.server, request_.database, request_.file};
        const QList<SqlMessage> messages =
            runOnWorker(backupStatement(request_), Conversation::Wait::Backup, options_.backupIdleTimeoutSecs, true);
        qint64 pages = 0;
        for (const SqlMessage& message : messages)
            if (message.number == SqlMsgPagesProcessed) pages += firstNumber(message.text);
        backupPages_ = pages;
    }

    QList<SqlMessage> Execute(const SqlStatement& statement) override
    {
        requireIdle();
        requireConnected();
        if (hasNul(statement.sql)) throw kv::AppError(SqlErrInvalid, QStringLiteral("The statement contains a NUL character"));
        context_ = SqlErrorContext{context_.server, {}, {}};
        return runOnWorker(statement.sql, Conversation::Wait::Statement, statement.silenceSecs, statement.stoppable);
    }

    SqlRows Query(const QString& sql) override
    {
        requireIdle();
        requireConnected();
        if (hasNul(sql)) throw kv::AppError(SqlErrInvalid, QStringLiteral("The query contains a NUL character"));
        SqlRows result;
        context_ = SqlErrorContext{context_.server, {}, {}};
        talk_->begin(Conversation::Wait::Query, options_.queryTimeoutSecs);
        const bool ok = execute(dbproc_, sql.toUtf8(), [&result](DBPROCESS* dbproc) {
            const int count = dbnumcols(dbproc);
            if (result.columns.isEmpty())
                for (int c = 1; c <= count; ++c) result.columns << dbText(dbcolname(dbproc, c));
            QStringList row;
            for (int c = 1; c <= count; ++c) row << columnText(dbproc, c);
            result.rows << row;
        });
        finishCall(ok);
        return result;
    }

private:
    // The value of a column as text: character data as it came (UTF-8), anything else converted
    // by db-lib; NULL as a null text.
    static QString columnText(DBPROCESS* dbproc, int column)
    {
        const BYTE* data = dbdata(dbproc, column);
        const DBINT length = dbdatlen(dbproc, column);
        if (!data && length <= 0) return QString();
        const int type = dbcoltype(dbproc, column);
        if (type == SYBCHAR || type == SYBVARCHAR || type == SYBTEXT)
            return kv::bytesToText(QByteArrayView(reinterpret_cast<const char*>(data), length));
        char text[256];
        const DBINT n = dbconvert(dbproc, type, data, length, SYBCHAR, reinterpret_cast<BYTE*>(text), sizeof text - 1);
        if (n < 0) return QString();
        return QString::fromUtf8(text, qMin<int>(n, int(sizeof text) - 1)).trimmed();
    }

    // Runs one statement on a worker thread while this thread waits in an event loop: the
    // window repaints, the server's progress arrives as PercentComplete and its end as
    // Complete, a stop request (when stoppable) or a silence longer than silenceSecs cancels it
    // on the server. Returns the server's messages; throws the failure.
    QList<SqlMessage> runOnWorker(const QString& statement, Conversation::Wait wait, int silenceSecs, bool stoppable)
    {
        const QByteArray sql = statement.toUtf8();

        QEventLoop loop;
        QObject receiver;  // on the calling thread: the worker's events are delivered there, in order
        const QPointer<FreeTdsSqlServer> self(this);
        auto run = std::make_shared<BackupRun>();
        run->loop = &loop;
        run->socket = ::fcntl(dbiordesc(dbproc_), F_DUPFD_CLOEXEC, 0);

        talk_->begin(wait, silenceSecs);
        // The clean-up after a stop is not cancelled by that same stop.
        talk_->stop = stoppable ? options_.stopRequested : std::function<bool()>();
        talk_->onMessage = [&receiver, self](const ServerMessage& message) {
            if (message.number == SqlMsgPercent) {
                const int percent = firstNumber(message.text);
                QMetaObject::invokeMethod(&receiver, [self, text = message.text, percent] {
                    if (self) emit self->PercentComplete(text, percent);
                }, Qt::QueuedConnection);
            } else if (message.number == SqlMsgDone) {
                QMetaObject::invokeMethod(&receiver, [self, text = message.text] {
                    if (self) emit self->Complete(text);
                }, Qt::QueuedConnection);
            }
        };

        // Whatever way this call is left, no worker is left behind.
        struct Cleanup {
            FreeTdsSqlServer* server;
            const QPointer<FreeTdsSqlServer>& self;
            std::shared_ptr<BackupRun> run;
            ~Cleanup()
            {
                if (run->worker.joinable()) {
                    abortRun(*run);
                }
                run->loop = nullptr;
                if (self) {
                    server->run_.reset();
                    server->talk_->onMessage = nullptr;
                    server->talk_->stop = server->options_.stopRequested;
                }
            }
        } cleanup{this, self, run};

        run_ = run;
        DBPROCESS* dbproc = dbproc_;
        run->worker = std::thread([run, dbproc, sql, &receiver] {
            run->ok = execute(dbproc, sql, {});
            QMetaObject::invokeMethod(&receiver, [run] {
                run->finished = true;
                if (run->loop) run->loop->quit();
            }, Qt::QueuedConnection);
        });

        // A stop request while the server keeps reporting (no silence for the worker to notice
        // it in): this thread cancels the statement with an attention of its own, and closes the
        // connection when the server does not acknowledge it in time.
        QTimer stopWatch;
        QTimer ackWait;
        ackWait.setSingleShot(true);
        QObject::connect(&ackWait, &QTimer::timeout, &receiver, [this, run] {
            if (run->finished) return;
            talk_->cancelUnanswered = true;
            if (run->socket >= 0) ::shutdown(run->socket, SHUT_RDWR);
        });
        if (talk_->stop) {
            QObject::connect(&stopWatch, &QTimer::timeout, &receiver, [this, run, &stopWatch, &ackWait] {
                if (!talk_->stop()) return;
                stopWatch.stop();
                if (talk_->attentionSent.exchange(true)) return;  // the worker's own cancel is under way
                talk_->cancel = Conversation::Cancel::Stopped;
                sendAttention(run->socket);
                ackWait.start((kSqlCancelAckSecs + 1) * 1000);
            });
            stopWatch.start(200);
        }

        while (!run->finished) {
            loop.exec();
            // exec() returns at once while the application is quitting: keep delivering the
            // events until the statement has really ended.
            if (!run->finished) loop.processEvents(QEventLoop::WaitForMoreEvents);
        }
        if (run->worker.joinable()) run->worker.join();
        if (!self)
            throw explained(kv::AppError(SqlErrNotConnected, QStringLiteral("The connection was closed while the statement was running")),
                            context_);
        run_.reset();
        talk_->onMessage = nullptr;
        talk_->stop = options_.stopRequested;
        const QList<SqlMessage> messages(talk_->messages.begin(), talk_->messages.end());
        finishCall(run->ok);
        return messages;
    }

    // A TDS attention: one packet of type 6, header only. The worker is only reading while a
    // backup runs, so nothing else is written on the connection meanwhile.
    static void sendAttention(int socket)
    {
        static const unsigned char attention[8] = {0x06, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
        if (socket >= 0) [[maybe_unused]] const auto n = ::send(socket, attention, sizeof attention, MSG_NOSIGNAL);
    }

    static void abortRun(BackupRun& run)
    {
        if (run.socket >= 0) ::shutdown(run.socket, SHUT_RDWR);
        if (run.worker.joinable()) run.worker.join();
    }

    void requireIdle() const
    {
        if (run_) throw kv::AppError(SqlErrBusy, QStringLiteral("A backup is running on this connection"));
    }

    void requireConnected()
    {
        if (dbproc_ && dbdead(dbproc_)) dropDeadConnection();
        if (!dbproc_) throw explained(kv::AppError(SqlErrNotConnected, QStringLiteral("Not connected to a SQL Server")), context_);
    }

    void requirePrepared() const
    {
        if (!prepared_) throw kv::AppError(SqlErrInvalid, QStringLiteral("No backup has been prepared"));
    }

    void closeConnection()
    {
        if (!dbproc_) return;
        dbclose(dbproc_);
        dbproc_ = nullptr;
    }

    // A connection found dead is closed, and the owner is told.
    void dropDeadConnection()
    {
        closeConnection();
        emit ConnectionLost();
    }

    // After a call on the connection: throws its failure; a connection that died is closed.
    void finishCall(bool ok)
    {
        std::optional<kv::AppError> failure = failureOf(*talk_, ok, context_);
        if (dbproc_ && dbdead(dbproc_)) {
            dropDeadConnection();
            if (!failure)
                failure = explained(kv::AppError(SqlErrNotConnected, QStringLiteral("The connection to the server was lost")), context_);
        }
        if (failure) throw *failure;
    }

    SqlOptions options_;
    SqlErrorContext context_;  // what the calls are about, for the explanation of their errors
    DBPROCESS* dbproc_ = nullptr;
    std::unique_ptr<Conversation> talk_ = std::make_unique<Conversation>();
    BackupRequest request_;
    bool prepared_ = false;
    std::shared_ptr<BackupRun> run_;
    qint64 backupPages_ = 0;
};

}  // namespace

std::unique_ptr<SqlServer> createSqlServer(const SqlOptions& options)
{
    return std::make_unique<FreeTdsSqlServer>(options);
}

}  // namespace quillon
