// tarvex /S against sources that would hold a run or fill its disk: a shared folder that trickles
// or falls silent (its reads slowed by the test support's preload shim), and downloads on a small
// file system of their own (a tmpfs mounted over the working folder in a mount namespace of the
// run's own): a length announced beyond the free space, a body without end, and a download that
// goes on after an earlier run's bytes, which needs room only for the rest.

#include "install_fixture.h"
#include "peer_process.h"
#include "resume.h"
#include "tarvex_fixture.h"
#include "test_util.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

namespace {

class Limits : public tvtest::InstallationTest {
protected:
    void SetUp() override
    {
        InstallationTest::SetUp();
        home.writeIni(QStringLiteral("EsperaRed"), QStringLiteral("2"));
        home.writeIni(QStringLiteral("VelMin"), QStringLiteral("1024"));
    }
};

TEST_F(Limits, ASharedFolderThatTricklesOrFallsSilentIsGivenUp)
{
    home.writeIni(QStringLiteral("TipCon"), QStringLiteral("3"));
    home.writeIni(QStringLiteral("Srv"), source);
    kvtest::writeFile(source + QStringLiteral("LSTCOMP.TXT"), "PROG.EXE|13\r\n");
    kvtest::writeFile(source + QStringLiteral("PROG.EXE.13.ZIP"), tvtest::package(kvtest::randomBytes(4000, 5)));
    kvtest::writeFile(work + QStringLiteral("5.0/PROG.EXE.12.ZIP"), tvtest::package("anterior"));
    const QString from = source + QStringLiteral("PROG.EXE.13.ZIP");
    const QString temp = work + QStringLiteral("5.0/Temp.PROG.EXE.13.ZIP");
    extraEnvironment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KV_FAULT_SHIM));
    extraEnvironment.insert(QStringLiteral("KV_LECTURA_LENTA"), QStringLiteral("/fuente/PROG.EXE.13.ZIP"));
    const struct {
        const char* name;
        const char* pauseMs;
        const char* block;
        QString line;
    } cases[] = {
        // The first read gives the whole file, the one that would tell its end never comes.
        {"silent", "30000", "1000000",
         QStringLiteral("Error: La carpeta fuente no respondió en 2 segundos al leer ") + from},
        // A byte every 0.3 s: never silent for 2 s, far below VelMin.
        {"trickle", "300", "1",
         QStringLiteral("Error: La transferencia de ") + temp + QStringLiteral(" va a menos de 1024 bytes por segundo desde hace ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        extraEnvironment.insert(QStringLiteral("KV_LECTURA_PAUSA_MS"), QLatin1String(c.pauseMs));
        extraEnvironment.insert(QStringLiteral("KV_LECTURA_BLOQUE"), QLatin1String(c.block));
        QElapsedTimer took;
        took.start();
        const kvtest::RunResult r = run();
        ASSERT_TRUE(r.finished);
        EXPECT_LT(took.elapsed(), 20000) << "the run waited for the source";
        EXPECT_EQ(r.exitCode, 1);
        const QStringList lines = log();
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(lines.last().startsWith(c.line)) << lines.join(u'\n').toStdString();
        EXPECT_EQ(tvtest::filesIn(work + QStringLiteral("5.0")),
                  (QStringList{QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.12.ZIP")}));
    }
}

// tarvex /S with the working folder on a tmpfs of `megabytes` MiB, in a mount namespace of its
// own; `seed` is copied into the working folder first. What the working folder's version folder
// holds at the end is written to `listing`, one name a line.
kvtest::RunResult runOnSmallDisk(const QProcessEnvironment& env, const QString& work, int megabytes, const QString& seed,
                                 const QString& listing)
{
    static const char kScript[] = R"sh(set -eu
work=$1; size=$2; seed=$3; listing=$4; shift 4
mount -t tmpfs -o "size=${size}m" tmpfs "$work"
cp -a "$seed/." "$work/"
set +e
"$@"
status=$?
ls "$work/5.0" > "$listing"
exit $status
)sh";
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProgram(QStringLiteral("unshare"));
    p.setArguments({QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("/bin/sh"),
                    QStringLiteral("-c"), QString::fromLatin1(kScript), QStringLiteral("sh"), work, QString::number(megabytes), seed,
                    listing, kvtest::programPath(QStringLiteral("tarvex")), QStringLiteral("/S")});
    p.start();
    return kvtest::finishProgram(p, 120000);
}

TEST_F(Limits, ADownloadThatWouldFillTheDiskIsRefused)
{
    // PROG.EXE's package announces 6 MiB to a working folder of 4: refused before anything is
    // written (over Http2, then from a shared folder). LIB.DLL's body never ends: it stops when the free space comes down to the reserve
    // (5 % of the file system), and the file is removed. The older packages stay.
    const QString www = home.folder(QStringLiteral("www"));
    const QString remote = www + QStringLiteral("/5.0/");
    kvtest::writeFile(remote + QStringLiteral("LSTCOMP.TXT"), "PROG.EXE|13\r\nLIB.DLL|4\r\n");
    installtest::Entry big = installtest::zfile(QStringLiteral("PROG.EXE"), kvtest::randomBytes(6 * 1024 * 1024, 3));
    big.store = true;
    installtest::makeZip(remote + QStringLiteral("PROG.EXE.13.ZIP"), {big});
    const qint64 bigSize = QFileInfo(remote + QStringLiteral("PROG.EXE.13.ZIP")).size();
    const QString seed = home.folder(QStringLiteral("semilla"));
    kvtest::writeFile(seed + QStringLiteral("/5.0/PROG.EXE.12.ZIP"), tvtest::package("prog 12"));
    kvtest::writeFile(seed + QStringLiteral("/5.0/LIB.DLL.3.ZIP"), tvtest::package("lib 3"));
    auto peer = kvtest::PeerProcess::python(QStringLiteral("http_peer.py"),
                                            {QStringLiteral("--root"), www, QStringLiteral("--rule"), QStringLiteral("LIB.DLL.4.ZIP=endless")});
    home.writeIni(QStringLiteral("TipCon"), QStringLiteral("4"));
    home.writeIni(QStringLiteral("Srv"), QStringLiteral("127.0.0.1:%1").arg(peer->port()));
    home.writeIni(QStringLiteral("EsperaRed"), QStringLiteral("30"));

    const QString listing = home.file(QStringLiteral("listado.txt"));
    QFile::remove(home.dailyLogPath(QDate::currentDate()));
    from = QDateTime::currentDateTime();
    const kvtest::RunResult r = runOnSmallDisk(environment(), work, 4, seed, listing);
    to = QDateTime::currentDateTime();
    if (!QFile::exists(listing)) GTEST_SKIP() << "no mount namespace here: " << r.err.toStdString();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    const QStringList lines = log();
    const QString prog = QStringLiteral("No hay espacio para ") + work + QStringLiteral("5.0/Temp.PROG.EXE.13.ZIP en su disco: quedan ");
    const QString lib = QStringLiteral("No hay espacio para ") + work + QStringLiteral("5.0/Temp.LIB.DLL.4.ZIP en su disco: quedan ");
    EXPECT_EQ(lines.filter(prog).size(), 1) << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.filter(lib).size(), 1) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("!!Archivo PROG.EXE.13.ZIP incompleto, reintentar (0/%1)").arg(bigSize)))
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.last(), QStringLiteral("Fin"));
    EXPECT_EQ(QString::fromUtf8(kvtest::readFile(listing)).split(u'\n', Qt::SkipEmptyParts),
              (QStringList{QStringLiteral("LIB.DLL.3.ZIP"), QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.12.ZIP")}));

    // From a shared folder: the file's size is weighed before the copy starts.
    kvtest::writeFile(source + QStringLiteral("LSTCOMP.TXT"), "PROG.EXE|13\r\n");
    ASSERT_TRUE(QFile::copy(remote + QStringLiteral("PROG.EXE.13.ZIP"), source + QStringLiteral("PROG.EXE.13.ZIP")));
    home.writeIni(QStringLiteral("TipCon"), QStringLiteral("3"));
    home.writeIni(QStringLiteral("Srv"), source);
    QFile::remove(listing);
    QFile::remove(home.dailyLogPath(QDate::currentDate()));
    from = QDateTime::currentDateTime();
    const kvtest::RunResult copied = runOnSmallDisk(environment(), work, 4, seed, listing);
    to = QDateTime::currentDateTime();
    ASSERT_TRUE(copied.finished);
    EXPECT_EQ(copied.exitCode, 1);
    EXPECT_TRUE(log().last().startsWith(QStringLiteral("Error: ") + prog)) << log().join(u'\n').toStdString();
    EXPECT_EQ(QString::fromUtf8(kvtest::readFile(listing)).split(u'\n', Qt::SkipEmptyParts),
              (QStringList{QStringLiteral("LIB.DLL.3.ZIP"), QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.12.ZIP")}));
}

// A download over FTP that goes on after an earlier run's bytes (REST) needs room only for what is
// left of the file: 4 MiB of a 6 MiB package are kept on a working folder of 8 MiB, which has room
// for the other 2 MiB but not for the whole file again.
TEST_F(Limits, AResumedFtpDownloadNeedsRoomOnlyForWhatIsLeft)
{
    const QString root = home.folder(QStringLiteral("servidor"));
    const QString remote = root + QStringLiteral("/5.0/");
    kvtest::writeFile(remote + QStringLiteral("LSTCOMP.TXT"), "PROG.EXE|13\r\n");
    installtest::Entry big = installtest::zfile(QStringLiteral("PROG.EXE"), kvtest::randomBytes(6 * 1024 * 1024, 4));
    big.store = true;
    installtest::makeZip(remote + QStringLiteral("PROG.EXE.13.ZIP"), {big});
    const QByteArray prog = kvtest::readFile(remote + QStringLiteral("PROG.EXE.13.ZIP"));
    const QDateTime published(QDate(2026, 12, 1), QTime(10, 0), Qt::UTC);
    kvtest::setModified(remote + QStringLiteral("PROG.EXE.13.ZIP"), published);
    auto server = kvtest::PeerProcess::python(QStringLiteral("ftp_peer.py"), {QStringLiteral("--root"), root});
    home.writeIni(QStringLiteral("TipCon"), QStringLiteral("1"));
    home.writeIni(QStringLiteral("Srv"), QStringLiteral("127.0.0.1:%1").arg(server->port()));
    home.writeIni(QStringLiteral("EsperaRed"), QStringLiteral("30"));

    // What a cut run kept: the first 4 MiB and its record.
    const qint64 kept = 4 * 1024 * 1024;
    const QString seed = home.folder(QStringLiteral("semilla"));
    kvtest::writeFile(seed + QStringLiteral("/5.0/Temp.PROG.EXE.13.ZIP"), prog.left(kept));
    tarvex::resume::Record record;
    record.file = QStringLiteral("PROG.EXE.13.ZIP");
    record.source = QStringLiteral("ftp://127.0.0.1:%1/5.0/PROG.EXE.13.ZIP").arg(server->port());
    record.validator = tarvex::resume::ftpValidator(prog.size(), published);
    record.total = prog.size();
    kvtest::writeFile(seed + QStringLiteral("/5.0/Temp.PROG.EXE.13.ZIP.reanudar"), tarvex::resume::format(record));

    const QString listing = home.file(QStringLiteral("listado.txt"));
    QFile::remove(home.dailyLogPath(QDate::currentDate()));
    from = QDateTime::currentDateTime();
    const kvtest::RunResult r = runOnSmallDisk(environment(), work, 8, seed, listing);
    to = QDateTime::currentDateTime();
    if (!QFile::exists(listing)) GTEST_SKIP() << "no mount namespace here: " << r.err.toStdString();
    ASSERT_TRUE(r.finished);
    const QStringList lines = log();
    EXPECT_EQ(r.exitCode, 0) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(kvtest::linesInOrder(lines, {QStringLiteral("Reanudando PROG.EXE.13.ZIP desde %1").arg(kept),
                                             QStringLiteral("Archivo salvado"), QStringLiteral("Fin")}))
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(QString::fromUtf8(kvtest::readFile(listing)).split(u'\n', Qt::SkipEmptyParts),
              (QStringList{QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.13.ZIP")}));
}

}  // namespace
