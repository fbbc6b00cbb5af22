// The install of a run as one transaction, with tarvex as a process: a second package that
// cannot be written (a file-size limit) or does not fit (a small file system of the test's own)
// leaves the fix folder byte for byte as it was, and a tarvex killed while it moves the files in
// is undone by the next start, after which a run completes the update.

#include "file_faults.h"
#include "install_fixture.h"
#include "journal.h"
#include "program_process.h"
#include "tarvex_fixture.h"
#include "test_util.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <csignal>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using installtest::makeZip;
using installtest::zfile;

const QString kInstallFolder = QStringLiteral(".tarvex-instalacion");

const auto state = tvtest::folderState;

class TransactionProcess : public tvtest::InstallationTest {
protected:
    void SetUp() override
    {
        InstallationTest::SetUp();
        fromSourceFolder();
        fix = home.folder(QStringLiteral("fix")) + u'/';
        record = home.file(QStringLiteral("morvik.rec"));
        home.writeIni(QStringLiteral("DirFix"), fix);
        home.writeIni(QStringLiteral("AplFix"), QStringLiteral("True"));
        kvtest::writeFile(source + QStringLiteral("LSTCOMP.TXT"), "PROG.EXE|13\r\nLIB.DLL|4\r\n");
    }

    // The fix folder of an installation: the suite's programs of the versions before, and a
    // KV_Morvik.exe that leaves a record when it runs.
    void installed(const QString& folder) const
    {
        QDir().mkpath(folder + QStringLiteral("Ayuda"));
        kvtest::writeFile(folder + QStringLiteral("PROG.EXE"), "prog 12");
        kvtest::writeFile(folder + QStringLiteral("LIB.DLL"), "lib 3");
        kvtest::writeFile(folder + QStringLiteral("Ayuda/AYUDA.HLP"), "ayuda 12");
        kvtest::writeFile(folder + QStringLiteral("KV_Morvik.exe"), "#!/bin/sh\necho ran > '" + QFile::encodeName(record) + "'\n");
        ::chmod(QFile::encodeName(folder + QStringLiteral("KV_Morvik.exe")).constData(), 0755);
    }

    // Runs tarvex /S (or `mode`) with a file system of `size` mounted over the fix folder, in a mount
    // namespace of its own: the fix folder starts as a copy of `before` and ends copied into
    // `after`. Nothing when this machine gives no mount namespace (the reason in *why).
    std::optional<kvtest::RunResult> runOnSmallFileSystem(const QString& before, const QString& after, const QString& size,
                                                          QString* why, const QString& mode = QStringLiteral("/S"))
    {
        const QString script = QStringLiteral(
                                   "mount -t tmpfs -o size=%1,mode=0755 tmpfs \"$1\" || exit 200\n"
                                   "cp -a \"$2/.\" \"$1/\" || exit 201\n"
                                   "\"$4\" \"$5\"\n"
                                   "status=$?\n"
                                   "cp -a \"$1/.\" \"$3/\" || exit 202\n"
                                   "exit $status\n")
                                   .arg(size);
        QFile::remove(home.dailyLogPath(QDate::currentDate()));
        from = QDateTime::currentDateTime();
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start(QStringLiteral("unshare"),
                {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("--"),
                 QStringLiteral("/bin/sh"), QStringLiteral("-c"), script, QStringLiteral("sh"), fix, before, after,
                 kvtest::programPath(QStringLiteral("tarvex")), mode});
        const kvtest::RunResult r = finish(p, 120000);
        if (r.finished && (r.exitCode == 200 || (r.exitCode == 1 && r.err.startsWith(QStringLiteral("unshare"))))) {
            *why = r.err.trimmed();
            return std::nullopt;
        }
        return r;
    }

    QString fix, record;
};

}  // namespace

TEST_F(TransactionProcess, ASecondPackageThatCannotBeWrittenOrDoesNotFitLeavesTheFixFolderByteForByte)
{
    // LIB.DLL.4.ZIP is taken first and fits; PROG.EXE.13.ZIP, the second, brings 40 MB (of
    // zeros: its zip is small, so that only the install meets the limit).
    makeZip(source + QStringLiteral("LIB.DLL.4.ZIP"), {zfile(QStringLiteral("LIB.DLL"), "lib 4")});
    makeZip(source + QStringLiteral("PROG.EXE.13.ZIP"),
            {zfile(QStringLiteral("PROG.EXE"), "prog 13"), zfile(QStringLiteral("Datos/GRANDE.DAT"), QByteArray(40 << 20, '\0'))});
    installed(fix);
    const auto before = state(fix);
    const QString notApplied = QStringLiteral("Actualización no aplicada: la carpeta de fixes ") + fix + QStringLiteral(" quedó como estaba");

    // A disk that fills while the second package is written (a file-size limit that the process
    // inherits): found while staging, after the first package was written.
    {
        const kvtest::FileSizeLimit full(8 << 20);
        const kvtest::RunResult r = run();
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1);
    }
    QStringList lines = log();
    EXPECT_TRUE(kvtest::linesInOrder(lines, {QStringLiteral("Desempaquetar ") + work + QStringLiteral("5.0/LIB.DLL.4.ZIP"),
                                             QStringLiteral("Desempaquetar ") + work + QStringLiteral("5.0/PROG.EXE.13.ZIP"),
                                             QStringLiteral("Error desempaquetando PROG.EXE.13.ZIP"), notApplied,
                                             QStringLiteral("Fin")}));
    EXPECT_TRUE(lines.filter(QStringLiteral("GRANDE.DAT")).size() == 1) << lines.join(u'\n').toStdString();
    EXPECT_EQ(state(fix), before) << "the fix folder byte for byte as before, nothing of the install left";
    EXPECT_FALSE(QFileInfo::exists(record)) << "KV_Morvik.exe is not started";

    // A fix folder on a file system of 24 MB: refused before anything is written.
    const QString copyBefore = home.folder(QStringLiteral("antes")) + u'/';
    const QString copyAfter = home.folder(QStringLiteral("despues")) + u'/';
    installed(copyBefore);
    const auto small = state(copyBefore);
    QString why;
    const auto r = runOnSmallFileSystem(copyBefore, copyAfter, QStringLiteral("24m"), &why);
    if (!r) GTEST_SKIP() << "no mount namespace for a small file system here: " << why.toStdString();
    ASSERT_TRUE(r->finished);
    EXPECT_EQ(r->exitCode, 1) << r->err.toStdString();
    lines = log();
    const QStringList space = lines.filter(QStringLiteral("No hay espacio para desempaquetar en ") + QDir::cleanPath(fix));
    ASSERT_EQ(space.size(), 1) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(space[0].contains(QStringLiteral("los paquetes declaran 40.0 MB"))) << space[0].toStdString();
    EXPECT_TRUE(kvtest::linesInOrder(lines, {space[0], notApplied, QStringLiteral("Fin")}));
    EXPECT_TRUE(lines.filter(QStringLiteral("Error desempaquetando")).isEmpty()) << "no package is to blame";
    EXPECT_EQ(state(copyAfter), small) << "the small fix folder byte for byte as before";
    EXPECT_EQ(state(fix), before) << "the mount stayed inside its namespace";
}

namespace {

// Waits until tarvex starts moving files into a folder of the fix folder, then stops it there
// (SIGSTOP): the first rename into the folder shows on inotify. Returns whether it stopped it.
bool stopWhileMovingIn(QProcess& p, const QString& folder)
{
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return false;
    ::inotify_add_watch(fd, QFile::encodeName(folder).constData(), IN_MOVED_TO);
    // The watch must see the event at once: it runs before the program when the system allows.
    sched_param high{};
    high.sched_priority = 10;
    const bool realTime = ::sched_setscheduler(0, SCHED_FIFO, &high) == 0;
    bool stopped = false;
    QDeadlineTimer deadline(120000);
    while (!stopped && !deadline.hasExpired() && p.state() == QProcess::Running) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        alignas(inotify_event) char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        for (ssize_t off = 0; off < n && !stopped;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
            if (e->len > 0 && !QByteArray(e->name).startsWith(".tarvex")) stopped = bool(kvtest::signalChild(p, SIGSTOP));
            off += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    if (realTime) {
        sched_param normal{};
        ::sched_setscheduler(0, SCHED_OTHER, &normal);
    }
    ::close(fd);
    return stopped;
}

}  // namespace

TEST_F(TransactionProcess, AKillWhileMovingInIsUndoneByTheNextStartAndTheNextRunCompletesTheUpdate)
{
    // 2500 files of the old version, and a package that replaces all of them.
    constexpr int kFiles = 2500;
    QList<installtest::Entry> entries{zfile(QStringLiteral("PROG.EXE"), "prog 13")};
    installed(fix);
    for (int i = 0; i < kFiles; ++i) {
        const QString name = QStringLiteral("Datos/R%1.RPT").arg(i, 4, 10, QLatin1Char('0'));
        kvtest::writeFile(fix + name, "viejo " + QByteArray::number(i));
        entries << zfile(name, "nuevo " + QByteArray::number(i));
    }
    makeZip(source + QStringLiteral("PROG.EXE.13.ZIP"), entries);
    makeZip(source + QStringLiteral("LIB.DLL.4.ZIP"), {zfile(QStringLiteral("LIB.DLL"), "lib 4")});
    auto before = state(fix);
    const auto count = [&](const QByteArray& prefix) {
        int n = 0;
        for (int i = 0; i < kFiles; ++i)
            n += kvtest::readFile(fix + QStringLiteral("Datos/R%1.RPT").arg(i, 4, 10, QLatin1Char('0'))).startsWith(prefix);
        return n;
    };

    // Killed while moving in: some files already new, others still old (a mix that nothing may
    // see for long). The kill may come late on a busy machine; then the run is tried again.
    bool mixed = false;
    for (int attempt = 0; attempt < 3 && !mixed; ++attempt) {
        auto p = start();
        // The program at the lowest priority, so that the watch below gets in first.
        if (p->processId() > 0) ::setpriority(PRIO_PROCESS, id_t(p->processId()), 19);
        ASSERT_TRUE(stopWhileMovingIn(*p, fix + QStringLiteral("Datos"))) << "the install never started moving files in";
        const int fresh = count("nuevo"), old = count("viejo");
        mixed = fresh > 0 && old > 0;
        ASSERT_TRUE(kvtest::signalChild(*p, SIGKILL));
        p->waitForFinished(30000);
        ASSERT_EQ(fresh + old, kFiles);
        if (!mixed) {
            // Stopped before or after the moves: put the old version back and try again.
            QDir(fix).removeRecursively();
            QDir().mkpath(fix);
            installed(fix);
            for (int i = 0; i < kFiles; ++i)
                kvtest::writeFile(fix + QStringLiteral("Datos/R%1.RPT").arg(i, 4, 10, QLatin1Char('0')), "viejo " + QByteArray::number(i));
            before = state(fix);
        }
    }
    ASSERT_TRUE(mixed) << "tarvex was never stopped in the middle of the moves";
    EXPECT_TRUE(kvtest::readFile(fix + kInstallFolder + QStringLiteral("/diario")).contains("fase moviendo"));

    // A start that installs nothing (AplFix off) first undoes the install: the whole old version.
    home.writeIni(QStringLiteral("AplFix"), QStringLiteral("False"));
    kvtest::RunResult r = run();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    QStringList lines = log();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Instalación interrumpida en ") + fix +
                                    QStringLiteral(": se deshizo, la carpeta de fixes quedó como antes de esa ejecución")))
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.value(1), QStringLiteral("Iniciar Ejecución"));
    const auto afterUndo = state(fix);
    EXPECT_EQ(afterUndo.size(), before.size());
    EXPECT_EQ(count("viejo"), kFiles);
    EXPECT_EQ(afterUndo, before) << "all old, byte for byte, and nothing of the install left";
    EXPECT_FALSE(QFileInfo::exists(fix + kInstallFolder));
    EXPECT_FALSE(QFileInfo::exists(record));

    // The next run with AplFix completes the update: all new, KV_Morvik.exe started.
    home.writeIni(QStringLiteral("AplFix"), QStringLiteral("True"));
    r = run();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    lines = log();
    EXPECT_TRUE(kvtest::linesInOrder(lines, {QStringLiteral("PROG.EXE.13.ZIP: reemplazó 2501 archivos y agregó 0 archivos"),
                                             QStringLiteral("Actualización aplicada completa en ") + fix +
                                                 QStringLiteral(": 2 paquete(s)"),
                                             QStringLiteral("Fin")}));
    EXPECT_EQ(count("nuevo"), kFiles);
    EXPECT_EQ(kvtest::readFile(fix + QStringLiteral("PROG.EXE")), "prog 13");
    EXPECT_FALSE(QFileInfo::exists(fix + kInstallFolder));
    QDeadlineTimer deadline(60000);
    while (!QFileInfo::exists(record) && !deadline.hasExpired()) QThread::msleep(20);
    EXPECT_TRUE(QFileInfo::exists(record)) << "KV_Morvik.exe did not run";
}

// The list went back from PROG.EXE 14 to 13 (14 withdrawn): the run installs 13, the package of
// the version the list names, and never 14 again, which stays in the working folder.
TEST_F(TransactionProcess, AWithdrawnVersionIsNotInstalledAgain)
{
    installed(fix);
    makeZip(source + QStringLiteral("PROG.EXE.14.ZIP"), {zfile(QStringLiteral("PROG.EXE"), "prog 14")});
    makeZip(source + QStringLiteral("PROG.EXE.13.ZIP"), {zfile(QStringLiteral("PROG.EXE"), "prog 13")});
    kvtest::writeFile(source + QStringLiteral("LSTCOMP.TXT"), "PROG.EXE|14\r\n");
    kvtest::RunResult r = run();
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(kvtest::readFile(fix + QStringLiteral("PROG.EXE")), "prog 14");

    QFile::remove(source + QStringLiteral("PROG.EXE.14.ZIP"));
    kvtest::writeFile(source + QStringLiteral("LSTCOMP.TXT"), "PROG.EXE|13\r\n");
    const QString notListed = QStringLiteral("Paquete PROG.EXE.14.ZIP no figura en la lista de esta ejecución, no se desempaqueta");
    for (int night = 0; night < 2; ++night) {
        SCOPED_TRACE(night);
        r = run();
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        const QStringList lines = log();
        EXPECT_TRUE(kvtest::linesInOrder(lines, {notListed, QStringLiteral("Desempaquetar ") + work + QStringLiteral("5.0/PROG.EXE.13.ZIP"),
                                                 QStringLiteral("Actualización aplicada completa en ") + fix +
                                                     QStringLiteral(": 1 paquete(s)"),
                                                 QStringLiteral("Fin")}))
            << lines.join(u'\n').toStdString();
        EXPECT_TRUE(lines.filter(QStringLiteral("Desempaquetar ") + work + QStringLiteral("5.0/PROG.EXE.14.ZIP")).isEmpty());
        EXPECT_EQ(kvtest::readFile(fix + QStringLiteral("PROG.EXE")), "prog 13");
        EXPECT_TRUE(QFile::exists(work + QStringLiteral("5.0/PROG.EXE.14.ZIP"))) << "left in the working folder";
    }
}

// The program's own folder in the fix folder is never taken from a package nor followed through
// a link: a package that holds a link under its name is refused, and such a link planted in the
// fix folder stops the run without anything being removed through it.
TEST_F(TransactionProcess, TheProgramsOwnCleanUpNeverFollowsALink)
{
    installed(fix);
    QDir().mkpath(fix + QStringLiteral("config"));
    kvtest::writeFile(fix + QStringLiteral("config/suite.ini"), "del usuario");
    kvtest::writeFile(fix + QStringLiteral("config/0"), "también");
    kvtest::writeFile(source + QStringLiteral("LSTCOMP.TXT"), "PROG.EXE|13\r\n");
    makeZip(source + QStringLiteral("PROG.EXE.13.ZIP"),
            {zfile(QStringLiteral("PROG.EXE"), "prog 13"), installtest::zlink(kInstallFolder, "config"),
             installtest::zlink(QStringLiteral("Ayuda/.tarvex-desempaque-1-x"), "../config")});
    const auto before = state(fix);
    kvtest::RunResult r = run();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    QStringList lines = log();
    EXPECT_EQ(lines.filter(QStringLiteral("nombre reservado para los archivos de tarvex")).size(), 1) << lines.join(u'\n').toStdString();
    EXPECT_EQ(state(fix), before);

    // A link under the folder's name, planted in the fix folder: the start cannot check it and
    // says so; the run stops; nothing behind the link is touched.
    makeZip(source + QStringLiteral("PROG.EXE.13.ZIP"), {zfile(QStringLiteral("PROG.EXE"), "prog 13")});
    QFile::remove(work + QStringLiteral("5.0/PROG.EXE.13.ZIP"));
    ASSERT_TRUE(QFile::link(fix + QStringLiteral("config"), fix + kInstallFolder));
    const auto planted = state(fix);
    r = run();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    lines = log();
    const QString cannot = QStringLiteral("No se pudo revisar la instalación interrumpida en ") + fix;
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines[0].startsWith(cannot)) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(r.err.contains(cannot)) << r.err.toStdString();
    EXPECT_EQ(state(fix), planted);
    EXPECT_EQ(kvtest::readFile(fix + QStringLiteral("config/suite.ini")), "del usuario");
    EXPECT_EQ(kvtest::readFile(fix + QStringLiteral("config/0")), "también");
    EXPECT_FALSE(QFileInfo::exists(record));
}

// A dry run on a fix folder that a killed install left half-done says so and leaves it exactly as
// it is (the real run undoes it first, then installs); on a fix folder too small for the update it
// says the real run could not do its work, and why.
TEST_F(TransactionProcess, ADryRunReportsAKilledInstallAndShortSpaceAndChangesNothing)
{
    makeZip(source + QStringLiteral("LIB.DLL.4.ZIP"), {zfile(QStringLiteral("LIB.DLL"), "lib 4")});
    makeZip(source + QStringLiteral("PROG.EXE.13.ZIP"),
            {zfile(QStringLiteral("PROG.EXE"), "prog 13"), zfile(QStringLiteral("Datos/GRANDE.DAT"), QByteArray(40 << 20, '\0'))});
    installed(fix);
    installtest::leaveKilledInstall(fix);
    const auto killed = state(fix);
    const auto workBefore = state(work);

    kvtest::RunResult r = run({QStringLiteral("/P")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    QStringList lines = log();
    EXPECT_TRUE(kvtest::linesInOrder(
        lines, {QStringLiteral("En ") + fix +
                    QStringLiteral(" hay una instalación interrumpida: la próxima ejecución la deshará (o la terminará) antes de "
                                   "seguir"),
                QStringLiteral("Se iniciaría ") + fix + QStringLiteral("KV_Morvik.exe"),
                QStringLiteral("Prueba terminada: la ejecución real podría hacer todo su trabajo"), QStringLiteral("Fin")}))
        << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral("Instalación interrumpida")).isEmpty()) << "nothing undone";
    EXPECT_EQ(state(fix), killed) << "the killed install left exactly as it was";
    EXPECT_EQ(state(work), workBefore);
    EXPECT_FALSE(QFileInfo::exists(record));

    // The real run undoes it first, then installs the update whole.
    r = run();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    lines = log();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Instalación interrumpida en ") + fix + QStringLiteral(": se deshizo")))
        << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Actualización aplicada completa en ") + fix + QStringLiteral(": 2 paquete(s)")))
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(kvtest::readFile(fix + QStringLiteral("LIB.DLL")), "lib 4");
    EXPECT_FALSE(QFileInfo::exists(fix + kInstallFolder));

    // A dry run against a fix folder on a file system of 24 MB: the update does not fit.
    const QString copyBefore = home.folder(QStringLiteral("antes")) + u'/';
    const QString copyAfter = home.folder(QStringLiteral("despues")) + u'/';
    installed(copyBefore);
    QFile::remove(work + QStringLiteral("5.0/LIB.DLL.4.ZIP"));
    const auto small = state(copyBefore);
    const auto workNow = state(work);
    QString why;
    const auto d = runOnSmallFileSystem(copyBefore, copyAfter, QStringLiteral("24m"), &why, QStringLiteral("/P"));
    if (!d) GTEST_SKIP() << "no mount namespace for a small file system here: " << why.toStdString();
    ASSERT_TRUE(d->finished);
    EXPECT_EQ(d->exitCode, 1) << d->err.toStdString();
    lines = log();
    const QStringList space = lines.filter(QStringLiteral("No hay espacio para desempaquetar en ") + QDir::cleanPath(fix));
    ASSERT_EQ(space.size(), 2) << "the reason, and the end of the dry run that repeats it: " << lines.join(u'\n').toStdString();
    EXPECT_TRUE(space[1].startsWith(QStringLiteral("Prueba terminada: la ejecución real no podría hacer todo su trabajo (No hay "
                                                   "espacio para desempaquetar en ")))
        << space[1].toStdString();
    EXPECT_EQ(state(copyAfter), small) << "the small fix folder byte for byte as before";
    EXPECT_EQ(state(work), workNow);
}

// Killed between writing the install's first journal and giving it its name (the hook of the test
// kills tarvex at that rename), the fix folder untouched: the dry run says the next run will clear
// it, and the next run does, with a line, and installs the update; updates are never blocked.
TEST_F(TransactionProcess, AKillBeforeTheFirstJournalHasItsNameNeverBlocksUpdates)
{
    makeZip(source + QStringLiteral("LIB.DLL.4.ZIP"), {zfile(QStringLiteral("LIB.DLL"), "lib 4")});
    makeZip(source + QStringLiteral("PROG.EXE.13.ZIP"), {zfile(QStringLiteral("PROG.EXE"), "prog 13")});
    installed(fix);
    const auto before = state(fix);
    extraEnvironment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KV_FAULT_SHIM));
    extraEnvironment.insert(QStringLiteral("KV_MATAR_AL_RENOMBRAR"), QStringLiteral("diario.nuevo"));
    kvtest::RunResult r = run();
    EXPECT_FALSE(r.finished && r.exitCode >= 0) << "not killed: " << r.exitCode;
    extraEnvironment.clear();
    const QString own = fix + kInstallFolder + u'/';
    EXPECT_EQ(tvtest::filesIn(own), QStringList{QStringLiteral("diario.nuevo")});
    EXPECT_FALSE(QFileInfo::exists(own + QStringLiteral("diario")));
    EXPECT_EQ(state(fix).size(), before.size() + 2) << "the install's folder and its journal, nothing else";

    const auto left = state(fix);
    r = run({QStringLiteral("/P")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    QStringList lines = log();
    EXPECT_TRUE(kvtest::linesInOrder(
        lines, {QStringLiteral("En ") + fix +
                    QStringLiteral(" hay una instalación interrumpida: la próxima ejecución la deshará (o la terminará) antes de "
                                   "seguir"),
                QStringLiteral("Prueba terminada: la ejecución real podría hacer todo su trabajo")}))
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(state(fix), left);

    r = run();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    lines = log();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines[0], QStringLiteral("Instalación interrumpida en ") + fix +
                            QStringLiteral(" al empezar, antes de tocar la carpeta de fixes: se borró su diario a medio escribir "
                                           "(.tarvex-instalacion/diario.nuevo)"));
    EXPECT_TRUE(lines.contains(QStringLiteral("Actualización aplicada completa en ") + fix + QStringLiteral(": 2 paquete(s)")))
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(kvtest::readFile(fix + QStringLiteral("PROG.EXE")), "prog 13");
    EXPECT_FALSE(QFileInfo::exists(fix + kInstallFolder));
}

// What stops the real run stops the dry run, with the same line and status: an install left that
// the real run cannot undo (a journal it refuses, one it cannot read), or a working folder it
// cannot create. Nothing is changed by either.
TEST_F(TransactionProcess, ADryRunStopsWhereTheRealRunStopsWithTheSameLineAndStatus)
{
    makeZip(source + QStringLiteral("PROG.EXE.13.ZIP"), {zfile(QStringLiteral("PROG.EXE"), "prog 13")});
    makeZip(source + QStringLiteral("LIB.DLL.4.ZIP"), {zfile(QStringLiteral("LIB.DLL"), "lib 4")});
    const QString own = fix + kInstallFolder + u'/';
    const QString cannot = QStringLiteral("No se pudo revisar la instalación interrumpida en ") + fix + QStringLiteral(": ");
    const QString missing = home.path() + QStringLiteral("/no-existe/tbj/");
    struct Case {
        const char* label;
        std::function<void()> plant;
        QString line;
    };
    const QList<Case> cases = {
        {"a journal that names a place outside",
         [&] {
             installtest::leaveKilledInstall(fix);
             kvtest::writeFile(own + QStringLiteral("diario"),
                               "tarvex-instalacion 2\nfase moviendo\narchivo 1 5 ..%00/..%00/x\nfin\n");
         },
         cannot + QStringLiteral("línea 3 del diario: ruta no válida (tiene un carácter NUL)")},
        {"a journal that cannot be read",
         [&] {
             installtest::leaveKilledInstall(fix);
             QFile::remove(own + QStringLiteral("diario"));
             ASSERT_EQ(::mkfifo(QFile::encodeName(own + QStringLiteral("diario")).constData(), 0600), 0);
         },
         cannot + QStringLiteral("el diario no es un archivo de tarvex: es una tubería (FIFO)")},
        {"a working folder in a folder that does not exist",
         [&] { home.writeIni(QStringLiteral("DirTbj"), missing); },
         QStringLiteral("Error: No se puede crear la carpeta de trabajo ") + missing +
             QStringLiteral("5.0: la carpeta que la contiene no existe")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QDir(fix).removeRecursively();
        QDir().mkpath(fix);
        installed(fix);
        home.writeIni(QStringLiteral("DirTbj"), work);
        c.plant();
        const auto fixBefore = state(fix);
        const auto workBefore = state(work);
        for (const QString& mode : {QStringLiteral("/P"), QStringLiteral("/S")}) {
            SCOPED_TRACE(mode.toStdString());
            const kvtest::RunResult r = run({mode});
            ASSERT_TRUE(r.finished);
            EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
            const QStringList lines = log();
            EXPECT_TRUE(lines.contains(c.line)) << lines.join(u'\n').toStdString();
            EXPECT_TRUE(lines.filter(QStringLiteral("podría hacer todo su trabajo")).filter(QStringLiteral("no podría")).size() ==
                        lines.filter(QStringLiteral("podría hacer todo su trabajo")).size())
                << lines.join(u'\n').toStdString();
            EXPECT_EQ(state(fix), fixBefore);
            EXPECT_EQ(state(work), workBefore);
            EXPECT_FALSE(QFileInfo::exists(missing));
        }
    }
}

// A termination signal that arrives while the files move in: the moves are finished (the install
// is whole), KV_Morvik.exe is not started, and the run ends with 128 + the signal.
TEST_F(TransactionProcess, ATerminationSignalWhileMovingInFinishesTheInstallAndStartsNothing)
{
    constexpr int kFiles = 1500;
    QList<installtest::Entry> entries{zfile(QStringLiteral("PROG.EXE"), "prog 13")};
    installed(fix);
    for (int i = 0; i < kFiles; ++i) {
        const QString name = QStringLiteral("Datos/R%1.RPT").arg(i, 4, 10, QLatin1Char('0'));
        kvtest::writeFile(fix + name, "viejo " + QByteArray::number(i));
        entries << zfile(name, "nuevo " + QByteArray::number(i));
    }
    makeZip(source + QStringLiteral("PROG.EXE.13.ZIP"), entries);
    makeZip(source + QStringLiteral("LIB.DLL.4.ZIP"), {zfile(QStringLiteral("LIB.DLL"), "lib 4")});

    auto p = start();
    if (p->processId() > 0) ::setpriority(PRIO_PROCESS, id_t(p->processId()), 19);
    ASSERT_TRUE(stopWhileMovingIn(*p, fix + QStringLiteral("Datos"))) << "the install never started moving files in";
    ASSERT_TRUE(kvtest::signalChild(*p, SIGTERM));
    ASSERT_TRUE(kvtest::signalChild(*p, SIGCONT));
    const kvtest::RunResult r = finish(*p, 120000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 128 + SIGTERM) << r.err.toStdString();
    const QStringList lines = log();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(kvtest::linesInOrder(lines, {QStringLiteral("Actualización aplicada completa en ") + fix + QStringLiteral(": 2 paquete(s)"),
                                             QStringLiteral("Ejecución interrumpida por SIGTERM")}))
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.last(), QStringLiteral("Ejecución interrumpida por SIGTERM"));
    int fresh = 0;
    for (int i = 0; i < kFiles; ++i)
        fresh += kvtest::readFile(fix + QStringLiteral("Datos/R%1.RPT").arg(i, 4, 10, QLatin1Char('0'))).startsWith("nuevo");
    EXPECT_EQ(fresh, kFiles) << "the install is whole";
    EXPECT_EQ(kvtest::readFile(fix + QStringLiteral("PROG.EXE")), "prog 13");
    EXPECT_EQ(kvtest::readFile(fix + QStringLiteral("LIB.DLL")), "lib 4");
    EXPECT_FALSE(QFileInfo::exists(fix + kInstallFolder));
    QThread::msleep(500);   // KV_Morvik.exe, had it been started, has written its record by now
    EXPECT_FALSE(QFileInfo::exists(record)) << "KV_Morvik.exe was started";
}
