// Server names and server discovery through the SQL Server Browser protocol, against the TDS
// peer's browser answer on loopback. No test broadcasts.

#include "sql_fixture.h"
#include "sqlnet.h"

#include <QElapsedTimer>
#include <QUdpSocket>

using namespace quillon;
using namespace sqltest;

namespace {

// An empty name, "." and "(LOCAL)" all become localhost. Port 0 means no port was given. An
// instance follows a backslash, a "tcp:" prefix is dropped, and spaces around host and port are
// trimmed.
TEST(SqlServerName, TheFormsUsersType)
{
    struct Case {
        QString text, host;
        int port;
        QString instance;
    } cases[] = {
        {QString(), QStringLiteral("localhost"), 0, QString()},
        {QStringLiteral("."), QStringLiteral("localhost"), 0, QString()},
        {QStringLiteral("(LOCAL)"), QStringLiteral("localhost"), 0, QString()},
        {QStringLiteral("srv-db01"), QStringLiteral("srv-db01"), 0, QString()},
        {QStringLiteral(" srv-db01 , 1500 "), QStringLiteral("srv-db01"), 1500, QString()},
        {QStringLiteral("srv-db01\\SQLEXPRESS"), QStringLiteral("srv-db01"), 0, QStringLiteral("SQLEXPRESS")},
        {QStringLiteral(".\\SQLEXPRESS"), QStringLiteral("localhost"), 0, QStringLiteral("SQLEXPRESS")},
        {QStringLiteral("srv-db01\\SQLEXPRESS,1600"), QStringLiteral("srv-db01"), 1600, QStringLiteral("SQLEXPRESS")},
        {QStringLiteral("tcp:127.0.0.5,1433"), QStringLiteral("127.0.0.5"), 1433, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const SqlServerAddress address = parseServerName(c.text);
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.port, c.port);
        EXPECT_EQ(address.instance, c.instance);
    }
    // A port must be present after the comma and be a number from 1 to 65535. "abc", 0, 65536 and
    // an empty port are each SqlErrInvalid.
    for (const QString& bad : {QStringLiteral("srv,abc"), QStringLiteral("srv,0"), QStringLiteral("srv,65536"), QStringLiteral("srv,")})
        EXPECT_EQ(errorOf([&] { parseServerName(bad); }).number(), SqlErrInvalid) << bad.toStdString();
}

TEST(SqlBrowserAnswer, InstancesOfOneAnswer)
{
    const QByteArray data = "ServerName;SRV;InstanceName;MSSQLSERVER;IsClustered;No;Version;15.0.2000.5;tcp;1433;;"
                            "ServerName;SRV;InstanceName;SQLEXPRESS;IsClustered;No;Version;15.0.2000.5;np;\\\\SRV\\pipe\\x;;";
    // The answer is framed by hand: a 0x05 byte, then the length of the text in two bytes with the
    // low byte first, then the semicolon-separated text.
    QByteArray answer(1, char(0x05));
    answer += char(data.size() & 0xFF);
    answer += char(data.size() >> 8);
    answer += data;
    const QList<SqlInstanceInfo> found = parseBrowserAnswer(answer);
    ASSERT_EQ(found.size(), 2);
    // The default instance MSSQLSERVER shows as the server alone; a named instance shows as
    // server\instance.
    EXPECT_EQ(found[0].displayName(), QStringLiteral("SRV"));
    EXPECT_EQ(found[0].tcpPort, 1433);
    EXPECT_EQ(found[1].displayName(), QStringLiteral("SRV\\SQLEXPRESS"));
    // SQLEXPRESS lists only "np" and no "tcp", so it has no TCP port.
    EXPECT_EQ(found[1].tcpPort, 0);  // named pipes only
    // A wrong first byte, or a header cut off before its stated length, gives an empty list rather
    // than an error.
    EXPECT_TRUE(parseBrowserAnswer(QByteArray("\x04garbage")).isEmpty());
    EXPECT_TRUE(parseBrowserAnswer(answer.left(2)).isEmpty());
}

class SqlDiscovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The peer answers browser queries for three instances on a UDP port it reports as "udp".
        // browseHosts is limited to loopback, so no broadcast is sent.
        peer = startPeer({QStringLiteral("--browser"), QStringLiteral("--instance"), QStringLiteral("SQLEXPRESS"),
                          QStringLiteral("--instance"), QStringLiteral("MSSQLSERVER"), QStringLiteral("--instance"),
                          QStringLiteral("alpha")});
        options.browseHosts = {QStringLiteral("127.0.0.1")};
        options.browsePort = peer->value(QStringLiteral("udp")).toInt();
        // If the peer reported no UDP port, the fatal assert in SetUp stops the test before it can
        // query port 0.
        ASSERT_GT(options.browsePort, 0);
    }
    std::unique_ptr<kvtest::PeerProcess> peer;
    SqlOptions options;
};

TEST_F(SqlDiscovery, ListsTheInstancesSortedWithoutDuplicates)
{
    // The default instance comes first. The order is case-insensitive: "alpha" comes before
    // "SQLEXPRESS", although 'S' sorts before 'a' by character code.
    const QStringList expected{QStringLiteral("localhost"), QStringLiteral("localhost\\alpha"),
                               QStringLiteral("localhost\\SQLEXPRESS")};
    EXPECT_EQ(createSqlServer(options)->ListAvailableSQLServers(), expected);
    // The same host asked twice, and by name (both of its addresses): still one entry each.
    options.browseHosts = {QStringLiteral("localhost"), QStringLiteral("127.0.0.1")};
    EXPECT_EQ(createSqlServer(options)->ListAvailableSQLServers(), expected);
}

TEST_F(SqlDiscovery, NoAnswerIsAnEmptyListWithinTheTimeOut)
{
    // The socket is bound but never reads or replies, so the browser query simply goes unanswered.
    QUdpSocket silent;  // bound and never answering
    ASSERT_TRUE(silent.bind(QHostAddress::LocalHost, 0));
    options.browsePort = silent.localPort();
    options.browseTimeoutMs = 300;
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(createSqlServer(options)->ListAvailableSQLServers().isEmpty());
    // With a 300 ms time-out, 2000 ms leaves room for a slow machine while still catching a wait
    // that never ends.
    EXPECT_LT(clock.elapsed(), 2000);
}

TEST_F(SqlDiscovery, ConnectsToANamedInstanceThroughTheBrowser)
{
    auto sql = createSqlServer(options);
    // The instance is matched without regard to case: "sqlexpress" finds SQLEXPRESS, and the
    // browser answer supplies its TCP port.
    sql->Connect(QStringLiteral("127.0.0.1\\sqlexpress"), QStringLiteral("sa"), QStringLiteral("secreto"));
    EXPECT_TRUE(sql->isConnected());
    EXPECT_EQ(sql->Databases().first(), QStringLiteral("master"));

    options.browseTimeoutMs = 300;
    sql = createSqlServer(options);
    // An instance the browser does not list is SqlErrUnavailable, and the description names it.
    // The short time-out keeps the wait brief.
    const kv::AppError error = errorOf([&] { sql->Connect(QStringLiteral("127.0.0.1\\OTRA"), QStringLiteral("sa"), QStringLiteral("secreto")); });
    EXPECT_EQ(error.number(), SqlErrUnavailable);
    EXPECT_TRUE(error.description().contains(QStringLiteral("OTRA")));
    EXPECT_FALSE(sql->isConnected());
}

}  // namespace
