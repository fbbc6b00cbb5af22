// Connecting, listing databases and the errors of a connection, with the real FreeTDS client
// against the TDS peer.

#include "sql_fixture.h"
#include "test_util.h"


using namespace quillon;
using namespace sqltest;

namespace {

const QStringList kSystem{QStringLiteral("master"), QStringLiteral("tempdb"), QStringLiteral("model"),
                          QStringLiteral("msdb")};


// Each test starts its own peer and a fresh SqlServer that is not connected. sql is created when
// the fixture is built, before SetUp starts the peer, so a test that never connects still has an
// object to call. Members are destroyed in reverse order, so sql goes before the peer it may still
// be connected to.
class SqlConnection : public ::testing::Test {
protected:
    void SetUp() override { peer = startPeer(); }
    std::unique_ptr<kvtest::PeerProcess> peer;
    std::unique_ptr<SqlServer> sql = createSqlServer(SqlOptions{});
};

TEST_F(SqlConnection, ListsEveryDatabaseInTheServersOrderWithAwkwardNames)
{
    sql->Connect(local(peer->port()), QStringLiteral("sa"), QStringLiteral("secreto"));
    ASSERT_TRUE(sql->isConnected());
    // The whole list is compared, so order counts. The four system databases come first, then the
    // awkward names, in the order the peer returns them.
    EXPECT_EQ(sql->Databases(), kSystem + awkwardDatabases());

    // Databases.Item(name): the server's own spelling, found without regard to case.
    EXPECT_EQ(sql->DatabaseName(QStringLiteral("AÑOS")), QStringLiteral("Años"));
    EXPECT_EQ(sql->DatabaseName(QStringLiteral("a]b")), QStringLiteral("a]b"));
    // A name the server does not have fails with 911 and the server's own text. That text ends
    // after the first sentence, with no "terminating abnormally" part as in a backup failure.
    const kv::AppError missing = errorOf([&] { sql->DatabaseName(QStringLiteral("Compras")); });
    EXPECT_EQ(missing.number(), 911);
    EXPECT_EQ(missing.description(),
              QStringLiteral("Database 'Compras' does not exist. Make sure that the name is entered correctly."));
}

// Every form points at the same peer port: spaces around host and port, a "tcp:" prefix,
// "localhost" and "(local)". Each iteration connects again without disconnecting first.
TEST_F(SqlConnection, AcceptsTheServerNameFormsUsersType)
{
    // "host,port" in the forms people write it; a login whose password has a quote and an ñ.
    for (const QString& server : {local(peer->port()), QStringLiteral(" 127.0.0.1 , %1 ").arg(peer->port()),
                                  QStringLiteral("tcp:127.0.0.1,%1").arg(peer->port()),
                                  QStringLiteral("localhost,%1").arg(peer->port()),
                                  QStringLiteral("(local),%1").arg(peer->port())}) {
        SCOPED_TRACE(server.toStdString());
        sql->Connect(server, QStringLiteral("backup"), QStringLiteral("pa'ss ñ"));
        EXPECT_TRUE(sql->isConnected());
        EXPECT_EQ(sql->Databases().size(), kSystem.size() + awkwardDatabases().size());
    }
}

TEST_F(SqlConnection, WrongLoginGivesTheServersMessageAndNeverThePassword)
{
    // Connecting successfully first shows that a later failed connect clears a connection that
    // already existed.
    sql->Connect(local(peer->port()), QStringLiteral("sa"), QStringLiteral("secreto"));
    const kv::AppError error = errorOf([&] {
        sql->Connect(local(peer->port()), QStringLiteral("sa"), QStringLiteral("Clave-Equivocada"));
    });
    EXPECT_EQ(error.number(), 18456);
    EXPECT_EQ(error.description(), QStringLiteral("Login failed for user 'sa'."));
    // The rejected password must not appear anywhere in the error's text.
    EXPECT_FALSE(error.text().contains(QStringLiteral("Clave-Equivocada")));
    // A failed connect leaves the object disconnected, even when it was connected before.
    EXPECT_FALSE(sql->isConnected());
    EXPECT_EQ(errorOf([&] { sql->Databases(); }).number(), SqlErrNotConnected);
    // The same object connects again.
    sql->Connect(local(peer->port()), QStringLiteral("sa"), QStringLiteral("secreto"));
    EXPECT_TRUE(sql->isConnected());
}

TEST_F(SqlConnection, NothingListeningIsDbLibsConnectError)
{
    const kv::AppError error = errorOf([&] {
        // closedLoopbackPort gives a loopback port with nothing listening. The error is the client
        // library's 20009, and the operating system's "Connection refused" is carried inside its
        // description.
        sql->Connect(local(kvtest::closedLoopbackPort()), QStringLiteral("sa"), QStringLiteral("secreto"));
    });
    EXPECT_EQ(error.number(), 20009);
    EXPECT_TRUE(error.description().startsWith(QStringLiteral("Unable to connect: Adaptive Server is unavailable or does not exist")))
        << error.description().toStdString();
    EXPECT_TRUE(error.description().contains(QStringLiteral("Connection refused"))) << error.description().toStdString();
    EXPECT_FALSE(sql->isConnected());
}

TEST_F(SqlConnection, RepeatedConnectsAndDisconnectsLeakNothing)
{
    sql->DisConnect();  // harmless when not connected
    sql->Connect(local(peer->port()), QStringLiteral("sa"), QStringLiteral("secreto"));
    sql->Databases();
    // The count is taken only after one connect and listing, so the loop alone is measured. After
    // 25 rounds and one last connect, the count must match again.
    const int before = openDescriptors();
    for (int i = 0; i < 25; ++i) {
        sql->Connect(local(peer->port()), QStringLiteral("sa"), QStringLiteral("secreto"));  // drops the previous one
        // On odd i the object is disconnected twice in a row. The failed connect below must also
        // give back whatever it opened.
        if (i % 2) sql->DisConnect();
        sql->DisConnect();
        EXPECT_THROW(sql->Connect(local(peer->port()), QStringLiteral("sa"), QStringLiteral("x")), kv::AppError);
    }
    sql->Connect(local(peer->port()), QStringLiteral("sa"), QStringLiteral("secreto"));
    EXPECT_EQ(sql->Databases().first(), QStringLiteral("master"));
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(SqlConnection, CallsWithoutAConnectionOrABackupFail)
{
    EXPECT_FALSE(sql->isConnected());
    EXPECT_EQ(errorOf([&] { sql->Databases(); }).number(), SqlErrNotConnected);
    // Nothing is prepared, so both calls fail as invalid before the connection is looked at. After
    // a valid SetBackup, SQLBackup instead reports that there is no connection.
    EXPECT_EQ(errorOf([&] { sql->GenerateSQL(); }).number(), SqlErrInvalid);
    EXPECT_EQ(errorOf([&] { sql->SQLBackup(); }).number(), SqlErrInvalid);
    sql->SetBackup(BackupRequest{QStringLiteral("BackUp_x"), QStringLiteral("Años"), QStringLiteral("/tmp/x"), 2});
    EXPECT_EQ(errorOf([&] { sql->SQLBackup(); }).number(), SqlErrNotConnected);
    EXPECT_EQ(errorOf([&] { sql->SetBackup(BackupRequest{QStringLiteral("s"), QString(), QStringLiteral("/tmp/x"), 2}); }).number(),
              SqlErrInvalid);
    EXPECT_EQ(errorOf([&] {
                  // QStringLiteral keeps the embedded NUL and the "y" after it, so this path holds
                  // a NUL character, which SetBackup rejects.
                  sql->SetBackup(BackupRequest{QStringLiteral("s"), QStringLiteral("a"), QStringLiteral("/tmp/x\0y"), 2});
              }).number(),
              SqlErrInvalid);
}

}  // namespace
