// tarvex as a process in its own program folder, without a display: "/S" runs and their exit
// statuses, the daily log, a setting that does not convert, an overlapping run, and a
// termination signal in the middle of a copy.

#include "tarvex_fixture.h"
#include "test_util.h"
#include "worklock.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct RunResult {
    bool finished = false;
    int exitCode = -1;
    QString err;
};

class Process : public ::testing::Test {
protected:
    void SetUp() override
    {
        source = home.folder(QStringLiteral("fuente")) + QLatin1Char('/');
        work = home.folder(QStringLiteral("trabajo")) + QLatin1Char('/');
        home.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")},
                            {QStringLiteral("PROG.EXE"), QStringLiteral("5.0.12")},
                            {QStringLiteral("LIB.DLL"), QStringLiteral("5.0.3")}});
        home.writeIni(QStringLiteral("TipCon"), QStringLiteral("3"));
        home.writeIni(QStringLiteral("Srv"), source);
        home.writeIni(QStringLiteral("DirTbj"), work);
        home.writeIni(QStringLiteral("GrdLog"), QStringLiteral("True"));
        tvtest::put(source + QStringLiteral("LSTCOMP.TXT"), "PROG.EXE|13\r\nLIB.DLL|3\r\n");
        tvtest::put(source + QStringLiteral("PROG.EXE.13.ZIP"), "paquete");
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("TARVEX_HOME"), home.path());
        env.insert(QStringLiteral("KV_REGISTRY_FILE"), home.registry());
        return env;
    }

    std::unique_ptr<QProcess> start(const QStringList& args) const
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(environment());
        p->setProgram(kvtest::programPath(QStringLiteral("tarvex")));
        p->setArguments(args);
        p->start();
        p->waitForStarted(10000);
        return p;
    }

    RunResult finish(QProcess& p, int timeoutMs = 60000) const
    {
        RunResult r;
        r.finished = p.waitForFinished(timeoutMs);
        if (!r.finished) {
            p.kill();
            p.waitForFinished(3000);
        }
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    RunResult run(const QStringList& args)
    {
        from = QDateTime::currentDateTime();
        auto p = start(args);
        const RunResult r = finish(*p);
        to = QDateTime::currentDateTime();
        return r;
    }

    QStringList log() const { return home.dailyLog(from.date(), from, to); }

    tvtest::Home home;
    QString source, work;
    QDateTime from, to;
};

const QString kStart = QStringLiteral("Iniciar Ejecución");

}  // namespace

TEST_F(Process, AnUnattendedDirectorioRun)
{
    const RunResult r = run({QStringLiteral(" /s ")});
    ASSERT_TRUE(r.finished) << "nothing may wait for a person";
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(log(), (QStringList{kStart, QStringLiteral("Bajar Archivo (/5.0) LSTCOMP.TXT"), QStringLiteral("Archivo Copiado"),
                                  QStringLiteral("LstComp_Arm"), QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"),
                                  QStringLiteral("LIB.DLL VrsLoc:3 VRsRmt:3"),
                                  QStringLiteral("Bajar Archivo (/5.0) PROG.EXE.13.ZIP"), QStringLiteral("Archivo Copiado"),
                                  QStringLiteral("Limpiando versiones viejas"), QStringLiteral("Fin")}));
    EXPECT_EQ(tvtest::bytes(work + QStringLiteral("5.0/PROG.EXE.13.ZIP")), QByteArray("paquete"));
}

TEST_F(Process, RunsThatFailEndNonZero)
{
    // A package missing in the shared folder: stopped by "Error: ", and the program still ends.
    QFile::remove(source + QStringLiteral("PROG.EXE.13.ZIP"));
    RunResult r = run({QStringLiteral("/S")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(log().last().startsWith(QStringLiteral("Error: No se encuentra el archivo ")));
    EXPECT_TRUE(r.err.contains(QStringLiteral("Error: No se encuentra el archivo "))) << r.err.toStdString();

    // A connection type outside 1-4 runs to "Fin" and fetches nothing.
    home.writeIni(QStringLiteral("TipCon"), QStringLiteral("0"));
    QFile::remove(home.file(from.date().toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".log")));
    r = run({QStringLiteral("/S")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(log(), (QStringList{kStart, QStringLiteral("Fin")}));
}

TEST_F(Process, ASettingThatDoesNotConvertEndsAtOnceWithoutAScreen)
{
    home.writeIni(QStringLiteral("TipCon"), QStringLiteral("dos"));
    RunResult r = run({QStringLiteral("/S")});
    ASSERT_TRUE(r.finished) << "no box may wait";
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(QStringLiteral("TipCon=\"dos\""))) << r.err.toStdString();
    const QStringList lines = log();
    ASSERT_EQ(lines.size(), 1) << "GrdLog was read as on before TipCon";
    EXPECT_TRUE(lines.first().contains(QStringLiteral("TipCon=\"dos\"")));
    EXPECT_FALSE(QFileInfo::exists(work + QStringLiteral("5.0"))) << "nothing was done";

    // Before GrdLog: standard error only.
    QFile::remove(home.file(from.date().toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".log")));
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

TEST_F(Process, AnOverlappingRunLeavesTheFolderAlone)
{
    QDir().mkpath(work + QStringLiteral("5.0"));
    tarvex::WorkLock held;
    ASSERT_EQ(held.acquire(work + QStringLiteral("5.0/"), nullptr), tarvex::WorkLock::Acquired);
    const RunResult r = run({QStringLiteral("/S")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(log(), (QStringList{kStart, QStringLiteral("Otra ejecución de tarvex está trabajando en ") + work +
                                              QStringLiteral("5.0/; esta ejecución termina sin tocar la carpeta")}));
    EXPECT_TRUE(tvtest::filesIn(work + QStringLiteral("5.0")).isEmpty());
}

TEST_F(Process, ATerminationSignalEndsARunPromptly)
{
    // A package that arrives slowly: a pipe that the test feeds and never closes.
    const QString pkg = source + QStringLiteral("PROG.EXE.13.ZIP");
    QFile::remove(pkg);
    ASSERT_EQ(::mkfifo(QFile::encodeName(pkg).constData(), 0644), 0);
    const int feed = ::open(QFile::encodeName(pkg).constData(), O_RDWR);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(::write(feed, "parte", 5), 5);
    tvtest::put(work + QStringLiteral("5.0/PROG.EXE.12.ZIP"), "anterior");

    from = QDateTime::currentDateTime();
    auto p = start({QStringLiteral("/S")});
    const QString temp = work + QStringLiteral("5.0/Temp.PROG.EXE.13.ZIP");
    QDeadlineTimer deadline(30000);
    while (tvtest::bytes(temp) != "parte" && !deadline.hasExpired()) QThread::msleep(20);
    ASSERT_EQ(tvtest::bytes(temp), QByteArray("parte")) << "the copy did not start";
    ::kill(pid_t(p->processId()), SIGTERM);
    const RunResult r = finish(*p, 30000);
    to = QDateTime::currentDateTime();
    ::close(feed);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 128 + SIGTERM);
    const QStringList lines = log();
    EXPECT_EQ(lines.mid(lines.size() - 2), (QStringList{QStringLiteral("Bajar Archivo (/5.0) PROG.EXE.13.ZIP"),
                                                        QStringLiteral("Ejecución interrumpida por SIGTERM")}));
    EXPECT_FALSE(QFile::exists(temp));
    EXPECT_EQ(tvtest::bytes(work + QStringLiteral("5.0/PROG.EXE.12.ZIP")), QByteArray("anterior"));
    EXPECT_FALSE(QFile::exists(work + QStringLiteral("5.0/PROG.EXE.13.ZIP")));
}
