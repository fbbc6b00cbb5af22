// The tests of the SQL Server component that wait on purpose: a silent server during a backup
// and during a login.

#include "sql_fixture.h"
#include "test_util.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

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

}  // namespace
