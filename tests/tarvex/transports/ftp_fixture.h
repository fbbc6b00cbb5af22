#pragma once
// FTP tests: a pyftpdlib server on loopback serving a folder of the test's own
// (tests/peers/ftp_peer.py), a recorder of the component's events, a recording transport host,
// and waits that let the event loop run.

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

// Stands for the run: records what the transport tells it.
class RecordingHost : public tarvex::TransportHost {
public:
    QStringList log;        // Log_Msg lines
    QStringList status;     // setStatus texts
    QStringList messages;   // message box texts
    QList<int> styles;
    QStringList failures;   // noteFailure: failures that did not end the command
    QStringList ends;       // "connected", "complete:<line>", "short:<got>/<expected>", "abandon:<line>", "stop:<why>"
    bool inside = false;    // set while the test is inside connect() or fetch()
    int callsInside = 0;    // host calls made from inside connect() or fetch(): must stay 0

    void Log_Msg(const QString& text) override { note(); log << text; }
    void setStatus(const QString& text) override { note(); status << text; }
    void message(const QString& text, int style, const QString&) override
    {
        note();
        messages << text;
        styles << style;
    }
    void noteFailure(const QString& why) override
    {
        note();
        failures << why;
    }
    void connected() override { end(QStringLiteral("connected")); }
    void downloadComplete(const QString& line) override { end(QStringLiteral("complete:") + line); }
    void downloadShort(qint64 got, qint64 expected) override
    {
        end(QStringLiteral("short:%1/%2").arg(got).arg(expected));
    }
    void abandonRun(const QString& line) override { end(QStringLiteral("abandon:") + line); }
    void stopRun(const QString& why) override { end(QStringLiteral("stop:") + why); }

private:
    void note()
    {
        if (inside) ++callsInside;
    }
    void end(const QString& what)
    {
        note();
        ends << what;
    }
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
