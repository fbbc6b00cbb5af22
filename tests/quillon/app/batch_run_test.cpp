// Unattended backup runs end to end: quillon B:<Cfg> as a process, without a display, against
// the TDS peer; the log, the files on disk and the exit status.

#include "process_fixture.h"

#include "kv_eptbf.h"
#include "peer_process.h"
#include "test_util.h"

#include <QDate>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

using apptest::ProcessTest;

namespace {

// The login the peer accepts and that SetUp stores for the program. The password contains a single
// quote, and the traced run checks that it never appears in the log file.
const QString kUser = QStringLiteral("backup");
const QString kPassword = QStringLiteral("S3creta'x");

// Every test starts from the NOCHE job that SetUp writes and changes only the keys it needs
// through configure. Tests that later pass only DBs still expect copies under copias_, so the keys
// set in SetUp serve as the base for all of them.
class BatchRunTest : public ProcessTest {
protected:
    // One peer process serves the whole suite. Besides the ordinary databases, it offers names
    // that cannot be file names ("../fuera", "..", "a\\b", one with a control character) and one
    // with percent signs, which later tests select. It makes writes for Falla fail and gives each
    // backup 300000 bytes, the size the move test checks.
    static void SetUpTestSuite()
    {
        peer_ = kvtest::PeerProcess::python(
            QStringLiteral("tds_peer.py"),
            {QStringLiteral("--login"), kUser + QLatin1Char(':') + kPassword, QStringLiteral("--database"),
             QStringLiteral("Ventas"), QStringLiteral("--database"), QStringLiteral("Falla"),
             QStringLiteral("--database"), QStringLiteral("Compras"), QStringLiteral("--database"),
             QStringLiteral("Años 2024"), QStringLiteral("--database"), QStringLiteral("../fuera"),
             QStringLiteral("--database"), QStringLiteral(".."), QStringLiteral("--database"), QStringLiteral("a\\b"),
             QStringLiteral("--database"), QStringLiteral("Ctl\x01x"), QStringLiteral("--database"), QStringLiteral("%1%2"),
             QStringLiteral("--fail-write"), QStringLiteral("Falla"),
             QStringLiteral("--backup-size"), QStringLiteral("300000")});
    }
    // Ends the peer once all tests of the suite have run. The pointer is static, so nothing else
    // stops it between tests.
    static void TearDownTestSuite() { peer_.reset(); }

    void SetUp() override
    {
        // The base SetUp runs first, since home() and the helpers that write the configuration
        // depend on it.
        ProcessTest::SetUp();
        // Only the backup folder is created here. copias_ is just a path, so any copy folder seen
        // later was made by the run.
        QDir(home()).mkpath(QStringLiteral("bak"));
        // Both folders end with '/', so tests build expected paths and log lines by plain
        // concatenation with a file name.
        bak_ = home() + QStringLiteral("/bak/");
        copias_ = home() + QStringLiteral("/copias/");
        // The search for servers asks only this machine, briefly.
        kvtest::writeFile(home() + QStringLiteral("/quillon.Ajustes.INI"),
                          "[Ajustes]\r\nServidoresBuscar=127.0.0.1\r\nEsperaBusqueda=100\r\n");
        // The stored login matches the peer's. NotConnectedEndsTheRunWithoutSummary overwrites it
        // with a wrong password.
        writeRegistryLogin(kUser, kPassword);
        // Three databases, a purge limit of five days (Ds), and separate backup and copy folders.
        // The traced run's expected log and archive names follow from these values.
        configure({{QStringLiteral("Svr"), server()},
                   {QStringLiteral("DBs"), QStringLiteral("Ventas, Compras, Años 2024")},
                   {QStringLiteral("PthBak"), bak_},
                   {QStringLiteral("CopA"), copias_},
                   {QStringLiteral("Ds"), QStringLiteral("5")}});
    }

    static QString server() { return QStringLiteral("127.0.0.1,") + QString::number(peer_->port()); }

    // The configuration NOCHE with the given keys (others take their defaults).
    void configure(const QList<QPair<QString, QString>>& keys) const { writeConfiguration(QStringLiteral("Noche"), keys); }

    // Static, so all tests talk to the same peer. The folders below are per test because they hang
    // off home().
    static std::unique_ptr<kvtest::PeerProcess> peer_;
    QString bak_;
    QString copias_;
};

// Out-of-class definition that the static member needs. It stays empty until SetUpTestSuite.
std::unique_ptr<kvtest::PeerProcess> BatchRunTest::peer_;

// Checks an archive with "unzip -tq". The result is false if unzip exits non-zero, does not finish
// within 60 seconds, or cannot be started, because waitForFinished returns false for a process
// that never started.
bool unzipTest(const QString& archive)
{
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-tq"), archive});
    return unzip.waitForFinished(60000) && unzip.exitCode() == 0;
}

}  // namespace

// The INI bytes are read before the run, so the test can prove afterwards that an unattended run
// left them untouched.
TEST_F(BatchRunTest, TracedRunBacksUpCompressesCopiesAndLogsEveryStep)
{
    const QByteArray settings = kvtest::readFile(iniPath());
    // Lower-case "b:noche", unlike the other tests' "B:NOCHE", so both the switch and the job name
    // are matched without regard to case.
    const auto r = run({QStringLiteral("b:noche")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // A scheduler mails whatever a job prints: a good night prints nothing.
    EXPECT_EQ(r.err, QString());
    EXPECT_EQ(r.out, QString());

    // Archives named <server>.<database><yyyymmdd_hhnn>.zip; the backup files were deleted.
    const QStringList archives = filesIn(bak_);
    // Exactly three files: one archive per database. Any .bak file left behind after compression
    // would raise the count.
    ASSERT_EQ(archives.size(), 3) << archives.join(u' ').toStdString();
    // Escaped because the server text contains '.' and ',', which would otherwise act as regex
    // syntax.
    const QString prefix = QRegularExpression::escape(server() + QLatin1Char('.'));
    for (const QString& db : {QStringLiteral("Años 2024"), QStringLiteral("Compras"), QStringLiteral("Ventas")}) {
        // The stamp is eight date digits, an underscore and six time digits.
        const QRegularExpression name(QLatin1Char('^') + prefix + QRegularExpression::escape(db) +
                                      QStringLiteral("(\\d{8}_\\d{6})\\.zip$"));
        const auto found = archives.filter(name);
        ASSERT_EQ(found.size(), 1) << db.toStdString();
        EXPECT_TRUE(unzipTest(bak_ + found.first()));
        // The copy carries the server and database names only.
        EXPECT_TRUE(QFileInfo::exists(copias_ + server() + QLatin1Char('.') + db + QStringLiteral(".zip")));
    }
    // Takes the Ventas archive's stamp: the text after "Ventas", cut to 15 characters (8 + 1 + 6),
    // so ".zip" is dropped. It rebuilds the source path of the expected "Copiando" line.
    const QString t = archives.filter(QStringLiteral("Ventas")).first().section(QStringLiteral("Ventas"), 1).left(15);
    const QString base = QStringLiteral("Ventas") + t;

    // The purge limit as the program logs it: today minus Ds = 5 days, in the system locale's
    // short date format.
    const QString limit = QLocale::system().toString(QDate::currentDate().addDays(-5), QLocale::ShortFormat);
    EXPECT_TRUE(logInOrder({
        QStringLiteral("--Inicio Quillon--"),
        QStringLiteral("Cargando configuraciones..."),
        QStringLiteral("Cargando preferencias..."),
        QStringLiteral("Buscando servidores disponibles..."),
        QStringLiteral("Conectando con ") + server(),
        QStringLiteral("Iniciando backup de Ventas..."),
        QStringLiteral("Iniciando BackUp de Ventas..."),
        QStringLiteral("Backup Ventas: 2%"),
        QStringLiteral("Backup Ventas: 50%"),
        QStringLiteral("Backup Ventas: 100%"),
        QStringLiteral("Backup Ventas completo"),
        QStringLiteral("Copiando: ") + bak_ + server() + QLatin1Char('.') + base + QStringLiteral(".zip a ") + copias_ +
            server() + QStringLiteral(".Ventas.zip"),
        QStringLiteral("Iniciando backup de Compras..."),
        QStringLiteral("Backup Compras completo"),
        QStringLiteral("Iniciando backup de Años 2024..."),
        QStringLiteral("Backup Años 2024 completo"),
        QStringLiteral("Borrando archivos .ZIP anteriores al ") + limit,
        QStringLiteral("Borrando archivos anteriores al ") + limit,
        QStringLiteral("0 archivos borrados"),
        QStringLiteral("Desconectando..."),
        QStringLiteral("--Fin Quillon--"),
    }));
    const QStringList log = logMessages();
    // At least one line of compression output was logged. The duration line must appear exactly
    // once, as hh:mm:ss.
    EXPECT_EQ(log.filter(QRegularExpression(QStringLiteral("^Comprimiendo: "))).isEmpty(), false);
    EXPECT_EQ(log.filter(QRegularExpression(QStringLiteral("^Listo \\(\\d\\d:\\d\\d:\\d\\d\\)$"))).size(), 1);
    // The summary is the final line, and its exit status agrees with r.exitCode.
    EXPECT_EQ(log.last(), QStringLiteral("Resultado: 3 de 3 bases correctas (estado de salida 0)"));
    // An unattended run writes no settings: the working configuration stays the person's.
    EXPECT_TRUE(log.filter(QStringLiteral("Guardando preferencias")).isEmpty());
    // A byte-for-byte comparison with the snapshot taken before the run.
    EXPECT_EQ(kvtest::readFile(iniPath()), settings);
    // The password never reaches the log.
    EXPECT_FALSE(QString::fromUtf8(kvtest::readFile(logPath())).contains(kPassword));
}

// Failures here must not stop later databases, and any failure must disable the purge.
TEST_F(BatchRunTest, AFailingDatabaseDoesNotStopTheOthersAndKeepsOldFiles)
{
    // The databases run in the server's order: Ventas, Falla, Compras. The second fails part-way;
    // a saved name the server does not have is never selected, and counts as failed.
    configure({{QStringLiteral("DBs"), QStringLiteral("Compras, Falla, Inexistente, Ventas")}});
    // An old archive with a name the job gives. A successful run with Ds = 5 would purge it, so
    // its survival shows the purge was skipped.
    const QString old = oldFile(bak_ + QStringLiteral("Ventas20200101_0000.zip"), 30);

    const auto r = run({QStringLiteral("B:NOCHE")});
    ASSERT_TRUE(r.finished);
    // Exit status 1 when at least one database failed. 0 means all succeeded, and 2 appears for an
    // unreadable Ds.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(QFileInfo::exists(copias_ + server() + QStringLiteral(".Ventas.zip")));
    EXPECT_TRUE(QFileInfo::exists(copias_ + server() + QStringLiteral(".Compras.zip")));
    // Falla's write failed on the server, so no copy may exist for it.
    EXPECT_FALSE(QFileInfo::exists(copias_ + server() + QStringLiteral(".Falla.zip")));
    EXPECT_TRUE(QFileInfo::exists(old)) << "no purge after a failed database";
    // The failed backup's partial file is not compressed, copied or deleted.
    EXPECT_TRUE(filesIn(bak_).filter(QStringLiteral(".zip")).filter(QStringLiteral("Falla")).isEmpty());
    // The regex requires the Spanish explanation first, then the server's own error number and
    // text in parentheses, and exactly one such line.
    const QStringList log = logMessages();
    // Explained for the administrator, the server's own text after it.
    EXPECT_EQ(log.filter(QRegularExpression(QStringLiteral("^El servidor SQL Server no pudo escribir el archivo de backup .*Falla.*"
                                                           "El disco de la carpeta de backup está lleno.* \\(3202: Write on .*Falla.*\\)$")))
                  .size(),
              1)
        << log.join(u'\n').toStdString();
    // "2 de 4": Falla failed while running, and Inexistente, which is configured but not on the
    // server, also counts as failed. Four configured names give the total of 4.
    EXPECT_TRUE(logInOrder({QStringLiteral("Iniciando backup de Ventas..."), QStringLiteral("Backup Ventas completo"),
                         QStringLiteral("Iniciando backup de Falla..."), QStringLiteral("Iniciando backup de Compras..."),
                         QStringLiteral("Backup Compras completo"),
                         QStringLiteral("No se borran archivos anteriores: fallaron 2 de 4 bases de datos"),
                         QStringLiteral("--Fin Quillon--")}));
    EXPECT_TRUE(log.contains(QStringLiteral("No se encuentra la base de datos \"Inexistente\" en el servidor: no se hace su copia")));
    // Neither purge line appears, as confirmed by the "No se borran" line above.
    EXPECT_TRUE(log.filter(QStringLiteral("Borrando archivos")).isEmpty());
}

// Falla is both first in the configuration and failing, so the run must go on to Compras. Only
// Falla fails, giving "1 de 2".
TEST_F(BatchRunTest, AFailingFirstDatabaseDoesNotEndTheRun)
{
    configure({{QStringLiteral("DBs"), QStringLiteral("Falla, Compras")}});
    const auto r = run({QStringLiteral("B:NOCHE")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(QFileInfo::exists(copias_ + server() + QStringLiteral(".Compras.zip")));
    EXPECT_TRUE(logInOrder({QStringLiteral("Iniciando backup de Falla..."), QStringLiteral("Iniciando backup de Compras..."),
                         QStringLiteral("Backup Compras completo"),
                         QStringLiteral("No se borran archivos anteriores: fallaron 1 de 2 bases de datos")}));
}

TEST_F(BatchRunTest, NotConnectedEndsTheRunWithoutSummary)
{
    // Replaces the stored login with a wrong password. The peer then refuses it with error 18456.
    writeRegistryLogin(kUser, QStringLiteral("equivocada"));
    const auto r = run({QStringLiteral("B:NOCHE")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    // The refusal is explained, then "No esta conectado", then the end line. There is no
    // per-database step and no summary.
    EXPECT_TRUE(logInOrder({QStringLiteral("Conectando con ") + server(),
                         QStringLiteral("El servidor SQL Server ") + server() +
                             QStringLiteral(" rechazó el inicio de sesión. Compruebe el usuario y la contraseña, y que el servidor "
                                            "admita la autenticación de SQL Server (modo de autenticación \"SQL Server y "
                                            "Windows\") (18456: Login failed for user 'backup'.)"),
                         QStringLiteral("No esta conectado"),
                         QStringLiteral("--Fin Quillon--")}));
    const QStringList log = logMessages();
    EXPECT_TRUE(log.filter(QStringLiteral("Listo")).isEmpty());
    // The wrong password must not leak either, even though the login failed.
    EXPECT_FALSE(QString::fromUtf8(kvtest::readFile(logPath())).contains(QStringLiteral("equivocada")));
    // Nothing was backed up, so the backup folder stays empty.
    EXPECT_TRUE(filesIn(bak_).isEmpty());
}

// Zip, Cop and PrfSvr are off and Mov is on, so the raw backup file is moved. The expected
// destination name "Ventas.bak" has no server prefix and no stamp.
TEST_F(BatchRunTest, WithoutZipTheBackupFileItselfIsMoved)
{
    // A backup folder typed without its closing separator still means that folder.
    configure({{QStringLiteral("DBs"), QStringLiteral("Ventas")},
               {QStringLiteral("PthBak"), home() + QStringLiteral("/bak")},
               {QStringLiteral("Zip"), QStringLiteral("0")},
               {QStringLiteral("Cop"), QStringLiteral("0")},
               {QStringLiteral("Mov"), QStringLiteral("1")},
               {QStringLiteral("PrfSvr"), QStringLiteral("0")}});
    const auto r = run({QStringLiteral("B:NOCHE")});
    ASSERT_TRUE(r.finished);
    // The log goes into the failure message so a wrong status can be diagnosed.
    EXPECT_EQ(r.exitCode, 0) << logMessages().join(u'\n').toStdString();
    EXPECT_TRUE(filesIn(bak_).isEmpty()) << "moved away";
    // The only file at the destination. The move leaves nothing in the backup folder.
    EXPECT_EQ(filesIn(copias_), QStringList{QStringLiteral("Ventas.bak")});
    // The size the peer was told to produce, so the whole file arrived.
    EXPECT_EQ(QFileInfo(copias_ + QStringLiteral("Ventas.bak")).size(), 300000);
    // The source path in the log uses bak_, which ends in '/', although PthBak was written without
    // it. The program therefore added the separator.
    EXPECT_FALSE(logMessages()
                     .filter(QRegularExpression(QStringLiteral("^Moviendo: ") + QRegularExpression::escape(bak_) +
                                                QStringLiteral("Ventas\\d{8}_\\d{6} a ")))
                     .isEmpty());
}

TEST_F(BatchRunTest, ExternalArchiverGetsEveryNameAsOneArgument)
{
    // A script stands in for the archiver: "<program> a <archive> <backup file>".
    const QString script = home() + QStringLiteral("/archivador.sh");
    // Quoting every "$n" keeps each name whole inside the script too.
    kvtest::writeFile(script, "#!/bin/sh\n[ \"$1\" = t ] && exec test -s \"$2\"\n[ \"$1\" = a ] || exit 9\ncp -- \"$3\" \"$2\"\n");
    // The program runs the script directly, so it needs the owner's execute bit.
    QFile::setPermissions(script, QFile::permissions(script) | QFile::ExeOwner);
    configure({{QStringLiteral("DBs"), QStringLiteral("Años 2024")},
               {QStringLiteral("UsaRAR"), QStringLiteral("1")},
               {QStringLiteral("WinRARPth"), script},
               {QStringLiteral("WinRARPmt"), QStringLiteral("a")}});
    // The file written in the backup folder is named without the server prefix. The copy's name
    // carries it.
    const auto r = run({QStringLiteral("B:NOCHE")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << logMessages().join(u'\n').toStdString();
    const QStringList archives = filesIn(bak_);
    ASSERT_EQ(archives.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Años 2024\\d{8}_\\d{6}\\.rar$")).match(archives.first()).hasMatch())
        << "no server prefix on archiver archives: " << archives.first().toStdString();
    EXPECT_TRUE(QFileInfo::exists(copias_ + server() + QStringLiteral(".Años 2024.rar")));

    // An archiver that fails keeps the backup file and copies nothing.
    kvtest::writeFile(script, "#!/bin/sh\nexit 3\n");
    QDir(copias_).removeRecursively();
    const auto failed = run({QStringLiteral("B:NOCHE")});
    // The archiver's failure is a failed database, so the status is 1.
    EXPECT_EQ(failed.exitCode, 1);
    // Passes when the copy folder is absent or holds no files.
    EXPECT_FALSE(QDir(copias_).exists() && !filesIn(copias_).isEmpty());
    // Exactly one file ends in digits with no extension: the stamped backup file left in place.
    EXPECT_EQ(filesIn(bak_).filter(QRegularExpression(QStringLiteral("\\d{4}$"))).size(), 1) << "the backup file stays";
}

// Ds = 3. The comparison is strictly older than the limit: a file dated exactly at midnight three
// days ago stays. Only names this job gives for Ventas are purged, and subfolders are not entered.
TEST_F(BatchRunTest, PurgeHonoursTheLimitTheExtensionAndSubfolders)
{
    // The job's own names only: "<server>.Ventas<stamp>.zip" (archives, BrrZipFch is on),
    // "Ventas<stamp>" (a backup file Elm left), the external archiver's volumes; the stamp of
    // older versions without seconds too. The date that counts is the file's.
    configure({{QStringLiteral("DBs"), QStringLiteral("Ventas")}, {QStringLiteral("Ds"), QStringLiteral("3")}});
    // Midnight three days before today, the limit the purge is expected to use.
    const QDateTime limit(QDate::currentDate().addDays(-3), QTime(0, 0));
    const QString zip = server() + QStringLiteral(".Ventas");
    struct Old {
        QString name;
        QDateTime modified;
        // Whether the file should still exist after the run.
        bool survives;
    } olds[] = {
        {zip + QStringLiteral("20200101_000000.zip"), limit.addSecs(-1), false},
        {zip + QStringLiteral("20200102_000000.zip"), limit, true},  // exactly at the limit: stays
        {zip + QStringLiteral("20200103_000000.zip"), limit.addDays(1), true},
        {QStringLiteral("Ventas20200104_0000.zip"), limit.addDays(-10), false},  // without the server prefix
        {QStringLiteral("Ventas20200101_0000"), limit.addDays(-10), false},      // a backup file Elm left
        {QStringLiteral("Ventas20200105_000000.rar"), limit.addDays(-10), false},  // the archiver's volumes
        {QStringLiteral("Ventas20200105_000000.r00"), limit.addDays(-10), false},
        {QStringLiteral("Ventas.20200101_0000"), limit.addDays(-10), true},  // not a name the job gives
        {QStringLiteral("antiguo.zip"), limit.addDays(-10), true},
        {QStringLiteral("Compras20200101_0000.zip"), limit.addDays(-10), true},  // a database of another job
        {QStringLiteral("sub/") + zip + QStringLiteral("20200101_000000.zip"), limit.addDays(-10), true},
    };
    // The subfolder for the last entry. Its archive has a job name and is old, but it must stay.
    QDir(bak_).mkpath(QStringLiteral("sub"));
    for (const auto& o : olds) {
        kvtest::writeFile(bak_ + o.name, "x");
        // The modification time is what counts, not the stamp in the name.
        kvtest::setModified(bak_ + o.name, o.modified);
    }
    // Only the owner's read permission remains. The purge must still remove this file.
    QFile::setPermissions(bak_ + olds[0].name, QFile::ReadOwner);  // read-only goes too

    const auto r = run({QStringLiteral("B:NOCHE")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << logMessages().join(u'\n').toStdString();
    for (const auto& o : olds) EXPECT_EQ(QFileInfo::exists(bak_ + o.name), o.survives) << o.name.toStdString();
    const QStringList tonight = filesIn(bak_).filter(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(zip) +
                                                                        QStringLiteral("\\d{8}_\\d{6}\\.zip$")));
    // Three files: this run's archive plus the two stamped ones at or after the limit.
    EXPECT_EQ(tonight.size(), 3) << "this run's archive and the two from the limit on stay";
    // Each file deleted is named, then the count.
    for (const auto& o : olds)
        EXPECT_EQ(logMessages().contains(QStringLiteral("Borrado: ") + bak_ + o.name), !o.survives) << o.name.toStdString();
    // Five entries are marked not to survive: olds[0] and olds[3] to olds[6]. That gives "5
    // archivos borrados".
    EXPECT_TRUE(logMessages().contains(QStringLiteral("5 archivos borrados")));
}

// A non-numeric Ds is checked before any backup or purge and gives exit status 2.
TEST_F(BatchRunTest, DaysThatAreNotANumberStopTheRunBeforeAnyBackup)
{
    configure({{QStringLiteral("DBs"), QStringLiteral("Ventas")}, {QStringLiteral("Ds"), QStringLiteral("cinco")}});
    const auto r = run({QStringLiteral("B:NOCHE")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 2);
    // The message names the key, the job section, the INI path and the conversion error, then says
    // no copy is made.
    EXPECT_TRUE(logInOrder({QStringLiteral("Ds=\"cinco\" en [NOCHE] de ") + iniPath() +
                                QStringLiteral(": no es un número de días (No coinciden los tipos): no se hace ninguna copia"),
                            QStringLiteral("--Fin Quillon--")}));
    EXPECT_TRUE(logMessages().filter(QStringLiteral("Iniciando")).isEmpty());
    EXPECT_TRUE(logMessages().filter(QStringLiteral("Borrando")).isEmpty());
}

// An empty PthBak must not mean the root folder, for either the backup or the purge.
TEST_F(BatchRunTest, AnEmptyBackupFolderIsRefused)
{
    // Never the root folder, never the purge of it.
    configure({{QStringLiteral("DBs"), QStringLiteral("Ventas")}, {QStringLiteral("PthBak"), QString()}});
    const auto r = run({QStringLiteral("B:NOCHE")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    // The error line, ending in "(5)", comes before the end line, and no database step starts.
    EXPECT_TRUE(logInOrder({QStringLiteral("Exe_BackUp No se ha indicado la carpeta de backup (5)"),
                         QStringLiteral("--Fin Quillon--")}));
    EXPECT_TRUE(logMessages().filter(QStringLiteral("Iniciando")).isEmpty());
}

// An empty DBs still reaches the duration line, with zero time, but counts as a failure and skips
// the purge.
TEST_F(BatchRunTest, NoSelectedDatabaseIsAFailureAndPurgesNothing)
{
    configure({{QStringLiteral("DBs"), QString()}});
    const QString old = oldFile(bak_ + QStringLiteral("Ventas20200101_0000.zip"), 30);
    const auto r = run({QStringLiteral("B:NOCHE")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(QFileInfo::exists(old));
    EXPECT_TRUE(logInOrder({QStringLiteral("Listo (00:00:00)"),
                         QStringLiteral("No se borran archivos anteriores: no hay bases de datos seleccionadas")}));
}

// Names the server offers are refused before any file is written. "../fuera" would otherwise reach
// above both folders.
TEST_F(BatchRunTest, DatabaseNamesThatAreNoFileNamesAreRefusedBeforeAnythingIsWritten)
{
    // The server's names: "../fuera" would write above the backup and copy folders.
    configure({{QStringLiteral("DBs"), QStringLiteral("../fuera, .., a\\b, Ctl\x01x, Ventas")}});
    const QString old = oldFile(bak_ + QStringLiteral("Ventas20200101_0000.zip"), 30);
    // A listing of home before the run. Compared with the listing after, it proves no "fuera" or
    // other entry appeared beside the folders.
    const QStringList before = QDir(home()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

    const auto r = run({QStringLiteral("B:NOCHE")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    // Ventas went through; nothing else was written anywhere, and nothing was purged.
    EXPECT_TRUE(QFileInfo::exists(copias_ + server() + QStringLiteral(".Ventas.zip")));
    // The old archive plus Ventas's archive.
    EXPECT_EQ(filesIn(bak_).size(), 2) << filesIn(bak_).join(u' ').toStdString();  // the old archive and Ventas's archive
    EXPECT_EQ(filesIn(copias_), QStringList{server() + QStringLiteral(".Ventas.zip")});
    QStringList after = QDir(home()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    // These are the entries the run itself is expected to create in home: the copy folder, log,
    // temporary-file journal, history and lock.
    after.removeAll(QStringLiteral("copias"));
    after.removeAll(QStringLiteral("quillon.LOG"));
    after.removeAll(QStringLiteral("quillon.TMP"));  // the journal of the run's temporary files
    after.removeAll(QStringLiteral("quillon.Historial.jsonl"));  // the run history
    after.removeAll(QStringLiteral("quillon.LCK"));  // the lock of the program folder
    EXPECT_EQ(after, before);
    EXPECT_TRUE(QFileInfo::exists(old));
    // The common ending of every refusal line.
    const QString tail = QStringLiteral(", y no puede formar parte del nombre de un archivo");
    // The databases go in the server's order, where Ventas comes first.
    EXPECT_TRUE(logInOrder({
        QStringLiteral("Iniciando backup de Ventas..."),
        QStringLiteral("Backup Ventas completo"),
        QStringLiteral("No se hace backup de la base de datos \"../fuera\": su nombre contiene \"/\"") + tail,
        QStringLiteral("No se hace backup de la base de datos \"..\": su nombre es \"..\"") + tail,
        QStringLiteral("No se hace backup de la base de datos \"a\\b\": su nombre contiene \"\\\"") + tail,
        QStringLiteral("No se hace backup de la base de datos \"Ctl\\x01x\": su nombre contiene un carácter de control") +
            tail,
        QStringLiteral("No se borran archivos anteriores: fallaron 4 de 5 bases de datos"),
    }));
    const QStringList log = logMessages();
    // A refused name never gets an "Iniciando" line.
    EXPECT_TRUE(log.filter(QStringLiteral("Iniciando backup de ..")).isEmpty()) << "no step began for them";
    EXPECT_TRUE(log.filter(QStringLiteral("Iniciando backup de a")).isEmpty());
    // Checks every line for a raw U+0001.
    for (const QString& line : log) EXPECT_FALSE(line.contains(QChar(1))) << "a control character reached the log";
}

// "%1" and "%2" in folder and database names must stay literal in file names and log lines. If
// they were passed through QString::arg as placeholders, they would be replaced.
TEST_F(BatchRunTest, PercentSignsInTheFolderAndTheDatabaseNameAreText)
{
    const QString bak = home() + QStringLiteral("/bak%1/");
    const QString copias = home() + QStringLiteral("/copias%2/");
    // Only the backup folder is made here. The copy folder, which contains "%2", is left for the
    // run to create.
    QDir().mkpath(bak);
    configure({{QStringLiteral("DBs"), QStringLiteral("%1%2")},
               {QStringLiteral("PthBak"), bak},
               {QStringLiteral("CopA"), copias}});
    const auto r = run({QStringLiteral("B:NOCHE")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << logMessages().join(u'\n').toStdString();
    const QStringList archives = filesIn(bak);
    ASSERT_EQ(archives.size(), 1) << archives.join(u' ').toStdString();
    const QRegularExpression name(QLatin1Char('^') + QRegularExpression::escape(server()) +
                                  QStringLiteral("\\.%1%2(\\d{8}_\\d{6})\\.zip$"));
    const auto m = name.match(archives.first());
    ASSERT_TRUE(m.hasMatch()) << archives.first().toStdString();
    EXPECT_TRUE(unzipTest(bak + archives.first()));
    EXPECT_EQ(filesIn(copias), QStringList{server() + QStringLiteral(".%1%2.zip")});
    const QString base = QStringLiteral("%1%2") + m.captured(1);
    // The "Comprimiendo:" lines carry the zip tool's own output ("adding: ..."), so the entry name
    // shows the stamped backup file with its percent signs intact.
    EXPECT_TRUE(logInOrder({QStringLiteral("Iniciando backup de %1%2..."), QStringLiteral("Backup %1%2 completo"),
                         QStringLiteral("Comprimiendo:   adding: ") + base,
                         QStringLiteral("Copiando: ") + bak + archives.first() + QStringLiteral(" a ") + copias + server() +
                             QStringLiteral(".%1%2.zip")}));
    // Exactly one compression line names the file, and it ends in the tool's "(deflated N%)".
    EXPECT_EQ(logMessages().filter(QRegularExpression(QStringLiteral("^Comprimiendo:   adding: ") +
                                                      QRegularExpression::escape(base) +
                                                      QStringLiteral(" \\(deflated \\d+%\\)$"))).size(), 1);
}

// Runs twice, once for a copy step and once for a move step, each with a blank copy folder. Two
// spaces in CopA count as no folder.
TEST_F(BatchRunTest, AnEmptyCopyFolderIsRefusedAndTheArchiveStays)
{
    // Never the root folder: the step fails, the archive stays in the backup folder. The runs see
    // a folder of the test's as "/", so that a regression copies there, never to the machine's root.
    const kvtest::RootStandIn root({home()});
    if (!root.ok()) GTEST_SKIP() << root.error().toStdString();
    rootStandIn_ = &root;
    for (const QString& step : {QStringLiteral("Cop"), QStringLiteral("Mov")}) {
        // Each pass starts with an empty backup folder and a new log, so the counts and log order
        // of one pass do not leak into the next.
        QDir(bak_).removeRecursively();
        QDir().mkpath(bak_);
        QFile::remove(logPath());
        configure({{QStringLiteral("DBs"), QStringLiteral("Ventas")},
                   {QStringLiteral("CopA"), QStringLiteral("  ")},
                   {QStringLiteral("Cop"), step == QStringLiteral("Cop") ? QStringLiteral("1") : QStringLiteral("0")},
                   {QStringLiteral("Mov"), step == QStringLiteral("Mov") ? QStringLiteral("1") : QStringLiteral("0")}});
        const QString old = oldFile(bak_ + QStringLiteral("Ventas20200101_0000.zip"), 30);

        const auto r = run({QStringLiteral("B:NOCHE")});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1) << step.toStdString();
        // Nothing may have been created in the folder the runs see as "/".
        EXPECT_EQ(root.made(), QStringList()) << step.toStdString();
        const QStringList archives = filesIn(bak_).filter(QRegularExpression(QStringLiteral("Ventas\\d{8}_\\d{6}\\.zip$")));
        ASSERT_EQ(archives.size(), 1) << step.toStdString();
        // The archive left behind is whole.
        EXPECT_TRUE(unzipTest(bak_ + archives.first()));
        EXPECT_TRUE(QFileInfo::exists(old)) << "no purge after a failed step";
        const QString verb = step == QStringLiteral("Cop") ? QStringLiteral("No se copió ") : QStringLiteral("No se movió ");
        EXPECT_TRUE(logInOrder({QStringLiteral("Backup Ventas completo"),
                             verb + bak_ + archives.first() + QStringLiteral(": no se ha indicado la carpeta de destino"),
                             QStringLiteral("No se borran archivos anteriores: fallaron 1 de 1 bases de datos")}))
            << step.toStdString();
        // Neither step began a copy or a move.
        EXPECT_TRUE(logMessages().filter(QRegularExpression(QStringLiteral("^(Copiando|Moviendo): "))).isEmpty());
    }
}

// The command set by ExePos/Cmd runs after the purge, and also when the run stops on an error.
TEST_F(BatchRunTest, TheFinalCommandRunsAfterThePurgeAndAfterAnErrorToo)
{
    // The command notes whether the old file was still there when it ran.
    const QString mark = home() + QStringLiteral("/marca");
    const QString old = oldFile(bak_ + QStringLiteral("Ventas20200101_0000.zip"), 30);
    const QString script = home() + QStringLiteral("/al final.sh");
    // The script writes the mark to a ".tmp" file and renames it, so the polling loop below never
    // reads a half-written mark. The script's path contains a space, so it must be run as one
    // name.
    kvtest::writeFile(script, "#!/bin/sh\nif [ -e '" + old.toUtf8() + "' ]; then r=presente; else r=borrado; fi\n"
                              "echo $r > '" + mark.toUtf8() + ".tmp' && mv '" + mark.toUtf8() + ".tmp' '" + mark.toUtf8() +
                              "'\n");
    // The program runs the script directly, so it needs the execute bit.
    QFile::setPermissions(script, QFile::permissions(script) | QFile::ExeOwner);
    configure({{QStringLiteral("DBs"), QStringLiteral("Ventas")},
               {QStringLiteral("ExePos"), QStringLiteral("1")},
               {QStringLiteral("Cmd"), script}});
    const auto r = run({QStringLiteral("B:NOCHE")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << logMessages().join(u'\n').toStdString();
    // The purge deletes the old file before "Ejecutando" is logged.
    EXPECT_TRUE(logInOrder({QStringLiteral("Borrando archivos anteriores al ") +
                             QLocale::system().toString(QDate::currentDate().addDays(-5), QLocale::ShortFormat),
                         QStringLiteral("Borrado: ") + old, QStringLiteral("Ejecutando ") + script, QStringLiteral("--Fin Quillon--")}));
    // The mark may appear after the run has returned, so the test waits up to 30 seconds for it.
    QDeadlineTimer deadline(30000);
    while (!QFileInfo::exists(mark) && !deadline.hasExpired()) QThread::msleep(50);
    ASSERT_TRUE(QFileInfo::exists(mark)) << "the command did not run";
    // "borrado" means the old file was already gone when the script looked.
    EXPECT_EQ(kvtest::readFile(mark), QByteArray("borrado\n")) << "the command ran before the purge";

    // A run that ends by an error still runs the command (it is how a failure is mailed), after
    // the error's line.
    QFile::remove(mark);
    QFile::remove(logPath());
    // Only PthBak changes. ExePos and Cmd from the first configure remain, and an empty backup
    // folder forces the error path.
    configure({{QStringLiteral("PthBak"), QString()}});
    const auto failed = run({QStringLiteral("B:NOCHE")});
    ASSERT_TRUE(failed.finished);
    EXPECT_EQ(failed.exitCode, 1);
    // The command is started after the error line and before the end line.
    EXPECT_TRUE(logInOrder({QStringLiteral("Exe_BackUp No se ha indicado la carpeta de backup (5)"), QStringLiteral("Ejecutando ") + script,
                            QStringLiteral("--Fin Quillon--")}));
    deadline.setRemainingTime(30000);
    while (!QFileInfo::exists(mark) && !deadline.hasExpired()) QThread::msleep(50);
    EXPECT_TRUE(QFileInfo::exists(mark));
}

// With Ds = 3 the limit would be a day earlier, so the file 60 seconds before the two-day limit
// would be newer than it and would stay, and the test would fail. Ds = 2 is what makes it go.
TEST_F(BatchRunTest, DaysWithADecimalAreRoundedHalfToEven)
{
    // "2.5" is two days: an archive of the job from just before the limit of two days goes, one
    // from just after it stays.
    configure({{QStringLiteral("DBs"), QStringLiteral("Ventas")}, {QStringLiteral("Ds"), QStringLiteral("2.5")}});
    // Midnight two days ago: the expected limit for 2.5 rounded to 2.
    const QDateTime limit(QDate::currentDate().addDays(-2), QTime(0, 0));
    const QString before = bak_ + server() + QStringLiteral(".Ventas20200101_000000.zip");
    const QString after = bak_ + server() + QStringLiteral(".Ventas20200102_000000.zip");
    kvtest::writeFile(before, "x");
    // One minute on each side of the limit. The name's stamp plays no part.
    kvtest::setModified(before, limit.addSecs(-60));
    kvtest::writeFile(after, "x");
    kvtest::setModified(after, limit.addSecs(60));
    const auto r = run({QStringLiteral("B:NOCHE")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << logMessages().join(u'\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(before));
    EXPECT_TRUE(QFileInfo::exists(after));
    // The logged date is the two-day limit.
    EXPECT_TRUE(logInOrder({QStringLiteral("Borrando archivos .ZIP anteriores al ") +
                         QLocale::system().toString(limit.date(), QLocale::ShortFormat)}));
}

// The INI file is written from scratch with no PthBak, so the job has no backup folder. TMPDIR
// points to a test folder with mode 01777, like the system's shared temporary folder.
TEST_F(BatchRunTest, AJobWithoutABackupFolderUsesAPrivateFolderOfItsOwn)
{
    // The temporary folder of this run is the test's own.
    const QString tmp = home() + QStringLiteral("/tmp");
    QDir().mkpath(tmp);
    ::chmod(QFile::encodeName(tmp).constData(), 01777);
    kvtest::writeFile(iniPath(), "[Cfgs]\r\nCfg0=Noche\r\n[Noche]\r\nSvr=" + server().toUtf8() +
                                     "\r\nDBs=Ventas\r\nCopA=" + copias_.toUtf8() + "\r\n");
    const QByteArray settings = kvtest::readFile(iniPath());
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("TMPDIR"), tmp);
    // Started with its own environment, so the changed TMPDIR applies to this run only.
    auto p = start({QStringLiteral("B:NOCHE")}, env);
    ASSERT_TRUE(p->waitForFinished(60000));
    EXPECT_EQ(p->exitCode(), 0) << logMessages().join(u'\n').toStdString();
    // The private folder's name ends in the effective user id. For example, uid 1000 gives
    // "quillon-bak-1000".
    const QString own = tmp + QStringLiteral("/quillon-bak-") + QString::number(::geteuid());
    struct stat st {};
    // lstat, not stat, so a symbolic link in that place would not pass as the folder.
    ASSERT_EQ(::lstat(QFile::encodeName(own).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Owner-only access, with no set-id or sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The archive was made in the private folder.
    EXPECT_EQ(filesIn(own).filter(QRegularExpression(QStringLiteral("Ventas\\d{8}_\\d{6}\\.zip$"))).size(), 1);
    // The run left no file of its own directly in the shared folder.
    EXPECT_EQ(filesIn(tmp), QStringList()) << "nothing in the shared temporary folder itself";
    // The lock of the single-instance guard lives elsewhere, not in this folder.
    EXPECT_TRUE(filesIn(own).filter(QStringLiteral(".lock")).isEmpty()) << "the single-instance folder is another one";
    // The log names the folder; the INI file is not written.
    EXPECT_FALSE(logMessages().filter(QRegularExpression(QStringLiteral("^Copiando: ") + QRegularExpression::escape(own + QLatin1Char('/')) +
                                                         QStringLiteral("[^/]*Ventas\\d{8}_\\d{6}\\.zip a "))).isEmpty())
        << logMessages().join(u'\n').toStdString();
    // The INI file is unchanged even though the run chose a folder the file does not name.
    EXPECT_EQ(kvtest::readFile(iniPath()), settings);
}
