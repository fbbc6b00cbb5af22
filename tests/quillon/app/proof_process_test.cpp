// Every backup proven before its file goes, as the administrator sees it: quillon B:<Cfg> as a
// process against the TDS peer. The server reads each backup back (or restores it under a name
// of its own and checks the copy) before the backup counts; a damaged, cut or badly archived
// backup fails its database and keeps the previous good copy; each database of the job gets a
// line in the run history; the final command and the monitoring are told the outcome.

#include "process_fixture.h"

#include "file_sha256.h"
#include "peer_process.h"
#include "test_util.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <sys/stat.h>

using apptest::ProcessTest;
using apptest::RunResult;

namespace {

class ProofTest : public apptest::PeerJobTest {
protected:
    void SetUp() override
    {
        PeerJobTest::SetUp();
        datos_ = home() + QStringLiteral("/datos/");
        QDir(home()).mkpath(QStringLiteral("datos"));
    }

    // The peer, with its data folder in the test's folder and the statements it runs told.
    std::unique_ptr<kvtest::PeerProcess> peer(const QStringList& args) const
    {
        return PeerJobTest::peer(QStringList{QStringLiteral("--data-dir"), datos_, QStringLiteral("--verbose")} + args);
    }

    // The run history's lines, parsed.
    QList<QJsonObject> history() const
    {
        QList<QJsonObject> out;
        const QByteArray text = kvtest::readFile(home() + QStringLiteral("/quillon.Historial.jsonl"));
        for (const QByteArray& line : text.split('\n')) {
            if (line.isEmpty()) continue;
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            EXPECT_TRUE(doc.isObject()) << line.toStdString();
            out << doc.object();
        }
        return out;
    }
    static QJsonObject lineOf(const QList<QJsonObject>& lines, const QString& base)
    {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->value(QStringLiteral("base")).toString() == base) return *it;
        return {};
    }

    // The lines the peer told about what it was asked to do (RESTORE, CHECKDB, DROPPED, ...).
    static QStringList told(kvtest::PeerProcess& p, const QString& start)
    {
        QCoreApplication::processEvents();
        QStringList out;
        for (const QString& line : p.errors().split(QLatin1Char('\n')))
            if (line.startsWith(start)) out << line;
        return out;
    }


    // Every database the peer dropped was a scratch database of a drill, and every restore went
    // to one, without REPLACE.
    static void onlyScratchTouched(kvtest::PeerProcess& p)
    {
        static const QRegularExpression scratch(QStringLiteral("^QuillonPrueba_[0-9a-f]{16}$"));
        for (const QString& line : told(p, QStringLiteral("DROPPED ")))
            EXPECT_TRUE(scratch.match(line.mid(8)).hasMatch()) << line.toStdString();
        for (const QString& line : told(p, QStringLiteral("RESTORE "))) {
            EXPECT_TRUE(scratch.match(line.section(u' ', 1, 1)).hasMatch()) << line.toStdString();
            EXPECT_FALSE(line.endsWith(QStringLiteral(" REPLACE"))) << line.toStdString();
        }
    }

    QString datos_;
};

}  // namespace

// Checksum and Verif default to 1: the backup is written WITH CHECKSUM and INIT, under a name of
// its own to the second, the server reads it back WITH CHECKSUM, and the history's line names
// the archive, its size and its hash, which the copy reads back as.
TEST_F(ProofTest, ByDefaultTheServerReadsEveryBackupBack)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas")});
    job(*p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}});
    const auto r = runJob();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << log().toStdString();
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();

    const QStringList backups = told(*p, QStringLiteral("spid ")).filter(QStringLiteral(": BACKUP DATABASE"));
    ASSERT_EQ(backups.size(), 1) << p->errors().toStdString();
    static const QRegularExpression statement(
        QStringLiteral(": BACKUP DATABASE \\[Ventas\\] TO DISK = N'(.+Ventas\\d{8}_\\d{6})' WITH NAME = N'BackUp_Ventas\\d{8}_\\d{6}', "
                       "INIT, CHECKSUM, STATS = 2$"));
    const auto m = statement.match(backups.first());
    ASSERT_TRUE(m.hasMatch()) << backups.first().toStdString();
    const QString backupFile = m.captured(1);
    EXPECT_EQ(told(*p, QStringLiteral("spid ")).filter(QStringLiteral(": RESTORE VERIFYONLY FROM DISK = N'") + backupFile +
                                                      QStringLiteral("' WITH CHECKSUM")).size(), 1);
    EXPECT_TRUE(logInOrder({QStringLiteral("Backup Ventas completo"), QStringLiteral("Verificando backup de Ventas..."),
                            QStringLiteral("Backup de Ventas verificado"),
                            QStringLiteral("Copiando: ") + backupFile + QStringLiteral(".zip a ") + copias_ + QStringLiteral("Ventas.zip")}))
        << log().toStdString();

    const QList<QJsonObject> lines = history();
    ASSERT_EQ(lines.size(), 1);
    const QJsonObject h = lines.first();
    const QString archive = backupFile + QStringLiteral(".zip");
    EXPECT_EQ(h.value(QStringLiteral("cfg")).toString(), QStringLiteral("Noche"));
    EXPECT_EQ(h.value(QStringLiteral("base")).toString(), QStringLiteral("Ventas"));
    EXPECT_EQ(h.value(QStringLiteral("estado")).toString(), QStringLiteral("ok"));
    EXPECT_EQ(h.value(QStringLiteral("verificacion")).toString(), QStringLiteral("archivo"));
    EXPECT_EQ(h.value(QStringLiteral("archivo")).toString(), archive);
    EXPECT_EQ(qint64(h.value(QStringLiteral("bytes")).toDouble()), QFileInfo(archive).size());
    EXPECT_EQ(h.value(QStringLiteral("sha256")).toString(), kv::fileSha256(archive));
    EXPECT_EQ(kv::fileSha256(copias_ + QStringLiteral("Ventas.zip")), kv::fileSha256(archive)) << "the copy read back";
    EXPECT_EQ(h.value(QStringLiteral("copia")).toString(), copias_ + QStringLiteral("Ventas.zip"));
    EXPECT_TRUE(h.value(QStringLiteral("error")).isNull());
    static const QRegularExpression iso(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d$"));
    EXPECT_TRUE(iso.match(h.value(QStringLiteral("inicio")).toString()).hasMatch()) << h.value(QStringLiteral("inicio")).toString().toStdString();
    EXPECT_TRUE(iso.match(h.value(QStringLiteral("fin")).toString()).hasMatch());
    EXPECT_FALSE(QFileInfo::exists(backupFile)) << "deleted once its archive was proven";

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(home() + QStringLiteral("/quillon.Historial.jsonl")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Checksum=0: the statement as before, and the verification without CHECKSUM.
    job(*p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}, {QStringLiteral("Checksum"), QStringLiteral("0")}});
    ASSERT_EQ(runJob().exitCode, 0) << log().toStdString();
    const QStringList second = told(*p, QStringLiteral("spid ")).filter(QStringLiteral(": BACKUP DATABASE"));
    ASSERT_EQ(second.size(), 2);
    EXPECT_TRUE(second.last().endsWith(QStringLiteral("', INIT, STATS = 2"))) << second.last().toStdString();
    const QStringList verified = told(*p, QStringLiteral("spid ")).filter(QStringLiteral(": RESTORE VERIFYONLY"));
    ASSERT_EQ(verified.size(), 2);
    EXPECT_FALSE(verified.last().contains(QStringLiteral("CHECKSUM"))) << verified.last().toStdString();
    EXPECT_EQ(history().size(), 2) << "one line per database per run, the old lines kept";
}

// A backup the disk spoiled, or cut after the server reported success, fails its database
// (whatever Verif says for the cut one): no archive of it counts, the backup file is kept for
// inspection and named, the previous good copy stays, nothing is purged, status 1. The other
// databases of the job go on.
TEST_F(ProofTest, ADamagedOrCutBackupFailsItsDatabaseAndKeepsTheGoodCopy)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--database"), QStringLiteral("Compras"),
                   QStringLiteral("--database"), QStringLiteral("Nominas"), QStringLiteral("--damage"), QStringLiteral("Ventas"),
                   QStringLiteral("--cut-backup"), QStringLiteral("Nominas")});
    QDir(home()).mkpath(QStringLiteral("copias"));
    kvtest::writeFile(copias_ + QStringLiteral("Ventas.zip"), "copia buena");
    kvtest::writeFile(copias_ + QStringLiteral("Nominas.zip"), "copia buena");
    const QString old = oldFile(bak_ + QStringLiteral("Compras20200101_0000.zip"), 30);
    for (const QString& verif : {QStringLiteral("1"), QStringLiteral("0")}) {
        SCOPED_TRACE(verif.toStdString());
        QFile::remove(logPath());
        job(*p, {{QStringLiteral("DBs"), QStringLiteral("Ventas, Compras, Nominas")}, {QStringLiteral("Verif"), verif}});
        const auto r = runJob();
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1) << log().toStdString();
        EXPECT_EQ(kvtest::readFile(copias_ + QStringLiteral("Nominas.zip")), QByteArray("copia buena"));
        EXPECT_TRUE(QFileInfo::exists(old));
        EXPECT_GT(QFileInfo(copias_ + QStringLiteral("Compras.zip")).size(), 1000);
        const QList<QJsonObject> lines = history();
        const QJsonObject nominas = lineOf(lines, QStringLiteral("Nominas"));
        EXPECT_EQ(nominas.value(QStringLiteral("estado")).toString(), QStringLiteral("fallo"));
        const QString cut = nominas.value(QStringLiteral("archivo")).toString();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("/bak/Nominas\\d{8}_\\d{6}$")).match(cut).hasMatch()) << cut.toStdString();
        EXPECT_TRUE(QFileInfo::exists(cut));
        EXPECT_EQ(nominas.value(QStringLiteral("error")).toString(),
                  QStringLiteral("El archivo de backup %1 tiene 87381 bytes, menos que las 31 páginas (253952 bytes) que el servidor "
                                 "dijo haber escrito (57)").arg(cut));
        EXPECT_TRUE(logMessages().contains(nominas.value(QStringLiteral("error")).toString())) << log().toStdString();
        EXPECT_EQ(lineOf(lines, QStringLiteral("Compras")).value(QStringLiteral("estado")).toString(), QStringLiteral("ok"));
        EXPECT_TRUE(logMessages().contains(QStringLiteral("No se borran archivos anteriores: fallaron %1 de 3 bases de datos")
                                               .arg(verif == QLatin1String("1") ? 2 : 1)));
    }
    // With Verif=1 the spoiled backup of Ventas was caught by the server; with 0 it was not asked.
    const QList<QJsonObject> lines = history();
    ASSERT_EQ(lines.size(), 6);
    const QJsonObject ventas = lines[0];
    EXPECT_EQ(ventas.value(QStringLiteral("base")).toString(), QStringLiteral("Ventas"));
    EXPECT_EQ(ventas.value(QStringLiteral("estado")).toString(), QStringLiteral("fallo"));
    EXPECT_EQ(ventas.value(QStringLiteral("error")).toString(),
              QStringLiteral("El servidor SQL Server encontró dañado el archivo de backup, o no es un backup completo: no sirve "
                             "para restaurar. Compruebe el disco de la carpeta de backup en la máquina del servidor y repita el "
                             "backup (3189: Damage to the backup set was detected. VERIFY DATABASE is terminating abnormally.)"));
    const QString kept = ventas.value(QStringLiteral("archivo")).toString();
    EXPECT_TRUE(QFileInfo::exists(kept)) << kept.toStdString();
    EXPECT_FALSE(QFileInfo::exists(kept + QStringLiteral(".zip")));
    EXPECT_EQ(lines[3].value(QStringLiteral("estado")).toString(), QStringLiteral("ok")) << "Verif=0 does not ask the server";
}

// Verif=2: the backup is restored under a name no database has, with new files in the server's
// data folder, checked with DBCC CHECKDB and dropped; a copy that fails the check fails its
// database. No scratch database or file stays, no real database is touched.
TEST_F(ProofTest, TheRestoreDrillPassesOrFailsAndLeavesNothing)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--database"), QStringLiteral("Compras"),
                   QStringLiteral("--corrupt-restore"), QStringLiteral("Compras"), QStringLiteral("--database"), QStringLiteral("Nominas"),
                   QStringLiteral("--damage"), QStringLiteral("Nominas")});
    job(*p, {{QStringLiteral("DBs"), QStringLiteral("Ventas, Compras, Nominas")}, {QStringLiteral("Verif"), QStringLiteral("2")}});
    const auto r = runJob();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1) << log().toStdString();

    const QStringList restores = told(*p, QStringLiteral("RESTORE "));
    ASSERT_EQ(restores.size(), 2) << p->errors().toStdString();
    static const QRegularExpression restore(QStringLiteral("^RESTORE (QuillonPrueba_[0-9a-f]{16}) FROM (\\S+) MOVE Ventas TO (\\S+) MOVE "
                                                           "Ventas_log TO (\\S+)$"));
    const auto m = restore.match(restores.first());
    ASSERT_TRUE(m.hasMatch()) << restores.first().toStdString();
    const QString scratch = m.captured(1);
    EXPECT_EQ(m.captured(3), datos_ + scratch + QStringLiteral("_1.mdf"));
    EXPECT_EQ(m.captured(4), datos_ + scratch + QStringLiteral("_2.ldf"));
    EXPECT_EQ(told(*p, QStringLiteral("CHECKDB ")).size(), 2);
    EXPECT_EQ(told(*p, QStringLiteral("DROPPED ")).size(), 2);
    EXPECT_TRUE(told(*p, QStringLiteral("DROPPED ")).contains(QStringLiteral("DROPPED ") + scratch));
    onlyScratchTouched(*p);
    EXPECT_TRUE(filesIn(datos_).isEmpty()) << filesIn(datos_).join(u' ').toStdString();
    EXPECT_FALSE(QFileInfo::exists(home() + QStringLiteral("/quillon.TMPBD")));

    EXPECT_TRUE(logInOrder({QStringLiteral("Restauración de prueba de Ventas en la base ") + scratch + QStringLiteral("..."),
                            QStringLiteral("Restauración de prueba de Ventas: 100%"),
                            QStringLiteral("Borrando la base de prueba ") + scratch}))
        << log().toStdString();
    const QStringList passed = logMessages().filter(QRegularExpression(
        QStringLiteral("^Restauración de prueba de Ventas correcta: restaurada y comprobada en \\d\\d:\\d\\d:\\d\\d$")));
    EXPECT_EQ(passed.size(), 1) << log().toStdString();
    // Explained in Spanish, as the verification's failures are, the server's number and text kept.
    const QStringList failed = logMessages().filter(QRegularExpression(
        QStringLiteral("^Restauración de prueba de Compras fallida tras \\d\\d:\\d\\d:\\d\\d: DBCC CHECKDB encontró errores en la "
                       "restauración de prueba: la base de datos puede estar dañada en el servidor\\. .* \\(8928: Object ID .*"
                       "CHECKDB found 0 allocation errors and 2 consistency errors in database 'QuillonPrueba_[0-9a-f]{16}'\\.\\)$")));
    EXPECT_EQ(failed.size(), 1) << log().toStdString();

    const QStringList damaged = logMessages().filter(QRegularExpression(
        QStringLiteral("^Restauración de prueba de Nominas fallida tras \\d\\d:\\d\\d:\\d\\d: El servidor SQL Server encontró dañado el "
                       "archivo de backup, .* \\(3189: Damage to the backup set was detected\\..*\\)$")));
    EXPECT_EQ(damaged.size(), 1) << log().toStdString();

    const QList<QJsonObject> lines = history();
    EXPECT_EQ(lineOf(lines, QStringLiteral("Ventas")).value(QStringLiteral("estado")).toString(), QStringLiteral("ok"));
    EXPECT_EQ(lineOf(lines, QStringLiteral("Ventas")).value(QStringLiteral("verificacion")).toString(), QStringLiteral("restauracion"));
    EXPECT_EQ(lineOf(lines, QStringLiteral("Nominas")).value(QStringLiteral("verificacion")).toString(), QStringLiteral("restauracion"))
        << "the check that ran, failed or not";
    const QJsonObject compras = lineOf(lines, QStringLiteral("Compras"));
    EXPECT_EQ(compras.value(QStringLiteral("estado")).toString(), QStringLiteral("fallo"));
    EXPECT_TRUE(QFileInfo::exists(compras.value(QStringLiteral("archivo")).toString())) << "kept for inspection";
    EXPECT_FALSE(QFileInfo::exists(copias_ + QStringLiteral("Compras.zip")));
    EXPECT_TRUE(QFileInfo::exists(copias_ + QStringLiteral("Ventas.zip")));
}

// A DROP the server refuses fails the run (status 1) and shows in the metrics; the name stays
// noted, and while it is, no other scratch copy is made: the backups are proven by the server
// reading them back instead, which the history records. Once the server drops it, drills go on.
TEST_F(ProofTest, ADropTheServerRefusesFailsTheRunAndNoOtherCopyIsMade)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--database"), QStringLiteral("Compras"),
                   QStringLiteral("--refuse-drop"), QStringLiteral("2")});
    const QString folder = home() + QStringLiteral("/prom");
    QDir(home()).mkpath(QStringLiteral("prom"));
    settings("MetricasProm=" + folder.toUtf8() + "\r\n");
    job(*p, {{QStringLiteral("DBs"), QStringLiteral("Ventas, Compras")}, {QStringLiteral("Verif"), QStringLiteral("2")}});
    auto left = [&] {
        for (const QString& line : QString::fromUtf8(kvtest::readFile(folder + QStringLiteral("/quillon_Noche.prom"))).split(u'\n'))
            if (line.startsWith(QStringLiteral("quillon_bases_prueba_sin_borrar{cfg=\"Noche\"} "))) return line.section(u' ', 1).toInt();
        return -1;
    };

    // Night 1: Ventas's drill passes, its drop is refused; Compras gets no drill.
    auto r = runJob();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1) << log().toStdString();
    const QStringList restores = told(*p, QStringLiteral("RESTORE "));
    ASSERT_EQ(restores.size(), 1) << p->errors().toStdString();
    const QString scratch = restores.first().section(u' ', 1, 1);
    EXPECT_TRUE(logMessages().contains(QStringLiteral("No se pudo borrar la base de prueba ") + scratch +
                                       QStringLiteral(": Cannot drop database \"") + scratch +
                                       QStringLiteral("\" because it is currently in use. (3702); queda anotada en ") + home() +
                                       QStringLiteral("/quillon.TMPBD, no se hará otra restauración de prueba mientras siga en el "
                                                      "servidor, y la próxima ejecución la borrará")))
        << log().toStdString();
    EXPECT_TRUE(logMessages().contains(QStringLiteral("No se hace la restauración de prueba de Compras: la base de prueba ") + scratch +
                                       QStringLiteral(" de una restauración anterior sigue en el servidor; el backup se comprueba con "
                                                      "RESTORE VERIFYONLY")))
        << log().toStdString();
    EXPECT_EQ(lineOf(history(), QStringLiteral("Compras")).value(QStringLiteral("verificacion")).toString(), QStringLiteral("archivo"));
    EXPECT_EQ(lineOf(history(), QStringLiteral("Compras")).value(QStringLiteral("estado")).toString(), QStringLiteral("ok"));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("Resultado: 2 de 2 bases correctas (estado de salida 1)"))) << log().toStdString();
    EXPECT_EQ(left(), 1);

    // Night 2: still refused; no drill at all.
    QFile::remove(logPath());
    r = runJob();
    EXPECT_EQ(r.exitCode, 1) << log().toStdString();
    EXPECT_EQ(told(*p, QStringLiteral("RESTORE ")).size(), 1) << "no other scratch copy on the server";
    EXPECT_EQ(told(*p, QStringLiteral("DROP REFUSED ")).size(), 2);
    EXPECT_EQ(left(), 1);
    EXPECT_EQ(lineOf(history(), QStringLiteral("Ventas")).value(QStringLiteral("verificacion")).toString(), QStringLiteral("archivo"));

    // Night 3: the server drops it; the drills go on and the run is good again.
    QFile::remove(logPath());
    r = runJob();
    EXPECT_EQ(r.exitCode, 0) << log().toStdString();
    EXPECT_TRUE(told(*p, QStringLiteral("DROPPED ")).contains(QStringLiteral("DROPPED ") + scratch));
    EXPECT_EQ(told(*p, QStringLiteral("RESTORE ")).size(), 3);
    EXPECT_EQ(left(), 0);
    EXPECT_FALSE(QFileInfo::exists(home() + QStringLiteral("/quillon.TMPBD")));
    onlyScratchTouched(*p);
}

// SIGTERM during the check cancels it on the server and still drops the scratch database before
// the process ends. A run killed outright leaves the name noted; the next run drops that
// database, by that name only.
TEST_F(ProofTest, ADrillStoppedOrKilledLeavesNoScratchDatabase)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--checkdb-delay"), QStringLiteral("60000")});
    job(*p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}, {QStringLiteral("Verif"), QStringLiteral("2")}});

    auto running = start({QStringLiteral("B:NOCHE")}, environment());
    ASSERT_TRUE(peerSaid(*p, QStringLiteral("CHECKDB QuillonPrueba_"))) << log().toStdString();
    QThread::msleep(200);
    QElapsedTimer took;
    took.start();
    ASSERT_TRUE(kvtest::signalChild(*running, SIGTERM));
    ASSERT_TRUE(running->waitForFinished(30000));
    EXPECT_LT(took.elapsed(), 8000) << "before the grace time ends the process";
    EXPECT_EQ(running->exitCode(), 1);
    const QString scratch = told(*p, QStringLiteral("CHECKDB ")).value(0).mid(8);
    EXPECT_TRUE(peerSaid(*p, QStringLiteral("CANCELLED ") + scratch));
    EXPECT_TRUE(peerSaid(*p, QStringLiteral("DROPPED ") + scratch));
    EXPECT_TRUE(logInOrder({QStringLiteral("Recibida la señal SIGTERM: Quillon se detiene"),
                            QStringLiteral("Borrando la base de prueba ") + scratch,
                            QStringLiteral("Exe_BackUp Ejecución interrumpida por la señal SIGTERM (18)"),
                            QStringLiteral("--Fin Quillon--")}))
        << log().toStdString();
    EXPECT_FALSE(log().contains(QStringLiteral("no terminó"))) << log().toStdString();
    EXPECT_FALSE(QFileInfo::exists(home() + QStringLiteral("/quillon.TMPBD")));
    EXPECT_TRUE(filesIn(datos_).isEmpty()) << filesIn(datos_).join(u' ').toStdString();
    EXPECT_EQ(lineOf(history(), QStringLiteral("Ventas")).value(QStringLiteral("estado")).toString(), QStringLiteral("fallo"));

    // Killed outright: the name stays noted, and the next run drops it.
    auto killed = start({QStringLiteral("B:NOCHE")}, environment());
    QDeadlineTimer deadline(30000);
    while (told(*p, QStringLiteral("CHECKDB ")).size() < 2 && !deadline.hasExpired()) QThread::msleep(50);
    const QString left = told(*p, QStringLiteral("CHECKDB ")).value(1).mid(8);
    ASSERT_FALSE(left.isEmpty()) << log().toStdString();
    ASSERT_TRUE(kvtest::signalChild(*killed, SIGKILL));
    ASSERT_TRUE(killed->waitForFinished(20000));
    EXPECT_TRUE(kvtest::readFile(home() + QStringLiteral("/quillon.TMPBD")).contains(left.toUtf8()));
    EXPECT_FALSE(told(*p, QStringLiteral("DROPPED ")).contains(QStringLiteral("DROPPED ") + left));

    QFile::remove(logPath());
    job(*p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}, {QStringLiteral("Verif"), QStringLiteral("0")}});
    const auto r = runJob();
    EXPECT_EQ(r.exitCode, 0) << log().toStdString();
    EXPECT_TRUE(told(*p, QStringLiteral("DROPPED ")).contains(QStringLiteral("DROPPED ") + left));
    EXPECT_TRUE(logInOrder({QStringLiteral("Borrando la base de prueba ") + left + QStringLiteral(" que dejó una ejecución interrumpida"),
                            QStringLiteral("Iniciando backup de Ventas...")}))
        << log().toStdString();
    EXPECT_FALSE(QFileInfo::exists(home() + QStringLiteral("/quillon.TMPBD")));
    EXPECT_TRUE(filesIn(datos_).isEmpty()) << filesIn(datos_).join(u' ').toStdString();
    onlyScratchTouched(*p);
}

// The external archiver's output is tested before the backup file goes: one that writes 100
// bytes and says it did fine fails the database (the backup file and the good copy stay); one
// that writes a good archive passes.
TEST_F(ProofTest, TheExternalArchiversOutputIsTestedBeforeTheBackupGoes)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas")});
    QDir(home()).mkpath(QStringLiteral("copias"));
    struct Case {
        const char* what;
        QByteArray script;
        int exitCode;
    } cases[] = {
        {"junk", "#!/bin/sh\ncase \"$1\" in\n  a) head -c 100 /dev/urandom > \"$2\" ;;\n  t) gzip -t < \"$2\" 2>/dev/null ;;\n"
                 "  *) exit 9 ;;\nesac\n", 1},
        {"good", "#!/bin/sh\ncase \"$1\" in\n  a) gzip -c -- \"$3\" > \"$2\" ;;\n  t) gzip -t < \"$2\" ;;\n  *) exit 9 ;;\nesac\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(logPath());
        kvtest::writeFile(copias_ + QStringLiteral("Ventas.rar"), "copia buena");
        const QString archiver = home() + QStringLiteral("/archivador.sh");
        kvtest::writeFile(archiver, c.script);
        QFile::setPermissions(archiver, QFile::permissions(archiver) | QFile::ExeOwner);
        job(*p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}, {QStringLiteral("UsaRAR"), QStringLiteral("1")},
                 {QStringLiteral("WinRARPth"), archiver}, {QStringLiteral("WinRARPmt"), QStringLiteral("a")}});
        const auto r = runJob();
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, c.exitCode) << log().toStdString();
        const QJsonObject h = lineOf(history(), QStringLiteral("Ventas"));
        if (c.exitCode == 1) {
            EXPECT_EQ(kvtest::readFile(copias_ + QStringLiteral("Ventas.rar")), QByteArray("copia buena"));
            const QString kept = h.value(QStringLiteral("archivo")).toString();
            EXPECT_TRUE(QFileInfo::exists(kept)) << "the backup file stays";
            EXPECT_FALSE(QFileInfo::exists(kept + QStringLiteral(".rar")));
            EXPECT_TRUE(h.value(QStringLiteral("error")).toString().startsWith(
                QStringLiteral("Exe_RARDB: La prueba del archivo comprimido (t) terminó con error (1)")))
                << h.value(QStringLiteral("error")).toString().toStdString();
            QFile::remove(kept);
        } else {
            const QString archive = h.value(QStringLiteral("archivo")).toString();
            EXPECT_TRUE(archive.endsWith(QStringLiteral(".rar")));
            EXPECT_EQ(kv::fileSha256(copias_ + QStringLiteral("Ventas.rar")), h.value(QStringLiteral("sha256")).toString());
            EXPECT_FALSE(QFileInfo::exists(archive.chopped(4))) << "the backup file went once its archive passed";
        }
    }
}

// The final command runs after a failed run as well, told the outcome in its environment.
TEST_F(ProofTest, TheFinalCommandIsToldTheOutcome)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--database"), QStringLiteral("Compras")});
    const QString marker = home() + QStringLiteral("/entorno.txt");
    const QString script = home() + QStringLiteral("/despues.sh");
    kvtest::writeFile(script, "#!/bin/sh\n{ echo \"CFG=$QUILLON_CFG\"; echo \"ESTADO=$QUILLON_ESTADO\"; "
                              "echo \"FALLIDAS=$QUILLON_FALLIDAS\"; echo \"HISTORIAL=$QUILLON_HISTORIAL\"; } > \"" +
                                  marker.toUtf8() + ".tmp\" && mv \"" + marker.toUtf8() + ".tmp\" \"" + marker.toUtf8() + "\"\n");
    QFile::setPermissions(script, QFile::permissions(script) | QFile::ExeOwner);
    struct Case {
        QString dbs;
        int exitCode;
        QString fallidas;
    } cases[] = {
        {QStringLiteral("Ventas, Perdida, Compras, Otra"), 1, QStringLiteral("Perdida, Otra")},
        {QStringLiteral("Ventas, Compras"), 0, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dbs.toStdString());
        QFile::remove(marker);
        job(*p, {{QStringLiteral("DBs"), c.dbs}, {QStringLiteral("ExePos"), QStringLiteral("1")}, {QStringLiteral("Cmd"), script}});
        const auto r = runJob();
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, c.exitCode) << log().toStdString();
        QDeadlineTimer deadline(20000);
        while (!QFileInfo::exists(marker) && !deadline.hasExpired()) QThread::msleep(50);
        EXPECT_EQ(QString::fromUtf8(kvtest::readFile(marker)),
                  QStringLiteral("CFG=Noche\nESTADO=%1\nFALLIDAS=%2\nHISTORIAL=%3/quillon.Historial.jsonl\n")
                      .arg(c.exitCode)
                      .arg(c.fallidas, home()));
    }
}

// After each unattended run quillon_<Cfg>.prom is written atomically into MetricasProm, in a
// form the Prometheus tools accept; a failed night still shows when each database was last
// proven.
TEST_F(ProofTest, MetricsForMonitoring)
{
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    ASSERT_FALSE(promtool.isEmpty()) << "promtool (Debian package prometheus, scripts/setup.sh) is needed to check the format";
    const QString folder = home() + QStringLiteral("/prom");
    QDir(home()).mkpath(QStringLiteral("prom"));
    settings("MetricasProm=" + folder.toUtf8() + "\r\n");
    const QString odd = QStringLiteral("Ven\"tas\\Sur");  // cannot be a file name: never proven
    const QString file = folder + QStringLiteral("/quillon_Noche.prom");
    auto metric = [&](const QString& name) {
        for (const QString& line : QString::fromUtf8(kvtest::readFile(file)).split(u'\n'))
            if (line.startsWith(name + QLatin1Char(' '))) return line.mid(name.size() + 1).toDouble();
        ADD_FAILURE() << name.toStdString() << " missing from\n" << kvtest::readFile(file).toStdString();
        return -1.0;
    };
    auto checked = [&] {
        QProcess check;
        check.setStandardInputFile(file);
        check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
        EXPECT_TRUE(check.waitForFinished(60000));
        EXPECT_EQ(check.exitCode(), 0) << check.readAll().toStdString() << "\n" << kvtest::readFile(file).toStdString();
    };

    double provenAt = 0;
    {
        auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--database"), odd});
        job(*p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}});
        ASSERT_EQ(runJob().exitCode, 0) << log().toStdString();
        checked();
        EXPECT_EQ(metric(QStringLiteral("quillon_ultima_ejecucion_exito{cfg=\"Noche\"}")), 1.0);
        provenAt = metric(QStringLiteral("quillon_ultimo_backup_ok_timestamp_seconds{cfg=\"Noche\",base=\"Ventas\"}"));
        EXPECT_NEAR(provenAt, QDateTime::currentMSecsSinceEpoch() / 1000.0, 120);
        const double bytes = metric(QStringLiteral("quillon_archivo_bytes{cfg=\"Noche\",base=\"Ventas\"}"));
        EXPECT_EQ(bytes, double(lineOf(history(), QStringLiteral("Ventas")).value(QStringLiteral("bytes")).toDouble()));
        const double took = metric(QStringLiteral("quillon_ultima_ejecucion_duracion_segundos{cfg=\"Noche\"}"));
        EXPECT_GE(took, 0.0);
        EXPECT_LT(took, 120.0);

        // A night that fails: the run is a failure, Ventas keeps its last proven time, the
        // database never proven shows 0, its name escaped as the format wants.
        job(*p, {{QStringLiteral("DBs"), QStringLiteral("Ventas, ") + odd}});
        QThread::msleep(1100);
        EXPECT_EQ(runJob().exitCode, 1);
        checked();
        EXPECT_EQ(metric(QStringLiteral("quillon_ultima_ejecucion_exito{cfg=\"Noche\"}")), 0.0);
        EXPECT_EQ(metric(QStringLiteral("quillon_ultimo_backup_ok_timestamp_seconds{cfg=\"Noche\",base=\"Ven\\\"tas\\\\Sur\"}")), 0.0);
        EXPECT_GE(metric(QStringLiteral("quillon_ultimo_backup_ok_timestamp_seconds{cfg=\"Noche\",base=\"Ventas\"}")), provenAt);
        EXPECT_EQ(metric(QStringLiteral("quillon_ultima_ejecucion_bases_fallidas{cfg=\"Noche\"}")), 1.0);
    }
    {
        // The server goes away: the last proven time stays what the history says.
        auto failing = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--fail-write"),
                             QStringLiteral("Ventas")});
        job(*failing, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}});
        const double before = metric(QStringLiteral("quillon_ultimo_backup_ok_timestamp_seconds{cfg=\"Noche\",base=\"Ventas\"}"));
        EXPECT_EQ(runJob().exitCode, 1);
        checked();
        EXPECT_EQ(metric(QStringLiteral("quillon_ultimo_backup_ok_timestamp_seconds{cfg=\"Noche\",base=\"Ventas\"}")), before);
        EXPECT_EQ(metric(QStringLiteral("quillon_ultima_ejecucion_exito{cfg=\"Noche\"}")), 0.0);
    }
    EXPECT_EQ(filesIn(folder), QStringList{QStringLiteral("quillon_Noche.prom")}) << "written atomically, nothing left beside it";
}
