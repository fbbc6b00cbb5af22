// The purge deletes only what the job made, and one file that cannot go never stops a run:
// quillon B:<Cfg> as a process against the TDS peer, with two configurations sharing a folder,
// the program folder as backup folder, the external archiver's volumes, files that cannot be
// deleted; and the settings checked before anything is backed up, one run per program folder,
// a read-only INI file.

#include "process_fixture.h"

#include "file_faults.h"
#include "peer_process.h"
#include "test_util.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QLocale>
#include <QProcess>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringEncoder>
#include <QThread>

#include <csignal>
#include <tuple>
#include <unistd.h>

using apptest::ProcessTest;
using apptest::RunResult;

namespace {

// Several configurations sharing the backup folder bak/.
class PurgeTest : public apptest::PeerJobTest {
protected:
    // A configuration against the peer: zip, delete, no copy, no prefix, 5 days; listed at `index`.
    void job(const QString& name, int index, const kvtest::PeerProcess& p, const QList<QPair<QString, QString>>& keys) const
    {
        writeIni(QStringLiteral("Cfgs"), QStringLiteral("Cfg") + QString::number(index), name);
        const QList<QPair<QString, QString>> all{{QStringLiteral("Svr"), QStringLiteral("127.0.0.1,") + QString::number(p.port())},
                                                 {QStringLiteral("PthBak"), bak_},
                                                 {QStringLiteral("Cop"), QStringLiteral("0")},
                                                 {QStringLiteral("PrfSvr"), QStringLiteral("0")},
                                                 {QStringLiteral("Ds"), QStringLiteral("5")}};
        for (const auto& [k, v] : all + keys) writeIni(name, k, v);
    }

    RunResult runJob(const QString& name) const { return run({QStringLiteral("B:") + name}, 120000); }

    // The archives of a database in the backup folder, oldest name first.
    QStringList archivesOf(const QString& db) const
    {
        return filesIn(bak_).filter(QRegularExpression(QLatin1Char('^') + db + QStringLiteral("\\d{8}_\\d{6}\\.zip$")));
    }
    // Ages a file of the backup folder by some days.
    void age(const QString& name, int days) const
    {
        kvtest::setModified(bak_ + name, QDateTime::currentDateTime().addDays(-days));
    }
};

}  // namespace

// Two configurations sharing a folder: each purge takes only its own old archives (by the
// history's configuration, and by name for files the history does not know), never the other's,
// never a file of another name; every file deleted is named, then a count.
TEST_F(PurgeTest, TwoConfigurationsSharingAFolderKeepEachOthersArchives)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas")});
    job(QStringLiteral("Mensual"), 0, *p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}});
    job(QStringLiteral("Diaria"), 1, *p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}});
    ASSERT_EQ(runJob(QStringLiteral("MENSUAL")).exitCode, 0) << log().toStdString();
    const QString monthly = archivesOf(QStringLiteral("Ventas")).value(0);
    ASSERT_FALSE(monthly.isEmpty());
    age(monthly, 40);
    QThread::msleep(1100);
    ASSERT_EQ(runJob(QStringLiteral("DIARIA")).exitCode, 0) << log().toStdString();
    QStringList daily = archivesOf(QStringLiteral("Ventas"));
    daily.removeAll(monthly);
    ASSERT_EQ(daily.size(), 1);
    age(daily.first(), 10);
    // Files the history does not know: one named as the job names its files, and others.
    kvtest::writeFile(bak_ + QStringLiteral("Ventas20200101_0000.zip"), "de antes");
    kvtest::writeFile(bak_ + QStringLiteral("Ventas20200101_0000"), "de antes");
    for (const QString& other : {QStringLiteral("Ventas.zip"), QStringLiteral("notas"), QStringLiteral("Compras20200101_0000.zip"),
                                 QStringLiteral("Ventas20200101_0000.zip.txt")})
        kvtest::writeFile(bak_ + other, "de otro");
    for (const QString& f : {QStringLiteral("Ventas20200101_0000.zip"), QStringLiteral("Ventas20200101_0000"), QStringLiteral("Ventas.zip"),
                             QStringLiteral("notas"), QStringLiteral("Compras20200101_0000.zip"), QStringLiteral("Ventas20200101_0000.zip.txt")})
        age(f, 30);

    QFile::remove(logPath());
    QThread::msleep(1100);
    ASSERT_EQ(runJob(QStringLiteral("DIARIA")).exitCode, 0) << log().toStdString();
    EXPECT_TRUE(QFileInfo::exists(bak_ + monthly)) << "the monthly job's archive is the monthly job's";
    EXPECT_FALSE(QFileInfo::exists(bak_ + daily.first()));
    for (const QString& gone : {daily.first(), QStringLiteral("Ventas20200101_0000.zip"), QStringLiteral("Ventas20200101_0000")}) {
        EXPECT_FALSE(QFileInfo::exists(bak_ + gone)) << gone.toStdString();
        EXPECT_TRUE(logMessages().contains(QStringLiteral("Borrado: ") + bak_ + gone)) << gone.toStdString() << log().toStdString();
    }
    for (const QString& kept : {QStringLiteral("Ventas.zip"), QStringLiteral("notas"), QStringLiteral("Compras20200101_0000.zip"),
                                QStringLiteral("Ventas20200101_0000.zip.txt")})
        EXPECT_TRUE(QFileInfo::exists(bak_ + kept)) << kept.toStdString();
    EXPECT_TRUE(logMessages().contains(QStringLiteral("3 archivos borrados"))) << log().toStdString();
    EXPECT_EQ(archivesOf(QStringLiteral("Ventas")).size(), 2) << "the monthly one and tonight's";

    // The monthly job's own purge takes its own old archive only after Conservar allows it.
    QFile::remove(logPath());
    job(QStringLiteral("Mensual"), 0, *p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}, {QStringLiteral("Conservar"), QStringLiteral("2")}});
    ASSERT_EQ(runJob(QStringLiteral("MENSUAL")).exitCode, 0) << log().toStdString();
    EXPECT_TRUE(QFileInfo::exists(bak_ + monthly)) << "Conservar=2: two proven archives stay";
    EXPECT_TRUE(logMessages().contains(QStringLiteral("0 archivos borrados"))) << log().toStdString();
}

// The program folder as backup folder: the purge never takes the program's files, and the
// external archiver's old volumes of the job go with the archives.
TEST_F(PurgeTest, TheProgramFolderAndTheArchiversVolumes)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas")});
    bak_ = home() + QLatin1Char('/');
    const QString archiver = home() + QStringLiteral("/rar.sh");
    kvtest::writeFile(archiver, "#!/bin/sh\ncase \"$1\" in\n  a) gzip -c -- \"$3\" > \"$2\" ;;\n  t) gzip -t < \"$2\" ;;\n  *) exit 9 ;;\nesac\n");
    QFile::setPermissions(archiver, QFile::permissions(archiver) | QFile::ExeOwner);
    job(QStringLiteral("Noche"), 0, *p,
        {{QStringLiteral("DBs"), QStringLiteral("Ventas")}, {QStringLiteral("UsaRAR"), QStringLiteral("1")},
         {QStringLiteral("WinRARPth"), archiver}, {QStringLiteral("WinRARPmt"), QStringLiteral("a")}});
    const QStringList programs{QStringLiteral("quillon"), QStringLiteral("quillon-cifrar"), QStringLiteral("LEAME")};
    for (const QString& f : programs) {
        kvtest::writeFile(bak_ + f, "programa");
        age(f, 60);
    }
    const QStringList volumes{QStringLiteral("Ventas20200101_000000.rar"), QStringLiteral("Ventas20200101_000000.r00"),
                              QStringLiteral("Ventas20200101_000000.part2.rar")};
    for (const QString& v : volumes) {
        kvtest::writeFile(bak_ + v, "volumen");
        age(v, 60);
    }
    age(QStringLiteral("quillon.INI"), 60);
    const auto r = runJob(QStringLiteral("NOCHE"));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << log().toStdString();
    for (const QString& f : programs + QStringList{QStringLiteral("quillon.INI"), QStringLiteral("quillon.Ajustes.INI"), QStringLiteral("rar.sh")})
        EXPECT_TRUE(QFileInfo::exists(bak_ + f)) << f.toStdString();
    for (const QString& v : volumes) EXPECT_FALSE(QFileInfo::exists(bak_ + v)) << v.toStdString();
    EXPECT_TRUE(logMessages().contains(QStringLiteral("3 archivos borrados"))) << log().toStdString();
}

// CopHist: the copy folder keeps a dated copy a night instead of the one it replaces, and its old
// dated copies go by the archives' rules: the job's own names only, never another configuration's
// (the history's "copia"), never tonight's, the newest proven ones Conservar asks for.
TEST_F(PurgeTest, DatedCopiesAreKeptAndPurgedLikeTheBackupFolders)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas")});
    const QString copias = home() + QStringLiteral("/copias/");
    const QList<QPair<QString, QString>> keys{{QStringLiteral("DBs"), QStringLiteral("Ventas")},
                                              {QStringLiteral("Cop"), QStringLiteral("1")},
                                              {QStringLiteral("CopA"), copias},
                                              {QStringLiteral("CopHist"), QStringLiteral("1")}};
    job(QStringLiteral("Noche"), 0, *p, keys);
    job(QStringLiteral("Otra"), 1, *p, keys);
    const QRegularExpression dated(QStringLiteral("^Ventas\\d{8}_\\d{6}\\.zip$"));
    ASSERT_EQ(runJob(QStringLiteral("OTRA")).exitCode, 0) << log().toStdString();
    const QStringList others = filesIn(copias).filter(dated);
    ASSERT_EQ(others.size(), 1) << filesIn(copias).join(u' ').toStdString();
    QThread::msleep(1100);
    ASSERT_EQ(runJob(QStringLiteral("NOCHE")).exitCode, 0) << log().toStdString();
    QStringList first = filesIn(copias).filter(dated);
    first.removeAll(others.first());
    ASSERT_EQ(first.size(), 1);
    EXPECT_FALSE(QFileInfo::exists(copias + QStringLiteral("Ventas.zip"))) << "no undated copy with CopHist";
    // The copy is the archive, byte for byte, under the archive's own stamp.
    EXPECT_EQ(kvtest::readFile(copias + first.first()), kvtest::readFile(bak_ + first.first()));
    for (const QString& f : {others.first(), first.first()}) kvtest::setModified(copias + f, QDateTime::currentDateTime().addDays(-10));
    const QStringList strangers{QStringLiteral("Ventas.zip"), QStringLiteral("notas"), QStringLiteral("Compras20200101_000000.zip"),
                                QStringLiteral("Ventas20200101_000000.zip.txt")};
    for (const QString& f : strangers + QStringList{QStringLiteral("Ventas20200101_000000.zip")}) {
        kvtest::writeFile(copias + f, "de antes");
        kvtest::setModified(copias + f, QDateTime::currentDateTime().addDays(-30));
    }

    QFile::remove(logPath());
    QThread::msleep(1100);
    ASSERT_EQ(runJob(QStringLiteral("NOCHE")).exitCode, 0) << log().toStdString();
    EXPECT_TRUE(QFileInfo::exists(copias + others.first())) << "the other job's copy";
    for (const QString& f : strangers) EXPECT_TRUE(QFileInfo::exists(copias + f)) << f.toStdString();
    for (const QString& gone : {first.first(), QStringLiteral("Ventas20200101_000000.zip")}) {
        EXPECT_FALSE(QFileInfo::exists(copias + gone)) << gone.toStdString();
        EXPECT_TRUE(logMessages().contains(QStringLiteral("Borrado: ") + copias + gone)) << gone.toStdString() << log().toStdString();
    }
    QStringList tonight = filesIn(copias).filter(dated);
    tonight.removeAll(others.first());
    EXPECT_EQ(tonight.size(), 1) << "tonight's copy";
    EXPECT_TRUE(logInOrder({QStringLiteral("Borrando copias anteriores al ") +
                                QLocale::system().toString(QDate::currentDate().addDays(-5), QLocale::ShortFormat) +
                                QStringLiteral(" en ") + copias,
                            QStringLiteral("Borrado: ") + copias + first.first()}))
        << log().toStdString();

    // Conservar=2: last night's proven copy stays however old.
    kvtest::setModified(copias + tonight.first(), QDateTime::currentDateTime().addDays(-10));
    job(QStringLiteral("Noche"), 0, *p, keys + QList<QPair<QString, QString>>{{QStringLiteral("Conservar"), QStringLiteral("2")}});
    QFile::remove(logPath());
    QThread::msleep(1100);
    ASSERT_EQ(runJob(QStringLiteral("NOCHE")).exitCode, 0) << log().toStdString();
    EXPECT_TRUE(QFileInfo::exists(copias + tonight.first()));
}

// A backup that fails half-way (a full disk) leaves no partial file; a file the purge cannot
// delete is reported and fails the run, which goes on with the rest.
TEST_F(PurgeTest, NoPartialFileAndOneUndeletableFileNeverStopsTheRun)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--database"), QStringLiteral("Compras"),
                   QStringLiteral("--fail-write"), QStringLiteral("Compras")});
    job(QStringLiteral("Noche"), 0, *p, {{QStringLiteral("DBs"), QStringLiteral("Ventas, Compras")}});
    const auto r = runJob(QStringLiteral("NOCHE"));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(filesIn(bak_).filter(QStringLiteral("Compras")).isEmpty()) << filesIn(bak_).join(u' ').toStdString();
    EXPECT_EQ(logMessages().filter(QRegularExpression(QStringLiteral("^Borrado el archivo de backup incompleto ") +
                                                      QRegularExpression::escape(bak_) + QStringLiteral("Compras\\d{8}_\\d{6}$"))).size(), 1)
        << log().toStdString();

    if (::geteuid() != 0) GTEST_SKIP() << "an immutable file needs root";
    const QString stuck = bak_ + QStringLiteral("Ventas20200101_000000.zip");
    const QString other = bak_ + QStringLiteral("Ventas20200102_000000.zip");
    kvtest::writeFile(stuck, "viejo");
    kvtest::writeFile(other, "viejo");
    age(QStringLiteral("Ventas20200101_000000.zip"), 30);
    age(QStringLiteral("Ventas20200102_000000.zip"), 30);
    if (!kvtest::setImmutable(stuck, true)) GTEST_SKIP() << "this file system has no immutable files";
    QFile::remove(logPath());
    job(QStringLiteral("Noche"), 0, *p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}});
    const auto second = runJob(QStringLiteral("NOCHE"));
    kvtest::setImmutable(stuck, false);
    EXPECT_EQ(second.exitCode, 1) << log().toStdString();
    EXPECT_TRUE(QFileInfo::exists(stuck));
    EXPECT_FALSE(QFileInfo::exists(other));
    EXPECT_EQ(logMessages().filter(QStringLiteral("No se pudo borrar el archivo anterior ") + stuck + QStringLiteral(": ")).size(), 1)
        << log().toStdString();
    EXPECT_TRUE(logInOrder({QStringLiteral("Borrado: ") + other, QStringLiteral("1 archivo borrado"), QStringLiteral("--Fin Quillon--"),
                            QStringLiteral("Resultado: 1 de 1 bases correctas (estado de salida 1)")}))
        << log().toStdString();
}

// Settings that cannot work stop the run before anything is backed up: one line naming the key
// and the file, status 2. A configuration that does not exist names the file read.
TEST_F(PurgeTest, SettingsAreCheckedBeforeAnythingIsBackedUp)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas")});
    struct Case {
        QString key, value, why;
    } cases[] = {
        {QStringLiteral("Ds"), QStringLiteral("7 dias"), QStringLiteral(": no es un número de días (No coinciden los tipos)")},
        {QStringLiteral("Verif"), QStringLiteral("3"), QStringLiteral(": debe ser 0, 1 o 2")},
        {QStringLiteral("Conservar"), QStringLiteral("uno"), QStringLiteral(": debe ser un número entero de 0 en adelante")},
        {QStringLiteral("Zip"), QStringLiteral("si"), QStringLiteral(": debe ser 0 o 1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        QFile::remove(logPath());
        QFile::remove(iniPath());
        job(QStringLiteral("Noche"), 0, *p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}, {c.key, c.value}});
        const auto r = runJob(QStringLiteral("NOCHE"));
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 2) << log().toStdString();
        EXPECT_TRUE(logMessages().contains(c.key + QStringLiteral("=\"") + c.value + QStringLiteral("\" en [NOCHE] de ") + iniPath() + c.why +
                                           QStringLiteral(": no se hace ninguna copia")))
            << log().toStdString();
        EXPECT_TRUE(logMessages().filter(QStringLiteral("Iniciando")).isEmpty());
        EXPECT_TRUE(filesIn(bak_).isEmpty());
    }
    // The program settings too: a value that is no whole number in its range.
    const QString ajustes = home() + QStringLiteral("/quillon.Ajustes.INI");
    const QByteArray good = kvtest::readFile(ajustes);
    for (const auto& [key, value, range] : {std::tuple{QStringLiteral("EsperaBackup"), QStringLiteral("2h"), QStringLiteral("1 a 604800")},
                                            std::tuple{QStringLiteral("HilosZip"), QStringLiteral("-1"), QStringLiteral("0 a 4096")}}) {
        SCOPED_TRACE(key.toStdString());
        QFile::remove(logPath());
        QFile::remove(iniPath());
        job(QStringLiteral("Noche"), 0, *p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}});
        kvtest::writeFile(ajustes, good + key.toUtf8() + '=' + value.toUtf8() + "\r\n");
        const auto r = runJob(QStringLiteral("NOCHE"));
        EXPECT_EQ(r.exitCode, 2) << log().toStdString();
        EXPECT_TRUE(logMessages().contains(key + QStringLiteral("=\"") + value + QStringLiteral("\" en [Ajustes] de ") + ajustes +
                                           QStringLiteral(": debe ser un número entero de ") + range + QStringLiteral(": no se hace ninguna copia")))
            << log().toStdString();
        EXPECT_TRUE(filesIn(bak_).isEmpty());
    }
    kvtest::writeFile(ajustes, good);

    // A missing local backup folder is made.
    QFile::remove(logPath());
    QFile::remove(iniPath());
    const QString made = home() + QStringLiteral("/nueva/bak/");
    job(QStringLiteral("Noche"), 0, *p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}, {QStringLiteral("PthBak"), made}});
    EXPECT_EQ(runJob(QStringLiteral("NOCHE")).exitCode, 0) << log().toStdString();
    EXPECT_TRUE(logMessages().contains(QStringLiteral("Creada la carpeta de backup ") + made));
    EXPECT_EQ(filesIn(made).size(), 1);

    QFile::remove(logPath());
    EXPECT_EQ(runJob(QStringLiteral("OTRA")).exitCode, 2);
    EXPECT_TRUE(logMessages().contains(QStringLiteral("La configuración \"OTRA\" no existe en ") + iniPath() + QLatin1Char('.')));
}

// An unattended run writes no settings: a read-only INI file gives a clean run that prints
// nothing; the log has one connection, and the result as its last line.
TEST_F(PurgeTest, AReadOnlyIniGivesACleanQuietRun)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas")});
    job(QStringLiteral("Noche"), 0, *p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}});
    const QByteArray before = kvtest::readFile(iniPath());
    QFile::setPermissions(iniPath(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    const auto r = runJob(QStringLiteral("NOCHE"));
    QFile::setPermissions(iniPath(), QFile::ReadOwner | QFile::WriteOwner);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << log().toStdString();
    EXPECT_EQ(r.err, QString());
    EXPECT_EQ(r.out, QString());
    EXPECT_EQ(kvtest::readFile(iniPath()), before);
    const QStringList lines = logMessages();
    EXPECT_EQ(lines.filter(QStringLiteral("Conectando con ")).size(), 1);
    EXPECT_EQ(lines.last(), QStringLiteral("Resultado: 1 de 1 bases correctas (estado de salida 0)"));
}

// One run per program folder, however it was started: a second run through a link to the folder,
// with another runtime folder (as from another session), sees the first and does nothing.
TEST_F(PurgeTest, TwoPathsToOneFolderMakeOneRun)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--step-delay"), QStringLiteral("200")});
    job(QStringLiteral("Noche"), 0, *p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}});
    auto first = start({QStringLiteral("B:NOCHE")}, environment());
    ASSERT_TRUE(waitForLogLine(QStringLiteral("Backup Ventas: 4%"), 60000)) << log().toStdString();

    QTemporaryDir other;
    const QString link = other.path() + QStringLiteral("/enlace");
    ASSERT_TRUE(QFile::link(home(), link));
    QDir(other.path()).mkpath(QStringLiteral("tmp"));
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("QUILLON_HOME"), link);
    env.insert(QStringLiteral("TMPDIR"), other.path() + QStringLiteral("/tmp"));
    const auto second = kvtest::runProgram(QStringLiteral("quillon"), {QStringLiteral("B:NOCHE")}, env, 60000);
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(second.exitCode, 4);
    EXPECT_TRUE(log().contains(QStringLiteral("No se ejecuta la copia desatendida de \"NOCHE\": otra ejecución de Quillon trabaja en la carpeta ") +
                               QFileInfo(home()).canonicalFilePath()))
        << log().toStdString();
    ASSERT_TRUE(kvtest::signalChild(*first, SIGTERM));
    EXPECT_TRUE(first->waitForFinished(30000));
}

// quillon.INI in every form it is found in (UTF-16 either way round and UTF-8 behind their
// byte-order marks, the Windows code page of a file carried over from Windows) is read, with
// paths longer than the old read buffer (1023 characters) whole; the run leaves the file as it
// was. A path holding a control character, and a file that cannot be read, stop the run before
// anything is backed up (status 2), named.
TEST_F(PurgeTest, IniFilesInEveryFormAreReadWholeAndLeftAsTheyAre)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas")});
    // A backup folder of some 1,300 characters, made by the run, and a copy folder with an "ñ".
    const QString deep = bak_ + QString(250, u'd') + QLatin1Char('/') + QString(250, u'e') + QLatin1Char('/') + QString(250, u'f') +
                         QLatin1Char('/') + QString(250, u'g') + QLatin1Char('/') + QString(250, u'h') + QStringLiteral("/año/");
    ASSERT_GT(deep.size(), 1023);
    const QString copies = home() + QStringLiteral("/copias ñ/");
    ASSERT_TRUE(QDir().mkpath(copies));
    auto iniText = [&](const QString& copA) {
        return QStringLiteral("; Copias de la oficina\r\n[Cfgs]\r\nCfg0=Noche\r\n\r\n[Noche]\r\nSvr=127.0.0.1,") + QString::number(p->port()) +
               QStringLiteral("\r\nDBs=Ventas\r\nPthBak=") + deep + QStringLiteral("\r\nCop=1\r\nCopA=") + copA +
               QStringLiteral("\r\nPrfSvr=0\r\nDs=5\r\n");
    };
    const QString text = iniText(copies);
    auto encoded = [&text](QStringConverter::Encoding e, bool bom) {
        QStringEncoder enc(e, bom ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default);
        return QByteArray(enc(text));
    };
    const std::tuple<const char*, QByteArray> forms[] = {
        {"UTF-16LE", encoded(QStringConverter::Utf16LE, true)},
        {"UTF-16BE", encoded(QStringConverter::Utf16BE, true)},
        {"UTF-8 con BOM", encoded(QStringConverter::Utf8, true)},
        {"Windows-1252", QByteArray(text.toLatin1())},  // "ñ" is F1 in both
    };
    for (const auto& [form, bytes] : forms) {
        SCOPED_TRACE(form);
        QFile::remove(logPath());
        QDir(bak_).removeRecursively();
        QFile::remove(copies + QStringLiteral("Ventas.zip"));
        kvtest::writeFile(iniPath(), bytes);
        const auto r = runJob(QStringLiteral("NOCHE"));
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << log().toStdString();
        EXPECT_EQ(r.err, QString());
        EXPECT_TRUE(logMessages().contains(QStringLiteral("Creada la carpeta de backup ") + deep)) << log().toStdString();
        EXPECT_EQ(filesIn(deep).filter(QRegularExpression(QStringLiteral("^Ventas\\d{8}_\\d{6}\\.zip$"))).size(), 1);
        EXPECT_TRUE(QFileInfo::exists(copies + QStringLiteral("Ventas.zip")));
        EXPECT_EQ(kvtest::readFile(iniPath()), bytes) << "an unattended run writes no settings";
    }

    // A path with a NUL in it names no folder a run could use.
    QFile::remove(logPath());
    QStringEncoder toUtf16(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    kvtest::writeFile(iniPath(), toUtf16(iniText(home() + QStringLiteral("/copias") + QChar(u'\0') + QStringLiteral("/otra/"))));
    auto r = runJob(QStringLiteral("NOCHE"));
    EXPECT_EQ(r.exitCode, 2) << log().toStdString();
    EXPECT_TRUE(logMessages().contains(QStringLiteral("CopA=\"") + home() + QStringLiteral("/copias\\x00/otra/\" en [NOCHE] de ") + iniPath() +
                                       QStringLiteral(": contiene caracteres de control: no se hace ninguna copia")))
        << log().toStdString();

    // Something that cannot be read where the file should be.
    QFile::remove(logPath());
    QFile::remove(iniPath());
    ASSERT_TRUE(QDir().mkdir(iniPath()));
    r = runJob(QStringLiteral("NOCHE"));
    EXPECT_EQ(r.exitCode, 2) << log().toStdString();
    EXPECT_TRUE(logMessages().contains(QStringLiteral("No se ejecuta la configuración \"NOCHE\": no se puede leer ") + iniPath() +
                                       QStringLiteral(": es una carpeta")))
        << log().toStdString();
    QDir().rmdir(iniPath());
}

// Ds=0 across midnight: a run that starts at 23:59:58 and purges after midnight keeps the day it
// started. A file of the job from earlier that day stays, one of the day before goes, and the
// run's own new archive stays. The process's clock is set by libfaketime (the files' times are
// the file system's own, so the day is today's).
TEST_F(PurgeTest, DaysZeroAcrossMidnightKeepTheDayTheRunStarted)
{
    QString lib;
    for (QDirIterator it(QStringLiteral("/usr/lib"), {QStringLiteral("libfaketimeMT.so.1")}, QDir::Files, QDirIterator::Subdirectories);
         it.hasNext() && lib.isEmpty();)
        lib = it.next();
    ASSERT_FALSE(lib.isEmpty()) << "libfaketime is missing (scripts/setup.sh installs it)";

    // Each 2 % of the backup takes 60 ms: the run is past midnight before it purges.
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--step-delay"), QStringLiteral("60")});
    job(QStringLiteral("Noche"), 0, *p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}, {QStringLiteral("Ds"), QStringLiteral("0")}});
    const QDate today = QDate::currentDate();
    const QString earlierToday = QStringLiteral("Ventas") + today.toString(QStringLiteral("yyyyMMdd")) + QStringLiteral("_000500.zip");
    const QString yesterday = QStringLiteral("Ventas") + today.addDays(-1).toString(QStringLiteral("yyyyMMdd")) + QStringLiteral("_000500.zip");
    kvtest::writeFile(bak_ + earlierToday, "de esta mañana");
    kvtest::setModified(bak_ + earlierToday, QDateTime(today, QTime(0, 5)));
    kvtest::writeFile(bak_ + yesterday, "de ayer");
    kvtest::setModified(bak_ + yesterday, QDateTime(today.addDays(-1), QTime(0, 5)));

    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("LD_PRELOAD"), lib);
    env.insert(QStringLiteral("FAKETIME"), QStringLiteral("@") + today.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 23:59:58"));
    env.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
    const auto r = kvtest::runProgram(QStringLiteral("quillon"), {QStringLiteral("B:NOCHE")}, env, 120000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << log().toStdString();

    // Tonight's archive bears the stamp of 23:59, and the purge ran after midnight.
    const QStringList tonight = archivesOf(QStringLiteral("Ventas")).filter(today.toString(QStringLiteral("yyyyMMdd")) + QStringLiteral("_2359"));
    ASSERT_EQ(tonight.size(), 1) << filesIn(bak_).join(u' ').toStdString();
    const QStringList purging = logMessages().filter(QStringLiteral("Borrando archivos anteriores al "));
    ASSERT_EQ(purging.size(), 1);
    EXPECT_EQ(purging.first(), QStringLiteral("Borrando archivos anteriores al ") + QLocale::system().toString(today, QLocale::ShortFormat));
    EXPECT_TRUE(log().contains(QLatin1Char('\n') + today.addDays(1).toString(QStringLiteral("yyyy/MM/dd")) + QStringLiteral(" 00:00:")))
        << "the run crossed midnight: " << log().toStdString();

    EXPECT_TRUE(QFileInfo::exists(bak_ + tonight.first()));
    EXPECT_TRUE(QFileInfo::exists(bak_ + earlierToday)) << "the day the run started is kept whole";
    EXPECT_FALSE(QFileInfo::exists(bak_ + yesterday));
    EXPECT_EQ(logMessages().filter(QStringLiteral("Borrado: ")), QStringList{QStringLiteral("Borrado: ") + bak_ + yesterday});
}

// Two jobs share the folder, one through a symbolic link to it: the job on the real path never
// takes the other's only proven archive (the history knows it by what it is, not by how the path
// was spelled), and when the linked job's folder is then spelled the real way, Conservar still
// counts the archive it recorded through the link.
TEST_F(PurgeTest, AJobThroughALinkToTheSharedFolderKeepsItsArchives)
{
    auto p = peer({QStringLiteral("--database"), QStringLiteral("Ventas")});
    const QString linked = home() + QStringLiteral("/bak-enlace/");
    ASSERT_TRUE(QFile::link(home() + QStringLiteral("/bak"), home() + QStringLiteral("/bak-enlace")));
    job(QStringLiteral("Real"), 0, *p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}});
    job(QStringLiteral("Enlazada"), 1, *p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}, {QStringLiteral("PthBak"), linked}});
    ASSERT_EQ(runJob(QStringLiteral("ENLAZADA")).exitCode, 0) << log().toStdString();
    const QString theirs = archivesOf(QStringLiteral("Ventas")).value(0);
    ASSERT_FALSE(theirs.isEmpty());
    age(theirs, 40);

    QFile::remove(logPath());
    QThread::msleep(1100);
    ASSERT_EQ(runJob(QStringLiteral("REAL")).exitCode, 0) << log().toStdString();
    EXPECT_TRUE(QFileInfo::exists(bak_ + theirs)) << "the linked job's only proven archive";
    EXPECT_FALSE(log().contains(QStringLiteral("Borrado: "))) << log().toStdString();
    EXPECT_TRUE(logMessages().contains(QStringLiteral("0 archivos borrados"))) << log().toStdString();

    // The linked job's folder spelled the real way: Conservar=2 keeps the archive it recorded
    // through the link beside tonight's.
    QFile::remove(logPath());
    job(QStringLiteral("Enlazada"), 1, *p,
        {{QStringLiteral("DBs"), QStringLiteral("Ventas")}, {QStringLiteral("PthBak"), bak_}, {QStringLiteral("Conservar"), QStringLiteral("2")}});
    QThread::msleep(1100);
    ASSERT_EQ(runJob(QStringLiteral("ENLAZADA")).exitCode, 0) << log().toStdString();
    EXPECT_TRUE(QFileInfo::exists(bak_ + theirs)) << log().toStdString();
    EXPECT_TRUE(logMessages().contains(QStringLiteral("0 archivos borrados"))) << log().toStdString();
}

// The same through a bind mount of the shared folder: both jobs run where the mount is (a mount
// namespace of their own), one through it, one on the real path; the job on the real path never
// takes the other's only proven archive, the same file under another path.
TEST_F(PurgeTest, AJobThroughABindMountOfTheSharedFolderKeepsItsArchives)
{
    QProcess probe;
    probe.start(QStringLiteral("unshare"), {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                                            QStringLiteral("true")});
    if (!probe.waitForFinished(20000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        GTEST_SKIP() << "no mount namespace here";
    const QString mounted = home() + QStringLiteral("/bak-montada/");
    ASSERT_TRUE(QDir(home()).mkpath(QStringLiteral("bak-montada")));
    // The server writes the backups where the job names them: it sees the mount as well.
    const QString mount = QStringLiteral("mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"");
    const auto p = std::make_unique<kvtest::PeerProcess>(
        QStringLiteral("unshare"),
        QStringList{QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
                    QStringLiteral("-c"), mount, QStringLiteral("sh"), bak_, mounted, QStringLiteral(KV_PYTHON), QStringLiteral("-u"),
                    QStringLiteral(KV_TEST_SOURCE_DIR "/peers/tds_peer.py"), QStringLiteral("--login"), kLogin + QLatin1Char(':') + kPassword,
                    QStringLiteral("--database"), QStringLiteral("Ventas")});
    job(QStringLiteral("Real"), 0, *p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}});
    job(QStringLiteral("Montada"), 1, *p, {{QStringLiteral("DBs"), QStringLiteral("Ventas")}, {QStringLiteral("PthBak"), mounted}});
    // quillon B:<name> in a mount namespace where bak-montada is a bind mount of bak.
    auto runMounted = [&](const QString& name) {
        QProcess quillon;
        quillon.setProgram(QStringLiteral("unshare"));
        quillon.setArguments({QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
                              QStringLiteral("-c"), mount, QStringLiteral("sh"), bak_, mounted, kvtest::programPath(QStringLiteral("quillon")),
                              QStringLiteral("B:") + name});
        quillon.setProcessEnvironment(environment());
        quillon.start();
        return kvtest::finishProgram(quillon, 120000);
    };
    ASSERT_EQ(runMounted(QStringLiteral("MONTADA")).exitCode, 0) << log().toStdString();
    const QString theirs = archivesOf(QStringLiteral("Ventas")).value(0);
    ASSERT_FALSE(theirs.isEmpty()) << "written through the mount into the shared folder";
    EXPECT_TRUE(QDir(mounted).isEmpty()) << "the mount was the run's own";
    age(theirs, 40);

    QFile::remove(logPath());
    QThread::msleep(1100);
    ASSERT_EQ(runMounted(QStringLiteral("REAL")).exitCode, 0) << log().toStdString();
    EXPECT_TRUE(QFileInfo::exists(bak_ + theirs)) << "the mounted job's only proven archive";
    EXPECT_FALSE(log().contains(QStringLiteral("Borrado: "))) << log().toStdString();
    EXPECT_TRUE(logMessages().contains(QStringLiteral("0 archivos borrados"))) << log().toStdString();
}
