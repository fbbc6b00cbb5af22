/*
 * Runs a private nginx for a test that serves `root_` on a loopback port, optionally over TLS with
 * extra server directives. The constructor picks a free port and calls `start`, which writes a
 * config into its own temporary folder (pid file, logs and temp paths all inside it), launches
 * nginx and waits until the port answers and the pid file exists. A port collision leads to a
 * retry on a new port. `stop` ends the process and the destructor calls it. The accessors build
 * addresses and log paths from `port_` and that folder.
 */
#include "nginx_server.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <stdexcept>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace kvtest {

namespace {

// Listening on port 0 makes the system choose an unused port, which is freed when `probe` goes out
// of scope. Another program may take it before nginx binds, which is why the constructor retries.
// Returns 0 when listening fails.
int freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    return probe.serverPort();
}

// Gives an empty string for an unreadable or missing file, so the failure messages can still be
// built.
QString readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

// The fixed install paths are tried before the PATH search; the result is empty when nginx is
// found nowhere, which the constructor turns into an error.
QString NginxServer::program()
{
    for (const QString& p : {QStringLiteral("/usr/sbin/nginx"), QStringLiteral("/usr/bin/nginx")})
        if (QFile::exists(p)) return p;
    return QStandardPaths::findExecutable(QStringLiteral("nginx"));
}

NginxServer::NginxServer(const QString& root, int timeoutMs) : NginxServer(root, Options{}, timeoutMs) {}

// `root_` is made absolute because nginx, run with `-p` on the temporary folder, would resolve a
// relative root against that folder instead. The constructor makes up to 10 attempts and throws
// the last reason when none succeeds.
NginxServer::NginxServer(const QString& root, const Options& options, int timeoutMs)
    : root_(QDir(root).absolutePath()), options_(options)
{
    if (!dir_.isValid()) throw std::runtime_error("nginx: no temporary folder");
    if (program().isEmpty()) throw std::runtime_error("nginx is not installed (scripts/setup.sh installs it)");
    QString why;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int port = freePort();
        if (port == 0) break;
        if (start(port, timeoutMs, &why)) {
            port_ = port;
            return;
        }
        // Only "Address already in use", taken from the error log, is worth another port; any
        // other failure would repeat, so the loop stops.
        if (!why.contains(QLatin1String("Address already in use"))) break;
    }
    throw std::runtime_error(("nginx did not start: " + why).toStdString());
}

NginxServer::~NginxServer() { stop(); }

bool NginxServer::start(int port, int timeoutMs, QString* why)
{
    const QDir dir(dir_.path());
    const QString conf = dir.filePath(QStringLiteral("nginx.conf"));
    // Files left by an earlier attempt are removed first; otherwise a stale pid file would pass
    // the readiness check below and an old log would be reported as the reason.
    QFile::remove(errorLog());
    QFile::remove(dir.filePath(QStringLiteral("nginx.pid")));
    QString text;
    if (geteuid() == 0) text += QStringLiteral("user root;\n");   // so the worker reads private folders
    // `%1` is the folder, `%2` the port, `%3` the root, `%4` adds " ssl" to `listen`, and `%5`
    // holds the certificate lines followed by `serverDirectives` inside the server block.
    text += QStringLiteral(
                "daemon off;\n"
                "worker_processes 1;\n"
                "pid %1/nginx.pid;\n"
                "error_log %1/error.log warn;\n"
                "events { worker_connections 64; }\n"
                "http {\n"
                "  access_log %1/access.log;\n"
                "  client_body_temp_path %1/client_body;\n"
                "  proxy_temp_path %1/proxy;\n"
                "  fastcgi_temp_path %1/fastcgi;\n"
                "  uwsgi_temp_path %1/uwsgi;\n"
                "  scgi_temp_path %1/scgi;\n"
                "  default_type application/octet-stream;\n"
                "  sendfile on;\n"
                "  server {\n"
                "    listen 127.0.0.1:%2%4;\n"
                "    server_name localhost;\n"
                "    root \"%3\";\n"
                "%5"
                "  }\n"
                "}\n")
                .arg(dir.path())
                .arg(port)
                .arg(root_, tls() ? QStringLiteral(" ssl") : QString(),
                     (tls() ? QStringLiteral("    ssl_certificate \"%1\";\n    ssl_certificate_key \"%2\";\n")
                                  .arg(options_.tlsCertificate, options_.tlsKey)
                            : QString()) +
                         options_.serverDirectives);
    QFile f(conf);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text.toUtf8()) < 0) {
        *why = QStringLiteral("cannot write ") + conf;
        return false;
    }
    f.close();

    process_.setProgram(program());
    process_.setArguments({QStringLiteral("-p"), dir.path(), QStringLiteral("-c"), conf, QStringLiteral("-e"),
                           errorLog()});
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // nginx stops with the process that started it, even when that one dies without cleaning up.
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process_.start();
    if (!process_.waitForStarted(timeoutMs)) {
        *why = process_.errorString();
        return false;
    }
    // Each round notices an early exit, probes the port for up to 200 ms and, by calling
    // waitForFinished(50), both pauses and lets an exit register.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // nginx quit during startup, for example on a port clash; its error log becomes the
        // reason.
        if (process_.state() == QProcess::NotRunning) {
            *why = readText(errorLog());
            return false;
        }
        // nginx writes its pid file once it holds the port; the probe proves that it answers.
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, quint16(port));
        if (probe.waitForConnected(200) && QFile::exists(dir.filePath(QStringLiteral("nginx.pid")))) {
            probe.abort();
            return true;
        }
        process_.waitForFinished(50);
    }
    *why = QStringLiteral("no answer on port %1\n").arg(port) + readText(errorLog());
    // nginx is still running but not answering, so it is stopped before the next attempt or the
    // throw.
    stop();
    return false;
}

// Does nothing once the process has ended, so the destructor may call it after a failed `start`.
// SIGTERM gets 5 s, then SIGKILL gets 3 s.
void NginxServer::stop()
{
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();   // SIGTERM: nginx's fast shutdown
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

// `port_` is set only after a successful `start`.
QString NginxServer::hostPort() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }
QString NginxServer::url() const { return (tls() ? QStringLiteral("https://") : QStringLiteral("http://")) + hostPort(); }
QString NginxServer::accessLog() const { return QDir(dir_.path()).filePath(QStringLiteral("access.log")); }
QString NginxServer::errorLog() const { return QDir(dir_.path()).filePath(QStringLiteral("error.log")); }

}  // namespace kvtest
