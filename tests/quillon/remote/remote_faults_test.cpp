// The off-site copy against a real SFTP server on loopback (rclone serve sftp): the main path,
// and the remotes that fail: one that refuses the login, one that fills up, one that drops in
// the middle, one that never answers; a run stopped in the middle; the proofs where the remote
// offers no hash; and, with a stand-in rclone, a remote whose copy differs from what was sent.

#include "file_sha256.h"
#include "remote.h"
#include "remote_fixture.h"
#include "stop.h"
#include "test_util.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <csignal>
#include <memory>

using namespace quillon;
using remotetest::RemoteTest;
using remotetest::ScopedEnv;
using remotetest::SftpServer;

namespace {

const QString kName = QStringLiteral("Ventas20261206_0230.zip");

class RemoteSftpTest : public RemoteTest {
protected:
    void SetUp() override
    {
        RemoteTest::SetUp();
        server_ = std::make_unique<SftpServer>(remote_, password_, path(QStringLiteral("servidor")));
        addSftpRemote(QStringLiteral("nas"), server_->port(), password_);
    }
    void TearDown() override
    {
        server_.reset();
        RemoteTest::TearDown();
    }
    QStringList remoteFiles() const { return QDir(remote_).entryList(QDir::Files | QDir::Hidden); }
    QString joined(const UploadResult& u) const { return u.outcome.error + QLatin1Char('\n') + u.notes.join(QLatin1Char('\n')); }

    const QString password_ = QStringLiteral("Clave-SFTP-9f2c");
    std::unique_ptr<SftpServer> server_;
};

}  // namespace

TEST_F(RemoteSftpTest, AnArchiveGoesToTheSftpServerProvenByItsMd5ListedAndDeleted)
{
    const QByteArray bytes = kvtest::randomBytes(2 << 20, 3);
    const QString file = QDir(local_).filePath(kName);
    kvtest::writeFile(file, bytes);
    Remote remote(QStringLiteral("nas:copias"), settings());
    const UploadResult u = remote.upload(file, kName, {});
    ASSERT_TRUE(u.outcome.ok()) << qPrintable(joined(u));
    EXPECT_EQ(u.remotePath, QStringLiteral("nas:copias/") + kName);
    EXPECT_EQ(u.proof, RemoteProof::Hash);
    EXPECT_EQ(u.digest.size(), 32);  // the server computes MD5 (and SHA-1), not SHA-256
    EXPECT_EQ(kvtest::readFile(QDir(remote_).filePath(QStringLiteral("copias/") + kName)), bytes);
    EXPECT_EQ(QDir(remote_ + QStringLiteral("/copias")).entryList(QDir::Files | QDir::Hidden), QStringList{kName});

    const RemoteListing l = remote.list();
    ASSERT_TRUE(l.outcome.ok()) << qPrintable(l.outcome.error);
    ASSERT_EQ(l.files.size(), 1);
    EXPECT_EQ(l.files[0].name, kName);
    EXPECT_EQ(l.files[0].size, bytes.size());
    EXPECT_TRUE(remote.remove(kName).ok());
    EXPECT_TRUE(QDir(remote_ + QStringLiteral("/copias")).entryList(QDir::Files | QDir::Hidden).isEmpty());

    const ProbeResult p = remote.probe();
    EXPECT_TRUE(p.ok) << qPrintable(p.lines.join(QLatin1Char('\n')));
    EXPECT_TRUE(p.lines.join(QLatin1Char('\n')).contains(QStringLiteral("MD5")));
}

TEST_F(RemoteSftpTest, ARemoteThatRefusesTheLoginFailsWithoutShowingThePassword)
{
    const QString wrong = QStringLiteral("otra-clave-77");
    addSftpRemote(QStringLiteral("malo"), server_->port(), wrong);
    Remote remote(QStringLiteral("malo:copias"), settings());
    const UploadResult u = remote.upload(makeLocal(kName, 1000), kName, {});
    EXPECT_EQ(u.outcome.end, RcloneEnd::Failed);
    EXPECT_TRUE(u.outcome.error.contains(QStringLiteral("rechazó las credenciales"))) << qPrintable(u.outcome.error);
    EXPECT_TRUE(u.outcome.error.contains(QStringLiteral("(rclone: "))) << qPrintable(u.outcome.error);
    const ProbeResult p = remote.probe();
    EXPECT_FALSE(p.ok);
    const QString said = joined(u) + p.lines.join(QLatin1Char('\n'));
    EXPECT_TRUE(said.contains(QStringLiteral("rechazó las credenciales")));
    for (const QString& secret : {wrong, password_, remotetest::obscure(wrong)}) EXPECT_FALSE(said.contains(secret));
    EXPECT_TRUE(remoteFiles().isEmpty());
}

TEST_F(RemoteSftpTest, ARemoteThatFillsUpLeavesNothingUnderTheFinalName)
{
    // rclone's own limit on what it sends stands in for a full disk or a quota.
    ScopedEnv full("RCLONE_MAX_TRANSFER", "256k");
    Remote remote(QStringLiteral("nas:"), settings());
    const UploadResult u = remote.upload(makeLocal(kName, 1 << 20), kName, {});
    EXPECT_EQ(u.outcome.end, RcloneEnd::Failed);
    EXPECT_TRUE(u.outcome.error.contains(QStringLiteral("no tiene espacio o se superó su cuota"))) << qPrintable(joined(u));
    EXPECT_TRUE(u.notes.join(QLatin1Char('\n')).contains(QStringLiteral("Se borró del remoto el archivo temporal"))) << qPrintable(joined(u));
    EXPECT_TRUE(remoteFiles().isEmpty()) << qPrintable(remoteFiles().join(QLatin1Char(' ')));
}

TEST_F(RemoteSftpTest, ARemoteThatDropsInTheMiddleLeavesNothingUnderTheFinalName)
{
    ScopedEnv slow("RCLONE_BWLIMIT", "1M");
    Remote remote(QStringLiteral("nas:"), settings());
    UploadOptions o;
    o.progress = [&](qint64 done, qint64) {
        if (done > 0) server_->kill();
    };
    const UploadResult u = remote.upload(makeLocal(kName, 4 << 20), kName, o);
    EXPECT_EQ(u.outcome.end, RcloneEnd::Failed);
    EXPECT_TRUE(u.outcome.error.startsWith(QStringLiteral("No se pudo subir"))) << qPrintable(joined(u));
    EXPECT_FALSE(QFileInfo::exists(QDir(remote_).filePath(kName)));
    // The server is gone: what it kept of the temporary file stays, and the log says so.
    EXPECT_TRUE(joined(u).contains(QStringLiteral("Puede quedar en el remoto el archivo temporal"))) << qPrintable(joined(u));
}

TEST_F(RemoteSftpTest, ASilentRemoteIsBoundedByTheDeadline)
{
    remotetest::SilentPort silent;
    addSftpRemote(QStringLiteral("mudo"), silent.port(), password_);
    RcloneSettings s = settings();
    // rclone itself would wait a minute and more.
    s.connectTimeoutSecs = 60;
    s.idleTimeoutSecs = 60;
    Remote remote(QStringLiteral("mudo:copias"), s);
    UploadOptions o;
    o.deadline = QDeadlineTimer(2000);
    QElapsedTimer took;
    took.start();
    const UploadResult u = remote.upload(makeLocal(kName, 1000), kName, o);
    EXPECT_EQ(u.outcome.end, RcloneEnd::TimedOut);
    EXPECT_TRUE(u.outcome.error.contains(QStringLiteral("no terminó en el tiempo máximo"))) << qPrintable(joined(u));
    EXPECT_LT(took.elapsed(), 2000 + Rclone::kGraceMs + 2000);
}

TEST_F(RemoteSftpTest, AStopInTheMiddleEndsRclonePromptlyAndLeavesNothingUnderTheFinalName)
{
    ScopedEnv slow("RCLONE_BWLIMIT", "512k");
    const struct {
        int signal;  // 0: Cancelar
        QString said;
    } stops[] = {{SIGTERM, QStringLiteral("al recibir SIGTERM")}, {0, QStringLiteral("a petición del usuario")}};
    for (const auto& stop : stops) {
        kv::clearStop();
        Remote remote(QStringLiteral("nas:"), settings());
        QElapsedTimer sinceStop;
        UploadOptions o;
        o.progress = [&](qint64 done, qint64) {
            if (done > 0 && !kv::stopRequested()) {
                kv::requestStop(stop.signal);
                sinceStop.start();
            }
        };
        const UploadResult u = remote.upload(makeLocal(kName, 8 << 20), kName, o);
        EXPECT_EQ(u.outcome.end, RcloneEnd::Stopped);
        ASSERT_TRUE(sinceStop.isValid());
        EXPECT_LT(sinceStop.elapsed(), 1500) << "the stop took too long";
        EXPECT_TRUE(u.outcome.error.contains(stop.said)) << qPrintable(joined(u));
        EXPECT_FALSE(QFileInfo::exists(QDir(remote_).filePath(kName)));
    }
}

TEST_F(RemoteSftpTest, WithoutTheRemotesHashTheSizeOrADownloadProvesTheCopy)
{
    addSftpRemote(QStringLiteral("sinhash"), server_->port(), password_, {QStringLiteral("disable_hashcheck = true")});
    const QByteArray bytes = kvtest::randomBytes(300000, 5);
    const QString file = QDir(local_).filePath(kName);
    kvtest::writeFile(file, bytes);
    const struct {
        bool download;
        RemoteProof proof;
        QString note;
    } cases[] = {{false, RemoteProof::Size, QStringLiteral("se comprobó solo el tamaño")},
                 {true, RemoteProof::Download, QStringLiteral("se descargó la copia y es igual")}};
    for (const auto& c : cases) {
        Remote remote(QStringLiteral("sinhash:"), settings());
        UploadOptions o;
        o.downloadWhenNoHash = c.download;
        const UploadResult u = remote.upload(file, kName, o);
        ASSERT_TRUE(u.outcome.ok()) << qPrintable(joined(u));
        EXPECT_EQ(u.proof, c.proof);
        EXPECT_TRUE(u.notes.join(QLatin1Char('\n')).contains(c.note)) << qPrintable(joined(u));
        EXPECT_EQ(kvtest::readFile(QDir(remote_).filePath(kName)), bytes);
        if (c.download) {
            EXPECT_EQ(u.digest, kv::sha256Hex(bytes));
        }
    }
}

TEST_F(RemoteSftpTest, ACopyThatDiffersFromWhatWasSentNeverReachesTheFinalName)
{
    // A stand-in: the real rclone, then one byte of the uploaded file changed on the server's
    // side, as a remote that damages what it stores would.
    addSftpRemote(QStringLiteral("sinhash"), server_->port(), password_, {QStringLiteral("disable_hashcheck = true")});
    RcloneSettings s = settings();
    s.executable = standIn(QStringLiteral("rclone-daña"), QStringLiteral(R"sh(if [ "$1" = copyto ]; then
  "$REAL" "$@" || exit $?
  for last; do :; done
  name=${last##*/}
  name=${name##*:}
  printf 'X' | dd of="%1/$name" bs=1 seek=100 conv=notrunc 2>/dev/null
  exit 0
fi
exec "$REAL" "$@")sh").arg(remote_));
    const QByteArray bytes = kvtest::randomBytes(200000, 11);
    ASSERT_NE(bytes[100], 'X');
    const QString file = QDir(local_).filePath(kName);
    kvtest::writeFile(file, bytes);
    const struct {
        QString remote;
        bool download;
        QString proven;  // the archive's SHA-256 as its proof recorded it
        QString said;
    } cases[] = {{QStringLiteral("nas:"), false, {}, QStringLiteral("no es igual al archivo local: su MD5")},
                 {QStringLiteral("nas:"), false, kv::sha256Hex(bytes), QStringLiteral("no es igual al archivo local: su MD5")},
                 {QStringLiteral("sinhash:"), true, {}, QStringLiteral("descargada del remoto no es igual")},
                 {QStringLiteral("sinhash:"), true, kv::sha256Hex(bytes), QStringLiteral("descargada del remoto no es igual")},
                 // The local backend on the server's folder: SHA-256, against the proven one.
                 {remote_, false, kv::sha256Hex(bytes), QStringLiteral("no es igual al archivo local: su SHA-256")}};
    for (const auto& c : cases) {
        Remote remote(c.remote, s);
        UploadOptions o;
        o.downloadWhenNoHash = c.download;
        o.sha256 = c.proven;
        const UploadResult u = remote.upload(file, kName, o);
        EXPECT_EQ(u.outcome.end, RcloneEnd::Failed);
        EXPECT_TRUE(u.outcome.error.contains(c.said)) << qPrintable(joined(u));
        EXPECT_TRUE(u.notes.join(QLatin1Char('\n')).contains(QStringLiteral("Se borró del remoto el archivo temporal"))) << qPrintable(joined(u));
        EXPECT_TRUE(remoteFiles().isEmpty()) << qPrintable(remoteFiles().join(QLatin1Char(' ')));
    }
}
