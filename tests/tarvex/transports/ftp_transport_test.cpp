// The Ftp transport with a recording host against a real FTP server (pyftpdlib) on loopback:
// the CONN chain and its log lines, every failure row, downloads with their progress, cancel and
// the end of the session. Every connect() and fetch() must end with exactly one host call, made
// from the event loop and never from inside connect() or fetch().

#include "ftp_fixture.h"
#include "qt_print.h"
#include "test_util.h"

#include <QFile>

using namespace tarvex;
using namespace ftptest;

namespace {

class FtpTransportTest : public FtpFixture {
protected:
    void SetUp() override
    {
        FtpFixture::SetUp();
        publish(QStringLiteral("5.0_w/LSTCOMP.TXT"), "PROG.EXE|13\r\n");
        publish(QStringLiteral("5.0_w/PROG.EXE.13.ZIP"), package(13));
    }

    void makeTransport(int waitSeconds = 5, const QString& vrsSis = QStringLiteral("5.0"))
    {
        TransportConfig config;
        config.server = serverAddress();
        config.VrsSis = vrsSis;
        config.Pfj = QStringLiteral("_w");
        config.waitSeconds = waitSeconds;
        transport_ = std::make_unique<FtpTransport>(client_, host_, config);
    }

    // CONN; returns the host call that ended it.
    QString conn()
    {
        const qsizetype before = host_.ends.size();
        host_.inside = true;
        transport_->connect();
        host_.inside = false;
        return endAfter(before);
    }

    // BAJA of one file into the working folder; returns the host call that ended it.
    QString baja(const QString& file)
    {
        const qsizetype before = host_.ends.size();
        Download d;
        d.file = file;
        d.tempPath = temp(file);
        d.remoteName = file.toUpper();
        host_.inside = true;
        transport_->fetch(d);
        host_.inside = false;
        return endAfter(before);
    }

    // The one end that follows, after letting anything else on its way arrive.
    QString endAfter(qsizetype before)
    {
        if (!waitFor([&] { return host_.ends.size() > before; })) return QStringLiteral("(no end)");
        drain();
        EXPECT_EQ(host_.ends.size(), before + 1) << host_.ends.join(u'\n');
        EXPECT_EQ(host_.callsInside, 0);
        return host_.ends.at(before);
    }

    QString temp(const QString& file) const { return work() + QStringLiteral("/Temp.") + file; }

    FtpClient client_;
    RecordingHost host_;
    std::unique_ptr<FtpTransport> transport_;
};

TEST_F(FtpTransportTest, ConnChainThenDownloads)
{
    startServer();
    makeTransport();
    EXPECT_EQ(conn(), QStringLiteral("connected"));
    EXPECT_EQ(host_.log, (QStringList{QStringLiteral("Conectado"), QStringLiteral("5.0")}));
    EXPECT_EQ(host_.status, QStringList{QStringLiteral("Conectado")});
    EXPECT_EQ(client_.timeout(), 120);
    EXPECT_EQ(client_.currentDirectory(), QStringLiteral("/5.0_w"));
    EXPECT_EQ(transport_->remoteSize(QStringLiteral("prog.exe.13.zip")), 2048);
    EXPECT_EQ(transport_->remoteSize(QStringLiteral("LSTCOMP.TXT")), 13);
    EXPECT_FALSE(transport_->remoteSize(QStringLiteral("OTHER.ZIP")).has_value());

    EXPECT_EQ(baja(QStringLiteral("LSTCOMP.TXT")), QStringLiteral("complete:Archivo salvado"));
    EXPECT_EQ(kvtest::readFile(temp(QStringLiteral("LSTCOMP.TXT"))), QByteArray("PROG.EXE|13\r\n"));
    host_.status.clear();
    EXPECT_EQ(baja(QStringLiteral("PROG.EXE.13.ZIP")), QStringLiteral("complete:Archivo salvado"));
    EXPECT_EQ(kvtest::readFile(temp(QStringLiteral("PROG.EXE.13.ZIP"))), package(13));
    ASSERT_FALSE(host_.status.isEmpty());
    EXPECT_EQ(host_.status.last(), QStringLiteral("100%"));
    for (const QString& s : host_.status) EXPECT_TRUE(s.endsWith(u'%')) << s;
    EXPECT_EQ(host_.log.size(), 2);   // a download that goes well adds no line of its own
    EXPECT_TRUE(host_.messages.isEmpty());

    // The end of the run ends the session; the box reports it.
    transport_->endSession();
    ASSERT_TRUE(waitFor([&] { return !host_.messages.isEmpty(); }));
    drain();
    EXPECT_EQ(host_.messages, QStringList{QStringLiteral("Event: OnQuitSession   AsyncResultStatus = arStatusOk")});
    EXPECT_EQ(host_.styles, QList<int>{0});
    EXPECT_EQ(serverLog().last(), QStringLiteral("1 QUIT"));
    EXPECT_EQ(serverLog().filter(QStringLiteral(" USER ")).size(), 1);
}

struct FailureCase {
    const char* name;
    QStringList options;   // of the server
    const char* vrsSis;
    QStringList log;       // "*" stands for the component's reason ("No se pudo ...")
    const char* end;       // the host call that ends CONN
    bool sessionLeft;      // a session is still open afterwards
};

TEST_F(FtpTransportTest, ConnFailures)
{
    const QString reason = QStringLiteral("*");
    const QString ok = QStringLiteral("Conectado");
    const FailureCase cases[] = {
        {"refused login", {QStringLiteral("--refuse-login")}, "5.0", {reason}, "abandon:Error conectando", false},
        {"silent server", {QStringLiteral("--silent")}, "5.0", {reason}, "abandon:Error conectando", false},
        {"missing version folder", {}, "9.9", {ok, QStringLiteral("9.9"), reason},
         "abandon:Error Cambiando de directorio", true},
        {"refused folder query", {QStringLiteral("--refuse"), QStringLiteral("PWD:2")}, "5.0",
         {ok, QStringLiteral("5.0"), reason}, "abandon:Error enumerando archivos", false},
        {"folder query never answered", {QStringLiteral("--hang-on"), QStringLiteral("PWD:2")}, "5.0",
         {ok, QStringLiteral("5.0"), reason}, "abandon:Error enumerando archivos", false},
        {"refused listing", {QStringLiteral("--no-list")}, "5.0",
         {ok, QStringLiteral("5.0"), reason, QStringLiteral("Error Consiguiendo lista de archivos")}, "connected", true},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        host_ = RecordingHost();
        startServer(c.options);
        makeTransport(1, QString::fromUtf8(c.vrsSis));
        EXPECT_EQ(conn(), QString::fromUtf8(c.end));
        // Only the failed listing lets the connection go on; it still counts as a failure.
        EXPECT_EQ(host_.failures, QString::fromUtf8(c.end) == QStringLiteral("connected")
                                      ? QStringList{QStringLiteral("Error Consiguiendo lista de archivos")}
                                      : QStringList{});
        // The component's reason comes before the line of the run, so that an unattended log
        // says why.
        ASSERT_EQ(host_.log.size(), c.log.size()) << host_.log.join(u'\n');
        for (qsizetype i = 0; i < c.log.size(); ++i) {
            if (c.log[i] == reason)
                EXPECT_TRUE(host_.log[i].startsWith(QStringLiteral("No se pudo "))) << host_.log[i];
            else
                EXPECT_EQ(host_.log[i], c.log[i]);
        }
        // The end of the run ends the session when there is one; a connection that failed, timed
        // out or was dropped after a failed command left none, and nothing is reported for it.
        transport_->endSession();
        drain();
        if (c.sessionLeft)
            EXPECT_EQ(host_.messages, QStringList{QStringLiteral("Event: OnQuitSession   AsyncResultStatus = arStatusOk")});
        else
            EXPECT_TRUE(host_.messages.isEmpty()) << host_.messages.join(u'\n');
    }
}

TEST_F(FtpTransportTest, DownloadFailuresAbandonTheRun)
{
    // A file the server does not have.
    startServer();
    makeTransport();
    ASSERT_EQ(conn(), QStringLiteral("connected"));
    EXPECT_EQ(baja(QStringLiteral("NOPE.EXE.1.ZIP")), QStringLiteral("abandon:Error bajando el archivo"));
    EXPECT_TRUE(host_.log.last().contains(QStringLiteral("NOPE.EXE.1.ZIP"))) << host_.log.last();
    EXPECT_FALSE(QFile::exists(temp(QStringLiteral("NOPE.EXE.1.ZIP"))));

    // A server that stops sending half-way, with a short EsperaRed: the test ends in seconds.
    host_ = RecordingHost();
    startServer({QStringLiteral("--stall-retr"), QStringLiteral("512")});
    makeTransport(1);
    ASSERT_EQ(conn(), QStringLiteral("connected"));
    EXPECT_EQ(baja(QStringLiteral("PROG.EXE.13.ZIP")), QStringLiteral("abandon:Error bajando el archivo"));
    EXPECT_TRUE(host_.log.last().contains(QStringLiteral("1 segundos"))) << host_.log.last();
    EXPECT_FALSE(QFile::exists(temp(QStringLiteral("PROG.EXE.13.ZIP"))));
    // What arrived was shown against the listed size.
    for (const QString& s : host_.status.mid(1)) EXPECT_TRUE(s == u"0%" || s == u"25%") << s;
}

TEST_F(FtpTransportTest, WithoutTheListingThereAreNoPercentages)
{
    startServer({QStringLiteral("--no-list")});
    makeTransport();
    ASSERT_EQ(conn(), QStringLiteral("connected"));
    EXPECT_FALSE(transport_->remoteSize(QStringLiteral("PROG.EXE.13.ZIP")).has_value());
    host_.status.clear();
    EXPECT_EQ(baja(QStringLiteral("PROG.EXE.13.ZIP")), QStringLiteral("complete:Archivo salvado"));
    EXPECT_TRUE(host_.status.isEmpty()) << host_.status.join(u' ');
}

TEST_F(FtpTransportTest, CancelEndsWithoutAHostCall)
{
    startServer({QStringLiteral("--hang-on"), QStringLiteral("RETR")});
    makeTransport(30);
    ASSERT_EQ(conn(), QStringLiteral("connected"));
    Download d;
    d.file = QStringLiteral("PROG.EXE.13.ZIP");
    d.tempPath = temp(d.file);
    d.remoteName = d.file;
    transport_->fetch(d);
    ASSERT_TRUE(waitFor([&] { return serverLog().contains(QStringLiteral("1 RETR PROG.EXE.13.ZIP")); }));
    transport_->cancel();
    transport_->endSession();   // "Salir" does both; the cancel took the connection with it
    drain(500);
    EXPECT_EQ(host_.ends, QStringList{QStringLiteral("connected")});
    EXPECT_TRUE(host_.messages.isEmpty()) << host_.messages.join(u'\n');

    // The transport serves a new run afterwards.
    host_ = RecordingHost();
    EXPECT_EQ(conn(), QStringLiteral("connected"));
}

TEST_F(FtpTransportTest, EndOfSessionWithAnErrorShowsTheReasonFirst)
{
    startServer({QStringLiteral("--refuse"), QStringLiteral("QUIT")});
    makeTransport();
    ASSERT_EQ(conn(), QStringLiteral("connected"));
    transport_->endSession();
    ASSERT_TRUE(waitFor([&] { return host_.messages.size() >= 2; }));
    EXPECT_TRUE(host_.messages[0].contains(QStringLiteral("550"))) << host_.messages[0];
    EXPECT_EQ(host_.styles[0], 16);
    EXPECT_EQ(host_.messages[1], QStringLiteral("Event: OnQuitSession   AsyncResultStatus = arStatusError"));
}

}  // namespace
