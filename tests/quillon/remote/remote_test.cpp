// The remote's operations against the real rclone and its local backend: names checked before
// rclone sees them, an upload through a temporary name proven by the remote's hash, listing,
// deletion and the "Probar" check.

#include "remote.h"
#include "remote_fixture.h"
#include "digest.h"
#include "file_sha256.h"
#include "test_util.h"

#include <QDir>
#include <QFileInfo>

using namespace quillon;
using remotetest::RemoteTest;

// Each remote is either accepted (empty refusal) or refused with a message containing the listed
// fragment; only a substring is checked, so the rest of the wording can change.
TEST(RemoteNames, RemotesAndFileNamesAreCheckedBeforeRcloneSeesThem)
{
    const struct {
        QString remote;
        QString refusal;  // empty: accepted
    } remotes[] = {
        {QStringLiteral("oficina-s3:backups/orbelix"), {}},
        {QStringLiteral("nas-sftp:/copias"), {}},
        {QStringLiteral("nas:"), {}},
        {QStringLiteral("mi nas.2@casa:copias"), {}},
        {QStringLiteral("/srv/copias"), {}},
        {QString(), QStringLiteral("vacío")},
        {QStringLiteral(":sftp,host=nas,pass=secreto:/copias"), QStringLiteral("parámetros en la ruta")},
        {QStringLiteral(":local:/copias"), QStringLiteral("parámetros en la ruta")},
        {QStringLiteral("nas,pass=secreto:/copias"), QStringLiteral("parámetros en la ruta")},
        {QStringLiteral("-nas:/copias"), QStringLiteral("no puede empezar por «-»")},
        {QStringLiteral("copias/nas"), QStringLiteral("ruta absoluta")},
        {QStringLiteral("copias"), QStringLiteral("ruta absoluta")},
        {QStringLiteral("na$s:/copias"), QStringLiteral("no es un nombre de remoto")},
        {QStringLiteral("nas:/copias\n--config=/tmp/x"), QStringLiteral("caracteres de control")},
    };
    for (const auto& c : remotes) {
        const QString why = Remote::checkRemote(c.remote);
        if (c.refusal.isEmpty()) EXPECT_EQ(why, QString()) << qPrintable(c.remote);
        else EXPECT_TRUE(why.contains(c.refusal)) << qPrintable(c.remote) << " -> " << qPrintable(why);
    }
    // Names that are refused: empty, containing a slash or backslash, "." or "..", starting with
    // "-", containing a control character, or 256 characters long.
    const struct {
        QString name;
        bool accepted;
    } names[] = {
        {QStringLiteral("Ventas20261206_0230.zip"), true}, {QStringLiteral("SRV.Ventas20261206_023000.part2.rar"), true},
        {QString(), false}, {QStringLiteral("a/b.zip"), false}, {QStringLiteral("a\\b.zip"), false}, {QStringLiteral("."), false},
        {QStringLiteral(".."), false}, {QStringLiteral("-v.zip"), false}, {QStringLiteral("a\nb.zip"), false},
        {QString(256, QLatin1Char('a')), false},
    };
    for (const auto& c : names) EXPECT_EQ(Remote::checkName(c.name).isEmpty(), c.accepted) << qPrintable(c.name);

    // pathOf with default settings: "nas:" plus "a.zip" gives "nas:a.zip" with no slash added
    // after the colon; "nas:/c/" does not get a doubled slash; " nas:/c " is trimmed first and
    // then joined with one slash.
    const RcloneSettings none;
    EXPECT_EQ(Remote(QStringLiteral("nas:"), none).pathOf(QStringLiteral("a.zip")), QStringLiteral("nas:a.zip"));
    EXPECT_EQ(Remote(QStringLiteral("nas:/c/"), none).pathOf(QStringLiteral("a.zip")), QStringLiteral("nas:/c/a.zip"));
    EXPECT_EQ(Remote(QStringLiteral(" nas:/c "), none).pathOf(QStringLiteral("a.zip")), QStringLiteral("nas:/c/a.zip"));
    EXPECT_EQ(remoteProofText(RemoteProof::Hash), QStringLiteral("hash"));
    EXPECT_EQ(remoteProofText(RemoteProof::Download), QStringLiteral("descarga"));
    EXPECT_EQ(remoteProofText(RemoteProof::Size), QStringLiteral("tamano"));
}

TEST_F(RemoteTest, ARefusedRemoteOrNameRunsNoRclone)
{
    // The spy script appends its arguments to ran.txt on every call, so the final check that
    // ran.txt does not exist proves that none of the refused calls below started rclone.
    const QString ran = path(QStringLiteral("ran.txt"));
    RcloneSettings s = settings();
    s.executable = standIn(QStringLiteral("rclone-espia"), QStringLiteral("echo \"$@\" >> '%1'").arg(ran));
    const QString file = makeLocal(QStringLiteral("Ventas20261206_0230.zip"), 100);
    Remote bad(QStringLiteral(":sftp,host=nas,pass=secreto:/copias"), s);
    const UploadResult u = bad.upload(file, QStringLiteral("Ventas20261206_0230.zip"), {});
    EXPECT_EQ(u.outcome.end, RcloneEnd::NotStarted);
    // The refusal names the remote, never what it holds as a secret.
    EXPECT_TRUE(u.outcome.error.contains(QStringLiteral("pass=***"))) << qPrintable(u.outcome.error);
    EXPECT_FALSE(u.outcome.error.contains(QStringLiteral("secreto"))) << qPrintable(u.outcome.error);
    EXPECT_EQ(bad.list().outcome.end, RcloneEnd::NotStarted);
    EXPECT_EQ(bad.remove(QStringLiteral("x.zip")).end, RcloneEnd::NotStarted);
    EXPECT_FALSE(bad.probe().ok);
    // A plain folder path is used as a remote; even so, a name that climbs out with ".." is
    // refused before rclone runs.
    Remote good(remote_, s);
    EXPECT_EQ(good.upload(file, QStringLiteral("../fuera.zip"), {}).outcome.end, RcloneEnd::NotStarted);
    EXPECT_EQ(good.remove(QStringLiteral("../fuera.zip")).end, RcloneEnd::NotStarted);
    // A link at the archive's name is not followed.
    ASSERT_TRUE(QFile::link(file, QDir(local_).filePath(QStringLiteral("enlace.zip"))));
    // enlace.zip is a symbolic link to a real archive, and it must be refused rather than
    // followed.
    const UploadResult linked = good.upload(QDir(local_).filePath(QStringLiteral("enlace.zip")), QStringLiteral("enlace.zip"), {});
    EXPECT_EQ(linked.outcome.end, RcloneEnd::NotStarted);
    EXPECT_TRUE(linked.outcome.error.contains(QStringLiteral("enlace simbólico"))) << qPrintable(linked.outcome.error);
    EXPECT_FALSE(QFileInfo::exists(ran));
}

TEST_F(RemoteTest, AnUploadGoesThroughATemporaryNameAndIsProvenByTheRemotesHash)
{
    const QString name = QStringLiteral("Ventas20261206_0230.zip");
    // 3 << 20 is 3145728 bytes; at the 1500k bandwidth limit set below the transfer takes about
    // two seconds, long enough for progress calls in mid-transfer.
    const QByteArray bytes = kvtest::randomBytes(3 << 20, 7);
    const QString file = QDir(local_).filePath(name);
    kvtest::writeFile(file, bytes);
    const QDateTime made = QDateTime::fromString(QStringLiteral("2026-12-06T02:31:00Z"), Qt::ISODate);
    kvtest::setModified(file, made);
    const QString final = QDir(remote_).filePath(name);
    const QString temporary = QDir(remote_).filePath(Remote::temporaryName(name));
    // An earlier attempt left a temporary file of the same size and time with other bytes: it
    // proves nothing and is written over.
    kvtest::writeFile(temporary, kvtest::randomBytes(bytes.size(), 8));
    // The stale temporary has the same size and time as the archive, so a check on size and time
    // alone would take it for complete; it has to be overwritten.
    kvtest::setModified(temporary, made);

    // Slowed down, so that the transfer is watched while it runs.
    remotetest::ScopedEnv slow("RCLONE_BWLIMIT", "1500k");
    Remote remote(remote_, settings());
    int duringTransfer = 0, finalSeenEarly = 0;
    qint64 lastDone = 0, lastTotal = 0;
    UploadOptions o;
    // The expected SHA-256 of the archive; the next test shows that a mismatch makes the upload
    // fail.
    o.sha256 = kv::sha256Hex(bytes);
    // finalSeenEarly must stay 0: the final name may appear only after the temporary has been
    // moved to it, never while bytes are still arriving.
    o.progress = [&](qint64 done, qint64 total) {
        if (done > 0 && done < total) ++duringTransfer;
        if (QFileInfo::exists(final)) ++finalSeenEarly;
        lastDone = done;
        lastTotal = total;
    };
    const UploadResult u = remote.upload(file, name, o);
    ASSERT_TRUE(u.outcome.ok()) << qPrintable(u.outcome.error);
    EXPECT_GT(duringTransfer, 0);
    EXPECT_EQ(finalSeenEarly, 0);
    EXPECT_EQ(lastTotal, bytes.size());
    EXPECT_EQ(lastDone, bytes.size());
    EXPECT_EQ(u.remotePath, remote_ + QLatin1Char('/') + name);
    EXPECT_EQ(u.proof, RemoteProof::Hash);
    EXPECT_EQ(u.digest, kv::sha256Hex(bytes));  // the local backend offers SHA-256
    EXPECT_TRUE(u.notes.join(QLatin1Char('\n')).contains(QStringLiteral("SHA-256 es el del archivo local"))) << qPrintable(u.notes.join(QLatin1Char('\n')));
    EXPECT_EQ(kvtest::readFile(final), bytes);
    EXPECT_FALSE(QFileInfo::exists(temporary));
    // The archive's modification time is carried over to the remote copy.
    EXPECT_EQ(QFileInfo(final).lastModified().toUTC(), made);
    // Hidden files are listed too, so a leftover temporary under any name would make this
    // comparison fail.
    EXPECT_EQ(QDir(remote_).entryList(QDir::Files | QDir::Hidden), QStringList{name});
}

TEST_F(RemoteTest, AnArchiveThatIsNoLongerTheProvenOneIsNotUploaded)
{
    const QString name = QStringLiteral("Ventas20261206_0230.zip");
    const QString file = makeLocal(name, 4096);
    Remote remote(remote_, settings());
    UploadOptions o;
    // The hash of other bytes, so the local file no longer matches what was proven; the temporary
    // upload must be deleted, leaving the remote folder empty.
    o.sha256 = kv::sha256Hex("otros bytes");
    const UploadResult u = remote.upload(file, name, o);
    EXPECT_EQ(u.outcome.end, RcloneEnd::Failed);
    EXPECT_TRUE(u.outcome.error.contains(QStringLiteral("ya no es el archivo comprobado"))) << qPrintable(u.outcome.error);
    EXPECT_TRUE(u.notes.join(QLatin1Char('\n')).contains(QStringLiteral("Se borró del remoto el archivo temporal")));
    EXPECT_TRUE(QDir(remote_).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(RemoteTest, TheRemoteFolderIsListedAndOneFileDeleted)
{
    const QDateTime when = QDateTime::fromString(QStringLiteral("2026-11-02T03:00:00Z"), Qt::ISODate);
    kvtest::writeFile(QDir(remote_).filePath(QStringLiteral("Ventas20261102_0300.zip")), QByteArray(1234, 'v'));
    kvtest::setModified(QDir(remote_).filePath(QStringLiteral("Ventas20261102_0300.zip")), when);
    kvtest::writeFile(QDir(remote_).filePath(QStringLiteral("Compras20261102_0300.zip")), QByteArray(10, 'c'));
    // A file inside a subfolder, which the listing is expected to leave out.
    kvtest::writeFile(QDir(remote_).filePath(QStringLiteral("sub/Ventas20261101_0300.zip")), QByteArray(10, 's'));
    Remote remote(remote_, settings());
    RemoteListing l = remote.list();
    ASSERT_TRUE(l.outcome.ok()) << qPrintable(l.outcome.error);
    EXPECT_FALSE(l.folderMissing);
    ASSERT_EQ(l.files.size(), 2);  // not the subfolder, nor its file
    // Sorted by name before indexing, because the listing's order is not relied on; "Compras"
    // sorts before "Ventas", so index 1 is the Ventas file.
    std::sort(l.files.begin(), l.files.end(), [](const RemoteFile& a, const RemoteFile& b) { return a.name < b.name; });
    EXPECT_EQ(l.files[1].name, QStringLiteral("Ventas20261102_0300.zip"));
    EXPECT_EQ(l.files[1].size, 1234);
    EXPECT_EQ(l.files[1].modified, when);

    EXPECT_TRUE(remote.remove(QStringLiteral("Ventas20261102_0300.zip")).ok());
    EXPECT_FALSE(QFileInfo::exists(QDir(remote_).filePath(QStringLiteral("Ventas20261102_0300.zip"))));
    // Deleting a file that is already gone is reported as a failure, not as success.
    const RemoteOutcome again = remote.remove(QStringLiteral("Ventas20261102_0300.zip"));
    EXPECT_EQ(again.end, RcloneEnd::Failed);
    EXPECT_TRUE(again.error.startsWith(QStringLiteral("No se pudo borrar"))) << qPrintable(again.error);
    EXPECT_TRUE(QFileInfo::exists(QDir(remote_).filePath(QStringLiteral("Compras20261102_0300.zip"))));

    // A folder that does not exist yet lists successfully, with folderMissing set instead of an
    // error.
    const RemoteListing missing = Remote(path(QStringLiteral("aun-no")), settings()).list();
    EXPECT_TRUE(missing.outcome.ok()) << qPrintable(missing.outcome.error);
    EXPECT_TRUE(missing.folderMissing);
    EXPECT_TRUE(missing.files.isEmpty());
}

TEST_F(RemoteTest, ProbarListsWritesAndDeletesATestFileAndSaysWhatFailed)
{
    Remote remote(remote_, settings());
    const ProbeResult p = remote.probe();
    EXPECT_TRUE(p.ok) << qPrintable(p.lines.join(QLatin1Char('\n')));
    const QString said = p.lines.join(QLatin1Char('\n'));
    EXPECT_TRUE(said.contains(QStringLiteral("Se listó el remoto"))) << qPrintable(said);
    EXPECT_TRUE(said.contains(QStringLiteral("Se escribió, se leyó y se borró el archivo de prueba"))) << qPrintable(said);
    EXPECT_TRUE(said.contains(QStringLiteral("SHA-256"))) << qPrintable(said);
    EXPECT_FALSE(said.contains(QStringLiteral("Aviso")));
    // The probe's test file is deleted afterwards, leaving the remote folder empty.
    EXPECT_TRUE(QDir(remote_).entryList(QDir::Files | QDir::Hidden).isEmpty());

    // A folder that cannot be made, even by root: its parent is a file.
    kvtest::writeFile(path(QStringLiteral("archivo")), "x");
    // The parent path is a regular file, so the folder cannot be created whatever the process's
    // privileges.
    const ProbeResult cannot = Remote(path(QStringLiteral("archivo/copias")), settings()).probe();
    EXPECT_FALSE(cannot.ok);
    EXPECT_TRUE(cannot.lines.last().startsWith(QStringLiteral("No se pudo"))) << qPrintable(cannot.lines.join(QLatin1Char('\n')));

    // A configuration others can read is pointed out.
    QFile::setPermissions(conf_, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    // A configuration readable by others still probes successfully; the warning comes as the first
    // line.
    const ProbeResult open = remote.probe();
    EXPECT_TRUE(open.ok);
    EXPECT_TRUE(open.lines.first().startsWith(QStringLiteral("Aviso: otros usuarios pueden leer"))) << qPrintable(open.lines.first());
}
