// The TDS peer checked with a client that is not ours: FreeTDS's tsql (libtds directly, not
// db-lib), so the peer speaks TDS and not only what the component sends.

#include "sql_fixture.h"
#include "test_util.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace sqltest;

namespace {

// Feeds `script` to tsql's standard input and returns everything it printed, with errors merged
// in. If tsql does not start within 10 s, it returns a fixed text that matches none of the
// expectations. The result of the 30 s wait is ignored, so a hung tsql still yields whatever it
// printed.
QString tsql(int port, const QString& login, const QString& password, const QString& script)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));  // tsql's client charset
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("tsql"), {QStringLiteral("-H"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                           QString::number(port), QStringLiteral("-U"), login, QStringLiteral("-P"), password});
    if (!process.waitForStarted(10000)) return QStringLiteral("tsql did not start");
    process.write(script.toUtf8());
    // End of input lets tsql finish even if the script has no `exit`.
    process.closeWriteChannel();
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAll());
}

TEST(SqlPeer, AnswersFreeTdsTsql)
{
    if (QStandardPaths::findExecutable(QStringLiteral("tsql")).isEmpty()) GTEST_SKIP() << "tsql (freetds-bin) is not installed";
    auto peer = startPeer();
    QTemporaryDir folder;
    const QString path = QDir(folder.path()).filePath(QStringLiteral("d'Año"));
    // Three batches, each ended by `go`: a listing, a backup reporting every 50 percent, and a
    // backup of `nada`, which is not among the peer's databases and must produce the error
    // messages checked below.
    const QString output = tsql(peer->port(), QStringLiteral("sa"), QStringLiteral("secreto"),
                                QStringLiteral("SELECT name FROM sys.databases ORDER BY database_id\ngo\n"
                                               "BACKUP DATABASE [a]]b] TO DISK = N'%1' WITH NAME = N'x', STATS = 50\ngo\n"
                                               "BACKUP DATABASE [nada] TO DISK = N'%1x'\ngo\nexit\n")
                                    .arg(QString(path).replace(QLatin1Char('\''), QLatin1String("''"))));
    // Only the presence of each text is checked, not its order.
    for (const QString& expected : {QStringLiteral("Años"), QStringLiteral("it's x"), QStringLiteral("(9 rows affected)"),
                                    QStringLiteral("\"50 percent processed.\""), QStringLiteral("\"100 percent processed.\""),
                                    QStringLiteral("Msg 3014"), QStringLiteral("Msg 911 (severity 16"), QStringLiteral("Msg 3013")})
        EXPECT_TRUE(output.contains(expected)) << expected.toStdString() << " missing from:\n" << output.toStdString();
    // 256 KiB is the size the peer writes for a backup, as in the slow tests.
    EXPECT_EQ(QFileInfo(path).size(), 256 * 1024);

    // The peer accepts only `sa:secreto` and the `backup` login, so the password `otra` must be
    // refused.
    const QString refused = tsql(peer->port(), QStringLiteral("sa"), QStringLiteral("otra"), QStringLiteral("exit\n"));
    EXPECT_TRUE(refused.contains(QStringLiteral("Login failed for user 'sa'."))) << refused.toStdString();
}

}  // namespace
