#pragma once
// nginx from the system, run for the length of a test or benchmark: it serves one folder on
// 127.0.0.1 with a configuration of its own (pid, logs and temporary files in a private folder),
// as the current user, in the foreground. nginx cannot pick a free port itself, so one is chosen
// and the start is tried again on another when that one was taken in the meantime.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace kvtest {

class NginxServer {
public:
    // Serves `root` at http://127.0.0.1:<port>/. Throws std::runtime_error when nginx is missing or
    // does not start (its error log is in the message).
    explicit NginxServer(const QString& root, int timeoutMs = 20000);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:<port>", the form of a server setting.
    QString hostPort() const;
    // "http://127.0.0.1:<port>"
    QString url() const;
    QString accessLog() const;
    QString errorLog() const;
    void stop();

    // The nginx program, or empty when it is not installed.
    static QString program();

private:
    bool start(int port, int timeoutMs, QString* why);

    QTemporaryDir dir_;
    QString root_;
    QProcess process_;
    int port_ = 0;
};

}  // namespace kvtest
