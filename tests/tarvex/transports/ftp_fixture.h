#pragma once
// FTP tests: a pyftpdlib server on loopback serving a folder of the test's own
// (tests/peers/ftp_peer.py), a recorder of the component's events, and waits that let the event
// loop run. The transport's tests record the run's side with tarvextest::RecordingHost.

#include "ftp_transport.h"
#include "peer_process.h"

#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>

// Texts in the messages of failed expectations (EXPECT_... << text).
inline std::ostream& operator<<(std::ostream& os, const QString& s) { return os << s.toStdString(); }

namespace ftptest {

// Runs the event loop until done() holds; false when the deadline passed first.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 30000);
// Lets the event loop run for a while, so that anything already on its way arrives.
void drain(int ms = 300);

// Every event of one FtpClient, in order: "OnConnect 0", "OnEnumFiles 1", ...; progress apart.
class Events {
public:
    explicit Events(tarvex::FtpClient& client);
    QStringList ends;
    QList<qint64> progress;
    // Waits for the next end and returns its status (-1 when none came).
    int next(int timeoutMs = 30000);

private:
    qsizetype taken_ = 0;
};

class FtpFixture : public ::testing::Test {
protected:
    void SetUp() override;

    QString root() const;   // what the server serves
    QString work() const;   // the working folder (DirVrs)
    // Puts a file under the served folder (path relative to it).
    void publish(const QString& path, const QByteArray& bytes);
    // Starts the server on root() with the given fault options.
    void startServer(const QStringList& options = {});
    // The commands the server received, "<session> <command>" per line.
    QStringList serverLog() const;
    QString serverAddress() const;   // "127.0.0.1:<port>"

    // 2048 bytes that differ from one seed to another.
    static QByteArray package(int seed, int size = 2048);

    QTemporaryDir dir_;
    std::unique_ptr<kvtest::PeerProcess> server_;
};

}  // namespace ftptest
