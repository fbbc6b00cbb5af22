/*
 * Helpers for the FTP tests that wait while the Qt event loop runs, record every signal of an
 * FtpClient, and manage a temporary served folder and a Python FTP peer. waitFor() underlies
 * drain() and Events::next(), so every wait in the tests keeps delivering the client's signals.
 * Events turns each end signal into a "name status" text that next() hands back in order.
 * FtpFixture makes root and work under a temporary directory, and startServer() points the peer at
 * root and at the log file that serverLog() reads.
 */
#include "ftp_fixture.h"

#include "test_util.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

namespace ftptest {

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QTimer tick;   // wakes the loop up, so that the deadline is seen
    tick.start(20);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        // WaitForMoreEvents blocks until some event arrives; the 20 ms timer makes sure one always
        // does, so the deadline is checked at least that often.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void drain(int ms)
{
    QElapsedTimer t;
    t.start();
    // The deadline is one second longer than ms, so waitFor does not give up before ms have passed
    // and drain() always waits the full time.
    waitFor([&] { return t.elapsed() >= ms; }, ms + 1000);
}

Events::Events(tarvex::FtpClient& client)
{
    auto record = [this](const char* name) {
        // The signal name is kept as a pointer; every caller passes a string literal, so it lives
        // as long as the connection.
        return [this, name](int status) { ends << QStringLiteral("%1 %2").arg(QLatin1String(name)).arg(status); };
    };
    // The client is the context object, so each connection ends when the client is destroyed.
    QObject::connect(&client, &tarvex::FtpClient::OnConnect, &client, record("OnConnect"));
    QObject::connect(&client, &tarvex::FtpClient::OnSetCurrentDirectory, &client, record("OnSetCurrentDirectory"));
    QObject::connect(&client, &tarvex::FtpClient::OnGetCurrentDirectory, &client, record("OnGetCurrentDirectory"));
    QObject::connect(&client, &tarvex::FtpClient::OnEnumFiles, &client, record("OnEnumFiles"));
    QObject::connect(&client, &tarvex::FtpClient::OnDownloadFile, &client, record("OnDownloadFile"));
    QObject::connect(&client, &tarvex::FtpClient::OnFileSize, &client, record("OnFileSize"));
    QObject::connect(&client, &tarvex::FtpClient::OnQuitSession, &client, record("OnQuitSession"));
    QObject::connect(&client, &tarvex::FtpClient::OnDataTransferProgress, &client,
                     [this](qint64 bytes) { progress << bytes; });
}

int Events::next(int timeoutMs)
{
    if (!waitFor([&] { return ends.size() > taken_; }, timeoutMs)) return -1;
    // taken_ counts the ends already returned, so each end is returned once. The status is the
    // text after the first blank: "OnEnumFiles 1" gives 1.
    return ends.at(taken_++).section(u' ', 1).toInt();
}

void FtpFixture::SetUp()
{
    ASSERT_TRUE(dir_.isValid());
    QDir(dir_.path()).mkpath(QStringLiteral("root"));
    QDir(dir_.path()).mkpath(QStringLiteral("work"));
}

QString FtpFixture::root() const { return dir_.filePath(QStringLiteral("root")); }
QString FtpFixture::work() const { return dir_.filePath(QStringLiteral("work")); }

void FtpFixture::publish(const QString& path, const QByteArray& bytes)
{
    const QString full = root() + u'/' + path;
    QDir().mkpath(QFileInfo(full).path());
    kvtest::writeFile(full, bytes);
}

void FtpFixture::startServer(const QStringList& options)
{
    QStringList args{QStringLiteral("--root"), root(), QStringLiteral("--log"), dir_.filePath(QStringLiteral("server.log"))};
    args += options;
    // Assigning replaces any server started earlier in the same test, which is how a test moves on
    // to other fault options.
    server_ = kvtest::PeerProcess::python(QStringLiteral("ftp_peer.py"), args);
}

QStringList FtpFixture::serverLog() const
{
    return QString::fromUtf8(kvtest::readFile(dir_.filePath(QStringLiteral("server.log"))))
        .split(u'\n', Qt::SkipEmptyParts);
}

// Requires a started server; the port comes from the running peer.
QString FtpFixture::serverAddress() const { return QStringLiteral("127.0.0.1:%1").arg(server_->port()); }

// Equal seed and size give equal bytes, so a test can compare a downloaded file with a fresh
// package(seed).
QByteArray FtpFixture::package(int seed, int size) { return kvtest::randomBytes(size, quint32(seed)); }

}  // namespace ftptest
