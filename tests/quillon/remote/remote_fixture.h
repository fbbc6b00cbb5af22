#pragma once
// What the tests of the off-site copies share: a test folder with a local folder, a remote
// folder and an rclone configuration of their own; an SFTP server on loopback (rclone serve
// sftp, with its own user, password and host keys); a port that takes connections and never
// answers; stand-in rclone scripts; environment variables set for one test.

#include "remote.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace remotetest {

// The rclone the tests run (Debian's, on the PATH).
QString realRclone();
// rclone's form of a password for its configuration file (rclone obscure).
QString obscure(const QString& secret);

// An environment variable set for the length of a scope (rclone reads RCLONE_<FLAG> for its
// flags: RCLONE_BWLIMIT slows a transfer, RCLONE_MAX_TRANSFER makes a remote that fills up).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    QByteArray name_;
    QByteArray old_;
    bool had_;
};

// rclone serving a folder over SFTP on 127.0.0.1, on a port the system chose, with a host key
// of its own; what it keeps for itself goes into workDir.
class SftpServer {
public:
    static constexpr const char* kUser = "copias";
    SftpServer(const QString& folder, const QString& password, const QString& workDir);
    ~SftpServer();
    SftpServer(const SftpServer&) = delete;
    SftpServer& operator=(const SftpServer&) = delete;
    int port() const { return port_; }
    const QString& folder() const { return folder_; }
    // Ends the server at once, connections and all (a remote that drops).
    void kill();

private:
    QString folder_;
    QProcess process_;
    int port_ = 0;
};

// A port on loopback that takes connections (the system completes them) and never says a word.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class RemoteTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    QString path(const QString& relative) const { return dir_.filePath(relative); }
    // A file in the local folder with bytes that do not repeat.
    QString makeLocal(const QString& name, qsizetype size, quint32 seed = 1);
    // quillon's settings for rclone in the tests: the test's configuration file, short time-outs,
    // one attempt.
    quillon::RcloneSettings settings() const;
    // Adds a section to the test's rclone configuration.
    void addRemote(const QString& name, const QStringList& lines);
    // Adds an SFTP remote to the server's port; `password` as rclone's configuration keeps it.
    void addSftpRemote(const QString& name, int port, const QString& password, const QStringList& more = {});
    // A stand-in rclone: a shell script with `body`, which may call the real one as "$REAL".
    QString standIn(const QString& name, const QString& body);

    QTemporaryDir dir_;
    QString local_;   // the archives' folder
    QString remote_;  // the remote folder of the local backend, or the SFTP server's folder
    QString conf_;    // the rclone configuration file
    std::unique_ptr<ScopedEnv> cacheDir_;
};

}  // namespace remotetest
