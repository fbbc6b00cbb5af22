// tarvex as a process in its own program folder, without a display: "/S" runs and their exit
// statuses, the daily log, a setting that does not convert, an overlapping run, a
// termination signal in the middle of a copy, and the install at the end of a run (packages
// unpacked into the fix folder, refused and corrupt packages, KV_Morvik.exe started or missing).

#include "file_faults.h"
#include "file_hash.h"
#include "install_fixture.h"
#include "peer_process.h"
#include "single_instance.h"
#include "sysfile.h"
#include "tarvex_fixture.h"
#include "test_util.h"
#include "worklock.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Process : public tvtest::InstallationTest {
protected:
    void SetUp() override
    {
        InstallationTest::SetUp();
        fromSourceFolder();
        kvtest::writeFile(source + QStringLiteral("LSTCOMP.TXT"), "PROG.EXE|13\r\nLIB.DLL|3\r\n");
        kvtest::writeFile(source + QStringLiteral("PROG.EXE.13.ZIP"), tvtest::package("paquete"));
    }
};

const QString kStart = QStringLiteral("Iniciar Ejecución");

}  // namespace

TEST_F(Process, AnUnattendedDirectorioRun)
{
    const kvtest::RunResult r = run({QStringLiteral(" /s ")});
    ASSERT_TRUE(r.finished) << "nothing may wait for a person";
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // A scheduler mails whatever a job prints: a good night prints nothing.
    EXPECT_EQ(r.err, QString());
    EXPECT_EQ(r.out, QString());
    EXPECT_EQ(log(), (QStringList{kStart, QStringLiteral("Bajar Archivo (/5.0) LSTCOMP.TXT"), QStringLiteral("Archivo Copiado"),
                                  QStringLiteral("LstComp_Arm"), QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"),
                                  QStringLiteral("LIB.DLL VrsLoc:3 VRsRmt:3"),
                                  QStringLiteral("Bajar Archivo (/5.0) PROG.EXE.13.ZIP"), QStringLiteral("Archivo Copiado"),
                                  QStringLiteral("Limpiando versiones viejas"), QStringLiteral("Fin")}));
    EXPECT_EQ(kvtest::readFile(work + QStringLiteral("5.0/PROG.EXE.13.ZIP")), tvtest::package("paquete"));
}

TEST_F(Process, RunsThatFailEndNonZero)
{
    // A package missing in the shared folder: stopped by "Error: ", and the program still ends.
    QFile::remove(source + QStringLiteral("PROG.EXE.13.ZIP"));
    kvtest::RunResult r = run({QStringLiteral("/S")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(log().last().startsWith(QStringLiteral("Error: No se encuentra el archivo ")));
    EXPECT_TRUE(r.err.contains(QStringLiteral("Error: No se encuentra el archivo "))) << r.err.toStdString();

    // A connection type outside 1-4 runs to "Fin" and fetches nothing.
    home.writeIni(QStringLiteral("TipCon"), QStringLiteral("0"));
    r = run({QStringLiteral("/S")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(log(), (QStringList{kStart, QStringLiteral("Fin")}));
}

TEST_F(Process, ASettingThatDoesNotConvertEndsAtOnceWithoutAScreen)
{
    home.writeIni(QStringLiteral("TipCon"), QStringLiteral("dos"));
    kvtest::RunResult r = run({QStringLiteral("/S")});
    ASSERT_TRUE(r.finished) << "no box may wait";
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(QStringLiteral("TipCon=\"dos\""))) << r.err.toStdString();
    const QStringList lines = log();
    ASSERT_EQ(lines.size(), 1) << "GrdLog was read as on before TipCon";
    EXPECT_TRUE(lines.first().contains(QStringLiteral("TipCon=\"dos\"")));
    EXPECT_FALSE(QFileInfo::exists(work + QStringLiteral("5.0"))) << "nothing was done";

    // Before GrdLog: standard error only.
    home.writeIni(QStringLiteral("AplFix"), QStringLiteral("x"));
    r = run({QStringLiteral("/S")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(QStringLiteral("AplFix=\"x\"")));
    EXPECT_TRUE(tvtest::filesIn(home.path()).filter(QStringLiteral(".log")).isEmpty());

    // The window needs a screen.
    r = run({});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(r.err.contains(QStringLiteral("tarvex /S")));
}

// Without the registry, or without VrsSis, a run would take DirTbj (here the program folder)
// as its working folder: delete the user's Temp. files there and unpack whatever zip lies there.
TEST_F(Process, NoRegistryOrNoVersionIsAStartUpFailure)
{
    const QString fix = home.folder(QStringLiteral("fix")) + QLatin1Char('/');
    home.writeIni(QStringLiteral("DirTbj"), QString());
    home.writeIni(QStringLiteral("AplFix"), QStringLiteral("True"));
    home.writeIni(QStringLiteral("DirFix"), fix);
    kvtest::writeFile(home.file(QStringLiteral("Temp.notas.txt")), "notas del usuario");
    installtest::makeZip(home.file(QStringLiteral("Docs.zip")), {installtest::zfile(QStringLiteral("LEAME.TXT"), "docs")});
    const QStringList before = tvtest::filesIn(home.path());

    for (const bool withFile : {false, true}) {
        if (withFile)
            home.writeRegistry({{QStringLiteral("PROG.EXE"), QStringLiteral("5.0.12")}});
        else
            QFile::remove(home.registry());
        const kvtest::RunResult r = run({QStringLiteral("/S")});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 2) << withFile;
        EXPECT_TRUE(r.err.contains(home.registry())) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(withFile ? QStringLiteral("falta el valor VrsSis") : QStringLiteral("No se puede leer el registro")))
            << r.err.toStdString();
        EXPECT_EQ(kvtest::readFile(home.file(QStringLiteral("Temp.notas.txt"))), QByteArray("notas del usuario"));
        EXPECT_TRUE(kvtest::entriesOf(fix).isEmpty()) << "nothing unpacked";
        QStringList now = tvtest::filesIn(home.path());
        now.removeAll(QStringLiteral("registry.reg"));
        QStringList expected = before;
        expected.removeAll(QStringLiteral("registry.reg"));
        EXPECT_EQ(now, expected) << "nothing made in the program folder";
    }
}

TEST_F(Process, AnOverlappingRunLeavesTheFolderAlone)
{
    QDir().mkpath(work + QStringLiteral("5.0"));
    tarvex::WorkLock held;
    ASSERT_EQ(held.acquire(work + QStringLiteral("5.0/"), nullptr), tarvex::WorkLock::Acquired);
    const kvtest::RunResult r = run({QStringLiteral("/S")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(log(), (QStringList{kStart, QStringLiteral("Otra ejecución de tarvex está trabajando en ") + work +
                                              QStringLiteral("5.0/; esta ejecución termina sin tocar la carpeta")}));
    EXPECT_TRUE(tvtest::filesIn(work + QStringLiteral("5.0")).isEmpty());
}

TEST_F(Process, ATerminationSignalEndsARunPromptly)
{
    // A package that arrives slowly from the shared folder: a byte now, the next in a minute.
    extraEnvironment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KV_FAULT_SHIM));
    extraEnvironment.insert(QStringLiteral("KV_LECTURA_LENTA"), QStringLiteral("/fuente/PROG.EXE.13.ZIP"));
    extraEnvironment.insert(QStringLiteral("KV_LECTURA_PAUSA_MS"), QStringLiteral("60000"));
    kvtest::writeFile(work + QStringLiteral("5.0/PROG.EXE.12.ZIP"), "anterior");

    auto p = start();
    const QString temp = work + QStringLiteral("5.0/Temp.PROG.EXE.13.ZIP");
    QDeadlineTimer deadline(30000);
    while (!QFile::exists(temp) && !deadline.hasExpired()) QThread::msleep(20);
    ASSERT_TRUE(QFile::exists(temp)) << "the copy did not start";
    QElapsedTimer sent;
    sent.start();
    ASSERT_TRUE(kvtest::signalChild(*p, SIGTERM));
    const kvtest::RunResult r = finish(*p, 30000);
    ASSERT_TRUE(r.finished);
    EXPECT_LT(sent.elapsed(), 20000) << "the run waited for the slow read";
    EXPECT_EQ(r.exitCode, 128 + SIGTERM);
    const QStringList lines = log();
    EXPECT_EQ(lines.mid(lines.size() - 2), (QStringList{QStringLiteral("Bajar Archivo (/5.0) PROG.EXE.13.ZIP"),
                                                        QStringLiteral("Ejecución interrumpida por SIGTERM")}));
    EXPECT_FALSE(QFile::exists(temp));
    EXPECT_EQ(kvtest::readFile(work + QStringLiteral("5.0/PROG.EXE.12.ZIP")), QByteArray("anterior"));
    EXPECT_FALSE(QFile::exists(work + QStringLiteral("5.0/PROG.EXE.13.ZIP")));
}

namespace {

// Core dumps are off for the process: the kernel's limit for a core file is 0, soft and hard, and
// the process is not dumpable (its /proc entries then belong to root, not to the user it runs as).
void expectNoCoreDump(const QProcess& p)
{
    const QString proc = QStringLiteral("/proc/%1/").arg(p.processId());
    const QString limits = QString::fromUtf8(kvtest::readFile(proc + QStringLiteral("limits")));
    EXPECT_TRUE(limits.contains(QRegularExpression(QStringLiteral("Max core file size\\s+0\\s+0\\s")))) << limits.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(proc + QStringLiteral("environ")).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "a dumpable process owns its /proc entries";
}

}  // namespace

// What a run holds (a proxy's password) and what tarvex-firmar holds (the publisher's private key)
// never reaches a core file: seen from outside while each waits, run as a user who is not root.
TEST_F(Process, NoCoreFileCanHoldAPasswordOrTheSigningKey)
{
    const auto user = kvtest::unprivilegedUser();
    if (!user) GTEST_SKIP() << "no user who is not root to run the programs as";
    ASSERT_NE(user->uid, 0u);

    // tarvex /S, its request for the list sent through the proxy, on a server that never answers.
    const QString www = home.folder(QStringLiteral("www"));
    const QString requests = home.file(QStringLiteral("peticiones.hex"));
    auto server = kvtest::PeerProcess::python(QStringLiteral("http_peer.py"),
                                              {QStringLiteral("--root"), www, QStringLiteral("--requests"), requests,
                                               QStringLiteral("--rule"), QStringLiteral("LSTCOMP.TXT=silent")});
    auto proxy = kvtest::PeerProcess::python(QStringLiteral("proxy_peer.py"),
                                             {QStringLiteral("--user"), QStringLiteral("ana"), QStringLiteral("--password"),
                                              QStringLiteral("Cl@ve")});
    home.writeIni(QStringLiteral("TipCon"), QStringLiteral("2"));
    home.writeIni(QStringLiteral("Srv"), QStringLiteral("127.0.0.1:%1").arg(server->port()));
    home.writeIni(QStringLiteral("EsperaRed"), QStringLiteral("60"));
    home.writeIni(QStringLiteral("Proxy"), QStringLiteral("http://ana:Cl%40ve@127.0.0.1:%1").arg(proxy->port()));
    kvtest::giveTo(*user, home.path());
    {
        auto p = kvtest::startProgramAs(*user, QStringLiteral("tarvex"), {QStringLiteral("/S")}, environment());
        ASSERT_TRUE(kvtest::waitUntil([&] { return !kvtest::readFile(requests).isEmpty(); }))
            << "the request never came: " << kvtest::readFile(home.dailyLogPath(QDate::currentDate())).toStdString()
            << p->readAllStandardError().toStdString();
        expectNoCoreDump(*p);
        ASSERT_TRUE(kvtest::signalChild(*p, SIGTERM));
        EXPECT_EQ(kvtest::finishProgram(*p, 30000).exitCode, 128 + SIGTERM);
    }

    // tarvex-firmar, its key read, while it hashes a package that is read slowly.
    const QString folder = home.folder(QStringLiteral("publicar/5.0_w"));
    kvtest::writeFile(folder + QStringLiteral("/LSTCOMP.TXT"), "PROG.EXE|13\r\n");
    kvtest::writeFile(folder + QStringLiteral("/PROG.EXE.13.ZIP"), tvtest::package("paquete"));
    kvtest::giveTo(*user, home.path());
    const QString key = home.file(QStringLiteral("publicar/clave.pem"));
    ASSERT_EQ(kvtest::runProgramAs(*user, QStringLiteral("tarvex-firmar"), {QStringLiteral("generar"), key}, environment(), 30000)
                  .exitCode,
              0);
    QProcessEnvironment slow = environment();
    slow.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KV_FAULT_SHIM));
    slow.insert(QStringLiteral("KV_LECTURA_LENTA"), QStringLiteral("PROG.EXE.13.ZIP"));
    slow.insert(QStringLiteral("KV_LECTURA_BLOQUE"), QStringLiteral("64"));
    slow.insert(QStringLiteral("KV_LECTURA_PAUSA_MS"), QStringLiteral("200"));
    auto firmar = kvtest::startProgramAs(*user, QStringLiteral("tarvex-firmar"), {QStringLiteral("firmar"), key, folder}, slow);
    ASSERT_TRUE(firmar->waitForStarted(10000));
    QThread::msleep(700);
    ASSERT_EQ(firmar->state(), QProcess::Running) << firmar->readAllStandardError().toStdString();
    expectNoCoreDump(*firmar);
    kvtest::stopProcess(*firmar);
}

TEST_F(Process, ACopyThatTheDiskDoesNotKeepStopsTheRunAndKeepsTheOldPackage)
{
    // The copied package's fsync fails, as on a disk that lost the write: the copy is not put in
    // place, the package of the version before stays, and the run fails with the write error.
    kvtest::writeFile(work + QStringLiteral("5.0/PROG.EXE.12.ZIP"), "anterior");
    extraEnvironment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KV_FAULT_SHIM));
    extraEnvironment.insert(QStringLiteral("KV_FALLA_FSYNC"), QStringLiteral("/Temp.PROG.EXE.13.ZIP"));
    const kvtest::RunResult r = run();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    const QString temp = work + QStringLiteral("5.0/Temp.PROG.EXE.13.ZIP");
    EXPECT_EQ(log().last(), QStringLiteral("Error: No se pudo escribir el archivo ") + temp + QStringLiteral(": ") + kv::errnoText(EIO))
        << log().join(u'\n').toStdString();
    EXPECT_EQ(tvtest::filesIn(work + QStringLiteral("5.0")),
              (QStringList{QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.12.ZIP")}));
    EXPECT_EQ(kvtest::readFile(work + QStringLiteral("5.0/PROG.EXE.12.ZIP")), QByteArray("anterior"));

    // The same run on a disk that keeps its writes puts the package in place.
    extraEnvironment.clear();
    EXPECT_EQ(run().exitCode, 0);
    EXPECT_EQ(kvtest::readFile(work + QStringLiteral("5.0/PROG.EXE.13.ZIP")), tvtest::package("paquete"));
}

namespace {

using installtest::Entry;
using installtest::makeZip;
using installtest::zfile;
using installtest::zlink;

// A run with AplFix on: PROG.EXE (12 here, 13 on the server) and LIB.DLL (3 here, 4 there) are
// fetched and unpacked into the fix folder, where a shell script stands in for KV_Morvik.exe.
class InstallProcess : public Process {
protected:
    void SetUp() override
    {
        Process::SetUp();
        fix = home.folder(QStringLiteral("fix")) + QLatin1Char('/');
        record = home.file(QStringLiteral("morvik.rec"));
        home.writeIni(QStringLiteral("AplFix"), QStringLiteral("True"));
        home.writeIni(QStringLiteral("DirFix"), fix);
        home.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")},
                            {QStringLiteral("PROG.EXE"), QStringLiteral("5.0.12")},
                            {QStringLiteral("LIB.DLL"), QStringLiteral("5.0.3")},
                            {QStringLiteral("MALO.DLL"), QStringLiteral("5.0.1")}});
        kvtest::writeFile(source + QStringLiteral("LSTCOMP.TXT"), "PROG.EXE|13\r\nLIB.DLL|4\r\n");
        makeZip(source + QStringLiteral("PROG.EXE.13.ZIP"),
                {zfile(QStringLiteral("PROG.EXE"), "prog 13"), installtest::zdir(QStringLiteral("Ayuda/")),
                 zfile(QStringLiteral("Ayuda/AYUDA.HLP"), "ayuda 13")});
        makeZip(source + QStringLiteral("LIB.DLL.4.ZIP"), {zfile(QStringLiteral("LIB.DLL"), "lib 4")});
    }

    // KV_Morvik.exe in the fix folder: a script that writes, to the record, its arguments' count,
    // its working folder, every name below the fix folder, and any descriptor it inherited.
    void placeMorvik() const
    {
        const QByteArray rec = QFile::encodeName(record);
        kvtest::writeFile(fix + QStringLiteral("KV_Morvik.exe"),
                    "#!/bin/sh\n"
                    "{ echo \"args=$#\"; echo \"cwd=$(pwd)\"; find . -mindepth 1 | LC_ALL=C sort; } > '" + rec +
                        ".part'\n"
                    // What it was handed besides the standard streams: tarvex's descriptors (its
                    // working folder's lock, its log, a connection) must not reach it. ls lists its
                    // own, inherited from the script; the folder it reads and the script are left out.
                    "ls -l /proc/self/fd | awk 'NR > 1 && $9 + 0 > 2 { print $11 }' | while read -r t; do"
                    " case \"$t\" in /proc/*|*/KV_Morvik.exe) ;; *) echo \"inherited=$t\" >> '" + rec + ".part';; esac; done\n"
                        "mv '" + rec + ".part' '" + rec + "'\n");
        ASSERT_EQ(::chmod(QFile::encodeName(fix + QStringLiteral("KV_Morvik.exe")).constData(), 0755), 0);
    }

    // The record's lines once KV_Morvik.exe has written it; it runs on its own after tarvex has
    // ended, so the wait is generous. Empty when it never ran.
    QStringList morvikRecord() const
    {
        QDeadlineTimer deadline(60000);
        while (!QFileInfo::exists(record) && !deadline.hasExpired()) QThread::msleep(20);
        return QString::fromUtf8(kvtest::readFile(record)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Every name below the fix folder, hidden ones too, with what files hold.
    QStringList fixFolder() const
    {
        QStringList out;
        QDirIterator it(fix, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QFileInfo fi = it.fileInfo();
            const QString rel = QDir(fix).relativeFilePath(fi.filePath());
            if (fi.isSymLink())
                out << rel + QStringLiteral(" -> ") + fi.symLinkTarget();
            else if (fi.isDir())
                out << rel + QLatin1Char('/');
            else if (rel == QLatin1String("KV_Morvik.exe"))
                out << rel;
            else
                out << rel + QLatin1Char('=') + QString::fromUtf8(kvtest::readFile(fi.filePath()));
        }
        out.sort();
        return out;
    }

    QString desempaquetar(const QString& package) const
    {
        return QStringLiteral("Desempaquetar ") + work + QStringLiteral("5.0/") + package;
    }

    QString fix, record;
};

const QStringList kGoodFix = {QStringLiteral("Ayuda/"), QStringLiteral("Ayuda/AYUDA.HLP=ayuda 13"),
                              QStringLiteral("KV_Morvik.exe"), QStringLiteral("LIB.DLL=lib 4"),
                              QStringLiteral("PROG.EXE=prog 13")};

}  // namespace

// The whole unattended run needs no display and no platform of the toolkit: no widget is made, so
// a platform that cannot be loaded changes nothing.
TEST_F(InstallProcess, AnUnattendedRunUnpacksItsPackagesIntoTheFixFolderThenStartsKvMorvik)
{
    placeMorvik();
    kvtest::writeFile(fix + QStringLiteral("PROG.EXE"), "prog 11");
    // A leftover of a copy that was killed (not a zip: unpacking it would fail the run), and an
    // older package that the clean-up removes before the install.
    kvtest::writeFile(work + QStringLiteral("5.0/Temp.VIEJO.DLL.2.ZIP"), "parte");
    makeZip(work + QStringLiteral("5.0/PROG.EXE.12.ZIP"), {zfile(QStringLiteral("VIEJO.TXT"), "12")});
    const QString prom = home.folder(QStringLiteral("prom"));
    home.writeIni(QStringLiteral("MetricasProm"), prom);
    extraEnvironment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("ninguna"));

    const kvtest::RunResult r = run({QStringLiteral("/S")});

    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.err, QString());
    EXPECT_EQ(r.out, QString());
    const QByteArray metrics = kvtest::readFile(prom + QStringLiteral("/tarvex.prom"));
    for (const char* line : {"\ntarvex_ultima_ejecucion_exito 1\n", "\ntarvex_paquetes_bajados 2\n", "\ntarvex_paquetes_instalados 2\n"})
        EXPECT_TRUE(metrics.contains(line)) << line << " in:\n" << metrics.toStdString();
    EXPECT_EQ(log(), (QStringList{kStart, QStringLiteral("Bajar Archivo (/5.0) LSTCOMP.TXT"), QStringLiteral("Archivo Copiado"),
                                  QStringLiteral("LstComp_Arm"), QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"),
                                  QStringLiteral("LIB.DLL VrsLoc:3 VRsRmt:4"),
                                  QStringLiteral("Bajar Archivo (/5.0) LIB.DLL.4.ZIP"), QStringLiteral("Archivo Copiado"),
                                  QStringLiteral("Limpiando versiones viejas"),
                                  QStringLiteral("Bajar Archivo (/5.0) PROG.EXE.13.ZIP"), QStringLiteral("Archivo Copiado"),
                                  QStringLiteral("Limpiando versiones viejas"), QStringLiteral("TmpLimp"),
                                  desempaquetar(QStringLiteral("LIB.DLL.4.ZIP")),
                                  desempaquetar(QStringLiteral("PROG.EXE.13.ZIP")),
                                  QStringLiteral("LIB.DLL.4.ZIP: reemplazó 0 archivos y agregó 1 archivo"),
                                  QStringLiteral("PROG.EXE.13.ZIP: reemplazó 1 archivo y agregó 1 archivo"),
                                  QStringLiteral("Actualización aplicada completa en ") + fix + QStringLiteral(": 2 paquete(s)"),
                                  QStringLiteral("Fin")}));
    EXPECT_EQ(tvtest::filesIn(work + QStringLiteral("5.0")),
              (QStringList{QStringLiteral("LIB.DLL.4.ZIP"), QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.13.ZIP")}));
    EXPECT_EQ(fixFolder(), kGoodFix);

    // KV_Morvik.exe ran, with no arguments, in the fix folder, once everything was in place.
    const QStringList rec = morvikRecord();
    ASSERT_FALSE(rec.isEmpty()) << "KV_Morvik.exe did not run";
    EXPECT_EQ(rec, (QStringList{QStringLiteral("args=0"), QStringLiteral("cwd=") + QDir(fix).canonicalPath(),
                                QStringLiteral("./Ayuda"), QStringLiteral("./Ayuda/AYUDA.HLP"),
                                QStringLiteral("./KV_Morvik.exe"), QStringLiteral("./LIB.DLL"),
                                QStringLiteral("./PROG.EXE")}));
}

TEST_F(InstallProcess, APackageThatDoesNotUnpackFailsTheRunAndInstallsNothing)
{
    struct Case {
        const char* label;
        QList<Entry> entries;
        std::function<void(const QString& package)> spoil;
        const char* reason;
    };
    Entry big = zfile(QStringLiteral("MALO.DLL"), QByteArray(50000, 'm'));
    Entry last = zfile(QStringLiteral("MALO.TXT"), "the last part of the package");
    big.store = last.store = true;
    const QString outside = home.file(QStringLiteral("fuera.txt"));
    const QList<Case> cases = {
        {"bad CRC", {big, last},
         [](const QString& pkg) { installtest::spoilCrc(pkg, "the last part of the package"); },
         "CRC"},
        {"truncated", {big, last}, [](const QString& pkg) { QFile::resize(pkg, QFileInfo(pkg).size() * 6 / 10); },
         "No se puede abrir el paquete"},
        {"an entry into the parent folder", {big, zfile(QStringLiteral("../fuera.txt"), "pwn")}, {}, "(contiene \"..\")"},
        {"an absolute entry", {big, zfile(outside, "pwn")}, {}, "(nombre absoluto)"},
        {"a link out and a file through it",
         {big, zlink(QStringLiteral("lnk"), QFile::encodeName(home.path())), zfile(QStringLiteral("lnk/fuera.txt"), "pwn")},
         {},
         "(enlace simbólico que apunta fuera de la carpeta de fixes)"},
    };
    kvtest::writeFile(source + QStringLiteral("LSTCOMP.TXT"), "PROG.EXE|13\r\nMALO.DLL|2\r\nLIB.DLL|4\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QDir(fix).removeRecursively();
        QDir(work + QStringLiteral("5.0")).removeRecursively();
        QFile::remove(record);
        QDir().mkpath(fix);
        placeMorvik();
        const QString pkg = source + QStringLiteral("MALO.DLL.2.ZIP");
        makeZip(pkg, c.entries);
        if (c.spoil) {
            // A damaged package is refused as it is fetched; the copy that an older version of
            // the program kept in the working folder is refused by the install in its turn.
            c.spoil(pkg);
            QDir().mkpath(work + QStringLiteral("5.0"));
            ASSERT_TRUE(QFile::copy(pkg, work + QStringLiteral("5.0/MALO.DLL.2.ZIP")));
        }

        const kvtest::RunResult r = run({QStringLiteral("/S")});

        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains(c.spoil ? QStringLiteral("Archivo MALO.DLL.2.ZIP no es un paquete válido")
                                           : QStringLiteral("Error desempaquetando MALO.DLL.2.ZIP")))
            << r.err.toStdString();
        const QStringList lines = log();
        if (c.spoil) {
            EXPECT_EQ(lines.filter(QStringLiteral("!!Archivo MALO.DLL.2.ZIP no es un paquete válido: ")).size(), 1)
                << lines.join(QLatin1Char('\n')).toStdString();
        }
        const qsizetype at = lines.indexOf(desempaquetar(QStringLiteral("MALO.DLL.2.ZIP")));
        ASSERT_GE(at, 0) << lines.join(QLatin1Char('\n')).toStdString();
        // The bad package is found while it is planned (a name refused, not a zip) or while it
        // is staged after every package was planned (a CRC): either way nothing is installed.
        const qsizetype reason = lines.indexOf(QStringLiteral("Error desempaquetando MALO.DLL.2.ZIP")) - 1;
        ASSERT_GT(reason, at) << lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(lines[reason].contains(QString::fromUtf8(c.reason))) << lines[reason].toStdString();
        QStringList end{QStringLiteral("Error desempaquetando MALO.DLL.2.ZIP"),
                        QStringLiteral("Actualización no aplicada: la carpeta de fixes ") + fix + QStringLiteral(" quedó como estaba")};
        if (c.spoil) end << QStringLiteral("Algunos archivos no pudieron ser bajados, revisar");
        EXPECT_EQ(lines.mid(reason + 1), end + QStringList(QStringLiteral("Fin")));
        EXPECT_EQ(fixFolder(), QStringList{QStringLiteral("KV_Morvik.exe")}) << "nothing of any package";
        EXPECT_FALSE(QFileInfo::exists(outside));
        EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral("lnk"))));
        EXPECT_FALSE(QFileInfo::exists(record)) << "KV_Morvik.exe is started only after a whole install";
    }
}

TEST_F(InstallProcess, AMissingKvMorvikIsLoggedAndFailsTheRun)
{
    const kvtest::RunResult r = run({QStringLiteral("/S")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    const QStringList lines = log();
    EXPECT_EQ(lines.mid(lines.size() - 4),
              (QStringList{QStringLiteral("PROG.EXE.13.ZIP: reemplazó 0 archivos y agregó 2 archivos"),
                           QStringLiteral("Actualización aplicada completa en ") + fix + QStringLiteral(": 2 paquete(s)"),
                           QStringLiteral("Error ejecutando ") + fix + QStringLiteral("KV_Morvik.exe :No se encontró el archivo"),
                           QStringLiteral("Fin")}));
    EXPECT_TRUE(r.err.contains(QStringLiteral("KV_Morvik.exe"))) << r.err.toStdString();
    EXPECT_EQ(fixFolder(), (QStringList{QStringLiteral("Ayuda/"), QStringLiteral("Ayuda/AYUDA.HLP=ayuda 13"),
                                        QStringLiteral("LIB.DLL=lib 4"), QStringLiteral("PROG.EXE=prog 13")}));
}

TEST_F(InstallProcess, AnEmptyDirFixUnpacksNothingAndFailsTheRun)
{
    // "DirFix=" completes to "/": the packages are fetched, but nothing is unpacked over the
    // system's files and no KV_Morvik.exe is started from the root. The run sees a folder of the
    // test's as "/", so that a regression unpacks there and never into the machine's root.
    const kvtest::RootStandIn root({home.path()});
    if (!root.ok()) GTEST_SKIP() << root.error().toStdString();
    rootStandIn = &root;
    kvtest::writeFile(root.root() + QStringLiteral("/KV_Morvik.exe"), "#!/bin/sh\ntouch /arrancado\n");
    ASSERT_EQ(::chmod(QFile::encodeName(root.root() + QStringLiteral("/KV_Morvik.exe")).constData(), 0755), 0);
    home.writeIni(QStringLiteral("DirFix"), QStringLiteral("  "));
    const kvtest::RunResult r = run({QStringLiteral("/S")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    const QStringList lines = log();
    EXPECT_EQ(lines.mid(lines.size() - 2),
              (QStringList{QStringLiteral("La carpeta de fixes (DirFix) está vacía o es la raíz del sistema de archivos: "
                                          "no se desempaqueta nada"),
                           QStringLiteral("Fin")}));
    EXPECT_TRUE(lines.filter(QStringLiteral("Desempaquetar")).isEmpty()) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(QFile::exists(work + QStringLiteral("5.0/PROG.EXE.13.ZIP")));
    EXPECT_EQ(root.made(), QStringList{QStringLiteral("KV_Morvik.exe")}) << "nothing unpacked at the root, nothing started";
}

// The root however it is spelled, or through a link: decided on the real path, in a run that sees
// a folder of the test's as "/".
TEST_F(InstallProcess, TheRootIsNeverTheFixFolderHoweverSpelled)
{
    const kvtest::RootStandIn root({home.path()});
    if (!root.ok()) GTEST_SKIP() << root.error().toStdString();
    rootStandIn = &root;
    kvtest::writeFile(root.root() + QStringLiteral("/KV_Morvik.exe"), "#!/bin/sh\ntouch /arrancado\n");
    ASSERT_EQ(::chmod(QFile::encodeName(root.root() + QStringLiteral("/KV_Morvik.exe")).constData(), 0755), 0);
    ASSERT_TRUE(QFile::link(QStringLiteral("/"), home.file(QStringLiteral("raiz"))));
    for (const QString& dirFix : {QStringLiteral("//"), QStringLiteral("/."), QStringLiteral("/var/.."),
                                  home.file(QStringLiteral("raiz")), home.file(QStringLiteral("raiz/etc/..")),
                                  QStringLiteral("/etc/")}) {
        home.writeIni(QStringLiteral("DirFix"), dirFix);
        const kvtest::RunResult r = run({QStringLiteral("/S")});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1) << dirFix.toStdString();
        const QStringList lines = log();
        ASSERT_GE(lines.size(), 2);
        EXPECT_TRUE(lines[lines.size() - 2].startsWith(QStringLiteral("La carpeta de fixes (DirFix) ")) &&
                    lines[lines.size() - 2].endsWith(QStringLiteral(": no se desempaqueta nada")))
            << lines.join(u'\n').toStdString();
        EXPECT_TRUE(lines.filter(QStringLiteral("Desempaquetar")).isEmpty()) << lines.join(u'\n').toStdString();
        EXPECT_EQ(root.made(), QStringList{QStringLiteral("KV_Morvik.exe")}) << dirFix.toStdString();
    }
}

namespace {

// tarvex-firmar as the publisher runs it; its standard output.
QByteArray firmar(const QStringList& args)
{
    QProcess p;
    p.start(kvtest::programPath(QStringLiteral("tarvex-firmar")), args);
    const bool ended = p.waitForFinished(60000);
    EXPECT_TRUE(ended && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
        << args.join(u' ').toStdString() << ": " << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput();
}

}  // namespace

TEST_F(InstallProcess, AFolderSignedWithTarvexFirmarIsInstalledAndAlteredOnesAreRefused)
{
    placeMorvik();
    // The publisher: a key, then the folder signed; the installation: ClavePub.
    const QString keyFile = home.file(QStringLiteral("firma.pem"));
    const QString clavePub = QString::fromLatin1(firmar({QStringLiteral("generar"), keyFile}).trimmed());
    firmar({QStringLiteral("firmar"), keyFile, source, QStringLiteral("--version"), QStringLiteral("5.0"), QStringLiteral("--serie"),
            QStringLiteral("3")});
    home.writeIni(QStringLiteral("ClavePub"), clavePub);
    const QString bajar = QStringLiteral("Bajar Archivo (/5.0) ");
    const QString copiado = QStringLiteral("Archivo Copiado");
    const QString limpiando = QStringLiteral("Limpiando versiones viejas");
    const QString firma = QStringLiteral("Firma de LSTCOMP.TXT correcta (versión 5.0, serie 3)");
    auto clean = [&] {
        QDir(work + QStringLiteral("5.0")).removeRecursively();
        for (const QString& f : tvtest::filesIn(fix))
            if (f != QLatin1String("KV_Morvik.exe")) QFile::remove(fix + f);
        QDir(fix + QStringLiteral("Ayuda")).removeRecursively();
    };

    kvtest::RunResult r = run({QStringLiteral("/S")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(log(), (QStringList{kStart, bajar + QStringLiteral("LSTCOMP.TXT"), copiado, bajar + QStringLiteral("LSTCOMP.SIG"),
                                  copiado, QStringLiteral("LstComp_Arm"), firma, QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"),
                                  QStringLiteral("LIB.DLL VrsLoc:3 VRsRmt:4"), bajar + QStringLiteral("LIB.DLL.4.ZIP"),
                                  QStringLiteral("sha256 correcto: LIB.DLL.4.ZIP"), copiado, limpiando,
                                  bajar + QStringLiteral("PROG.EXE.13.ZIP"), QStringLiteral("sha256 correcto: PROG.EXE.13.ZIP"),
                                  copiado, limpiando, QStringLiteral("TmpLimp"), desempaquetar(QStringLiteral("LIB.DLL.4.ZIP")),
                                  desempaquetar(QStringLiteral("PROG.EXE.13.ZIP")),
                                  QStringLiteral("LIB.DLL.4.ZIP: reemplazó 0 archivos y agregó 1 archivo"),
                                  QStringLiteral("PROG.EXE.13.ZIP: reemplazó 0 archivos y agregó 2 archivos"),
                                  QStringLiteral("Actualización aplicada completa en ") + fix + QStringLiteral(": 2 paquete(s)"),
                                  QStringLiteral("Fin")}));
    EXPECT_EQ(fixFolder(), kGoodFix);
    EXPECT_FALSE(morvikRecord().isEmpty()) << "KV_Morvik.exe did not run";

    // Someone replaces a package on the server: it is not put in place, and not installed.
    const QByteArray published = kvtest::readFile(source + QStringLiteral("PROG.EXE.13.ZIP"));
    clean();
    makeZip(source + QStringLiteral("PROG.EXE.13.ZIP"), {zfile(QStringLiteral("PROG.EXE"), "otro programa")});
    r = run({QStringLiteral("/S")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    QStringList lines = log();
    const QString altered = QStringLiteral("!!Archivo PROG.EXE.13.ZIP no corresponde a la lista: sha256 esperado ") +
                            tarvex::sign::sha256Hex(published) + QStringLiteral(", obtenido ") +
                            tarvex::sign::fileSha256(source + QStringLiteral("PROG.EXE.13.ZIP"));
    EXPECT_EQ(lines.mid(13), (QStringList{bajar + QStringLiteral("PROG.EXE.13.ZIP"), altered, QStringLiteral("TmpLimp"),
                                          QStringLiteral("Falta el paquete PROG.EXE.13.ZIP que nombra la lista: no se instala nada"),
                                          QStringLiteral("Actualización no aplicada: la carpeta de fixes ") + fix +
                                              QStringLiteral(" quedó como estaba"),
                                          QStringLiteral("Algunos archivos no pudieron ser bajados, revisar"), QStringLiteral("Fin")}))
        << lines.join(u'\n').toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("PROG.EXE.13.ZIP"))) << r.err.toStdString();
    EXPECT_EQ(tvtest::filesIn(work + QStringLiteral("5.0")),
              (QStringList{QStringLiteral("LIB.DLL.4.ZIP"), QStringLiteral("LSTCOMP.SIG"), QStringLiteral("LSTCOMP.TXT")}));
    EXPECT_EQ(fixFolder(), (QStringList{QStringLiteral("KV_Morvik.exe")})) << "LIB.DLL 4 does not go in without PROG.EXE 13";

    // Someone changes the list on the server: nothing is fetched, nothing installed.
    kvtest::writeFile(source + QStringLiteral("PROG.EXE.13.ZIP"), published);
    clean();
    QByteArray list = kvtest::readFile(source + QStringLiteral("LSTCOMP.TXT"));
    list.replace("LIB.DLL|4", "LIB.DLL|5");
    kvtest::writeFile(source + QStringLiteral("LSTCOMP.TXT"), list);
    r = run({QStringLiteral("/S")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    const QString refused = QStringLiteral("Lista LSTCOMP.TXT rechazada, no se baja nada: La firma de LSTCOMP.TXT no corresponde a "
                                           "ClavePub: la lista o su firma fueron alteradas, o se firmaron con otra clave");
    EXPECT_EQ(log(), (QStringList{kStart, bajar + QStringLiteral("LSTCOMP.TXT"), copiado, bajar + QStringLiteral("LSTCOMP.SIG"),
                                  copiado, QStringLiteral("LstComp_Arm"), refused, QStringLiteral("Fin")}));
    EXPECT_TRUE(r.err.contains(refused)) << r.err.toStdString();
    EXPECT_EQ(fixFolder(), (QStringList{QStringLiteral("KV_Morvik.exe")}));

    // A ClavePub that is not a key is a setting that does not convert: nothing is done.
    clean();
    home.writeIni(QStringLiteral("ClavePub"), clavePub.left(20));
    r = run({QStringLiteral("/S")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(QStringLiteral("ClavePub=\"") + clavePub.left(20) + u'"')) << r.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(work + QStringLiteral("5.0")));
}

TEST_F(Process, TheSampleFolderOfTheDemoIsSignedAndInstallsWithItsClavePub)
{
    // What scripts/demo.sh runs: the shipped folder, its public key, the install.
    const QString samples = QStringLiteral(KV_TEST_SOURCE_DIR "/../samples/tarvex/");
    const QString fix = home.folder(QStringLiteral("fix")) + u'/';
    kvtest::writeFile(home.registry(), kvtest::readFile(samples + QStringLiteral("registry.reg")));
    kvtest::writeFile(work + QStringLiteral("5.0/PROG.EXE.12.ZIP"), kvtest::readFile(samples + QStringLiteral("PROG.EXE.12.ZIP")));
    home.writeIni(QStringLiteral("Srv"), samples + QStringLiteral("fuente/"));
    home.writeIni(QStringLiteral("AplFix"), QStringLiteral("True"));
    home.writeIni(QStringLiteral("DirFix"), fix);
    home.writeIni(QStringLiteral("ClavePub"), QString::fromLatin1(kvtest::readFile(samples + QStringLiteral("ClavePub.txt")).trimmed()));

    const kvtest::RunResult r = run({QStringLiteral("/S")});

    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList lines = log();
    for (const QString& line : {QStringLiteral("sha256 correcto: PROG.EXE.13.ZIP"),
                                QStringLiteral("sha256 correcto: KV_Morvik.exe.3.ZIP")})
        EXPECT_TRUE(lines.contains(line)) << line.toStdString() << "\n" << lines.join(u'\n').toStdString();
    EXPECT_EQ(tvtest::filesIn(work + QStringLiteral("5.0")),
              (QStringList{QStringLiteral("KV_Morvik.exe.3.ZIP"), QStringLiteral("LSTCOMP.SIG"), QStringLiteral("LSTCOMP.TXT"),
                           QStringLiteral("PROG.EXE.13.ZIP")}));
    // The sample's KV_Morvik.exe notes that it ran; it runs on its own after tarvex ended.
    QDeadlineTimer deadline(60000);
    while (!QFileInfo::exists(fix + QStringLiteral("KV_Morvik.ran")) && !deadline.hasExpired()) QThread::msleep(20);
    EXPECT_TRUE(QFileInfo::exists(fix + QStringLiteral("KV_Morvik.ran")));
    EXPECT_TRUE(QFileInfo::exists(fix + QStringLiteral("PROG.EXE")));
}

namespace {

const QString kCaption = QStringLiteral("Obtener Actualización");

// What the X server shows and what became of the program, for a wait that ran out.
std::string seen(const kvtest::XServer& x, QProcess& p)
{
    QStringList names;
    for (const auto& w : x.windows()) names << (w.viewable ? QStringLiteral("[visible] ") : QString()) + w.name;
    QString state = p.state() == QProcess::Running ? QStringLiteral("still running")
                                                     : QStringLiteral("ended with %1").arg(p.exitCode());
    return ("windows: " + names.join(QStringLiteral(" | ")) + "; tarvex " + state + "; its standard error: " +
            QString::fromLocal8Bit(p.readAllStandardError()))
        .toStdString();
}

// Where tarvex, and any other program, would look for a running window: the windows that are
// viewable, by title, top-most first.
qsizetype stackPosition(const QList<kvtest::XServer::Window>& windows, const QString& name)
{
    for (qsizetype i = 0; i < windows.size(); ++i)
        if (windows[i].viewable && windows[i].name == name) return i;
    return -1;
}

}  // namespace

// One window per user and program folder, found through a private folder of the user's: a
// socket that somebody else put in the shared temporary folder, under the name a window used to
// listen on, is never asked anything and cannot make a start end without a window.
TEST_F(Process, OneWindowPerProgramFolderAndNoStrangerIsAsked)
{
    kvtest::XServer x;
    ASSERT_TRUE(x.ok()) << x.error().toStdString();
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("DISPLAY"), x.display());
    const QString tmp = env.value(QStringLiteral("TMPDIR"));
    const QString key = kv::SingleInstance::key(QStringLiteral("tarvex"), home.path());
    QLocalServer stranger;
    stranger.setSocketOptions(QLocalServer::WorldAccessOption);
    ASSERT_TRUE(stranger.listen(QDir(tmp).filePath(key))) << stranger.errorString().toStdString();
    from = QDateTime::currentDateTime();

    auto first = kvtest::startProgram(QStringLiteral("tarvex"), {}, env);
    ASSERT_TRUE(x.waitFor([](const auto& w) { return kvtest::XServer::viewable(w, kCaption).size() == 1; }, 30000))
        << "no window titled exactly \"" << kCaption.toStdString() << "\"; " << seen(x, *first);
    QCoreApplication::processEvents();
    EXPECT_FALSE(stranger.hasPendingConnections()) << "a socket in the shared temporary folder was asked";

    // Another program's window covers it; a second start brings it to the front and ends.
    QProcess cover;
    cover.setProcessEnvironment(env);
    cover.start(QStringLiteral("xmessage"), {QStringLiteral("-geometry"), QStringLiteral("+0+0"), QStringLiteral("tapa")});
    ASSERT_TRUE(cover.waitForStarted(10000)) << cover.errorString().toStdString();
    ASSERT_TRUE(x.waitFor([](const auto& w) {
        const qsizetype t = stackPosition(w, kCaption), m = stackPosition(w, QStringLiteral("xmessage"));
        return t >= 0 && m >= 0 && m < t;
    }, 20000));
    auto again = kvtest::startProgram(QStringLiteral("tarvex"), {}, env);
    const kvtest::RunResult second = kvtest::finishProgram(*again, 20000);
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
    EXPECT_TRUE(x.waitFor([](const auto& w) {
        const qsizetype t = stackPosition(w, kCaption), m = stackPosition(w, QStringLiteral("xmessage"));
        return t >= 0 && m >= 0 && t < m;
    }, 20000)) << "the first window was not raised";
    EXPECT_EQ(kvtest::XServer::viewable(x.windows(), kCaption).size(), 1);
    kvtest::stopProcess(cover);
    QCoreApplication::processEvents();
    EXPECT_FALSE(stranger.hasPendingConnections());

    // A termination request closes the window.
    ASSERT_TRUE(kvtest::signalChild(*first, SIGTERM));
    const kvtest::RunResult ended = kvtest::finishProgram(*first, 20000);
    EXPECT_TRUE(ended.finished);
    EXPECT_EQ(ended.exitCode, 0) << ended.err.toStdString();

    // A private folder that somebody else opened to everybody is not trusted either: the window
    // opens, without asking the socket there, and says that it could not check.
    const QString folder = QDir(tmp).filePath(QStringLiteral("tarvex-") + QString::number(::geteuid()));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    QLocalServer inside;
    QFile::remove(folder + u'/' + key + QStringLiteral(".sock"));
    ASSERT_TRUE(inside.listen(folder + u'/' + key + QStringLiteral(".sock")));
    auto third = kvtest::startProgram(QStringLiteral("tarvex"), {}, env);
    EXPECT_TRUE(x.waitFor([](const auto& w) { return kvtest::XServer::viewable(w, kCaption).size() == 1; }, 30000));
    QCoreApplication::processEvents();
    EXPECT_FALSE(inside.hasPendingConnections());
    ASSERT_TRUE(kvtest::signalChild(*third, SIGTERM));
    EXPECT_TRUE(kvtest::finishProgram(*third, 20000).finished);
    to = QDateTime::currentDateTime();
    EXPECT_EQ(home.dailyLog(from.date(), from, to),
              QStringList{QStringLiteral("No se puede comprobar si tarvex ya está en marcha (la carpeta ") + folder +
                          QStringLiteral(" está abierta a otros usuarios (permisos 777)); se sigue sin comprobarlo")});
}
