// Unattended runs of tarvex over FTP, as a process, against a real FTP server (pyftpdlib,
// tests/peers/ftp_peer.py) on loopback: the log lines in order, the files in place, the exit
// status; a second run after the server published newer versions; servers that refuse or say
// nothing.

#include "ed25519.h"
#include "file_hash.h"
#include "list_signature.h"
#include "peer_process.h"
#include "tarvex_fixture.h"
#include "test_util.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <functional>

namespace {

class FtpProcess : public tvtest::ProcessTest {
protected:
    void SetUp() override
    {
        root = home.folder(QStringLiteral("servidor"));
        work = home.folder(QStringLiteral("trabajo")) + u'/';
        home.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")},
                            {QStringLiteral("PROG.EXE"), QStringLiteral("5.0.12")},
                            {QStringLiteral("LIB.DLL"), QStringLiteral("5.0.3")}});
        home.writeIni(QStringLiteral("TipCon"), QStringLiteral("1"));
        home.writeIni(QStringLiteral("Pfj"), QStringLiteral("_w"));
        home.writeIni(QStringLiteral("DirTbj"), work);
        home.writeIni(QStringLiteral("GrdLog"), QStringLiteral("True"));
        home.writeIni(QStringLiteral("EsperaRed"), QStringLiteral("5"));
        publish(QStringLiteral("LSTCOMP.TXT"), "PROG.EXE|13\r\nLIB.DLL|3\r\n");
        publish(QStringLiteral("PROG.EXE.13.ZIP"), tvtest::package(kvtest::randomBytes(300000, 1)));
    }

    // A file of the version folder 5.0_w on the server.
    void publish(const QString& name, const QByteArray& content) const
    {
        kvtest::writeFile(root + QStringLiteral("/5.0_w/") + name, content);
    }
    QByteArray published(const QString& name) const { return kvtest::readFile(root + QStringLiteral("/5.0_w/") + name); }

    void startServer(const QStringList& options = {})
    {
        QStringList args{QStringLiteral("--root"), root, QStringLiteral("--log"), home.file(QStringLiteral("servidor.log"))};
        server = kvtest::PeerProcess::python(QStringLiteral("ftp_peer.py"), args + options);
        home.writeIni(QStringLiteral("Srv"), QStringLiteral("127.0.0.1:%1").arg(server->port()));
    }

    // The exit status (-1 when it did not end by itself); reads the log of the run.
    int finish(QProcess& p)
    {
        const kvtest::RunResult r = ProcessTest::finish(p, 60000);
        err = r.err;
        lines = log();
        return r.finished ? r.exitCode : -1;
    }

    // tarvex /S from start to end.
    int run()
    {
        auto p = start();
        return finish(*p);
    }

    QString dirVrs() const { return work + QStringLiteral("5.0/"); }
    // The commands the server received, "<session> <command>" per line.
    QStringList serverLog() const
    {
        return QString::fromUtf8(kvtest::readFile(home.file(QStringLiteral("servidor.log")))).split(u'\n', Qt::SkipEmptyParts);
    }

    QString root, work;
    std::unique_ptr<kvtest::PeerProcess> server;
    QStringList lines;  // the daily log of the last run
    QString err;
};

const QString kStart = QStringLiteral("Iniciar Ejecución");
const QString kConectar = QStringLiteral("Conectar");
const QString kConectado = QStringLiteral("Conectado");
const QString kSalvado = QStringLiteral("Archivo salvado");
const QString kFin = QStringLiteral("Fin");

QString bajar(const QString& file) { return QStringLiteral("Bajar Archivo (/5.0_w) ") + file; }

using kvtest::waitUntil;

TEST_F(FtpProcess, AWholeRunThenASecondOneAfterNewerVersionsArePublished)
{
    startServer();
    kvtest::writeFile(dirVrs() + QStringLiteral("LSTCOMP.TXT"), "PROG.EXE|12\r\n");   // the list of an earlier run
    kvtest::writeFile(dirVrs() + QStringLiteral("PROG.EXE.12.ZIP"), "doce");
    kvtest::writeFile(dirVrs() + QStringLiteral("LIB.DLL.3.ZIP"), "tres");

    ASSERT_EQ(run(), 0) << err.toStdString() << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines, (QStringList{kStart, kConectar, kConectado, QStringLiteral("5.0"), bajar(QStringLiteral("LSTCOMP.TXT")),
                                kSalvado, QStringLiteral("LstComp_Arm"), QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"),
                                QStringLiteral("LIB.DLL VrsLoc:3 VRsRmt:3"), bajar(QStringLiteral("PROG.EXE.13.ZIP")), kSalvado,
                                QStringLiteral("Limpiando versiones viejas"), kFin}));
    EXPECT_EQ(tvtest::filesIn(dirVrs()), (QStringList{QStringLiteral("LIB.DLL.3.ZIP"), QStringLiteral("LSTCOMP.TXT"),
                                                      QStringLiteral("PROG.EXE.13.ZIP")}));
    EXPECT_EQ(kvtest::readFile(dirVrs() + QStringLiteral("LSTCOMP.TXT")), published(QStringLiteral("LSTCOMP.TXT")));
    EXPECT_EQ(kvtest::readFile(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP")), published(QStringLiteral("PROG.EXE.13.ZIP")));
    // One session: logged in once.
    EXPECT_EQ(kvtest::readFile(home.file(QStringLiteral("servidor.log"))).count(" USER "), 1);

    // The server publishes new versions of both components; the registry still holds the old
    // ones (the suite records a version when it applies it).
    publish(QStringLiteral("LSTCOMP.TXT"), "PROG.EXE|14\r\nLIB.DLL|4\r\n");
    publish(QStringLiteral("PROG.EXE.14.ZIP"), tvtest::package("catorce"));
    publish(QStringLiteral("LIB.DLL.4.ZIP"), tvtest::package("cuatro"));
    ASSERT_EQ(run(), 0) << err.toStdString() << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines, (QStringList{kStart, kConectar, kConectado, QStringLiteral("5.0"), bajar(QStringLiteral("LSTCOMP.TXT")),
                                kSalvado, QStringLiteral("LstComp_Arm"), QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:14"),
                                QStringLiteral("LIB.DLL VrsLoc:3 VRsRmt:4"), bajar(QStringLiteral("LIB.DLL.4.ZIP")), kSalvado,
                                QStringLiteral("Limpiando versiones viejas"), bajar(QStringLiteral("PROG.EXE.14.ZIP")), kSalvado,
                                QStringLiteral("Limpiando versiones viejas"), kFin}));
    EXPECT_EQ(tvtest::filesIn(dirVrs()), (QStringList{QStringLiteral("LIB.DLL.4.ZIP"), QStringLiteral("LSTCOMP.TXT"),
                                                      QStringLiteral("PROG.EXE.14.ZIP")}));
    EXPECT_EQ(kvtest::readFile(dirVrs() + QStringLiteral("PROG.EXE.14.ZIP")), tvtest::package("catorce"));
    EXPECT_EQ(kvtest::readFile(dirVrs() + QStringLiteral("LIB.DLL.4.ZIP")), tvtest::package("cuatro"));

    // A file under a package's name that is not a whole package (what an older version kept of
    // a transfer cut short) is fetched again, whatever BajSie says; a whole one is not.
    const QByteArray whole = kvtest::readFile(dirVrs() + QStringLiteral("PROG.EXE.14.ZIP"));
    kvtest::writeFile(dirVrs() + QStringLiteral("PROG.EXE.14.ZIP"), whole.left(whole.size() / 2));
    home.writeIni(QStringLiteral("BajSie"), QStringLiteral("True"));
    ASSERT_EQ(run(), 0) << err.toStdString() << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.mid(9), (QStringList{bajar(QStringLiteral("LIB.DLL.4.ZIP")), QStringLiteral("Archivo LIB.DLL.4.ZIPIgual, no bajado"),
                                         QStringLiteral("Limpiando versiones viejas"), bajar(QStringLiteral("PROG.EXE.14.ZIP")),
                                         QStringLiteral("Archivo PROG.EXE.14.ZIP ya existe pero no es un paquete válido: no es un "
                                                        "archivo zip o está incompleto; se baja de nuevo"),
                                         kSalvado, QStringLiteral("Limpiando versiones viejas"), kFin}));
    EXPECT_EQ(kvtest::readFile(dirVrs() + QStringLiteral("PROG.EXE.14.ZIP")), whole);
    EXPECT_EQ(kvtest::readFile(dirVrs() + QStringLiteral("LSTCOMP.TXT")), QByteArray("PROG.EXE|14\r\nLIB.DLL|4\r\n"));
}

TEST_F(FtpProcess, WithClavePubASignedListIsUsedAndAnAlteredPackageIsAFailedDownload)
{
    // The signed list names both packages by their hashes; the server's LIB.DLL.4.ZIP is not
    // the one that was signed.
    startServer();
    const auto key = tarvex::sign::PrivateKey::generate();
    home.writeIni(QStringLiteral("ClavePub"), key.publicKeyBase64());
    const QByteArray prog = published(QStringLiteral("PROG.EXE.13.ZIP"));
    const QByteArray list = "PROG.EXE|13|sha256=" + tarvex::sign::sha256Hex(prog).toLatin1() + "\r\nLIB.DLL|4|sha256=" +
                            tarvex::sign::sha256Hex("lo publicado").toLatin1() + "\r\n";
    publish(QStringLiteral("LSTCOMP.TXT"), list);
    publish(QStringLiteral("LSTCOMP.SIG"), tarvex::sign::signatureFileFor(key, {QStringLiteral("5.0_w"), 1}, list));
    publish(QStringLiteral("LIB.DLL.4.ZIP"), "otra cosa");
    kvtest::writeFile(dirVrs() + QStringLiteral("LIB.DLL.3.ZIP"), "tres");
    // An older signature in the working folder is not kept over FTP either: fetched afresh.
    kvtest::writeFile(dirVrs() + QStringLiteral("LSTCOMP.SIG"), "vieja\n");

    EXPECT_EQ(run(), 1) << err.toStdString();
    EXPECT_EQ(lines, (QStringList{kStart, kConectar, kConectado, QStringLiteral("5.0"), bajar(QStringLiteral("LSTCOMP.TXT")), kSalvado,
                                bajar(QStringLiteral("LSTCOMP.SIG")), kSalvado, QStringLiteral("LstComp_Arm"),
                                QStringLiteral("Firma de LSTCOMP.TXT correcta (versión 5.0_w, serie 1)"), QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"),
                                QStringLiteral("LIB.DLL VrsLoc:3 VRsRmt:4"), bajar(QStringLiteral("LIB.DLL.4.ZIP")),
                                QStringLiteral("!!Archivo LIB.DLL.4.ZIP no corresponde a la lista: sha256 esperado ") +
                                    tarvex::sign::sha256Hex("lo publicado") + QStringLiteral(", obtenido ") +
                                    tarvex::sign::sha256Hex("otra cosa"),
                                bajar(QStringLiteral("PROG.EXE.13.ZIP")), QStringLiteral("sha256 correcto: PROG.EXE.13.ZIP"), kSalvado,
                                QStringLiteral("Limpiando versiones viejas"),
                                QStringLiteral("Algunos archivos no pudieron ser bajados, revisar"), kFin}));
    EXPECT_EQ(tvtest::filesIn(dirVrs()), (QStringList{QStringLiteral("LIB.DLL.3.ZIP"), QStringLiteral("LSTCOMP.SIG"),
                                                      QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.13.ZIP")}));
    EXPECT_EQ(kvtest::readFile(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP")), prog);
}

struct FailedRun {
    const char* name;
    QStringList options;   // of the server
    int esperaRed;
    QStringList log;       // "*" stands for the reason the FTP component gives
    QStringList files;     // what the working folder holds afterwards
};

TEST_F(FtpProcess, RunsGivenUpOverFtpEndNonZero)
{
    const QString reason = QStringLiteral("*");
    const FailedRun cases[] = {
        {"refused login", {QStringLiteral("--refuse-login")}, 5,
         {kStart, kConectar, reason, QStringLiteral("Error conectando"), kFin}, {}},
        {"server that accepts and never answers", {QStringLiteral("--silent")}, 1,
         {kStart, kConectar, reason, QStringLiteral("Error conectando"), kFin}, {}},
        // The list is shorter than that; the package stops: the rest of the script is dropped,
        // and what came of the package is kept for the next run to resume.
        {"download that stops half-way", {QStringLiteral("--stall-retr"), QStringLiteral("1000")}, 1,
         {kStart, kConectar, kConectado, QStringLiteral("5.0"), bajar(QStringLiteral("LSTCOMP.TXT")), kSalvado,
          QStringLiteral("LstComp_Arm"), QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"), QStringLiteral("LIB.DLL VrsLoc:3 VRsRmt:3"),
          bajar(QStringLiteral("PROG.EXE.13.ZIP")), reason, QStringLiteral("Error bajando el archivo"),
          QStringLiteral("Se guardan 1000 bytes de PROG.EXE.13.ZIP en Temp.PROG.EXE.13.ZIP para reanudar"), kFin},
         {QStringLiteral("LSTCOMP.TXT"), QStringLiteral("Temp.PROG.EXE.13.ZIP"), QStringLiteral("Temp.PROG.EXE.13.ZIP.reanudar")}},
        // Last, since it fetches the package. Without the listing the run goes on and fetches
        // everything, but it is not a clean run. What the run before kept came from another
        // server (another port): it is not continued.
        {"refused listing", {QStringLiteral("--no-list")}, 5,
         {kStart, kConectar, kConectado, QStringLiteral("5.0"), reason, QStringLiteral("Error Consiguiendo lista de archivos"),
          bajar(QStringLiteral("LSTCOMP.TXT")), kSalvado, QStringLiteral("LstComp_Arm"),
          QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"), QStringLiteral("LIB.DLL VrsLoc:3 VRsRmt:3"),
          bajar(QStringLiteral("PROG.EXE.13.ZIP")),
          QStringLiteral("No se reanuda PROG.EXE.13.ZIP: el registro es de otra descarga; se baja desde el principio"),
          QStringLiteral("Borrando Temp.PROG.EXE.13.ZIP.reanudar"), QStringLiteral("Borrando Temp.PROG.EXE.13.ZIP"), kSalvado,
          QStringLiteral("Limpiando versiones viejas"), kFin},
         {QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.13.ZIP")}},
    };
    for (const FailedRun& c : cases) {
        SCOPED_TRACE(c.name);
        startServer(c.options);
        home.writeIni(QStringLiteral("EsperaRed"), QString::number(c.esperaRed));
        EXPECT_EQ(run(), 1) << err.toStdString();
        ASSERT_EQ(lines.size(), c.log.size()) << lines.join(u'\n').toStdString();
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (c.log[i] == reason)
                EXPECT_TRUE(lines[i].startsWith(QStringLiteral("No se pudo "))) << lines[i].toStdString();
            else
                EXPECT_EQ(lines[i], c.log[i]);
        }
        EXPECT_EQ(tvtest::filesIn(dirVrs()), c.files);
    }
}

TEST_F(FtpProcess, ADryRunAsksTheServerAboutWhatTheListingDoesNotShow)
{
    // A server that lists nothing: the dry run asks SIZE for each package; LIB.DLL 4 is not there.
    publish(QStringLiteral("LSTCOMP.TXT"), "PROG.EXE|13\r\nLIB.DLL|4\r\n");
    startServer({QStringLiteral("--no-list")});
    const QString size = QString::number(published(QStringLiteral("PROG.EXE.13.ZIP")).size());
    auto p = start({QStringLiteral("/P")});
    EXPECT_EQ(finish(*p), 1);
    const QString missing = QStringLiteral("No se podría bajar LIB.DLL.4.ZIP: el servidor responde 550 /5.0_w/LIB.DLL.4.ZIP is not "
                                           "retrievable.; la ejecución real se detendría aquí");
    EXPECT_TRUE(kvtest::linesInOrder(lines, {QStringLiteral("Error Consiguiendo lista de archivos"), missing,
                                             QStringLiteral("Se bajaría PROG.EXE.13.ZIP (") + size + QStringLiteral(" bytes)"),
                                             QStringLiteral("Fin")}))
        << lines.join(u'\n').toStdString();
    EXPECT_FALSE(QFile::exists(dirVrs())) << "a dry run creates nothing";
    EXPECT_EQ(serverLog().filter(QStringLiteral(" SIZE ")).filter(QStringLiteral(".ZIP")).size(), 2) << serverLog().join(u'\n').toStdString();
    EXPECT_TRUE(serverLog().filter(QStringLiteral(" RETR ")).filter(QStringLiteral(".ZIP")).isEmpty());

    // The real run gives up at LIB.DLL.4.ZIP, as said, before PROG.EXE.13.ZIP; it asks SIZE only
    // as part of its downloads (the one of LIB.DLL.4.ZIP is refused before its RETR).
    QFile::remove(home.file(QStringLiteral("servidor.log")));
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(kvtest::linesInOrder(lines, {QStringLiteral("Bajar Archivo (/5.0_w) LIB.DLL.4.ZIP"), QStringLiteral("Error bajando el archivo"),
                                             QStringLiteral("Fin")}))
        << lines.join(u'\n').toStdString();
    EXPECT_FALSE(QFile::exists(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP")));
    EXPECT_EQ(serverLog().filter(QStringLiteral(" SIZE ")).size(), serverLog().filter(QStringLiteral(" RETR ")).size() + 1)
        << serverLog().join(u'\n').toStdString();
}

TEST_F(FtpProcess, ATerminationSignalInTheMiddleOfADownload)
{
    startServer({QStringLiteral("--stall-retr"), QStringLiteral("1000")});
    home.writeIni(QStringLiteral("EsperaRed"), QStringLiteral("60"));
    kvtest::writeFile(dirVrs() + QStringLiteral("PROG.EXE.12.ZIP"), "anterior");
    auto p = start();
    const QString temp = dirVrs() + QStringLiteral("Temp.PROG.EXE.13.ZIP");
    ASSERT_TRUE(waitUntil([&] {
        return QFileInfo::exists(temp) &&
               kvtest::readFile(home.file(QStringLiteral("servidor.log"))).contains(" RETR PROG.EXE.13.ZIP");
    })) << "the download did not start";
    QThread::msleep(300);   // the part the server sends arrives
    ASSERT_TRUE(kvtest::signalChild(*p, SIGTERM));
    EXPECT_EQ(finish(*p), 128 + SIGTERM) << err.toStdString();
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.mid(lines.size() - 3),
              (QStringList{bajar(QStringLiteral("PROG.EXE.13.ZIP")),
                           QStringLiteral("Se guardan 1000 bytes de PROG.EXE.13.ZIP en Temp.PROG.EXE.13.ZIP para reanudar"),
                           QStringLiteral("Ejecución interrumpida por SIGTERM")}));
    EXPECT_TRUE(kvtest::readFile(temp) == published(QStringLiteral("PROG.EXE.13.ZIP")).left(1000))
        << "the part that came is kept for the next run, under the temporary name";
    EXPECT_EQ(kvtest::readFile(dirVrs() + QStringLiteral("PROG.EXE.12.ZIP")), QByteArray("anterior"));
}

// How a download of PROG.EXE's package is cut in a first run (the server's fault), and whether
// the package changes on the server before the next run.
struct FtpCut {
    const char* name;
    const char* fault;         // ftp_peer.py's fault, on the first 100000 bytes of each download
    bool signal = false;       // the first run is ended by SIGTERM while the download waits
    bool changed = false;      // a new package of another size is published before the next run
};

const FtpCut kFtpCuts[] = {
    {"the data ended early", "--cut-retr"},
    {"a server that dies", "--die-retr"},
    {"silence for EsperaRed", "--stall-retr"},
    {"a termination signal", "--stall-retr", true},
    {"a package changed on the server", "--cut-retr", false, true},
};

TEST_F(FtpProcess, ACutDownloadGoesOnWithRestInTheNextRun)
{
    const QString temp = dirVrs() + QStringLiteral("Temp.PROG.EXE.13.ZIP"), record = temp + QStringLiteral(".reanudar");
    const QByteArray prog = published(QStringLiteral("PROG.EXE.13.ZIP"));
    const QByteArray changed = tvtest::package(kvtest::randomBytes(200000, 9));
    for (const FtpCut& c : kFtpCuts) {
        SCOPED_TRACE(c.name);
        QDir(dirVrs()).removeRecursively();
        kvtest::writeFile(dirVrs() + QStringLiteral("PROG.EXE.12.ZIP"), "anterior");
        publish(QStringLiteral("PROG.EXE.13.ZIP"), prog);
        QFile::remove(home.file(QStringLiteral("servidor.log")));
        const bool silence = QByteArray(c.fault) == "--stall-retr" && !c.signal;
        home.writeIni(QStringLiteral("EsperaRed"), silence ? QStringLiteral("2") : QStringLiteral("30"));
        server.reset();
        startServer({QString::fromLatin1(c.fault), QStringLiteral("100000")});
        const int port = server->port();

        // The first run keeps what came under the temporary name, with its record.
        if (c.signal) {
            auto p = start();
            ASSERT_TRUE(waitUntil([&] {
                return kvtest::readFile(home.file(QStringLiteral("servidor.log"))).contains(" RETR PROG.EXE.13.ZIP");
            }));
            QThread::msleep(500);
            ASSERT_TRUE(kvtest::signalChild(*p, SIGTERM));
            EXPECT_EQ(finish(*p), 128 + SIGTERM);
        } else {
            EXPECT_NE(run(), 0);
        }
        EXPECT_TRUE(lines.contains(QStringLiteral("Se guardan 100000 bytes de PROG.EXE.13.ZIP en Temp.PROG.EXE.13.ZIP para reanudar")))
            << lines.join(u'\n').toStdString();
        EXPECT_TRUE(kvtest::readFile(temp) == prog.left(100000));
        EXPECT_TRUE(QFile::exists(record));
        EXPECT_FALSE(QFile::exists(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP")));

        // The next run, against the same server without the fault, asks for the rest (REST)
        // while the listing shows the file as it was.
        if (c.changed) publish(QStringLiteral("PROG.EXE.13.ZIP"), changed);
        server.reset();
        QFile::remove(home.file(QStringLiteral("servidor.log")));
        startServer({QStringLiteral("--port"), QString::number(port)});
        EXPECT_EQ(run(), 0) << lines.join(u'\n').toStdString();
        EXPECT_TRUE(lines.contains(QStringLiteral("Reanudando PROG.EXE.13.ZIP desde 100000"))) << lines.join(u'\n').toStdString();
        const QByteArray asked = kvtest::readFile(home.file(QStringLiteral("servidor.log")));
        if (c.changed) {
            EXPECT_TRUE(lines.contains(QStringLiteral("PROG.EXE.13.ZIP cambió en el servidor: se baja desde el principio")));
            EXPECT_FALSE(asked.contains(" REST ")) << asked.toStdString();
        } else {
            EXPECT_TRUE(asked.contains(" REST 100000\n")) << asked.toStdString();
        }
        EXPECT_TRUE(kvtest::readFile(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP")) == (c.changed ? changed : prog));
        EXPECT_FALSE(QFile::exists(temp));
        EXPECT_FALSE(QFile::exists(record));
    }
}

// A server that takes REST but sends the file from further on (it skips bytes) ends the data short
// of the file, as if all were well: the kept length is compared with the length the server gave
// before anything is kept, and nothing of that file is kept for a resume.
TEST_F(FtpProcess, AServerThatSkipsBytesOnRestLeavesNothingKept)
{
    const QString temp = dirVrs() + QStringLiteral("Temp.PROG.EXE.13.ZIP"), record = temp + QStringLiteral(".reanudar");
    const QByteArray prog = published(QStringLiteral("PROG.EXE.13.ZIP"));
    startServer({QStringLiteral("--cut-retr"), QStringLiteral("100000")});
    const int port = server->port();
    EXPECT_EQ(run(), 1);
    ASSERT_TRUE(kvtest::readFile(temp) == prog.left(100000)) << lines.join(u'\n').toStdString();

    // REST 100000, and the data from byte 101000 on.
    server.reset();
    QFile::remove(home.file(QStringLiteral("servidor.log")));
    startServer({QStringLiteral("--port"), QString::number(port), QStringLiteral("--skip-rest"), QStringLiteral("1000")});
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(serverLog().join(u'\n').contains(QStringLiteral(" REST 100000"))) << serverLog().join(u'\n').toStdString();
    EXPECT_TRUE(kvtest::linesInOrder(
        lines, {QStringLiteral("Reanudando PROG.EXE.13.ZIP desde 100000"),
                QStringLiteral("No se pudo bajar el archivo PROG.EXE.13.ZIP: los datos terminaron con %1 de los %2 bytes del "
                               "archivo después de seguir desde el byte 100000 (REST): no se puede saber si el servidor siguió donde "
                               "se le pidió, nada del archivo se guarda")
                    .arg(prog.size() - 1000)
                    .arg(prog.size()),
                QStringLiteral("Borrando Temp.PROG.EXE.13.ZIP.reanudar"), QStringLiteral("Error bajando el archivo"),
                QStringLiteral("Borrando Temp.PROG.EXE.13.ZIP"), kFin}))
        << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral("para reanudar")).isEmpty()) << lines.join(u'\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(temp));
    EXPECT_FALSE(QFileInfo::exists(record));

    // The next run fetches the whole file from its start.
    server.reset();
    QFile::remove(home.file(QStringLiteral("servidor.log")));
    startServer({QStringLiteral("--port"), QString::number(port)});
    EXPECT_EQ(run(), 0) << lines.join(u'\n').toStdString();
    EXPECT_FALSE(serverLog().join(u'\n').contains(QStringLiteral(" REST "))) << serverLog().join(u'\n').toStdString();
    EXPECT_TRUE(kvtest::readFile(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP")) == prog);
}

TEST_F(FtpProcess, ThroughAProxyTheControlAndDataConnectionsAreTunnelsAndThePasswordIsInNoLog)
{
    startServer();
    const QString password = QStringLiteral("Cl@ve:1/x");
    const QString proxyLog = home.file(QStringLiteral("proxy.log"));
    auto proxy = kvtest::PeerProcess::python(QStringLiteral("proxy_peer.py"),
                                             {QStringLiteral("--user"), QStringLiteral("ana"), QStringLiteral("--password"),
                                              password, QStringLiteral("--log"), proxyLog});
    const QString proxyAt = QStringLiteral("127.0.0.1:%1").arg(proxy->port());
    home.writeIni(QStringLiteral("Proxy"), QStringLiteral("http://ana:Cl%40ve%3A1%2Fx@") + proxyAt);
    // Even the conversation that TARVEX_FTP_TRACE writes out holds no password.
    extraEnvironment.insert(QStringLiteral("TARVEX_FTP_TRACE"), QStringLiteral("1"));
    kvtest::writeFile(dirVrs() + QStringLiteral("PROG.EXE.12.ZIP"), "doce");
    const auto noPassword = [&] {
        const QString daily = QString::fromUtf8(kvtest::readFile(home.dailyLogPath(from.date())));
        for (const QString& form : {password, QStringLiteral("Cl%40ve%3A1%2Fx"),
                                    QString::fromLatin1(QByteArray("ana:Cl@ve:1/x").toBase64())}) {
            EXPECT_FALSE(daily.contains(form)) << daily.toStdString();
            EXPECT_FALSE(err.contains(form)) << "in standard error";
        }
    };

    ASSERT_EQ(run(), 0) << err.toStdString() << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines, (QStringList{kStart, kConectar, kConectado, QStringLiteral("5.0"), bajar(QStringLiteral("LSTCOMP.TXT")),
                                kSalvado, QStringLiteral("LstComp_Arm"), QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"),
                                QStringLiteral("LIB.DLL VrsLoc:3 VRsRmt:3"), bajar(QStringLiteral("PROG.EXE.13.ZIP")), kSalvado,
                                QStringLiteral("Limpiando versiones viejas"), kFin}));
    EXPECT_TRUE(kvtest::readFile(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP")) == published(QStringLiteral("PROG.EXE.13.ZIP")));
    noPassword();
    EXPECT_TRUE(err.contains(QStringLiteral("CONNECT 127.0.0.1:%1").arg(server->port()))) << "the trace was written";
    // One tunnel for the control connection, then one for each data connection (the listing and
    // the two downloads), each to the server's own address.
    const QStringList tunnels = QString::fromUtf8(kvtest::readFile(proxyLog)).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_GE(tunnels.size(), 4) << tunnels.join(u'\n').toStdString();
    EXPECT_EQ(tunnels[0], QStringLiteral("CONNECT 127.0.0.1:%1 auth=ok").arg(server->port()));
    for (const QString& t : tunnels.mid(1))
        EXPECT_TRUE(t.startsWith(QStringLiteral("CONNECT 127.0.0.1:")) && t.endsWith(QStringLiteral(" auth=ok"))) << t.toStdString();

    // Credentials the proxy refuses: the connection fails with one clear line.
    home.writeIni(QStringLiteral("Proxy"), QStringLiteral("http://ana:otra@") + proxyAt);
    EXPECT_EQ(run(), 1);
    noPassword();
    EXPECT_EQ(lines, (QStringList{kStart, kConectar,
                                QStringLiteral("El proxy %1 no aceptó el usuario \"ana\" y su clave (407 Proxy Authentication Required)")
                                    .arg(proxyAt),
                                QStringLiteral("Error conectando"), kFin}));
}

TEST_F(FtpProcess, AnEmptyProxyGoesDirectWhateverTheEnvironmentSaysAndSistemaFollowsIt)
{
    startServer();
    const QString proxyLog = home.file(QStringLiteral("proxy.log"));
    auto proxy = kvtest::PeerProcess::python(QStringLiteral("proxy_peer.py"), {QStringLiteral("--log"), proxyLog});
    for (const char* name : {"ftp_proxy", "FTP_PROXY", "all_proxy", "ALL_PROXY", "http_proxy"})
        extraEnvironment.insert(QString::fromLatin1(name), QStringLiteral("http://127.0.0.1:%1").arg(proxy->port()));
    ASSERT_EQ(run(), 0) << err.toStdString() << lines.join(u'\n').toStdString();
    EXPECT_FALSE(QFile::exists(proxyLog)) << "nothing went through the proxy";

    home.writeIni(QStringLiteral("Proxy"), QStringLiteral("sistema"));
    ASSERT_EQ(run(), 0) << err.toStdString() << lines.join(u'\n').toStdString();
    EXPECT_TRUE(kvtest::readFile(proxyLog).startsWith("CONNECT 127.0.0.1:" + QByteArray::number(server->port()) + " auth=none\n"));
    QFile::remove(proxyLog);
    extraEnvironment.insert(QStringLiteral("NO_PROXY"), QStringLiteral("127.0.0.0/8"));
    ASSERT_EQ(run(), 0) << err.toStdString() << lines.join(u'\n').toStdString();
    EXPECT_FALSE(QFile::exists(proxyLog)) << "no_proxy names the server";
}

}  // namespace
