// The Ftp transport with a recording host against a real FTP server (pyftpdlib) on loopback:
// the CONN chain and its log lines, every failure row, downloads with their progress, cancel and
// the end of the session. Every connect() and fetch() must end with exactly one host call, made
// from the event loop and never from inside connect() or fetch().

#include "ftp_fixture.h"
#include "qt_print.h"
#include "recording_host.h"
#include "test_util.h"

#include <QElapsedTimer>
#include <QFile>

using namespace tarvex;
using namespace ftptest;
using tarvextest::RecordingHost;

namespace {

QStringList texts(const QList<tarvextest::Message>& messages)
{
    QStringList out;
    for (const auto& m : messages) out << m.text;
    return out;
}

class FtpTransportTest : public FtpFixture {
protected:
    void SetUp() override
    {
        FtpFixture::SetUp();
        publish(QStringLiteral("5.0_w/LSTCOMP.TXT"), "PROG.EXE|13\r\n");
        publish(QStringLiteral("5.0_w/PROG.EXE.13.ZIP"), package(13));
    }

    void makeTransport(int waitSeconds = 5, const QString& vrsSis = QStringLiteral("5.0"), int minRate = 0)
    {
        TransportConfig config;
        config.server = serverAddress();
        config.VrsSis = vrsSis;
        config.Pfj = QStringLiteral("_w");
        config.waitSeconds = waitSeconds;
        config.minRate = minRate;
        transport_ = std::make_unique<FtpTransport>(client_, host_, config);
    }

    // CONN; returns the host call that ended it.
    QString conn()
    {
        host_.connect(*transport_);
        return end();
    }

    // BAJA of one file into the working folder; returns the host call that ended it.
    QString baja(const QString& file)
    {
        host_.fetch(*transport_, QString(), work(), file);
        return end();
    }

    // The one end of the last start, after letting anything else on its way arrive (the host
    // fails the test on a second end, or on a call from inside connect() or fetch()).
    QString end()
    {
        if (!host_.waitEnds(30000)) return QStringLiteral("(no end)");
        drain();
        EXPECT_EQ(host_.ends.size(), host_.starts) << host_.ends.join(u'\n');
        return host_.ends.last();
    }

    QString temp(const QString& file) const { return work() + QStringLiteral("/Temp.") + file; }
    QString placed(const QString& file) const { return work() + u'/' + file; }

    FtpClient client_;
    RecordingHost host_;
    std::unique_ptr<FtpTransport> transport_;
};

TEST_F(FtpTransportTest, ConnChainThenDownloads)
{
    startServer();
    makeTransport();
    EXPECT_EQ(conn(), QStringLiteral("connected"));
    EXPECT_EQ(host_.lines, (QStringList{QStringLiteral("Conectado"), QStringLiteral("5.0")}));
    EXPECT_EQ(host_.statuses, QStringList{QStringLiteral("Conectado")});
    EXPECT_EQ(client_.timeout(), 120);
    EXPECT_EQ(client_.currentDirectory(), QStringLiteral("/5.0_w"));
    EXPECT_EQ(transport_->remoteSize(QStringLiteral("prog.exe.13.zip")), 2048);
    EXPECT_EQ(transport_->remoteSize(QStringLiteral("LSTCOMP.TXT")), 13);
    EXPECT_FALSE(transport_->remoteSize(QStringLiteral("OTHER.ZIP")).has_value());

    EXPECT_EQ(baja(QStringLiteral("LSTCOMP.TXT")), QStringLiteral("complete"));
    EXPECT_EQ(kvtest::readFile(placed(QStringLiteral("LSTCOMP.TXT"))), QByteArray("PROG.EXE|13\r\n"));
    host_.statuses.clear();
    EXPECT_EQ(baja(QStringLiteral("PROG.EXE.13.ZIP")), QStringLiteral("complete"));
    EXPECT_EQ(kvtest::readFile(placed(QStringLiteral("PROG.EXE.13.ZIP"))), package(13));
    EXPECT_FALSE(QFile::exists(temp(QStringLiteral("PROG.EXE.13.ZIP"))));
    ASSERT_FALSE(host_.statuses.isEmpty());
    EXPECT_EQ(host_.statuses.last(), QStringLiteral("100%"));
    for (const QString& s : host_.statuses) EXPECT_TRUE(s.endsWith(u'%')) << s;
    // A download that goes well adds no line of its own: only the run's line for it.
    EXPECT_EQ(host_.lines, (QStringList{QStringLiteral("Conectado"), QStringLiteral("5.0"), QStringLiteral("Archivo salvado"),
                                        QStringLiteral("Archivo salvado")}));
    EXPECT_TRUE(host_.messages.isEmpty());

    // The end of the run ends the session; the box reports it.
    transport_->endSession();
    ASSERT_TRUE(waitFor([&] { return !host_.messages.isEmpty(); }));
    drain();
    EXPECT_EQ(texts(host_.messages), QStringList{QStringLiteral("Event: OnQuitSession   AsyncResultStatus = arStatusOk")});
    EXPECT_EQ(host_.messages.first().style, 0);
    EXPECT_EQ(serverLog().last(), QStringLiteral("1 QUIT"));
    EXPECT_EQ(serverLog().filter(QStringLiteral(" USER ")).size(), 1);
}

struct FailureCase {
    const char* name;
    QStringList options;   // of the server
    const char* vrsSis;
    QStringList log;       // "*" stands for the component's reason ("No se pudo ...")
    const char* end;       // the host call that ends CONN (after its line, when it has one)
    bool sessionLeft;      // a session is still open afterwards
};

TEST_F(FtpTransportTest, ConnFailures)
{
    const QString reason = QStringLiteral("*");
    const QString ok = QStringLiteral("Conectado");
    const FailureCase cases[] = {
        {"refused login", {QStringLiteral("--refuse-login")}, "5.0", {reason, QStringLiteral("Error conectando")}, "abandon", false},
        {"silent server", {QStringLiteral("--silent")}, "5.0", {reason, QStringLiteral("Error conectando")}, "abandon", false},
        {"missing version folder", {}, "9.9", {ok, QStringLiteral("9.9"), reason, QStringLiteral("Error Cambiando de directorio")},
         "abandon", true},
        {"refused folder query", {QStringLiteral("--refuse"), QStringLiteral("PWD:2")}, "5.0",
         {ok, QStringLiteral("5.0"), reason, QStringLiteral("Error enumerando archivos")}, "abandon", false},
        {"folder query never answered", {QStringLiteral("--hang-on"), QStringLiteral("PWD:2")}, "5.0",
         {ok, QStringLiteral("5.0"), reason, QStringLiteral("Error enumerando archivos")}, "abandon", false},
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
        ASSERT_EQ(host_.lines.size(), c.log.size()) << host_.lines.join(u'\n');
        for (qsizetype i = 0; i < c.log.size(); ++i) {
            if (c.log[i] == reason)
                EXPECT_TRUE(host_.lines[i].startsWith(QStringLiteral("No se pudo "))) << host_.lines[i];
            else
                EXPECT_EQ(host_.lines[i], c.log[i]);
        }
        // The end of the run ends the session when there is one; a connection that failed, timed
        // out or was dropped after a failed command left none, and nothing is reported for it.
        transport_->endSession();
        drain();
        if (c.sessionLeft)
            EXPECT_EQ(texts(host_.messages), QStringList{QStringLiteral("Event: OnQuitSession   AsyncResultStatus = arStatusOk")});
        else
            EXPECT_TRUE(host_.messages.isEmpty()) << texts(host_.messages).join(u'\n');
    }
}

TEST_F(FtpTransportTest, DownloadFailuresAbandonTheRun)
{
    // A file the server does not have.
    startServer();
    makeTransport();
    ASSERT_EQ(conn(), QStringLiteral("connected"));
    EXPECT_EQ(baja(QStringLiteral("NOPE.EXE.1.ZIP")), QStringLiteral("abandon"));
    ASSERT_GE(host_.lines.size(), 2);
    EXPECT_EQ(host_.lines.last(), QStringLiteral("Error bajando el archivo"));
    EXPECT_TRUE(host_.lines.at(host_.lines.size() - 2).contains(QStringLiteral("NOPE.EXE.1.ZIP"))) << host_.lines.join(u'\n');
    EXPECT_FALSE(QFile::exists(temp(QStringLiteral("NOPE.EXE.1.ZIP"))));

    // A server that stops sending half-way, with a short EsperaRed: the test ends in seconds.
    host_ = RecordingHost();
    startServer({QStringLiteral("--stall-retr"), QStringLiteral("512")});
    makeTransport(1);
    ASSERT_EQ(conn(), QStringLiteral("connected"));
    EXPECT_EQ(baja(QStringLiteral("PROG.EXE.13.ZIP")), QStringLiteral("abandon"));
    ASSERT_GE(host_.lines.size(), 2);
    EXPECT_EQ(host_.lines.last(), QStringLiteral("Error bajando el archivo"));
    EXPECT_TRUE(host_.lines.at(host_.lines.size() - 2).contains(QStringLiteral("1 segundos"))) << host_.lines.join(u'\n');
    EXPECT_FALSE(QFile::exists(temp(QStringLiteral("PROG.EXE.13.ZIP"))));
    EXPECT_FALSE(QFile::exists(placed(QStringLiteral("PROG.EXE.13.ZIP"))));
    // What arrived was shown against the listed size.
    for (const QString& s : host_.statuses.mid(1)) EXPECT_TRUE(s == u"0%" || s == u"25%") << s;
}

TEST_F(FtpTransportTest, ATransferShorterThanTheFileIsAFailedDownload)
{
    // The server ends the transfer in good order after 1000 of the 2048 bytes: with SIZE the
    // library sees it; when the server does not know SIZE, the listing's size does.
    for (const bool sizeRefused : {false, true}) {
        SCOPED_TRACE(sizeRefused);
        host_ = RecordingHost();
        QStringList options{QStringLiteral("--cut-retr"), QStringLiteral("1000")};
        if (sizeRefused)
            options << QStringLiteral("--refuse") << QStringLiteral("SIZE") << QStringLiteral("--refusal")
                    << QStringLiteral("502 Command not implemented.");
        startServer(options);
        makeTransport();
        kvtest::writeFile(placed(QStringLiteral("PROG.EXE.13.ZIP")), "la version anterior");
        ASSERT_EQ(conn(), QStringLiteral("connected"));
        EXPECT_EQ(baja(QStringLiteral("PROG.EXE.13.ZIP")), QStringLiteral("abandon"));
        ASSERT_GE(host_.lines.size(), 2);
        EXPECT_EQ(host_.lines.last(), QStringLiteral("Error bajando el archivo"));
        if (sizeRefused) {
            EXPECT_TRUE(serverLog().contains(QStringLiteral("1 SIZE PROG.EXE.13.ZIP"))) << serverLog().join(u'\n');
            EXPECT_TRUE(host_.lines.at(host_.lines.size() - 2)
                            .contains(QStringLiteral("se recibieron 1000 bytes de los 2048 que da la lista de archivos del servidor")))
                << host_.lines.join(u'\n');
        }
        EXPECT_FALSE(QFile::exists(temp(QStringLiteral("PROG.EXE.13.ZIP"))));
        EXPECT_EQ(kvtest::readFile(placed(QStringLiteral("PROG.EXE.13.ZIP"))), QByteArray("la version anterior"));
    }
}

TEST_F(FtpTransportTest, ATransferSlowerThanVelMinIsGivenUp)
{
    // A byte every 0.3 s never goes silent for EsperaRed (2 s), but stays below VelMin.
    startServer({QStringLiteral("--trickle-retr"), QStringLiteral("0.3")});
    makeTransport(2, QStringLiteral("5.0"), 1024);
    ASSERT_EQ(conn(), QStringLiteral("connected"));
    QElapsedTimer took;
    took.start();
    EXPECT_EQ(baja(QStringLiteral("PROG.EXE.13.ZIP")), QStringLiteral("abandon"));
    EXPECT_LT(took.elapsed(), 20000);
    ASSERT_GE(host_.lines.size(), 2);
    EXPECT_TRUE(host_.lines.at(host_.lines.size() - 2).contains(QStringLiteral("menos de 1024 bytes por segundo")))
        << host_.lines.join(u'\n');
    EXPECT_FALSE(QFile::exists(temp(QStringLiteral("PROG.EXE.13.ZIP"))));
    EXPECT_FALSE(QFile::exists(placed(QStringLiteral("PROG.EXE.13.ZIP"))));
}

TEST_F(FtpTransportTest, WithoutTheListingThereAreNoPercentages)
{
    startServer({QStringLiteral("--no-list")});
    makeTransport();
    ASSERT_EQ(conn(), QStringLiteral("connected"));
    EXPECT_FALSE(transport_->remoteSize(QStringLiteral("PROG.EXE.13.ZIP")).has_value());
    host_.statuses.clear();
    EXPECT_EQ(baja(QStringLiteral("PROG.EXE.13.ZIP")), QStringLiteral("complete"));
    EXPECT_TRUE(host_.statuses.isEmpty()) << host_.statuses.join(u' ');
}

TEST_F(FtpTransportTest, CancelEndsWithoutAHostCall)
{
    startServer({QStringLiteral("--hang-on"), QStringLiteral("RETR")});
    makeTransport(30);
    ASSERT_EQ(conn(), QStringLiteral("connected"));
    host_.fetch(*transport_, QString(), work(), QStringLiteral("PROG.EXE.13.ZIP"));
    ASSERT_TRUE(waitFor([&] { return serverLog().contains(QStringLiteral("1 RETR PROG.EXE.13.ZIP")); }));
    transport_->cancel();
    transport_->endSession();   // "Salir" does both; the cancel took the connection with it
    drain(500);
    EXPECT_EQ(host_.ends, QStringList{QStringLiteral("connected")});
    EXPECT_TRUE(host_.messages.isEmpty()) << texts(host_.messages).join(u'\n');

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
    EXPECT_TRUE(host_.messages[0].text.contains(QStringLiteral("550"))) << host_.messages[0].text;
    EXPECT_EQ(host_.messages[0].style, 16);
    EXPECT_EQ(host_.messages[1].text, QStringLiteral("Event: OnQuitSession   AsyncResultStatus = arStatusError"));
}

}  // namespace
