// tarvex /S and /P as processes against the small files the program keeps for itself outside its
// working folder: tarvex.prom (MetricasProm) and Tarvex.series (ClavePub). Whatever is planted at
// either name (a link to a file elsewhere, a link that leads nowhere, a link to /dev/zero, a FIFO,
// a folder, a file of 1.1 GB) is reported and fails the run (status 1); it is never followed,
// never waited on, never read whole, and stays as it was. Two runs of different system versions
// that share one program folder record their series in Tarvex.series at the same moment, and
// neither loses its line.

#include "ed25519.h"
#include "file_hash.h"
#include "list_signature.h"
#include "nginx_server.h"
#include "tarvex_fixture.h"
#include "test_util.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <functional>
#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace sign = tarvex::sign;

// What stands at a name, without following a link: its kind and what tells it apart (a link's
// target, a file's size and contents up to a few KiB).
QString standing(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0) return QStringLiteral("nada");
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(name.constData(), target, sizeof target);
        return QStringLiteral("enlace a ") + QString::fromLocal8Bit(target, n < 0 ? 0 : qsizetype(n));
    }
    if (S_ISFIFO(st.st_mode)) return QStringLiteral("fifo");
    if (S_ISDIR(st.st_mode)) return QStringLiteral("carpeta");
    if (!S_ISREG(st.st_mode)) return QStringLiteral("otra cosa");
    QString text = QStringLiteral("archivo de %1 bytes").arg(st.st_size);
    if (st.st_size <= 4096) text += u' ' + QString::fromLatin1(kvtest::readFile(path).toHex());
    return text;
}

// A thing planted at the name of a state file, and the words the run uses for it.
struct Planted {
    const char* name;
    std::function<void(const QString& at, const QString& elsewhere)> plant;
    QString what;
};

const QByteArray kVictim = "un archivo de otra cuenta\n";

const QList<Planted>& planted()
{
    static const QList<Planted> cases{
        {"a link to a file elsewhere",
         [](const QString& at, const QString& elsewhere) {
             kvtest::writeFile(elsewhere, kVictim);
             ASSERT_TRUE(QFile::link(elsewhere, at));
         },
         QStringLiteral("es un enlace simbólico")},
        {"a link that leads nowhere",
         [](const QString& at, const QString& elsewhere) { ASSERT_TRUE(QFile::link(elsewhere, at)); },
         QStringLiteral("es un enlace simbólico")},
        {"a link to /dev/zero", [](const QString& at, const QString&) { ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), at)); },
         QStringLiteral("es un enlace simbólico")},
        {"a FIFO", [](const QString& at, const QString&) { ASSERT_EQ(::mkfifo(QFile::encodeName(at).constData(), 0644), 0); },
         QStringLiteral("es una tubería (FIFO)")},
        {"a folder", [](const QString& at, const QString&) { ASSERT_TRUE(QDir().mkdir(at)); }, QStringLiteral("es una carpeta")},
        // Sparse: it takes no room on the disk, and would take 1.1 GB of memory read whole.
        {"a file of 1.1 GB",
         [](const QString& at, const QString&) {
             QFile f(at);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             ASSERT_TRUE(f.resize(1100000000));
         },
         QStringLiteral("mide 1100000000 bytes, más que el límite de 64 KiB")},
    };
    return cases;
}

// An installation of system version 5.0 that takes its updates from a shared folder, signed.
class StateFiles : public tvtest::InstallationTest {
protected:
    void SetUp() override
    {
        InstallationTest::SetUp();
        fromSourceFolder();
        home.writeIni(QStringLiteral("ClavePub"), key.publicKeyBase64());
        const QByteArray list = "PROG.EXE|13|sha256=" + sign::sha256Hex(prog).toLatin1() + "\r\n";
        kvtest::writeFile(source + QStringLiteral("PROG.EXE.13.ZIP"), prog);
        kvtest::writeFile(source + QStringLiteral("LSTCOMP.TXT"), list);
        kvtest::writeFile(source + QStringLiteral("LSTCOMP.SIG"), sign::signatureFileFor(key, {QStringLiteral("5.0"), 42}, list));
        elsewhere = home.folder(QStringLiteral("otra-cuenta")) + QStringLiteral("/datos");
    }

    void TearDown() override
    {
        QFile::remove(elsewhere);
        QDir(elsewhere).removeRecursively();
    }

    // Runs tarvex; the exit status (-1 when it did not end by itself within a minute).
    int runOnce(const QStringList& args = {QStringLiteral("/S")})
    {
        const kvtest::RunResult r = run(args, 60000);
        err = r.err;
        return r.finished ? r.exitCode : -1;
    }

    // The thing at `at` and the file elsewhere are as they were planted.
    void expectUntouched(const QString& at, const QString& before, bool victim) const
    {
        EXPECT_EQ(standing(at), before);
        if (victim) EXPECT_EQ(kvtest::readFile(elsewhere), kVictim) << "the file the link leads to was written";
        else EXPECT_FALSE(QFileInfo::exists(elsewhere)) << "the link was followed";
    }

    const sign::PrivateKey key = sign::PrivateKey::generate();
    const QByteArray prog = tvtest::package("paquete 13");
    QString elsewhere, err;
};

}  // namespace

TEST_F(StateFiles, WhatIsPlantedAtTarvexPromIsReportedAndLeftAsItIs)
{
    const QString folder = home.folder(QStringLiteral("prom"));
    const QString prom = folder + QStringLiteral("/tarvex.prom");
    home.writeIni(QStringLiteral("MetricasProm"), folder);
    for (const Planted& c : planted()) {
        SCOPED_TRACE(c.name);
        QDir(work + QStringLiteral("5.0")).removeRecursively();
        c.plant(prom, elsewhere);
        const QString before = standing(prom);
        QElapsedTimer took;
        took.start();
        EXPECT_EQ(runOnce(), 1) << err.toStdString();
        EXPECT_LT(took.elapsed(), 30000) << "the run waited on what is at the name";
        EXPECT_TRUE(log().contains(QStringLiteral("No se pudo escribir ") + prom + QStringLiteral(": ") + c.what))
            << log().join(u'\n').toStdString();
        EXPECT_TRUE(err.contains(c.what)) << err.toStdString();
        EXPECT_TRUE(QFile::exists(work + QStringLiteral("5.0/") + QStringLiteral("PROG.EXE.13.ZIP"))) << "the run itself did its job";
        expectUntouched(prom, before, QByteArray(c.name) == "a link to a file elsewhere");
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("tarvex.prom")})
            << "no temporary file stays";

        // Once the name is cleared, the next run writes its metrics there.
        QFile::remove(prom);
        QDir(prom).removeRecursively();
        QFile::remove(elsewhere);
        EXPECT_EQ(runOnce(), 0) << err.toStdString();
        EXPECT_TRUE(kvtest::readFile(prom).contains("\ntarvex_ultima_ejecucion_exito 1\n"));
        QFile::remove(prom);
    }
}

TEST_F(StateFiles, WhatIsPlantedAtTarvexSeriesIsReportedAndTheListIsNotTrusted)
{
    const QString series = home.file(QStringLiteral("Tarvex.series"));
    for (const Planted& c : planted()) {
        SCOPED_TRACE(c.name);
        QDir(work + QStringLiteral("5.0")).removeRecursively();
        c.plant(series, elsewhere);
        const QString before = standing(series);
        const QString line = QStringLiteral("No se puede leer ") + series + QStringLiteral(": ") + c.what +
                             QStringLiteral("; no se baja nada");
        // The dry run says what the run will meet; neither trusts the list, nor fetches anything.
        for (const QString& mode : {QStringLiteral("/P"), QStringLiteral("/S")}) {
            SCOPED_TRACE(mode.toStdString());
            QElapsedTimer took;
            took.start();
            EXPECT_EQ(runOnce({mode}), 1) << err.toStdString();
            EXPECT_LT(took.elapsed(), 30000) << "the run waited on what is at the name";
            EXPECT_TRUE(log().contains(line)) << log().join(u'\n').toStdString();
            EXPECT_FALSE(QFile::exists(work + QStringLiteral("5.0/") + QStringLiteral("PROG.EXE.13.ZIP")));
            expectUntouched(series, before, QByteArray(c.name) == "a link to a file elsewhere");
        }
        QFile::remove(series);
        QDir(series).removeRecursively();
        QFile::remove(elsewhere);
    }
    EXPECT_EQ(runOnce(), 0) << err.toStdString();
    EXPECT_EQ(kvtest::readFile(series), QByteArray("42 5.0\n"));
}

// Two installations of different system versions (each its own registry, so its own working
// folder) that share one program folder, and so Tarvex.ini and Tarvex.series: started together,
// each records the series of its list. The flush of the file is slowed down (the test support's
// preload shim), so that what one run does between reading the file and renaming the new one
// over it stays open long enough for the other to come in.
TEST_F(StateFiles, TwoVersionsStartedTogetherKeepBothOfTheirSeries)
{
    const QString www = home.folder(QStringLiteral("www"));
    kvtest::NginxServer nginx(www);
    home.writeIni(QStringLiteral("TipCon"), QStringLiteral("2"));
    home.writeIni(QStringLiteral("Srv"), nginx.hostPort());
    home.writeIni(QStringLiteral("Sfj"), QStringLiteral("upd"));
    const QStringList versions{QStringLiteral("5.0"), QStringLiteral("5.1")};
    QMap<QString, QString> registries;
    for (const QString& v : versions) {
        // Nothing to fetch: the list names the version installed.
        const QString registry = home.file(QStringLiteral("registry-") + v + QStringLiteral(".reg"));
        kvtest::writeFile(registry, "Windows Registry Editor Version 5.00\r\n\r\n"
                                    "[HKEY_LOCAL_MACHINE\\Software\\Norvane\\Orbelix Pro]\r\n"
                                    "\"VrsSis\"=\"" + v.toLatin1() + "\"\r\n\"PROG.EXE\"=\"" + v.toLatin1() + ".13\"\r\n");
        registries.insert(v, registry);
    }
    const QString series = home.file(QStringLiteral("Tarvex.series"));
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE(round);
        const quint64 serie = 20261200000000ULL + quint64(round);
        std::vector<std::unique_ptr<QProcess>> runs;
        for (const QString& v : versions) {
            const QByteArray list = "PROG.EXE|13|sha256=" + sign::sha256Hex(prog).toLatin1() + "\r\n";
            kvtest::writeFile(www + QStringLiteral("/upd/") + v + QStringLiteral("/LSTCOMP.TXT"), list);
            kvtest::writeFile(www + QStringLiteral("/upd/") + v + QStringLiteral("/LSTCOMP.SIG"),
                              sign::signatureFileFor(key, {v, serie}, list));
        }
        for (const QString& v : versions) {
            QProcessEnvironment env = environment();
            env.insert(QStringLiteral("KV_REGISTRY_FILE"), registries[v]);
            env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KV_FAULT_SHIM));
            env.insert(QStringLiteral("KV_FSYNC_LENTO"), QStringLiteral("Tarvex.series"));
            env.insert(QStringLiteral("KV_FSYNC_PAUSA_MS"), QStringLiteral("700"));
            runs.push_back(kvtest::startProgram(QStringLiteral("tarvex"), {QStringLiteral("/S")}, env));
        }
        for (const auto& p : runs) {
            const kvtest::RunResult r = kvtest::finishProgram(*p, 60000);
            ASSERT_TRUE(r.finished);
            EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        }
        QStringList lines = QString::fromLatin1(kvtest::readFile(series)).split(u'\n', Qt::SkipEmptyParts);
        lines.sort();
        EXPECT_EQ(lines, (QStringList{QStringLiteral("%1 5.0").arg(serie), QStringLiteral("%1 5.1").arg(serie)}));
    }
}
