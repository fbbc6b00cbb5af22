/*
 * Sets up what each remote test runs against: a temporary folder holding a local folder, a remote
 * folder and an rclone configuration of the test's own, a real rclone SFTP server on loopback, a
 * socket that accepts connections but never replies, and shell scripts that stand in for rclone.
 * SetUp has to run before any helper, because every path comes from dir_ and addRemote appends to
 * the configuration file SetUp created. addSftpRemote is paired with an SftpServer by passing it
 * that server's port and the same password, which it obscures through rclone. Each rclone process
 * started here gets --config /dev/null, so no user configuration is read. ScopedEnv puts an
 * environment variable back when it goes out of scope; the fixture holds one for RCLONE_CACHE_DIR
 * from SetUp until TearDown.
 */
#include "remote_fixture.h"

#include "ownfile.h"
#include "stop.h"
#include "test_util.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <csignal>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace remotetest {

namespace {

// A host key for the server, made afresh (Ed25519, in PKCS#8 PEM, which rclone reads).
void writeHostKey(const QString& file)
{
    // The key is generated fresh on each call and written as PEM into a memory BIO, so its bytes
    // can be handed to the test's file writer.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO* out = BIO_new(BIO_s_mem());
    if (!key || !out || PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("no host key");
    char* data = nullptr;
    // data points into the BIO's own buffer, so the QByteArray copy has to be made before BIO_free
    // releases it.
    const long size = BIO_get_mem_data(out, &data);
    kvtest::writeFile(file, QByteArray(data, int(size)));
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
    BIO_free(out);
    EVP_PKEY_free(key);
}

// Runs in the child between fork and exec: PR_SET_PDEATHSIG makes the kernel send SIGKILL to
// rclone when its parent dies, so a test that crashes does not leave a server running.
void childOfTheTest()
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    kv::closeInheritedDescriptorsOnExec();
}

}  // namespace

QString realRclone()
{
    // findExecutable searches PATH and returns an empty string when rclone is not found; that case
    // becomes an exception, so the test fails with a readable reason.
    const QString found = QStandardPaths::findExecutable(QStringLiteral("rclone"));
    if (found.isEmpty()) throw std::runtime_error("rclone is not on the PATH (scripts/setup.sh installs it)");
    return found;
}

QString obscure(const QString& secret)
{
    QProcess p;
    p.setProgram(realRclone());
    // Given on standard input ("-"), so that the secret is in no process listing.
    p.setArguments({QStringLiteral("obscure"), QStringLiteral("-"), QStringLiteral("--config"), QStringLiteral("/dev/null")});
    p.start();
    // The trailing newline ends the line rclone reads; trimmed() below then strips the newline
    // from rclone's answer.
    p.write(secret.toUtf8() + '\n');
    p.closeWriteChannel();
    // Waiting longer than 30 s and a non-zero exit both throw, so an empty or partial answer is
    // never returned.
    if (!p.waitForFinished(30000) || p.exitCode() != 0) throw std::runtime_error("rclone obscure failed");
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// had_ tells apart an unset variable from one set to empty, because qgetenv returns an empty array
// in both cases.
ScopedEnv::ScopedEnv(const char* name, const QByteArray& value)
    : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name))
{
    qputenv(name, value);
}

ScopedEnv::~ScopedEnv()
{
    // Puts back the exact earlier value, or removes the variable if it did not exist before.
    if (had_) qputenv(name_.constData(), old_);
    else qunsetenv(name_.constData());
}

SftpServer::SftpServer(const QString& folder, const QString& password, const QString& workDir) : folder_(folder)
{
    QDir().mkpath(folder);
    const QDir work(workDir);
    const QString keys = work.filePath(QStringLiteral("authorized_keys"));
    const QString hostKey = work.filePath(QStringLiteral("host_key.pem"));
    // An empty authorized_keys file, so no client key is listed.
    kvtest::writeFile(keys, {});
    writeHostKey(hostKey);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The password through the environment: no process listing shows it.
    env.insert(QStringLiteral("RCLONE_PASS"), password);
    // Inherited RCLONE_* variables are stripped, so flags meant for the client under test (a
    // ScopedEnv's RCLONE_BWLIMIT, the fixture's RCLONE_CACHE_DIR) do not reach the server; keys()
    // is a copy, so removing entries inside the loop is fine.
    for (const QString& v : env.keys())
        if (v.startsWith(QLatin1String("RCLONE_")) && v != QLatin1String("RCLONE_PASS")) env.remove(v);
    process_.setProcessEnvironment(env);
    process_.setProgram(realRclone());
    // Port 0 lets the system pick a free port; the real port is learned only from rclone's log
    // line.
    process_.setArguments({QStringLiteral("serve"), QStringLiteral("sftp"), folder, QStringLiteral("--addr"),
                           QStringLiteral("127.0.0.1:0"), QStringLiteral("--user"), QString::fromLatin1(kUser),
                           QStringLiteral("--authorized-keys"), keys, QStringLiteral("--key"), hostKey,
                           QStringLiteral("--cache-dir"), work.filePath(QStringLiteral("server-cache")),
                           QStringLiteral("--config"), QStringLiteral("/dev/null")});
    process_.setStandardInputFile(QProcess::nullDevice());
    process_.setChildProcessModifier(childOfTheTest);
    process_.start();
    static const QRegularExpression listening(QStringLiteral("SFTP server listening on 127\\.0\\.0\\.1:(\\d+)"));
    QByteArray said;
    const QDeadlineTimer deadline(60000);
    // Polls every 100 ms for up to 60 s and stops early if rclone exits. stderr is accumulated and
    // the whole text is matched each time, because the listening line can arrive split across
    // reads.
    while (!deadline.hasExpired() && process_.state() != QProcess::NotRunning) {
        process_.waitForReadyRead(100);
        said += process_.readAllStandardError();
        if (const auto m = listening.match(QString::fromUtf8(said)); m.hasMatch()) {
            port_ = m.captured(1).toInt();
            return;
        }
    }
    // Reached on time-out or early exit; everything rclone wrote is included, so the failure shows
    // its reason.
    throw std::runtime_error(("rclone serve sftp did not start: " + said).toStdString());
}

SftpServer::~SftpServer() { kill(); }

void SftpServer::kill()
{
    // The destructor calls kill() even after a test already did; this check turns the second call
    // into a no-op.
    if (process_.state() == QProcess::NotRunning) return;
    // SIGKILL gives no orderly shutdown, so open connections drop abruptly; waiting up to 10 s
    // reaps the process.
    process_.kill();
    process_.waitForFinished(10000);
}

SilentPort::SilentPort()
{
    // SOCK_CLOEXEC keeps child rclone processes from inheriting the socket.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays 0 from the value-initialisation, so bind picks the port and getsockname then
    // reads back which one.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // accept is never called: the kernel completes up to the backlog of handshakes, so clients
    // connect and then wait without hearing anything.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no silent port");
    port_ = ntohs(a.sin_port);
}

SilentPort::~SilentPort()
{
    if (fd_ >= 0) ::close(fd_);
}

void RemoteTest::SetUp()
{
    ASSERT_TRUE(dir_.isValid());
    local_ = path(QStringLiteral("bak"));
    remote_ = path(QStringLiteral("remoto"));
    conf_ = path(QStringLiteral("rclone.conf"));
    QDir().mkpath(local_);
    QDir().mkpath(remote_);
    kvtest::writeFile(conf_, {});
    QFile::setPermissions(conf_, QFile::ReadOwner | QFile::WriteOwner);
    // What rclone may keep for itself stays in the test's folder.
    cacheDir_ = std::make_unique<ScopedEnv>("RCLONE_CACHE_DIR", path(QStringLiteral("cache")).toLocal8Bit());
    // Called here and again in TearDown, so each test both starts and ends with it cleared.
    kv::clearStop();
}

void RemoteTest::TearDown()
{
    kv::clearStop();
    // Dropping the ScopedEnv restores RCLONE_CACHE_DIR before the next test.
    cacheDir_.reset();
}

QString RemoteTest::makeLocal(const QString& name, qsizetype size, quint32 seed)
{
    const QString file = QDir(local_).filePath(name);
    kvtest::writeFile(file, kvtest::randomBytes(size, seed));
    return file;
}

quillon::RcloneSettings RemoteTest::settings() const
{
    quillon::RcloneSettings s;
    s.config = conf_;
    // Short time-outs and a single attempt keep tests against SilentPort or a killed server fast.
    s.connectTimeoutSecs = 5;
    s.idleTimeoutSecs = 10;
    s.lowLevelRetries = 1;
    s.retries = 1;
    return s;
}

void RemoteTest::addRemote(const QString& name, const QStringList& lines)
{
    // Rewrites the whole file with a section appended; for example, addRemote("nas", {"type =
    // local"}) adds "[nas]\ntype = local\n" followed by a blank line that separates it from the
    // next section.
    QByteArray conf = kvtest::readFile(conf_);
    conf += "[" + name.toUtf8() + "]\n";
    for (const QString& l : lines) conf += l.toUtf8() + '\n';
    kvtest::writeFile(conf_, conf + '\n');
}

void RemoteTest::addSftpRemote(const QString& name, int port, const QString& password, const QStringList& more)
{
    // The password is passed through obscure(), because rclone expects the pass entry in obscured
    // form.
    addRemote(name, QStringList{QStringLiteral("type = sftp"), QStringLiteral("host = 127.0.0.1"),
                                QStringLiteral("port = %1").arg(port), QStringLiteral("user = %1").arg(QLatin1String(SftpServer::kUser)),
                                QStringLiteral("pass = %1").arg(obscure(password))} +
                        more);
}

QString RemoteTest::standIn(const QString& name, const QString& body)
{
    const QString script = path(name);
    // The real rclone's path goes into REAL, so a body can forward to it with "$REAL" "$@"; the
    // owner-execute bit lets the script be used directly as settings().executable.
    kvtest::writeFile(script, ("#!/bin/sh\nREAL='" + realRclone() + "'\n" + body + "\n").toUtf8());
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return script;
}

}  // namespace remotetest
