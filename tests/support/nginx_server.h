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
    struct Options {
        // https with this certificate and key (PEM files) when both are set.
        QString tlsCertificate, tlsKey;
        // More directives for the server block (locations, redirects).
        QString serverDirectives;
    };

    // Serves `root` at http://127.0.0.1:<port>/ (https with a certificate). Throws
    // std::runtime_error when nginx is missing or does not start (its error log is in the message).
    explicit NginxServer(const QString& root, int timeoutMs = 20000);
    NginxServer(const QString& root, const Options& options, int timeoutMs = 20000);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:<port>", the form of a server setting.
    QString hostPort() const;
    // "http://127.0.0.1:<port>", or "https://..."
    QString url() const;
    QString accessLog() const;
    QString errorLog() const;
    void stop();

    // The nginx program, or empty when it is not installed.
    static QString program();

private:
    bool start(int port, int timeoutMs, QString* why);
    bool tls() const { return !options_.tlsCertificate.isEmpty() && !options_.tlsKey.isEmpty(); }

    QTemporaryDir dir_;
    QString root_;
    Options options_;
    QProcess process_;
    int port_ = 0;
};

}  // namespace kvtest
