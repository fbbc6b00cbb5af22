// The run history as the administrator meets it: quillon B:<Cfg> as a process against the TDS
// peer. A write cut short (a full disk, a size limit) leaves the history as it was and the next
// run's lines whole; a history that cannot be written (a link, a FIFO, another user's file, a
// read-only folder, a folder at the rotated name) never stops the backups: every database is
// still backed up, the failure is said once, the counts are true and the status is 1. Run as an
// unprivileged user where root would hide the fault.

#include "process_fixture.h"

#include "peer_process.h"
#include "test_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using apptest::RunResult;

namespace {

class HistoryTest : public apptest::PeerJobTest {
protected:
    QString historyPath() const { return home() + QStringLiteral("/quillon.Historial.jsonl"); }
    // The log lines that start so.
    QStringList linesStarting(const QString& start) const { return logMessages().filter(QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(start))); }
    // The files in bak/ of a database: its backup files and its archives.
    QStringList backupsOf(const QString& db, const QString& ending = {}) const
    {
        return filesIn(bak_).filter(QRegularExpression(QLatin1Char('^') + db + QStringLiteral("\\d{8}_\\d{6}") +
                                                       QRegularExpression::escape(ending) + QStringLiteral("$")));
    }
};

}  // namespace

// A size limit (ulimit -f) cuts the write of the history's line (as a disk that fills up): the run goes on,
// fails, says so once, and leaves the history byte for byte as it was. A last line cut by a
// crash stays a line of its own: the next run's lines are whole, and the cut line's archive is
// not purged.
TEST_F(HistoryTest, AWriteCutShortIsTakenBackAndTheNextLinesAreWhole)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--database"), QStringLiteral("Compras")});
    job(*p, {{QStringLiteral("DBs"), QStringLiteral("Ventas, Compras")}, {QStringLiteral("Zip"), QStringLiteral("0")},
             {QStringLiteral("Cop"), QStringLiteral("0")}});
    ASSERT_EQ(runJob().exitCode, 0) << log().toStdString();
    // A history of some size, so that the log stays under the limit.
    QByteArray lines = kvtest::readFile(historyPath());
    while (lines.size() < 64 * 1024) lines += lines;
    kvtest::writeFile(historyPath(), lines);
    const QByteArray before = kvtest::readFile(historyPath());

    QFile::remove(logPath());
    QThread::msleep(1100);
    // As `ulimit -f` sets it: the limit, and SIGXFSZ as it comes by default (it would end the
    // process in the middle of its write unless the program ignores it).
    QProcess quillon;
    quillon.setProgram(kvtest::programPath(QStringLiteral("quillon")));
    quillon.setArguments({QStringLiteral("B:NOCHE")});
    quillon.setProcessEnvironment(environment());
    const rlim_t bytes = rlim_t(before.size() + 100);
    quillon.setChildProcessModifier([bytes] {
        const rlimit limit{bytes, bytes};
        ::signal(SIGXFSZ, SIG_DFL);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    });
    quillon.start();
    const RunResult r = kvtest::finishProgram(quillon, 120000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1) << log().toStdString();
    EXPECT_EQ(kvtest::readFile(historyPath()), before) << "no half line left";
    EXPECT_EQ(linesStarting(QStringLiteral("No se pudo escribir el historial ")),
              QStringList{QStringLiteral("No se pudo escribir el historial %1: %2 (75)").arg(historyPath(), QString::fromLocal8Bit(std::strerror(EFBIG)))})
        << log().toStdString();
    EXPECT_EQ(backupsOf(QStringLiteral("Ventas")).size(), 2) << "backed up all the same";
    EXPECT_EQ(backupsOf(QStringLiteral("Compras")).size(), 2);
    EXPECT_TRUE(logMessages().contains(QStringLiteral("No se borran archivos anteriores: no se pudo escribir el historial")));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("Resultado: 2 de 2 bases correctas (estado de salida 1)"))) << log().toStdString();

    // A crash cut the last line after it named its archive: it stays a line of its own, and
    // what it names stays.
    const QString cut = oldFile(bak_ + QStringLiteral("Ventas20200101_000000"), 30);
    QFile f(historyPath());
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("{\"archivo\":\"" + cut.toUtf8() + "\",\"archivo_id\":\"1:2\",\"base\":\"Ven");
    f.close();
    QFile::remove(logPath());
    QThread::msleep(1100);
    ASSERT_EQ(runJob().exitCode, 0) << log().toStdString();
    const QList<QByteArray> all = kvtest::readFile(historyPath()).split('\n');
    ASSERT_GE(all.size(), 3);
    EXPECT_EQ(all.last(), QByteArray()) << "ends with a line end";
    EXPECT_TRUE(all[all.size() - 4].endsWith("\"base\":\"Ven")) << "the cut line stays as it was, alone";
    for (const QByteArray& line : all.mid(all.size() - 3, 2)) EXPECT_TRUE(QJsonDocument::fromJson(line).isObject()) << line.constData();
    EXPECT_TRUE(QFileInfo::exists(cut));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("No se borra %1: la línea %2 de %3 no se puede leer y podría nombrarlo")
                                           .arg(cut)
                                           .arg(all.size() - 3)
                                           .arg(historyPath())))
        << log().toStdString();
}

// Whatever keeps the history from being written, every database is still backed up and copied,
// the failure is said once, the counts are true, and the status is 1. The first database of
// the job is one the server does not list (that line was the first to fail).
TEST_F(HistoryTest, AHistoryThatCannotBeWrittenNeverStopsTheBackups)
{
    const auto user = kvtest::unprivilegedUser();
    if (!user) GTEST_SKIP() << "no unprivileged user to run the program as";
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--database"), QStringLiteral("Compras")});
    const QString other = home() + QStringLiteral("/otro.txt");
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* said;  // the start of the one line that says what failed
    } cases[] = {
        {"a link", [&] { QFile::link(other, historyPath()); }, "No se pudo escribir el historial "},
        {"a FIFO", [&] { ::mkfifo(QFile::encodeName(historyPath()).constData(), 0600); }, "No se pudo escribir el historial "},
        {"another user's file",
         [&] {
             kvtest::writeFile(historyPath(), "de otro\n");
             // As root the file stays root's; otherwise one the user may not write.
             ::chmod(QFile::encodeName(historyPath()).constData(), user->switched ? 0600 : 0400);
         },
         "No se pudo escribir el historial "},
        {"a read-only folder",
         [&] {
             // The files the run writes beside it are there and writable; the history cannot be made.
             for (const char* name : {"quillon.LOG", "quillon.LCK", "quillon.TMP"}) {
                 kvtest::writeFile(home() + QLatin1Char('/') + QLatin1String(name), "");
                 kvtest::giveTo(*user, home() + QLatin1Char('/') + QLatin1String(name));
             }
             ::chmod(QFile::encodeName(home()).constData(), 0555);
         },
         "No se pudo escribir el historial "},
        {"a folder at the rotated name, with a full history",
         [&] {
             QDir().mkpath(home() + QStringLiteral("/quillon.Historial.1.jsonl"));
             QFile f(historyPath());
             f.open(QIODevice::WriteOnly);
             f.resize(10 << 20);
             kvtest::giveTo(*user, historyPath());
         },
         "No se pudo rotar el historial "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::chmod(QFile::encodeName(home()).constData(), 0700);
        for (const QString& f : {historyPath(), logPath(), home() + QStringLiteral("/quillon.Historial.1.jsonl")}) {
            QFile::remove(f);
            QDir(f).removeRecursively();
        }
        QDir(bak_).removeRecursively();
        QDir(copias_).removeRecursively();
        QDir(home()).mkpath(QStringLiteral("bak"));
        QDir(home()).mkpath(QStringLiteral("copias"));
        kvtest::writeFile(other, "otro\n");
        job(*p, {{QStringLiteral("DBs"), QStringLiteral("Perdida, Ventas, Compras")}});
        kvtest::giveTo(*user, home());
        c.plant();
        const RunResult r = kvtest::runProgramAs(*user, QStringLiteral("quillon"), {QStringLiteral("B:NOCHE")}, environment(), 120000);
        ::chmod(QFile::encodeName(home()).constData(), 0700);
        ASSERT_TRUE(r.finished) << "nothing waits";
        EXPECT_EQ(r.exitCode, 1) << log().toStdString() << r.err.toStdString();
        EXPECT_EQ(linesStarting(QString::fromUtf8(c.said)).size(), 1) << log().toStdString();
        EXPECT_EQ(backupsOf(QStringLiteral("Ventas"), QStringLiteral(".zip")).size(), 1) << log().toStdString();
        EXPECT_EQ(backupsOf(QStringLiteral("Compras"), QStringLiteral(".zip")).size(), 1);
        EXPECT_TRUE(QFileInfo::exists(copias_ + QStringLiteral("Ventas.zip")));
        EXPECT_TRUE(QFileInfo::exists(copias_ + QStringLiteral("Compras.zip")));
        EXPECT_TRUE(logMessages().contains(QStringLiteral("Resultado: 2 de 3 bases correctas (estado de salida 1)"))) << log().toStdString();
        EXPECT_EQ(kvtest::readFile(other), QByteArray("otro\n")) << "never written through";
    }
}
