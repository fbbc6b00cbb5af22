// The tests of the SQL Server component that wait on purpose: a silent server during a backup,
// a login and a query; a backup that stops reporting; a stop request in the middle of a wait.

#include "sql_fixture.h"
#include "test_util.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

using namespace quillon;
using namespace sqltest;

namespace {

// A backup where the server stays silent between its messages: the calling thread's event loop
// runs all the while (a timer keeps firing between the progress events) and the call still
// returns only at the end.
TEST(SqlSlow, CallingThreadKeepsProcessingEventsWhileTheServerIsSilent)
{
    auto peer = startPeer({QStringLiteral("--step-delay"), QStringLiteral("150")});
    auto sql = createSqlServer(SqlOptions{});
    sql->Connect(local(peer->port()), QStringLiteral("sa"), QStringLiteral("secreto"));
    QTemporaryDir folder;
    const QString path = QDir(folder.path()).filePath(QStringLiteral("Años20261206_1805"));
    sql->SetBackup(BackupRequest{QStringLiteral("BackUp_Años20261206_1805"), QStringLiteral("Años"), path, 20});

    int ticks = 0;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start();
    QList<int> percents, ticksAtEvent;
    int completes = 0;
    QObject::connect(sql.get(), &SqlServer::PercentComplete, [&](const QString&, int percent) {
        percents << percent;
        ticksAtEvent << ticks;
    });
    QObject::connect(sql.get(), &SqlServer::Complete, [&](const QString&) { ++completes; });

    QElapsedTimer clock;
    clock.start();
    sql->SQLBackup();
    EXPECT_GE(clock.elapsed(), 4 * 150);
    EXPECT_EQ(percents, (QList<int>{20, 40, 60, 80, 100}));
    EXPECT_EQ(completes, 1);
    EXPECT_EQ(kvtest::readFile(path).size(), 256 * 1024);
    ASSERT_EQ(ticksAtEvent.size(), 5);
    EXPECT_GT(ticksAtEvent[0], 0);
    for (qsizetype i = 1; i < ticksAtEvent.size(); ++i)
        EXPECT_GT(ticksAtEvent[i], ticksAtEvent[i - 1]) << "no timer event between progress events " << i - 1 << " and " << i;
}

// The login waits at most loginTimeoutSecs for a server that accepts and never answers.
TEST(SqlSlow, LoginToASilentServerTimesOut)
{
    auto silent = startPeer({QStringLiteral("--hang-login")});
    SqlOptions options;
    options.loginTimeoutSecs = 1;
    auto sql = createSqlServer(options);
    const kv::AppError error = errorOf([&] { sql->Connect(local(silent->port()), QStringLiteral("sa"), QStringLiteral("secreto")); });
    EXPECT_EQ(error.number(), 20003);
    EXPECT_FALSE(sql->isConnected());
}

// Sets a flag from another thread after a while: the calling thread is blocked in the call.
class LateFlag {
public:
    explicit LateFlag(int ms) : thread_([this, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        flag_ = true;
    }) {}
    ~LateFlag() { thread_.join(); }
    std::function<bool()> reader() { return [this] { return flag_.load(); }; }

private:
    std::atomic<bool> flag_{false};
    std::thread thread_;
};

// A server that answers the login and then nothing: the query fails after its time-out, the
// cancel goes unanswered, and the connection is given up (and said so).
TEST(SqlSlow, AQueryToAServerSilentAfterLoginTimesOut)
{
    auto silent = startPeer({QStringLiteral("--silent-after-login")});
    SqlOptions options;
    options.queryTimeoutSecs = 1;
    auto sql = createSqlServer(options);
    sql->Connect(local(silent->port()), QStringLiteral("sa"), QStringLiteral("secreto"));
    int lost = 0;
    QObject::connect(sql.get(), &SqlServer::ConnectionLost, [&lost] { ++lost; });
    QElapsedTimer clock;
    clock.start();
    const kv::AppError error = errorOf([&] { sql->Databases(); });
    EXPECT_EQ(error.number(), SqlErrTimeout);
    EXPECT_EQ(error.description(), QStringLiteral("The server did not answer within 1 seconds; the server did not "
                                                  "acknowledge the cancel and the connection was closed"));
    // Cut after the second it was given, as the server saw it, not after a minute: the cancel
    // came a second after the request, then the client waited kSqlCancelAckSecs for its answer.
    const double waited = attentionAfter(*silent);
    EXPECT_GE(waited, 0.95);
    EXPECT_LE(waited, 3.0);
    EXPECT_GE(clock.elapsed(), 1000 + kSqlCancelAckSecs * 1000);
    EXPECT_LE(clock.elapsed(), 1000 + kSqlCancelAckSecs * 1000 + 4000);
    EXPECT_FALSE(sql->isConnected());
    EXPECT_EQ(lost, 1);
    // The lookup of a database is a query too, and the connection is gone.
    EXPECT_EQ(errorOf([&] { sql->DatabaseName(QStringLiteral("Años")); }).number(), SqlErrNotConnected);
}

// A backup that stops reporting progress is cancelled on the server after the idle time-out;
// the server acknowledges the cancel and the connection stays usable.
TEST(SqlSlow, ABackupThatStopsReportingIsCancelledOnTheServer)
{
    auto peer = startPeer({QStringLiteral("--stall"), QStringLiteral("Años")});
    SqlOptions options;
    options.backupIdleTimeoutSecs = 1;
    auto sql = createSqlServer(options);
    sql->Connect(local(peer->port()), QStringLiteral("sa"), QStringLiteral("secreto"));
    int lost = 0;
    QObject::connect(sql.get(), &SqlServer::ConnectionLost, [&lost] { ++lost; });
    QTemporaryDir folder;
    const QString path = QDir(folder.path()).filePath(QStringLiteral("Años20261206_1805"));
    sql->SetBackup(BackupRequest{QStringLiteral("BackUp_Años20261206_1805"), QStringLiteral("Años"), path, 10});
    QList<int> percents;
    QObject::connect(sql.get(), &SqlServer::PercentComplete, [&](const QString&, int percent) { percents << percent; });

    QElapsedTimer clock;
    clock.start();
    const kv::AppError error = errorOf([&] { sql->SQLBackup(); });
    EXPECT_EQ(error.number(), SqlErrTimeout);
    EXPECT_EQ(error.description(),
              QStringLiteral("The backup reported no progress for 1 seconds and was cancelled on the server"));
    // Cancelled a second after the last progress, as the server saw it, not after a minute.
    const double waited = attentionAfter(*peer);
    EXPECT_GE(waited, 0.95);
    EXPECT_LE(waited, 3.0);
    EXPECT_LE(clock.elapsed(), 8000);
    EXPECT_EQ(percents, (QList<int>{10, 20, 30, 40, 50}));
    EXPECT_TRUE(peer->errors().contains(QStringLiteral("CANCELLED Años")));
    EXPECT_TRUE(sql->isConnected());
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(sql->Databases().contains(QStringLiteral("Años")));

    // A progress message every step keeps a slow backup alive past the idle time-out.
    auto slow = startPeer({QStringLiteral("--step-delay"), QStringLiteral("400")});
    sql->Connect(local(slow->port()), QStringLiteral("sa"), QStringLiteral("secreto"));
    sql->SetBackup(BackupRequest{QStringLiteral("BackUp_x"), QStringLiteral("Años"), path, 20});
    percents.clear();
    sql->SQLBackup();
    EXPECT_EQ(percents, (QList<int>{20, 40, 60, 80, 100}));
}

// A stop request ends whatever waits for the server after a login: a backup (cancelled on the
// server), a query to a silent server. (A login waits at most loginTimeoutSecs.)
TEST(SqlSlow, AStopRequestCancelsTheWaitInProgress)
{
    auto peer = startPeer({QStringLiteral("--stall"), QStringLiteral("Años")});
    QTemporaryDir folder;
    {
        LateFlag stop(300);
        SqlOptions options;
        options.stopRequested = stop.reader();
        auto sql = createSqlServer(options);
        sql->Connect(local(peer->port()), QStringLiteral("sa"), QStringLiteral("secreto"));
        sql->SetBackup(BackupRequest{QStringLiteral("BackUp_x"), QStringLiteral("Años"),
                                     QDir(folder.path()).filePath(QStringLiteral("x")), 10});
        const kv::AppError error = errorOf([&] { sql->SQLBackup(); });
        EXPECT_EQ(error.number(), SqlErrCancelled);
        EXPECT_EQ(error.description(), QStringLiteral("The backup was cancelled on the server: the program was asked to stop"));
        EXPECT_TRUE(peer->errors().contains(QStringLiteral("CANCELLED Años")));
    }
    {
        // The server keeps reporting, so it is never silent for a second: the caller's thread
        // sends the cancel; the server acknowledges it and the connection stays.
        auto busy = startPeer({QStringLiteral("--step-delay"), QStringLiteral("100")});
        LateFlag stop(500);
        SqlOptions options;
        options.stopRequested = stop.reader();
        auto sql = createSqlServer(options);
        sql->Connect(local(busy->port()), QStringLiteral("sa"), QStringLiteral("secreto"));
        sql->SetBackup(BackupRequest{QStringLiteral("BackUp_x"), QStringLiteral("Años"),
                                     QDir(folder.path()).filePath(QStringLiteral("y")), 2});
        QList<int> percents;
        QObject::connect(sql.get(), &SqlServer::PercentComplete, [&](const QString&, int percent) { percents << percent; });
        EXPECT_EQ(errorOf([&] { sql->SQLBackup(); }).number(), SqlErrCancelled);
        ASSERT_FALSE(percents.isEmpty());
        EXPECT_LT(percents.last(), 100);
        EXPECT_TRUE(busy->errors().contains(QStringLiteral("CANCELLED Años")));
        EXPECT_TRUE(sql->isConnected());
        EXPECT_TRUE(sql->Databases().contains(QStringLiteral("Años")));
    }
    {
        auto silent = startPeer({QStringLiteral("--silent-after-login")});
        LateFlag stop(300);
        SqlOptions options;
        options.stopRequested = stop.reader();
        auto sql = createSqlServer(options);
        sql->Connect(local(silent->port()), QStringLiteral("sa"), QStringLiteral("secreto"));
        EXPECT_EQ(errorOf([&] { sql->Databases(); }).number(), SqlErrCancelled);
        EXPECT_FALSE(sql->isConnected());
    }
}

}  // namespace
