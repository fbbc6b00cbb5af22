// The FTP component against a real FTP server (pyftpdlib) on loopback: one session through the
// whole chain, the failures each operation reports, silent servers, cancel.

#include "ftp_fixture.h"
#include "qt_print.h"
#include "test_util.h"

#include <QElapsedTimer>
#include <QFile>

using namespace tarvex;
using namespace ftptest;

namespace {

class FtpClientTest : public FtpFixture {
protected:
    void SetUp() override
    {
        FtpFixture::SetUp();
        publish(QStringLiteral("5.0_w/LSTCOMP.TXT"), "PROG.EXE|13\r\n");
        publish(QStringLiteral("5.0_w/PROG.EXE.13.ZIP"), package(13));
        publish(QStringLiteral("5.0_w/sub dir/NOTE.TXT"), "x");
    }

    // A client on the test's server, with a short silence limit.
    void makeClient(int idleSeconds = 5)
    {
        client_ = std::make_unique<FtpClient>();
        events_ = std::make_unique<Events>(*client_);
        client_->setTimeout(120);
        client_->setIdleTimeout(idleSeconds);
        if (server_) client_->setRemoteHost(serverAddress());
    }

    // Connects and changes to 5.0_w.
    void open()
    {
        client_->Connect();
        ASSERT_EQ(events_->next(), arStatusOk) << client_->LastError().description;
        client_->SetCurrentDirectory(QStringLiteral("5.0_w"));
        ASSERT_EQ(events_->next(), arStatusOk) << client_->LastError().description;
    }

    QString local(const QString& name) const { return work() + u'/' + name; }

    std::unique_ptr<FtpClient> client_;
    std::unique_ptr<Events> events_;
};

TEST_F(FtpClientTest, OneSessionThroughTheWholeChain)
{
    startServer();
    makeClient();
    client_->Connect();
    EXPECT_TRUE(client_->busy());
    ASSERT_EQ(events_->next(), arStatusOk) << client_->LastError().description;
    EXPECT_TRUE(client_->sessionOpen());

    client_->SetCurrentDirectory(QStringLiteral("5.0_w"));
    ASSERT_EQ(events_->next(), arStatusOk) << client_->LastError().description;
    client_->GetCurrentDirectory();
    ASSERT_EQ(events_->next(), arStatusOk) << client_->LastError().description;
    EXPECT_EQ(client_->currentDirectory(), QStringLiteral("/5.0_w"));

    client_->EnumFiles();
    ASSERT_EQ(events_->next(), arStatusOk) << client_->LastError().description;
    ASSERT_EQ(client_->files().size(), 2);   // the sub folder is no file
    EXPECT_EQ(client_->file(QStringLiteral("prog.exe.13.zip"))->size, 2048);
    EXPECT_EQ(client_->file(QStringLiteral("LSTCOMP.TXT"))->size, 13);
    EXPECT_TRUE(client_->file(QStringLiteral("LSTCOMP.TXT"))->date.isValid());
    EXPECT_FALSE(client_->file(QStringLiteral("sub dir")).has_value());

    client_->DownloadFile(QStringLiteral("PROG.EXE.13.ZIP"), local(QStringLiteral("Temp.PROG.EXE.13.ZIP")));
    ASSERT_EQ(events_->next(), arStatusOk) << client_->LastError().description;
    EXPECT_EQ(kvtest::readFile(local(QStringLiteral("Temp.PROG.EXE.13.ZIP"))), package(13));
    ASSERT_FALSE(events_->progress.isEmpty());
    EXPECT_EQ(events_->progress.last(), 2048);

    // A folder with a blank, relative to the current one; then back from the root.
    client_->SetCurrentDirectory(QStringLiteral("sub dir"));
    ASSERT_EQ(events_->next(), arStatusOk) << client_->LastError().description;
    client_->DownloadFile(QStringLiteral("NOTE.TXT"), local(QStringLiteral("NOTE.TXT")));
    ASSERT_EQ(events_->next(), arStatusOk) << client_->LastError().description;
    EXPECT_EQ(kvtest::readFile(local(QStringLiteral("NOTE.TXT"))), QByteArray("x"));
    client_->SetCurrentDirectory(QStringLiteral("/5.0_w"));
    ASSERT_EQ(events_->next(), arStatusOk) << client_->LastError().description;
    client_->DownloadFile(QStringLiteral("LSTCOMP.TXT"), local(QStringLiteral("Temp.LSTCOMP.TXT")));
    ASSERT_EQ(events_->next(), arStatusOk) << client_->LastError().description;
    EXPECT_EQ(kvtest::readFile(local(QStringLiteral("Temp.LSTCOMP.TXT"))), QByteArray("PROG.EXE|13\r\n"));

    client_->QuitSession();
    ASSERT_EQ(events_->next(), arStatusOk) << client_->LastError().description;
    EXPECT_FALSE(client_->sessionOpen());

    // One control connection for everything, logged in once, ended with QUIT.
    const QStringList log = serverLog();
    EXPECT_EQ(log.filter(QStringLiteral(" USER ")).size(), 1) << log.join(u'\n');
    EXPECT_TRUE(log.filter(QStringLiteral(" USER ")).first().startsWith(QStringLiteral("1 ")));
    EXPECT_TRUE(log.contains(QStringLiteral("1 USER anonymous")));
    EXPECT_EQ(log.last(), QStringLiteral("1 QUIT"));
    EXPECT_EQ(QStringList(events_->ends).filter(QStringLiteral("OnDownloadFile")).size(), 3);

    // With no session open there is nothing to end.
    client_->QuitSession();
    EXPECT_EQ(events_->next(), arStatusOk);
}

TEST_F(FtpClientTest, ServerWithoutMlsdIsListedWithList)
{
    startServer({QStringLiteral("--no-mlsd")});
    makeClient();
    open();
    client_->EnumFiles();
    ASSERT_EQ(events_->next(), arStatusOk) << client_->LastError().description;
    ASSERT_EQ(client_->files().size(), 2);
    EXPECT_EQ(client_->file(QStringLiteral("PROG.EXE.13.ZIP"))->size, 2048);
    client_->EnumFiles();   // straight to LIST the second time
    ASSERT_EQ(events_->next(), arStatusOk);
    EXPECT_EQ(serverLog().filter(QStringLiteral(" MLSD")).size(), 1);
    EXPECT_EQ(serverLog().filter(QStringLiteral(" LIST")).size(), 2);
}

TEST_F(FtpClientTest, EachOperationReportsItsFailure)
{
    // Refused login.
    startServer({QStringLiteral("--refuse-login")});
    makeClient();
    client_->Connect();
    EXPECT_EQ(events_->next(), arStatusError);
    EXPECT_TRUE(client_->LastError().description.contains(QStringLiteral("530"))) << client_->LastError().description;
    EXPECT_EQ(client_->LastError().number, 530);
    EXPECT_FALSE(client_->sessionOpen());

    // A server's reply is logged on one line, its control characters written out.
    startServer({QStringLiteral("--refuse"), QStringLiteral("CWD"), QStringLiteral("--refusal"),
                 QStringLiteral("550 \\x1b[2JNo\\x0d\\x85mas")});
    makeClient();
    client_->Connect();
    ASSERT_EQ(events_->next(), arStatusOk);
    client_->SetCurrentDirectory(QStringLiteral("5.0"));
    EXPECT_EQ(events_->next(), arStatusError);
    EXPECT_TRUE(client_->LastError().description.endsWith(QStringLiteral(": 550 \\x1b[2JNo\\x0d\\x85mas")))
        << client_->LastError().description;

    // A missing folder, a refused listing, a missing file; the session lives on after each.
    startServer({QStringLiteral("--no-list")});
    makeClient();
    client_->Connect();
    ASSERT_EQ(events_->next(), arStatusOk);
    client_->SetCurrentDirectory(QStringLiteral("9.9"));
    EXPECT_EQ(events_->next(), arStatusError);
    EXPECT_TRUE(client_->LastError().description.contains(QStringLiteral("9.9"))) << client_->LastError().description;
    EXPECT_TRUE(client_->LastError().description.contains(QStringLiteral("550")));
    client_->SetCurrentDirectory(QStringLiteral("5.0_w"));
    ASSERT_EQ(events_->next(), arStatusOk);
    client_->EnumFiles();
    EXPECT_EQ(events_->next(), arStatusError);
    EXPECT_EQ(client_->LastError().number, 550);
    client_->DownloadFile(QStringLiteral("NOPE.ZIP"), local(QStringLiteral("Temp.NOPE.ZIP")));
    EXPECT_EQ(events_->next(), arStatusError);
    EXPECT_TRUE(client_->LastError().description.contains(QStringLiteral("NOPE.ZIP")));
    EXPECT_FALSE(QFile::exists(local(QStringLiteral("Temp.NOPE.ZIP"))));
    client_->DownloadFile(QStringLiteral("PROG.EXE.13.ZIP"), local(QStringLiteral("Temp.PROG.EXE.13.ZIP")));
    EXPECT_EQ(events_->next(), arStatusOk) << client_->LastError().description;
    EXPECT_EQ(serverLog().filter(QStringLiteral(" USER ")).size(), 3);   // one per server

    // Refused before anything goes on the wire: a name that is no file of the folder, a local
    // file that cannot be created, a second operation while one runs.
    for (const QString& bad : {QStringLiteral("../ESCAPE"), QStringLiteral("A\r\nDELE B"), QStringLiteral("..")}) {
        client_->DownloadFile(bad, local(QStringLiteral("x")));
        EXPECT_EQ(events_->next(), arStatusError) << bad;
    }
    client_->DownloadFile(QStringLiteral("PROG.EXE.13.ZIP"), work() + QStringLiteral("/missing/Temp.X"));
    EXPECT_EQ(events_->next(), arStatusError);
    client_->EnumFiles();
    client_->GetCurrentDirectory();
    EXPECT_EQ(events_->next(), arStatusError);   // the second one, at once
    EXPECT_TRUE(events_->ends.last().startsWith(QStringLiteral("OnGetCurrentDirectory"))) << events_->ends.last();
    EXPECT_EQ(events_->next(), arStatusError);   // the listing, refused by the server
    EXPECT_EQ(serverLog().filter(QStringLiteral("DELE")).size(), 0);
}

TEST_F(FtpClientTest, TheSizeOfAFileIsAskedWithoutReadingIt)
{
    startServer();
    makeClient(2);
    open();
    client_->FileSize(QStringLiteral("PROG.EXE.13.ZIP"));
    ASSERT_EQ(events_->next(), arStatusOk) << client_->LastError().description;
    EXPECT_EQ(client_->fileSize(), 2048);
    EXPECT_TRUE(client_->fileNotThere().isEmpty());
    EXPECT_EQ(serverLog().filter(QStringLiteral(" SIZE PROG.EXE.13.ZIP")).size(), 1) << serverLog().join(u'\n');
    EXPECT_TRUE(serverLog().filter(QStringLiteral(" RETR")).isEmpty()) << "nothing of the file is read";

    // A file that is not there, in the server's words; the session goes on.
    client_->FileSize(QStringLiteral("NOPE.ZIP"));
    EXPECT_EQ(events_->next(), arStatusError);
    EXPECT_EQ(client_->fileSize(), -1);
    EXPECT_TRUE(client_->fileNotThere().startsWith(QStringLiteral("550 "))) << client_->fileNotThere();
    EXPECT_TRUE(client_->LastError().description.contains(QStringLiteral("NOPE.ZIP"))) << client_->LastError().description;
    client_->DownloadFile(QStringLiteral("PROG.EXE.13.ZIP"), local(QStringLiteral("Temp.PROG.EXE.13.ZIP")));
    EXPECT_EQ(events_->next(), arStatusOk) << client_->LastError().description;

    // A name that is no file of the folder never goes on the wire.
    client_->FileSize(QStringLiteral("A\r\nDELE B"));
    EXPECT_EQ(events_->next(), arStatusError);
    EXPECT_TRUE(client_->fileNotThere().isEmpty());

    // A server that refuses SIZE with 550 refuses the download too (the download asks SIZE
    // first): what a dry run learns from SIZE is what the run would meet.
    startServer({QStringLiteral("--refuse"), QStringLiteral("SIZE")});
    makeClient(2);
    open();
    client_->FileSize(QStringLiteral("PROG.EXE.13.ZIP"));
    EXPECT_EQ(events_->next(), arStatusError);
    EXPECT_EQ(client_->fileNotThere(), QStringLiteral("550 Refused."));
    client_->DownloadFile(QStringLiteral("PROG.EXE.13.ZIP"), local(QStringLiteral("Temp.PROG.EXE.13.ZIP")));
    EXPECT_EQ(events_->next(), arStatusError);
    EXPECT_FALSE(QFile::exists(local(QStringLiteral("Temp.PROG.EXE.13.ZIP"))));

    // A server silent after SIZE: a time-out, which says nothing of the file.
    startServer({QStringLiteral("--hang-on"), QStringLiteral("SIZE")});
    makeClient(2);
    open();
    client_->FileSize(QStringLiteral("PROG.EXE.13.ZIP"));
    EXPECT_EQ(events_->next(), arStatusTimeOut);
    EXPECT_TRUE(client_->fileNotThere().isEmpty());
    EXPECT_EQ(client_->fileSize(), -1);
}

TEST_F(FtpClientTest, ServersThatCannotBeReached)
{
    makeClient();
    for (const QString& srv : {QStringLiteral("bad host"), QStringLiteral("127.0.0.1:99999")}) {
        client_->setRemoteHost(srv);
        client_->Connect();
        EXPECT_EQ(events_->next(), arStatusError) << srv;
        EXPECT_TRUE(client_->LastError().description.contains(srv)) << client_->LastError().description;
    }
    // A port where nobody listens (taken from a server that has just ended).
    startServer();
    const QString gone = serverAddress();
    server_.reset();
    client_->setRemoteHost(gone);
    client_->Connect();
    EXPECT_EQ(events_->next(), arStatusError) << client_->LastError().description;
    // Operations without a session.
    client_->EnumFiles();
    EXPECT_EQ(events_->next(), arStatusError);
}

TEST_F(FtpClientTest, SilentServersEndInTimeOut)
{
    // A server that accepts and never says a word.
    startServer({QStringLiteral("--silent")});
    makeClient(1);
    client_->Connect();
    EXPECT_EQ(events_->next(), arStatusTimeOut);
    EXPECT_TRUE(client_->LastError().description.contains(QStringLiteral("1 segundos"))) << client_->LastError().description;

    // A command that is never answered.
    startServer({QStringLiteral("--hang-on"), QStringLiteral("PWD:2")});
    makeClient(1);
    open();
    client_->GetCurrentDirectory();
    EXPECT_EQ(events_->next(), arStatusTimeOut);

    // A download whose data stop half-way: the part that came is removed.
    startServer({QStringLiteral("--stall-retr"), QStringLiteral("1000")});
    makeClient(1);
    open();
    client_->DownloadFile(QStringLiteral("PROG.EXE.13.ZIP"), local(QStringLiteral("Temp.PROG.EXE.13.ZIP")));
    EXPECT_EQ(events_->next(), arStatusTimeOut);
    EXPECT_FALSE(QFile::exists(local(QStringLiteral("Temp.PROG.EXE.13.ZIP"))));
    EXPECT_LE(events_->progress.value(events_->progress.size() - 1, 0), 1000);
}

TEST_F(FtpClientTest, ADownloadCutOffIsNoSuccess)
{
    startServer({QStringLiteral("--die-retr"), QStringLiteral("1000")});
    makeClient(5);
    open();
    client_->DownloadFile(QStringLiteral("PROG.EXE.13.ZIP"), local(QStringLiteral("Temp.PROG.EXE.13.ZIP")));
    const int status = events_->next();
    EXPECT_NE(status, arStatusOk);
    EXPECT_NE(status, -1);
    EXPECT_FALSE(QFile::exists(local(QStringLiteral("Temp.PROG.EXE.13.ZIP"))));
}

TEST_F(FtpClientTest, CancelStopsTheOperationAndTheNextOneLogsInAgain)
{
    startServer({QStringLiteral("--hang-on"), QStringLiteral("RETR")});
    makeClient(30);
    open();
    client_->DownloadFile(QStringLiteral("PROG.EXE.13.ZIP"), local(QStringLiteral("Temp.PROG.EXE.13.ZIP")));
    ASSERT_TRUE(waitFor([&] { return serverLog().contains(QStringLiteral("1 RETR PROG.EXE.13.ZIP")); }));
    client_->Cancel();
    EXPECT_FALSE(client_->busy());
    EXPECT_EQ(events_->next(), arStatusCancel);
    EXPECT_FALSE(QFile::exists(local(QStringLiteral("Temp.PROG.EXE.13.ZIP"))));
    client_->Cancel();   // nothing running: nothing happens
    drain(100);
    EXPECT_EQ(events_->ends.size(), 3);

    // The connection went with the cancel; the folder is kept, and the next operation logs in again.
    client_->EnumFiles();
    ASSERT_EQ(events_->next(), arStatusOk) << client_->LastError().description;
    EXPECT_EQ(client_->files().size(), 2);
    EXPECT_TRUE(serverLog().contains(QStringLiteral("2 USER anonymous")));
}

TEST_F(FtpClientTest, ANewerFileReplacesTheOneFetchedBefore)
{
    startServer();
    makeClient();
    open();
    const QString temp = local(QStringLiteral("Temp.LSTCOMP.TXT"));
    kvtest::writeFile(temp, QByteArray(5000, 'o'));   // a longer leftover of an earlier run
    client_->DownloadFile(QStringLiteral("LSTCOMP.TXT"), temp);
    ASSERT_EQ(events_->next(), arStatusOk);
    EXPECT_EQ(kvtest::readFile(temp), QByteArray("PROG.EXE|13\r\n"));

    // The server publishes a new list in the same folder; the same session fetches it.
    publish(QStringLiteral("5.0_w/LSTCOMP.TXT"), "PROG.EXE|14\r\nLIB.DLL|3\r\n");
    client_->EnumFiles();
    ASSERT_EQ(events_->next(), arStatusOk);
    EXPECT_EQ(client_->file(QStringLiteral("LSTCOMP.TXT"))->size, 24);
    client_->DownloadFile(QStringLiteral("LSTCOMP.TXT"), temp);
    ASSERT_EQ(events_->next(), arStatusOk);
    EXPECT_EQ(kvtest::readFile(temp), QByteArray("PROG.EXE|14\r\nLIB.DLL|3\r\n"));
}

TEST_F(FtpClientTest, TheAddressOfAPasvReplyIsIgnored)
{
    // Without EPSV the client asks PASV, whose reply names 127.0.0.2, where nothing listens: the
    // data connections go to the control connection's address all the same.
    startServer({QStringLiteral("--refuse"), QStringLiteral("EPSV"), QStringLiteral("--pasv-address"), QStringLiteral("127.0.0.2")});
    makeClient();
    open();
    client_->EnumFiles();
    ASSERT_EQ(events_->next(), arStatusOk) << client_->LastError().description;
    EXPECT_EQ(client_->file(QStringLiteral("PROG.EXE.13.ZIP"))->size, 2048);
    const QString temp = local(QStringLiteral("Temp.PROG.EXE.13.ZIP"));
    client_->DownloadFile(QStringLiteral("PROG.EXE.13.ZIP"), temp);
    ASSERT_EQ(events_->next(), arStatusOk) << client_->LastError().description;
    EXPECT_EQ(kvtest::readFile(temp), package(13));
    EXPECT_GE(serverLog().filter(QStringLiteral(" PASV")).size(), 2);
}

TEST_F(FtpClientTest, ProgressOfALargeFileRisesToItsSize)
{
    const int size = 3 * 1024 * 1024 + 17;
    publish(QStringLiteral("5.0_w/BIG.ZIP"), package(7, size));
    startServer();
    makeClient();
    open();
    client_->DownloadFile(QStringLiteral("BIG.ZIP"), local(QStringLiteral("Temp.BIG.ZIP")));
    ASSERT_EQ(events_->next(), arStatusOk) << client_->LastError().description;
    EXPECT_EQ(kvtest::readFile(local(QStringLiteral("Temp.BIG.ZIP"))), package(7, size));
    ASSERT_FALSE(events_->progress.isEmpty());
    EXPECT_TRUE(std::is_sorted(events_->progress.begin(), events_->progress.end()));
    EXPECT_EQ(events_->progress.last(), size);
}

TEST_F(FtpClientTest, DestroyingTheClientNeverWaitsOnTheServer)
{
    // A server that never answers QUIT, and one that never answers a download: the client goes
    // at once either way, sending nothing more.
    for (const QString& hang : {QStringLiteral("QUIT"), QStringLiteral("RETR")}) {
        SCOPED_TRACE(hang.toStdString());
        startServer({QStringLiteral("--hang-on"), hang});
        makeClient(60);
        open();
        if (hang == u"RETR")
            client_->DownloadFile(QStringLiteral("PROG.EXE.13.ZIP"), local(QStringLiteral("Temp.P")));
        QElapsedTimer t;
        t.start();
        events_.reset();
        client_.reset();
        EXPECT_LT(t.elapsed(), 10000);
        EXPECT_FALSE(QFile::exists(local(QStringLiteral("Temp.P"))));
    }
}

}  // namespace
