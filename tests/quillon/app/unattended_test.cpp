// What an unattended run owes the administrator who reads only its exit status and its log:
// every database of the job accounted for, no second run that pretends to have run, a private
// single-instance folder, no wait without end, no success for a backup file that is not there,
// every volume of a split archive carried, a final command that cannot start reported, and the
// leftovers of a killed run removed. quillon B:<Cfg> as a process against the TDS peer.

#include "process_fixture.h"

#include "mMain.h"
#include "peer_process.h"
#include "single_instance.h"
#include "test_util.h"

#include <QCoreApplication>
#include <QDate>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using apptest::ProcessTest;
using apptest::RunResult;

namespace {

class UnattendedTest : public apptest::PeerJobTest {
protected:
    // Whether the log holds the line (messages of several lines allowed around it).
    bool logged(const QString& line) const { return log().contains(QLatin1Char(':') + line + QStringLiteral("\r\n")); }

    // The peer saw the cancel come about `seconds` after the request or the last progress (as it
    // measured it): the limit was read in the unit it was given in.
    static ::testing::AssertionResult cancelledWithin(kvtest::PeerProcess& p, int seconds)
    {
        const QString s = p.waitForErrorLine(QRegularExpression(QStringLiteral("^ATTENTION ([0-9.]+) s after ")));
        if (s.isNull()) return ::testing::AssertionFailure() << "the peer saw no cancel";
        const double waited = s.toDouble();
        if (waited < seconds - 0.05 || waited > seconds + 2.0)
            return ::testing::AssertionFailure() << "cancelled after " << waited << " s, the limit was " << seconds << " s";
        return ::testing::AssertionSuccess();
    }

    // Sends the signal and waits for the end; the milliseconds it took, or -1. (Whether the
    // program ended by itself shows in its log: after kStopGraceSecs it is ended, and says so.)
    static qint64 signalAndWait(QProcess& p, int sig)
    {
        QElapsedTimer clock;
        clock.start();
        const ::testing::AssertionResult sent = kvtest::signalChild(p, sig);
        EXPECT_TRUE(sent);
        if (!sent) return -1;
        return p.waitForFinished(60000) ? clock.elapsed() : -1;
    }
};

}  // namespace

// 1. A name of the job that the server does not list -- gone, in another letter case, or one
// holding ", " that the saved list cannot carry -- is reported by name and fails the run; the
// purge does not take the old archives of what was not backed up.
TEST_F(UnattendedTest, EveryDatabaseOfTheJobIsAccountedFor)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--database"),
                   QStringLiteral("Compras"), QStringLiteral("--database"), QStringLiteral("Norte, Sur")});
    job(*p, {{QStringLiteral("DBs"), QStringLiteral("Ventas, Perdida, compras, Norte, Sur")}});
    const QString old = oldFile(bak_ + QStringLiteral("Perdida20200101_0000.zip"), 30);

    const auto r = runJob();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1) << log().toStdString();
    EXPECT_EQ(filesIn(copias_), QStringList{QStringLiteral("Ventas.zip")});
    EXPECT_TRUE(QFileInfo::exists(old)) << "no purge after a database not backed up";
    for (const QString& name : {QStringLiteral("Perdida"), QStringLiteral("compras"), QStringLiteral("Norte"), QStringLiteral("Sur")})
        EXPECT_TRUE(logMessages().contains(QStringLiteral("No se encuentra la base de datos \"") + name +
                                           QStringLiteral("\" en el servidor: no se hace su copia")))
            << name.toStdString() << "\n" << log().toStdString();
    EXPECT_TRUE(logInOrder({QStringLiteral("Backup Ventas completo"),
                            QStringLiteral("No se borran archivos anteriores: fallaron 4 de 5 bases de datos"),
                            QStringLiteral("--Fin Quillon--")}));
    EXPECT_TRUE(logMessages().filter(QStringLiteral("Borrando")).isEmpty());
}

// 2. A database list longer than the INI service's read buffer is read whole.
TEST_F(UnattendedTest, ALongDatabaseListIsReadWhole)
{
    QStringList args{QStringLiteral("--backup-size"), QStringLiteral("4096")};
    QStringList names;
    for (int i = 1; i <= 50; ++i) {
        names << QStringLiteral("Base de datos número %1").arg(i, 2, 10, QLatin1Char('0'));
        args << QStringLiteral("--database") << names.last();
    }
    auto p = peer(args);
    const QString list = names.join(QStringLiteral(", "));
    ASSERT_GT(list.size(), 1100);
    job(*p, {{QStringLiteral("DBs"), list}, {QStringLiteral("Zip"), QStringLiteral("0")},
             {QStringLiteral("Cop"), QStringLiteral("0")}});
    const auto r = runJob();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << log().toStdString();
    const QStringList files = filesIn(bak_);
    EXPECT_EQ(files.size(), 50);
    EXPECT_EQ(files.filter(QStringLiteral("Base de datos número 50")).size(), 1);
    EXPECT_TRUE(logMessages().contains(QStringLiteral("Backup Base de datos número 50 completo")));
}

// 3, 4, 5. A second unattended start while one runs refuses with its own status and says why;
// the lock and the socket are in a folder of the user's own, closed to others; SIGTERM during
// the backup cancels it on the server and ends the first run with status 1.
TEST_F(UnattendedTest, ASecondStartRefusesAndSigtermCancelsTheRunningBackup)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--step-delay"),
                   QStringLiteral("200")});
    job(*p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}});
    auto first = start({QStringLiteral("B:NOCHE")}, environment());
    ASSERT_TRUE(waitForLogLine(QStringLiteral("Backup Ventas: 4%"), 60000)) << log().toStdString();

    const auto second = run({QStringLiteral("b:noche")});
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(second.exitCode, quillon::ExitAlreadyRunning);
    EXPECT_TRUE(logMessages().contains(QStringLiteral("No se ejecuta la copia desatendida de \"NOCHE\": Quillon ya está "
                                                      "en marcha para este usuario en la carpeta ") + home()))
        << log().toStdString();
    EXPECT_EQ(logMessages().count(QStringLiteral("--Inicio Quillon--")), 1);

    const QString folder = home() + QStringLiteral("/tmp/quillon-") + QString::number(::geteuid());
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    const QString key = kv::SingleInstance::key(QStringLiteral("quillon"), home());
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{key + QStringLiteral(".lock"), key + QStringLiteral(".sock")}));

    const qint64 took = signalAndWait(*first, SIGTERM);
    ASSERT_GE(took, 0) << "SIGTERM must end the run";
    EXPECT_EQ(first->exitCode(), 1);
    EXPECT_TRUE(logInOrder({QStringLiteral("Recibida la señal SIGTERM: Quillon se detiene"),
                            QStringLiteral("Se canceló el backup en el servidor porque se pidió detener la copia (20201: The "
                                           "backup was cancelled on the server: the program was asked to stop)"),
                            QStringLiteral("Exe_BackUp Ejecución interrumpida por la señal SIGTERM (18)"),
                            QStringLiteral("--Fin Quillon--")}));
    EXPECT_TRUE(logMessages().filter(QStringLiteral("no terminó")).isEmpty()) << "it ended by itself";
    EXPECT_TRUE(logMessages().filter(QStringLiteral("Listo")).isEmpty());
    EXPECT_TRUE(peerSaid(*p, QStringLiteral("CANCELLED Ventas")));
}

// 4. A single-instance folder that is not the user's own and private is never trusted: nobody
// else's socket is asked anything, and the run goes on (and says it could not check).
TEST_F(UnattendedTest, ASingleInstanceFolderOfSomebodyElseIsNotTrusted)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas")});
    job(*p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}, {QStringLiteral("Zip"), QStringLiteral("0")},
             {QStringLiteral("Cop"), QStringLiteral("0")}});
    const QString folder = home() + QStringLiteral("/tmp/quillon-") + QString::number(::geteuid());
    const QString key = kv::SingleInstance::key(QStringLiteral("quillon"), home());
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QFile::setPermissions(elsewhere.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    struct Case {
        const char* what;
        std::function<void()> make;
        QString problem;
    } cases[] = {
        {"open to everybody", [&] { ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0700), 0);
                                    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0); },
         QStringLiteral("la carpeta ") + folder + QStringLiteral(" está abierta a otros usuarios (permisos 777)")},
        {"a link to a private folder", [&] { ASSERT_TRUE(QFile::link(elsewhere.path(), folder)); },
         folder + QStringLiteral(" no es una carpeta")},
        {"somebody else's", [&] {
             if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
             ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0700), 0);
             ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0); },
         QStringLiteral("la carpeta ") + folder + QStringLiteral(" es de otro usuario (uid 65534)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(folder);
        QDir(folder).removeRecursively();
        c.make();
        if (::testing::Test::IsSkipped()) return;
        // Whoever owns the folder listens where the program would ask a running copy.
        QLocalServer stranger;
        QFile::remove(folder + QLatin1Char('/') + key + QStringLiteral(".sock"));
        const bool listening = QFileInfo(folder).isSymLink() || stranger.listen(folder + QLatin1Char('/') + key + QStringLiteral(".sock"));
        EXPECT_TRUE(listening);
        QFile::remove(logPath());

        const auto r = runJob();
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << log().toStdString();
        EXPECT_TRUE(logInOrder({QStringLiteral("--Inicio Quillon--"),
                                QStringLiteral("No se puede comprobar si Quillon ya está en marcha (") + c.problem +
                                    QStringLiteral("); se sigue sin comprobarlo"),
                                QStringLiteral("Backup Ventas completo"), QStringLiteral("--Fin Quillon--")}));
        QCoreApplication::processEvents();
        EXPECT_FALSE(stranger.hasPendingConnections()) << "nobody else's socket is asked anything";
        stranger.close();
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    }
    QDir(folder).removeRecursively();
    QFile::remove(folder);

    // A private XDG_RUNTIME_DIR is the place of choice.
    QTemporaryDir runtime;
    ASSERT_TRUE(QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    auto withRuntime = start({QStringLiteral("B:NOCHE")}, env);
    ASSERT_TRUE(withRuntime->waitForFinished(60000));
    EXPECT_EQ(withRuntime->exitCode(), 0);
    EXPECT_TRUE(QFileInfo::exists(runtime.path() + QStringLiteral("/quillon/") + key + QStringLiteral(".lock")));
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// 5. Nothing waits for ever: a server silent after the login, a backup that stops reporting.
TEST_F(UnattendedTest, ASilentServerAndAStalledBackupEndInTime)
{
    {
        auto silent = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--silent-after-login")});
        settings("EsperaConsulta=1\r\n");
        job(*silent, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}});
        const auto r = runJob();
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(logInOrder({QStringLiteral("Conectando con ") + server(*silent),
                                QStringLiteral("El servidor SQL Server ") + server(*silent) +
                                    QStringLiteral(" no respondió en 1 segundo. Compruebe la red y la carga del servidor; se "
                                                   "puede esperar más con el ajuste EsperaConsulta; el servidor no confirmó la "
                                                   "cancelación y se cerró la conexión (20003: The server did not answer within 1 "
                                                   "seconds; the server did not acknowledge the cancel and the connection was "
                                                   "closed)"),
                                QStringLiteral("No esta conectado"), QStringLiteral("--Fin Quillon--")}));
        EXPECT_TRUE(cancelledWithin(*silent, 1));
    }
    {
        QFile::remove(logPath());
        auto stalling = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--database"),
                              QStringLiteral("Compras"), QStringLiteral("--stall"), QStringLiteral("Ventas")});
        settings("EsperaBackup=1\r\n");
        job(*stalling, {{QStringLiteral("DBs"), QStringLiteral("Ventas, Compras")}});
        const QString old = oldFile(bak_ + QStringLiteral("Compras20200101_0000.zip"), 30);
        const auto r = runJob();
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(logInOrder({QStringLiteral("Backup Ventas: 50%"),
                                QStringLiteral("El backup no avanzó en 1 segundo y se canceló en el servidor. Compruebe la "
                                               "carga y los discos del servidor; se puede esperar más con el ajuste EsperaBackup "
                                               "(20003: The backup reported no progress for 1 seconds and was cancelled on the "
                                               "server)"),
                                QStringLiteral("Iniciando backup de Compras..."), QStringLiteral("Backup Compras completo"),
                                QStringLiteral("No se borran archivos anteriores: fallaron 1 de 2 bases de datos")}));
        EXPECT_TRUE(peerSaid(*stalling, QStringLiteral("CANCELLED Ventas")));
        EXPECT_TRUE(cancelledWithin(*stalling, 1));
        EXPECT_EQ(filesIn(copias_), QStringList{QStringLiteral("Compras.zip")});
        EXPECT_TRUE(QFileInfo::exists(old));
    }
}

// 5. SIGTERM ends the run promptly with status 1, whatever step runs: a query to a silent
// server, the compression, the external archiver. What the step was writing is taken away.
TEST_F(UnattendedTest, ATerminationSignalEndsAnyStepPromptly)
{
    const QString archiver = home() + QStringLiteral("/lento.sh");
    kvtest::writeFile(archiver, "#!/bin/sh\necho $$ > \"" + (home() + QStringLiteral("/archivador.pid")).toUtf8() +
                                    "\"\nexec sleep 300\n");
    QFile::setPermissions(archiver, QFile::permissions(archiver) | QFile::ExeOwner);
    struct Case {
        const char* step;
        QStringList peerArgs;
        QByteArray settings;
        QList<QPair<QString, QString>> keys;
        QString waitFor;  // the log line after which the step is under way
    } cases[] = {
        {"query", {QStringLiteral("--silent-after-login")}, "EsperaConsulta=600\r\n", {},
         QStringLiteral("Conectando con ")},
        {"compression", {QStringLiteral("--backup-size"), QString::number(96 << 20)}, "", {},
         QStringLiteral("Comprimiendo: ")},
        {"external archiver", {}, "",
         {{QStringLiteral("UsaRAR"), QStringLiteral("1")}, {QStringLiteral("WinRARPth"), archiver}},
         QStringLiteral("Backup Ventas completo")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        QFile::remove(logPath());
        QDir(bak_).removeRecursively();
        QDir(home()).mkpath(QStringLiteral("bak"));
        auto p = peer(QStringList{QStringLiteral("--database"), QStringLiteral("Ventas")} + c.peerArgs);
        settings(c.settings);
        job(*p, QList<QPair<QString, QString>>{{QStringLiteral("DBs"), QStringLiteral("Ventas")}} + c.keys);
        auto running = start({QStringLiteral("B:NOCHE")}, environment());
        ASSERT_TRUE(waitForLogStart(c.waitFor, 60000)) << log().toStdString();
        QThread::msleep(100);
        const qint64 took = signalAndWait(*running, SIGTERM);
        ASSERT_GE(took, 0);
            EXPECT_EQ(running->exitCode(), 1);
        EXPECT_TRUE(logged(QStringLiteral("Recibida la señal SIGTERM: Quillon se detiene")));
        EXPECT_TRUE(logged(QStringLiteral("Exe_BackUp Ejecución interrumpida por la señal SIGTERM (18)"))) << log().toStdString();
        EXPECT_TRUE(logged(QStringLiteral("--Fin Quillon--")));
        EXPECT_FALSE(log().contains(QStringLiteral("no terminó"))) << "it ended by itself\n" << log().toStdString();
        EXPECT_TRUE(filesIn(bak_).filter(QStringLiteral(".part")).isEmpty()) << filesIn(bak_).join(u' ').toStdString();
        EXPECT_FALSE(QDir(copias_).exists() && !filesIn(copias_).isEmpty());
    }
    // The archiver was stopped with the run.
    const pid_t archiverPid = pid_t(QString::fromUtf8(kvtest::readFile(home() + QStringLiteral("/archivador.pid"))).trimmed().toInt());
    ASSERT_GT(archiverPid, 1);
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/%1").arg(archiverPid))) << "the archiver still runs";
}

// 6. A backup the server reported as done that left no file, or an empty one, is a failed
// database: nothing compressed, the previous good copy kept, no purge.
TEST_F(UnattendedTest, ABackupFileMissingOrEmptyIsAFailedDatabase)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--database"),
                   QStringLiteral("Vacia"), QStringLiteral("--database"), QStringLiteral("Fantasma"),
                   QStringLiteral("--empty-backup"), QStringLiteral("Vacia"), QStringLiteral("--missing-backup"),
                   QStringLiteral("Fantasma")});
    job(*p, {{QStringLiteral("DBs"), QStringLiteral("Ventas, Vacia, Fantasma")}});
    QDir(home()).mkpath(QStringLiteral("copias"));
    kvtest::writeFile(copias_ + QStringLiteral("Vacia.zip"), "copia buena");
    kvtest::writeFile(copias_ + QStringLiteral("Fantasma.zip"), "copia buena");
    const QString old = oldFile(bak_ + QStringLiteral("Ventas20200101_0000.zip"), 30);

    const auto r = runJob();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(kvtest::readFile(copias_ + QStringLiteral("Vacia.zip")), QByteArray("copia buena"));
    EXPECT_EQ(kvtest::readFile(copias_ + QStringLiteral("Fantasma.zip")), QByteArray("copia buena"));
    EXPECT_GT(QFileInfo(copias_ + QStringLiteral("Ventas.zip")).size(), 100);
    EXPECT_TRUE(QFileInfo::exists(old));
    EXPECT_TRUE(filesIn(bak_).filter(QRegularExpression(QStringLiteral("^(Vacia|Fantasma).*\\.zip$"))).isEmpty());
    const QStringList l = logMessages();
    EXPECT_EQ(l.filter(QRegularExpression(QStringLiteral("^El servidor dio por terminada la copia pero el archivo ") +
                                          QRegularExpression::escape(bak_) + QStringLiteral("Vacia\\d{8}_\\d{6} está vacío \\(53\\)$")))
                  .size(), 1) << log().toStdString();
    EXPECT_EQ(l.filter(QRegularExpression(QStringLiteral("^El servidor dio por terminada la copia pero el archivo ") +
                                          QRegularExpression::escape(bak_) + QStringLiteral("Fantasma\\d{8}_\\d{6} no existe \\(53\\)$")))
                  .size(), 1);
    EXPECT_TRUE(l.contains(QStringLiteral("No se borran archivos anteriores: fallaron 2 de 3 bases de datos")));
}

// 7. Every volume the external archiver writes is copied or moved, in volume order, to the
// copy name with the volume's own ending; volumes of an earlier, longer set at the destination
// go; a move leaves nothing behind.
TEST_F(UnattendedTest, EveryVolumeOfTheExternalArchiverTravels)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--backup-size"),
                   QStringLiteral("300000")});
    // Stand-ins for the archiver: "<program> a -v100k <archive> <file>" writes volumes of
    // 100000 bytes, named the old way (.rar, .r00, .r01) or the new way (.part1.rar, ...).
    const QString oldNaming = home() + QStringLiteral("/rar-viejo.sh");
    kvtest::writeFile(oldNaming,
                      "#!/bin/sh\n[ \"$1\" = t ] && exec test -s \"$2\"\n[ \"$1\" = a ] || exit 9\nbase=\"${3%.rar}\"\n"
                      "split -b 100000 -d -a 2 -- \"$4\" \"$base.vol\" || exit 8\n"
                      "mv -- \"$base.vol00\" \"$3\"\nmv -- \"$base.vol01\" \"$base.r00\"\nmv -- \"$base.vol02\" \"$base.r01\"\n");
    const QString newNaming = home() + QStringLiteral("/rar-nuevo.sh");
    kvtest::writeFile(newNaming,
                      "#!/bin/sh\n[ \"$1\" = t ] && exec test -s \"$2\"\n[ \"$1\" = a ] || exit 9\nbase=\"${3%.rar}\"\n"
                      "split -b 100000 -d -a 2 -- \"$4\" \"$base.vol\" || exit 8\n"
                      "for n in 0 1 2; do mv -- \"$base.vol0$n\" \"$base.part$((n + 1)).rar\"; done\n");
    for (const QString& s : {oldNaming, newNaming}) QFile::setPermissions(s, QFile::permissions(s) | QFile::ExeOwner);

    struct Case {
        const char* what;
        QString archiver;
        bool move;
        QStringList endings;
    } cases[] = {
        {"old naming, copy", oldNaming, false, {QStringLiteral(".rar"), QStringLiteral(".r00"), QStringLiteral(".r01")}},
        {"new naming, move", newNaming, true,
         {QStringLiteral(".part1.rar"), QStringLiteral(".part2.rar"), QStringLiteral(".part3.rar")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(logPath());
        QDir(bak_).removeRecursively();
        QDir(copias_).removeRecursively();
        QDir(home()).mkpath(QStringLiteral("bak"));
        QDir(home()).mkpath(QStringLiteral("copias"));
        // An earlier set had more volumes; a file of somebody else's sits beside them.
        for (const QString& stale : {QStringLiteral("Ventas.r02"), QStringLiteral("Ventas.part4.rar"), QStringLiteral("Ventas.txt")})
            kvtest::writeFile(copias_ + stale, "antiguo");
        job(*p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}, {QStringLiteral("UsaRAR"), QStringLiteral("1")},
                 {QStringLiteral("WinRARPth"), c.archiver}, {QStringLiteral("WinRARPmt"), QStringLiteral("a -v100k")},
                 {QStringLiteral("Cop"), c.move ? QStringLiteral("0") : QStringLiteral("1")},
                 {QStringLiteral("Mov"), c.move ? QStringLiteral("1") : QStringLiteral("0")}});
        const auto r = runJob();
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << log().toStdString();

        QStringList expected{QStringLiteral("Ventas.txt")};
        QStringList lines;
        const QString verb = c.move ? QStringLiteral("Moviendo: ") : QStringLiteral("Copiando: ");
        const QStringList volumes = QDir(bak_).entryList({QStringLiteral("Ventas*")}, QDir::Files);
        const QStringList moved = logMessages().filter(QRegularExpression(QLatin1Char('^') + verb));
        ASSERT_FALSE(moved.isEmpty()) << log().toStdString();
        const QString base = moved.first().mid(verb.size()).section(c.endings.first() + QStringLiteral(" a "), 0, 0);
        QByteArray joined;
        for (const QString& ending : c.endings) {
            expected << QStringLiteral("Ventas") + ending;
            lines << verb + base + ending + QStringLiteral(" a ") + copias_ + QStringLiteral("Ventas") + ending;
            const QByteArray part = kvtest::readFile(copias_ + QStringLiteral("Ventas") + ending);
            EXPECT_EQ(part.size(), 100000) << ending.toStdString();
            joined += part;
            if (!c.move) {
                EXPECT_TRUE(kvtest::readFile(base + ending) == part) << (base + ending).toStdString();
            }
        }
        EXPECT_EQ(joined.size(), 300000);
        expected.sort();
        EXPECT_EQ(filesIn(copias_), expected);
        EXPECT_TRUE(logInOrder(lines));
        if (c.move) {
            EXPECT_TRUE(filesIn(bak_).isEmpty()) << filesIn(bak_).join(u' ').toStdString();
        } else {
            EXPECT_EQ(volumes.size(), 3) << "the volumes stay where they were copied from";
        }
    }
}

// 8. A final command that cannot start fails the run, with its path and the reason in the log;
// one that starts is not waited for.
TEST_F(UnattendedTest, AFinalCommandThatCannotStartFailsTheRun)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas")});
    const QString document = home() + QStringLiteral("/informe.txt");
    kvtest::writeFile(document, "texto");
    const QString script = home() + QStringLiteral("/despues.sh");
    kvtest::writeFile(script, "#!/bin/sh\necho hecho > \"" + (home() + QStringLiteral("/marca")).toUtf8() + "\"\n");
    QFile::setPermissions(script, QFile::permissions(script) | QFile::ExeOwner);
    const QString broken = home() + QStringLiteral("/roto.sh");
    kvtest::writeFile(broken, "#!/no/existe/sh\n");
    QFile::setPermissions(broken, QFile::permissions(broken) | QFile::ExeOwner);
    struct Case {
        QString command;
        int exitCode;
        QString reason;  // empty: it starts
    } cases[] = {
        {home() + QStringLiteral("/no-existe.sh"), 1, QStringLiteral("no existe")},
        {document, 1, QStringLiteral("no es un programa ejecutable")},
        {home(), 1, QStringLiteral("es una carpeta, no un programa")},
        {QStringLiteral("orden-que-no-existe-en-ningun-sitio"), 1,
         QStringLiteral("no se encuentra ni en la carpeta del programa ni en el PATH")},
        {broken, 1, QStringLiteral("no se pudo iniciar: ")},
        {script, 0, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        QFile::remove(logPath());
        job(*p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}, {QStringLiteral("Zip"), QStringLiteral("0")},
                 {QStringLiteral("Cop"), QStringLiteral("0")}, {QStringLiteral("ExePos"), QStringLiteral("1")},
                 {QStringLiteral("Cmd"), c.command}});
        const auto r = runJob();
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, c.exitCode) << log().toStdString();
        const QStringList failed = logMessages().filter(QStringLiteral("No se pudo ejecutar el comando "));
        if (c.reason.isEmpty()) {
            EXPECT_TRUE(failed.isEmpty());
        } else {
            ASSERT_EQ(failed.size(), 1) << log().toStdString();
            EXPECT_TRUE(failed.first().startsWith(QStringLiteral("No se pudo ejecutar el comando ") + c.command +
                                                  QStringLiteral(": ") + c.reason))
                << failed.first().toStdString();
        }
    }
    QDeadlineTimer deadline(20000);
    while (!QFileInfo::exists(home() + QStringLiteral("/marca")) && !deadline.hasExpired()) QThread::msleep(50);
    EXPECT_TRUE(QFileInfo::exists(home() + QStringLiteral("/marca")));
}

// 10. A run killed in the middle of the compression leaves temporary files; the next run
// removes exactly those, and nothing else that looks like them.
TEST_F(UnattendedTest, TemporaryFilesOfAKilledRunAreRemovedByTheNext)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--backup-size"),
                   QString::number(96 << 20)});
    job(*p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}});
    QDir(home()).mkpath(QStringLiteral("copias"));
    const QStringList others{bak_ + QStringLiteral("notas.0a1b2c.part"), bak_ + QStringLiteral("Ventas.zip.123abc.part"),
                             copias_ + QStringLiteral("ajeno.zip.abcdef.part")};
    for (const QString& o : others) kvtest::writeFile(o, "de otro");

    auto killed = start({QStringLiteral("B:NOCHE")}, environment());
    // At once: the compression of 96 MiB is well under way and far from done.
    ASSERT_TRUE(waitForLogStart(QStringLiteral("Comprimiendo: "), 60000)) << log().toStdString();
    ASSERT_TRUE(kvtest::signalChild(*killed, SIGKILL));
    ASSERT_TRUE(killed->waitForFinished(20000));
    QStringList left;
    for (const QString& f : filesIn(bak_))
        if (f.contains(QStringLiteral(".part")) && !others.contains(bak_ + f)) left << bak_ + f;
    ASSERT_FALSE(left.isEmpty()) << "the compression was cut short: " << filesIn(bak_).join(u' ').toStdString();

    QFile::remove(logPath());
    const auto r = runJob();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << log().toStdString();
    for (const QString& l : left) {
        EXPECT_FALSE(QFileInfo::exists(l)) << l.toStdString();
        EXPECT_TRUE(logMessages().contains(QStringLiteral("Borrado el temporal abandonado ") + l)) << log().toStdString();
    }
    for (const QString& o : others) EXPECT_TRUE(QFileInfo::exists(o)) << o.toStdString();
    EXPECT_TRUE(logInOrder({QStringLiteral("Borrado el temporal abandonado ") + left.first(),
                            QStringLiteral("Iniciando backup de Ventas..."), QStringLiteral("Backup Ventas completo")}));
}
