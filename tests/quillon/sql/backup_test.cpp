// The backup: its statement, its progress and completion events while it runs, the server's
// failures, and what happens to the connection, with the real FreeTDS client and the TDS peer.

#include "sql_fixture.h"
#include "test_util.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

using namespace quillon;
using namespace sqltest;

namespace {

constexpr int kBackupSize = 256 * 1024;  // the peer's default

// The events of one backup, as the window would see them.
struct Events {
    QStringList log;  // "percent <n> <message>" and "complete <message>", in order
    QList<int> percents;
    int completes = 0;
    bool allOnCallingThread = true;

    // The handlers write into this object: reset it with `events = Events{}`, never attach twice.
    void attach(SqlServer& sql, QObject* context)
    {
        QThread* thread = QThread::currentThread();
        QObject::connect(&sql, &SqlServer::PercentComplete, context, [this, thread](const QString& message, int percent) {
            log << QStringLiteral("percent %1 %2").arg(percent).arg(message);
            percents << percent;
            allOnCallingThread &= QThread::currentThread() == thread;
        });
        QObject::connect(&sql, &SqlServer::Complete, context, [this, thread](const QString& message) {
            log << QStringLiteral("complete ") + message;
            ++completes;
            allOnCallingThread &= QThread::currentThread() == thread;
        });
    }
};

QList<int> steps(int every)
{
    QList<int> all;
    for (int p = every; p <= 100; p += every) all << p;
    return all;
}

// Progress of a backup that stopped part-way: the first steps, in order, and not the end.
bool isPartOfTheWay(const QList<int>& percents)
{
    return !percents.isEmpty() && percents.last() < 100 && percents == steps(2).mid(0, percents.size());
}

class SqlBackup : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    void start(const QStringList& extra)
    {
        peer = startPeer(QStringList{QStringLiteral("--database"), QStringLiteral("Roto"), QStringLiteral("--fail-write"),
                                     QStringLiteral("Roto"), QStringLiteral("--database"), QStringLiteral("Cae"),
                                     QStringLiteral("--drop"), QStringLiteral("Cae")} + extra);
        sql = createSqlServer(SqlOptions{});
        sql->Connect(local(peer->port()), QStringLiteral("sa"), QStringLiteral("secreto"));
        events = Events{};
        events.attach(*sql, &context);
    }

    QString file(const QString& name) const { return QDir(folder.path()).filePath(name); }

    void prepare(const QString& database, const QString& path, int stats = 2)
    {
        sql->SetBackup(BackupRequest{QStringLiteral("BackUp_") + QFileInfo(path).fileName(), database, path, stats});
    }

    QTemporaryDir folder;
    std::unique_ptr<kvtest::PeerProcess> peer;
    std::unique_ptr<SqlServer> sql;
    QObject context;
    Events events;
};

TEST(SqlBackupStatement, QuotesEveryNameSoNoneCanChangeTheStatement)
{
    struct Case {
        BackupRequest request;
        QString statement;
    } cases[] = {
        {{QStringLiteral("BackUp_Ventas20261206_1805"), QStringLiteral("Ventas"), QStringLiteral("/srv/copias/Ventas20261206_1805"), 2},
         QStringLiteral("BACKUP DATABASE [Ventas] TO DISK = N'/srv/copias/Ventas20261206_1805' WITH NAME = N'BackUp_Ventas20261206_1805', INIT, STATS = 2")},
        {{QStringLiteral("BackUp_a]b'"), QStringLiteral("a]b"), QStringLiteral("/srv/d'Año ]/a]b"), 2},
         QStringLiteral("BACKUP DATABASE [a]]b] TO DISK = N'/srv/d''Año ]/a]b' WITH NAME = N'BackUp_a]b''', INIT, STATS = 2")},
        {{QStringLiteral("s"), QStringLiteral("x]; DROP DATABASE master --"), QStringLiteral("/x'); DROP DATABASE master --"), 10, true},
         QStringLiteral("BACKUP DATABASE [x]]; DROP DATABASE master --] TO DISK = N'/x''); DROP DATABASE master --' WITH NAME = N's', INIT, CHECKSUM, STATS = 10")},
        // Place markers in a name are text, not places for the next name.
        {{QStringLiteral("%1%2"), QStringLiteral("%2"), QStringLiteral("/%3%4"), 2},
         QStringLiteral("BACKUP DATABASE [%2] TO DISK = N'/%3%4' WITH NAME = N'%1%2', INIT, STATS = 2")},
    };
    auto sql = createSqlServer(SqlOptions{});
    for (const Case& c : cases) {
        EXPECT_EQ(backupStatement(c.request), c.statement);
        sql->SetBackup(c.request);
        EXPECT_EQ(sql->GenerateSQL(), c.statement);
    }
}

TEST_F(SqlBackup, BacksUpAwkwardNamesWithProgressThenCompletion)
{
    const QString sub = QDir(folder.path()).filePath(QStringLiteral("Copias d'Año ]x"));
    ASSERT_TRUE(QDir().mkpath(sub));
    for (const QString& database : awkwardDatabases()) {
        SCOPED_TRACE(database.toStdString());
        events = Events{};
        const QString path = QDir(sub).filePath(database + QStringLiteral("20261206_1805"));
        prepare(database, path);
        sql->SQLBackup();

        EXPECT_EQ(events.percents, steps(2));
        ASSERT_EQ(events.completes, 1);
        EXPECT_TRUE(events.log.last().startsWith(QStringLiteral("complete BACKUP DATABASE successfully processed 31 pages in ")))
            << events.log.last().toStdString();
        EXPECT_EQ(events.log.first(), QStringLiteral("percent 2 2 percent processed."));
        EXPECT_TRUE(events.allOnCallingThread);
        // The server wrote the whole file at exactly that path, for exactly that database.
        const QByteArray written = kvtest::readFile(path);
        EXPECT_EQ(written.size(), kBackupSize);
        EXPECT_TRUE(written.left(512).contains(database.toUtf8()));
        EXPECT_TRUE(sql->isConnected());
    }
    EXPECT_EQ(QDir(sub).entryList(QDir::Files).size(), awkwardDatabases().size());
}

TEST_F(SqlBackup, ServerFailuresCarryTheServersNumberAndText)
{
    kvtest::writeFile(file(QStringLiteral("plain")), "not a folder");
    const QString underFile = file(QStringLiteral("plain/Ventas"));
    struct Case {
        QString database, path;
        qint64 number;
        QString description;
    } cases[] = {
        {QStringLiteral("Compras"), file(QStringLiteral("Compras")), 911,
         QStringLiteral("Database 'Compras' does not exist. Make sure that the name is entered correctly. "
                        "BACKUP DATABASE is terminating abnormally.")},
        {QStringLiteral("Años"), underFile, 3201,
         QStringLiteral("Cannot open backup device '%1'. Operating system error 20(Not a directory). "
                        "BACKUP DATABASE is terminating abnormally.").arg(underFile)},
        {QStringLiteral("Roto"), file(QStringLiteral("Roto")), 3202,
         QStringLiteral("Write on \"%1\" failed: 112(There is not enough space on the disk.) "
                        "BACKUP DATABASE is terminating abnormally.").arg(file(QStringLiteral("Roto")))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.database.toStdString());
        events = Events{};
        prepare(c.database, c.path);
        const kv::AppError error = errorOf([&] { sql->SQLBackup(); });
        EXPECT_EQ(error.number(), c.number);
        EXPECT_EQ(error.description(), c.description);
        EXPECT_EQ(events.completes, 0);
        // The connection survives a failed backup.
        EXPECT_TRUE(sql->isConnected());
        EXPECT_EQ(sql->Databases().first(), QStringLiteral("master"));
    }
    // The failed write stopped part-way, after the progress up to there.
    EXPECT_TRUE(isPartOfTheWay(events.percents)) << events.log.join(QLatin1Char('\n')).toStdString();
}

TEST_F(SqlBackup, ConnectionLostMidBackupEndsTheCallAndTheConnection)
{
    const int descriptors = openDescriptors();
    prepare(QStringLiteral("Cae"), file(QStringLiteral("Cae")));
    const kv::AppError error = errorOf([&] { sql->SQLBackup(); });
    EXPECT_EQ(error.number(), 20017);
    EXPECT_EQ(error.description(), QStringLiteral("Unexpected EOF from the server"));
    EXPECT_TRUE(isPartOfTheWay(events.percents)) << events.log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(events.completes, 0);
    EXPECT_FALSE(sql->isConnected());
    EXPECT_EQ(errorOf([&] { sql->Databases(); }).number(), SqlErrNotConnected);

    // Connecting again gives a working connection.
    sql->Connect(local(peer->port()), QStringLiteral("sa"), QStringLiteral("secreto"));
    prepare(QStringLiteral("model"), file(QStringLiteral("model")));
    sql->SQLBackup();
    EXPECT_EQ(events.completes, 1);
    EXPECT_EQ(openDescriptors(), descriptors);
}

// Calls made from an event handled during the backup (the window is only disabled) do not
// touch the connection the worker is using.
TEST_F(SqlBackup, OtherCallsDuringTheBackupAreRefused)
{
    QList<qint64> refused;
    bool connectedMeanwhile = false;
    QString generated;
    QObject::connect(sql.get(), &SqlServer::PercentComplete, &context, [&](const QString&, int percent) {
        if (percent != 50) return;
        connectedMeanwhile = sql->isConnected();
        generated = sql->GenerateSQL();
        refused << errorOf([&] { sql->Databases(); }).number() << errorOf([&] { sql->DisConnect(); }).number()
                << errorOf([&] { sql->SQLBackup(); }).number()
                << errorOf([&] { sql->Connect(local(peer->port()), QStringLiteral("sa"), QStringLiteral("secreto")); }).number();
    });
    prepare(QStringLiteral("msdb"), file(QStringLiteral("msdb")));
    sql->SQLBackup();
    EXPECT_EQ(refused, (QList<qint64>{SqlErrBusy, SqlErrBusy, SqlErrBusy, SqlErrBusy}));
    EXPECT_TRUE(connectedMeanwhile);
    EXPECT_EQ(generated, sql->GenerateSQL());
    EXPECT_EQ(events.completes, 1);
    EXPECT_EQ(kvtest::readFile(file(QStringLiteral("msdb"))).size(), kBackupSize);
    // Afterwards the connection is free again.
    EXPECT_EQ(sql->Databases().size(), 4 + awkwardDatabases().size() + 2);
}

// Two connections back up at the same time (the second starts from an event of the first):
// each gets the events of its own backup only.
TEST_F(SqlBackup, TwoConnectionsAtOnceEachWithItsOwnEvents)
{
    start({QStringLiteral("--step-delay"), QStringLiteral("30")});
    auto second = createSqlServer(SqlOptions{});
    second->Connect(local(peer->port()), QStringLiteral("backup"), QStringLiteral("pa'ss ñ"));
    Events secondEvents;
    QObject secondContext;
    secondEvents.attach(*second, &secondContext);
    second->SetBackup(BackupRequest{QStringLiteral("BackUp_model"), QStringLiteral("model"), file(QStringLiteral("model")), 25});
    QString secondError = QStringLiteral("not started");
    QObject::connect(sql.get(), &SqlServer::PercentComplete, &context, [&](const QString&, int percent) {
        if (percent != 10) return;
        try {
            second->SQLBackup();
            secondError.clear();
        } catch (const kv::AppError& error) {
            secondError = error.text();
        }
    });
    prepare(QStringLiteral("Años"), file(QStringLiteral("Años")), 10);
    sql->SQLBackup();
    EXPECT_EQ(secondError, QString());
    EXPECT_EQ(events.percents, steps(10));
    EXPECT_EQ(secondEvents.percents, steps(25));
    EXPECT_EQ(events.completes, 1);
    EXPECT_EQ(secondEvents.completes, 1);
    EXPECT_EQ(kvtest::readFile(file(QStringLiteral("Años"))).size(), kBackupSize);
    EXPECT_EQ(kvtest::readFile(file(QStringLiteral("model"))).size(), kBackupSize);
}

// The window is destroyed while its backup runs: the backup ends, nothing is left running.
TEST_F(SqlBackup, DestroyedWhileItsBackupRuns)
{
    start({QStringLiteral("--step-delay"), QStringLiteral("50")});
    QObject::connect(sql.get(), &SqlServer::PercentComplete, &context, [&](const QString&, int percent) {
        if (percent == 10) sql.reset();
    });
    prepare(QStringLiteral("Años"), file(QStringLiteral("Años")));
    SqlServer* raw = sql.get();
    const kv::AppError error = errorOf([&] { raw->SQLBackup(); });
    EXPECT_EQ(error.number(), SqlErrNotConnected);
    EXPECT_EQ(sql, nullptr);
    EXPECT_EQ(events.percents.last(), 10);
    EXPECT_EQ(events.completes, 0);
    // The server is still there for a new connection.
    auto again = createSqlServer(SqlOptions{});
    again->Connect(local(peer->port()), QStringLiteral("sa"), QStringLiteral("secreto"));
    EXPECT_TRUE(again->isConnected());
}

// The application is told to quit while a backup runs: the call still returns only when the
// backup has finished, with all of its events.
TEST_F(SqlBackup, ApplicationQuittingDoesNotCutTheBackupShort)
{
    start({QStringLiteral("--step-delay"), QStringLiteral("5")});
    QObject::connect(sql.get(), &SqlServer::PercentComplete, &context, [](const QString&, int percent) {
        if (percent == 10) QCoreApplication::exit(0);
    });
    prepare(QStringLiteral("Años"), file(QStringLiteral("Años")));
    sql->SQLBackup();
    EXPECT_EQ(events.percents, steps(2));
    EXPECT_EQ(events.completes, 1);
    EXPECT_EQ(kvtest::readFile(file(QStringLiteral("Años"))).size(), kBackupSize);
    // Let the application's own loop see its quit, so later code runs with a normal loop.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

}  // namespace
