#pragma once
// A protocol peer run as a process for the length of a test. The peer listens on 127.0.0.1 on
// a port the system chose and then prints one line to standard output:
//
//   LISTENING port=<tcp port> [name=value ...]
//
// PeerProcess starts it, waits for that line and stops the peer when it goes out of scope.

#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <memory>

namespace kvtest {

class PeerProcess {
public:
    // Starts `program args`; throws std::runtime_error when the peer does not announce itself
    // within the time-out (its standard error is in the message).
    PeerProcess(const QString& program, const QStringList& args, int timeoutMs = 20000);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // A Python peer under tests/peers/, run with Debian's interpreter.
    static std::unique_ptr<PeerProcess> python(const QString& script, const QStringList& args = {},
                                               int timeoutMs = 20000);

    int port() const { return value(QStringLiteral("port")).toInt(); }
    QString value(const QString& name) const { return values_.value(name); }
    // Whatever the peer wrote to standard error so far (for failure messages).
    QString errors();
    // Waits until a line of the peer's standard error matches `line`; its first captured group,
    // or a null string when no such line came within the time-out.
    QString waitForErrorLine(const QRegularExpression& line, int timeoutMs = 10000);
    qint64 pid() const { return process_.processId(); }
    void stop();

private:
    QProcess process_;
    QMap<QString, QString> values_;
    QByteArray stderr_;
};

}  // namespace kvtest
