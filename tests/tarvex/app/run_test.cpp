// A run on real widgets: the Directorio mode end to end against a shared folder, the component
// list and its queueing, the clean-up, the skip rules, hostile lists, the working-folder lock, and
// the run's side of the transport contract with transports whose ends the test scripts.

#include "install_fixture.h"
#include "tarvex_fixture.h"
#include "worklock.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>

#include <csignal>

using namespace tarvex;
using tvtest::DirectorioTest;

namespace {

const QString kStart = QStringLiteral("Iniciar Ejecución");
const QString kFin = QStringLiteral("Fin");

QString bajar(const QString& file) { return QStringLiteral("Bajar Archivo (/5.0) ") + file; }
const QString kCopiado = QStringLiteral("Archivo Copiado");
const QString kLimpiando = QStringLiteral("Limpiando versiones viejas");

// A transport whose transfers end, from the event loop, as the test scripted them.
struct End {
    enum Kind { Connected, Complete, Short, Abandon, Stop } kind;
    QByteArray body = {};
    QString line = {};
    qint64 received = 0, expected = 0;
};

class ScriptedTransport : public Transport {
public:
    ScriptedTransport(TransportHost& host, QList<End>* ends, QStringList* calls) : host_(host), ends_(ends), calls_(calls) {}
    void connect() override
    {
        *calls_ << QStringLiteral("connect");
        finish();
    }
    void fetch(const Download& d) override
    {
        *calls_ << QStringLiteral("fetch ") + d.file + u' ' + d.url + u' ' + d.remoteName + u' ' + d.tempPath;
        current_ = d;
        finish();
    }
    void cancel() override { *calls_ << QStringLiteral("cancel"); }
    void endSession() override { *calls_ << QStringLiteral("endSession"); }

private:
    void finish()
    {
        QTimer::singleShot(0, [this] {
            if (ends_->isEmpty()) {
                ADD_FAILURE() << "no end scripted";
                return;
            }
            const End e = ends_->takeFirst();
            switch (e.kind) {
            case End::Connected: host_.connected(); break;
            case End::Complete:
                tvtest::put(current_.tempPath, e.body);
                host_.downloadComplete(e.line);
                break;
            case End::Short:
                tvtest::put(current_.tempPath, e.body);
                host_.downloadShort(e.received, e.expected);
                break;
            case End::Abandon: host_.abandonRun(e.line); break;
            case End::Stop: host_.stopRun(e.line); break;
            }
        });
    }

    TransportHost& host_;
    QList<End>* ends_;
    QStringList* calls_;
    Download current_;
};

}  // namespace

class Run : public DirectorioTest {
protected:
    void SetUp() override
    {
        DirectorioTest::SetUp();
        home_.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")},
                             {QStringLiteral("PROG.EXE"), QStringLiteral("5.0.12")}});
    }
    TransportFactory scripted()
    {
        return [this](qint16 tipCon, const TransportConfig& config, TransportHost& host) -> std::unique_ptr<Transport> {
            calls << QStringLiteral("create ") + QString::number(tipCon) + u' ' + config.server + u' ' + config.VrsSis +
                         u' ' + config.Pfj + u' ' + QString::number(config.waitSeconds);
            return std::make_unique<ScriptedTransport>(host, &ends, &calls);
        };
    }
    QList<End> ends;
    QStringList calls;
};

TEST_F(Run, TheTracedDirectorioRun)
{
    writeList("PROG.EXE|13\r\n");
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), "paquete 13");
    const QStringList log = runOnce();
    EXPECT_EQ(log, (QStringList{kStart, bajar(QStringLiteral("LSTCOMP.TXT")), kCopiado, QStringLiteral("LstComp_Arm"),
                                QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"), bajar(QStringLiteral("PROG.EXE.13.ZIP")),
                                kCopiado, kLimpiando, kFin}));
    EXPECT_EQ(tvtest::filesIn(dirVrs()), (QStringList{QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.13.ZIP")}));
    EXPECT_EQ(tvtest::bytes(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP")), QByteArray("paquete 13"));
    EXPECT_FALSE(window_->run().failed());
    EXPECT_TRUE(window_->toolDescargar->isEnabled()) << "available again after Fin";
    EXPECT_EQ(window_->lblSt->text(), QString());

    // A second run finds the package in place and fetches only the list again.
    writeList("PROG.EXE|13\r\n");
    EXPECT_EQ(runOnce(), (QStringList{kStart, bajar(QStringLiteral("LSTCOMP.TXT")), kCopiado, QStringLiteral("LstComp_Arm"),
                                      QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"), bajar(QStringLiteral("PROG.EXE.13.ZIP")),
                                      QStringLiteral("Archivo PROG.EXE.13.ZIP, ya existe, No bajado"), kLimpiando, kFin}));
}

TEST_F(Run, TwoComponentsAreFetchedInReverseOrderAndTheInstallQueuedOnceAtTheBack)
{
    home_.writeIni(QStringLiteral("AplFix"), QStringLiteral("True"));
    home_.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")}, {QStringLiteral("A.EXE"), QStringLiteral("5.0.1")},
                         {QStringLiteral("B.DLL"), QStringLiteral("5.0.1")}, {QStringLiteral("C.EXE"), QStringLiteral("5.0.9")}});
    writeList("A.EXE|2\nC.EXE|9\n\n   B.DLL|3   \n");
    writePackage(QStringLiteral("A.EXE.2.ZIP"), "a");
    writePackage(QStringLiteral("B.DLL.3.ZIP"), "b");
    const QStringList log = runOnce();
    const qsizetype tmp = log.indexOf(QStringLiteral("TmpLimp"));
    ASSERT_GT(tmp, 0) << log.join(u'\n').toStdString();
    EXPECT_EQ(log.mid(0, tmp + 1),
              (QStringList{kStart, bajar(QStringLiteral("LSTCOMP.TXT")), kCopiado, QStringLiteral("LstComp_Arm"),
                           QStringLiteral("A.EXE VrsLoc:1 VRsRmt:2"), QStringLiteral("C.EXE VrsLoc:9 VRsRmt:9"),
                           QStringLiteral("B.DLL VrsLoc:1 VRsRmt:3"), bajar(QStringLiteral("B.DLL.3.ZIP")), kCopiado,
                           kLimpiando, bajar(QStringLiteral("A.EXE.2.ZIP")), kCopiado, kLimpiando, QStringLiteral("TmpLimp")}));
    EXPECT_EQ(log.last(), kFin);
    EXPECT_EQ(log.count(QStringLiteral("TmpLimp")), 1);

    // A malformed first line still queues the install once a well-formed line follows; without
    // AplFix nothing is queued at the back.
    writeList("basura sin barra\nA.EXE|2\n");
    const QStringList again = runOnce();
    EXPECT_EQ(again.mid(3, 3), (QStringList{QStringLiteral("LstComp_Arm"), QStringLiteral("Formato Inválido:basura sin barra"),
                                            QStringLiteral("A.EXE VrsLoc:1 VRsRmt:2")}));
    EXPECT_TRUE(again.contains(QStringLiteral("TmpLimp")));
    window_->cfg.AplFix = false;
    EXPECT_FALSE(runOnce().contains(QStringLiteral("TmpLimp")));
}

TEST_F(Run, TheCleanUpDeletesOnlyOlderPackagesOfTheSameComponent)
{
    home_.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")}, {QStringLiteral("PROG.EXE"), QStringLiteral("5.0.12")},
                         {QStringLiteral("PROG.DLL"), QStringLiteral("5.0.4")}});
    for (const char* name : {"PROG.EXE.9.ZIP", "prog.exe.12.zip", "PROG.EXE.14.ZIP", "PROG.DLL.4.ZIP", "OTRO.EXE.1.ZIP",
                             "Temp.PROG.EXE.2.ZIP", "PROG.EXE", "notas.txt"})
        tvtest::put(dirVrs() + QString::fromLatin1(name), "viejo");
    // The list names PROG.EXE first, so PROG.DLL is fetched first, then PROG.EXE and its LIMP:PROG.13.
    writeList("PROG.EXE|13\nPROG.DLL|6\n");
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), "exe");
    writePackage(QStringLiteral("PROG.DLL.6.ZIP"), "dll");
    runOnce();
    EXPECT_EQ(tvtest::filesIn(dirVrs()),
              (QStringList{QStringLiteral("LSTCOMP.TXT"), QStringLiteral("OTRO.EXE.1.ZIP"), QStringLiteral("PROG.DLL.6.ZIP"),
                           QStringLiteral("PROG.EXE"), QStringLiteral("PROG.EXE.13.ZIP"), QStringLiteral("PROG.EXE.14.ZIP"),
                           QStringLiteral("Temp.PROG.EXE.2.ZIP"), QStringLiteral("notas.txt")}))
        << "PROG.DLL.6.ZIP, fetched earlier in the run, stays";

    // A version part of 0 deletes nothing.
    tvtest::put(dirVrs() + QStringLiteral("PROG.EXE.0.ZIP"), "cero");
    home_.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")}, {QStringLiteral("PROG.EXE"), QStringLiteral("5.0.-1")}});
    writeList("PROG.EXE|0\n");
    writePackage(QStringLiteral("PROG.EXE.0.ZIP"), "cero");
    const QStringList log = runOnce();
    EXPECT_TRUE(log.contains(kLimpiando));
    EXPECT_TRUE(QFile::exists(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP")));
}

TEST_F(Run, SkipRulesWithAndWithoutBajSie)
{
    writeList("PROG.EXE|13\n");
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), "nuevo");
    tvtest::put(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP"), "anterior");
    tvtest::put(dirVrs() + QStringLiteral("LSTCOMP.TXT"), "VIEJO.EXE|1\n");
    const QStringList log = runOnce();
    EXPECT_TRUE(log.contains(QStringLiteral("Archivo PROG.EXE.13.ZIP, ya existe, No bajado")));
    EXPECT_EQ(tvtest::bytes(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP")), QByteArray("anterior"));
    EXPECT_EQ(tvtest::bytes(dirVrs() + QStringLiteral("LSTCOMP.TXT")), QByteArray("PROG.EXE|13\n")) << "the list is always fetched";

    window_->cfg.BajSie = true;
    const QStringList always = runOnce();
    EXPECT_EQ(always.mid(4, 3), (QStringList{QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"),
                                             bajar(QStringLiteral("PROG.EXE.13.ZIP")), kCopiado}));
    EXPECT_EQ(tvtest::bytes(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP")), QByteArray("nuevo"));
    EXPECT_FALSE(QFile::exists(dirVrs() + QStringLiteral("Temp.PROG.EXE.13.ZIP")));
}

TEST_F(Run, FailuresThatStopTheRun)
{
    // The list missing in the shared folder.
    QStringList log = runOnce();
    EXPECT_EQ(log, (QStringList{kStart, bajar(QStringLiteral("LSTCOMP.TXT")),
                                QStringLiteral("Error: No se encuentra el archivo ") + source() + QStringLiteral("LSTCOMP.TXT")}));
    EXPECT_TRUE(window_->run().failed());
    EXPECT_FALSE(window_->run().running());
    EXPECT_FALSE(window_->toolDescargar->isEnabled()) << "stays unavailable after a stop";
    EXPECT_FALSE(QFile::exists(dirVrs() + QStringLiteral("Temp.LSTCOMP.TXT")));

    // A registry version that is not a number.
    window_.reset();
    home_.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")}, {QStringLiteral("PROG.EXE"), QStringLiteral("5.0.x")}});
    writeList("PROG.EXE|13\n");
    log = runOnce();
    EXPECT_EQ(log.last(), QStringLiteral("Error: La versión instalada de PROG.EXE (\"5.0.x\") no termina en un número"));
    EXPECT_EQ(log.size(), 5);

    // A package listed but missing in the shared folder: the old package stays.
    window_.reset();
    home_.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")}, {QStringLiteral("PROG.EXE"), QStringLiteral("5.0.1")}});
    tvtest::put(dirVrs() + QStringLiteral("PROG.EXE.1.ZIP"), "uno");
    log = runOnce();
    EXPECT_TRUE(log.last().startsWith(QStringLiteral("Error: No se encuentra el archivo "))) << log.last().toStdString();
    EXPECT_TRUE(QFile::exists(dirVrs() + QStringLiteral("PROG.EXE.1.ZIP")));

    // A component without "." that needs an update cannot name its package.
    window_.reset();
    writeList("PROG|13\n");
    log = runOnce();
    EXPECT_TRUE(log.last().startsWith(QStringLiteral("Error: El componente \"PROG\""))) << log.last().toStdString();

    // A working folder whose parent does not exist.
    window_.reset();
    home_.writeIni(QStringLiteral("DirTbj"), home_.file(QStringLiteral("no/existe")));
    log = runOnce();
    EXPECT_EQ(log.size(), 2);
    EXPECT_TRUE(log.last().startsWith(QStringLiteral("Error: No se puede crear la carpeta de trabajo "))) << log.last().toStdString();
}

TEST_F(Run, NamesThatWouldLeaveTheWorkingFolderAreRefused)
{
    writeList("../../fuera.exe|9\n..\\fuera.exe|9\n/tmp/fuera.exe|9\nC:FUERA.EXE|9\nsub/x.exe|9\nA.B.EXE|9\n"
              "MAL\x01.EXE|9\nPROG.EXE|13\n");
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), "ok");
    const QStringList outsideBefore = QDir(home_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    const QStringList log = runOnce();
    EXPECT_EQ(log.mid(3, 9), (QStringList{QStringLiteral("LstComp_Arm"), QStringLiteral("Formato Inválido:../../fuera.exe|9"),
                                          QStringLiteral("Formato Inválido:..\\fuera.exe|9"),
                                          QStringLiteral("Formato Inválido:/tmp/fuera.exe|9"),
                                          QStringLiteral("Formato Inválido:C:FUERA.EXE|9"), QStringLiteral("Formato Inválido:sub/x.exe|9"),
                                          QStringLiteral("Formato Inválido:A.B.EXE|9"),
                                          QStringLiteral("Formato Inválido:MAL\x01.EXE|9"),
                                          QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13")}));
    EXPECT_EQ(log.last(), kFin);
    EXPECT_FALSE(window_->run().failed()) << "a skipped line alone is a warning";
    EXPECT_EQ(QDir(home_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name), outsideBefore);
    EXPECT_EQ(tvtest::filesIn(dirVrs()), (QStringList{QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.13.ZIP")}));
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/fuera.exe.9.ZIP")));
}

TEST_F(Run, ASecondRunOnTheSameFolderLeavesItAlone)
{
    writeList("PROG.EXE|13\n");
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), "ok");
    QDir().mkpath(dirVrs());
    WorkLock other;
    ASSERT_EQ(other.acquire(dirVrs(), nullptr), WorkLock::Acquired);
    const QStringList log = runOnce();
    EXPECT_EQ(log, (QStringList{kStart, QStringLiteral("Otra ejecución de tarvex está trabajando en ") + dirVrs() +
                                            QStringLiteral("; esta ejecución termina sin tocar la carpeta")}));
    EXPECT_TRUE(window_->run().failed());
    EXPECT_TRUE(window_->toolDescargar->isEnabled());
    EXPECT_TRUE(tvtest::filesIn(dirVrs()).isEmpty());

    other.release();
    EXPECT_EQ(runOnce().last(), kFin);
    EXPECT_EQ(tvtest::filesIn(dirVrs()).size(), 2);
    // The run let the folder go.
    EXPECT_EQ(other.acquire(dirVrs(), nullptr), WorkLock::Acquired);
}

TEST_F(Run, ConnectionTypesOutsideTheKnownOnesAndWithoutTransport)
{
    // A build whose transports do not carry the connection type.
    window_ = open(false, [](qint16, const TransportConfig&, TransportHost&) -> std::unique_ptr<Transport> { return nullptr; });
    window_->cfg.TipCon = 0;
    EXPECT_EQ(runOnce(), (QStringList{kStart, kFin}));
    EXPECT_TRUE(window_->run().failed()) << "nothing was fetched";

    window_->cfg.TipCon = TipConHttp;
    EXPECT_EQ(runOnce(), (QStringList{kStart, bajar(QStringLiteral("LSTCOMP.TXT")),
                                      QStringLiteral("Error: El tipo de conexión Http no está disponible en esta versión de tarvex")}));
    EXPECT_TRUE(window_->run().failed());
}

TEST_F(Run, TransportEndsAsTheContractSays)
{
    // Http: the list arrives whole, the package comes short.
    home_.writeIni(QStringLiteral("TipCon"), QStringLiteral("2"));
    home_.writeIni(QStringLiteral("Srv"), QStringLiteral(" http.example:8080/ "));
    home_.writeIni(QStringLiteral("Sfj"), QStringLiteral("upd"));
    home_.writeIni(QStringLiteral("Pfj"), QStringLiteral("_w"));
    home_.writeIni(QStringLiteral("EsperaRed"), QStringLiteral("7"));
    tvtest::put(dirVrs() + QStringLiteral("PROG.EXE.12.ZIP"), "doce");
    tvtest::put(dirVrs() + QStringLiteral("LSTCOMP.TXT"), "viejo");
    ends = {End{End::Complete, "PROG.EXE|13\n"}, End{End::Short, "parte", {}, 5, 20}};
    QStringList log = runOnce(scripted());
    const QString b = QStringLiteral("Bajar Archivo (upd/5.0_w) ");
    EXPECT_EQ(log, (QStringList{kStart, b + QStringLiteral("LSTCOMP.TXT"), QStringLiteral("LstComp_Arm"),
                                QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"), b + QStringLiteral("PROG.EXE.13.ZIP"),
                                QStringLiteral("!!Archivo PROG.EXE.13.ZIP incompleto, reintentar (5/20)"),
                                QStringLiteral("Algunos archivos no pudieron ser bajados, revisar"), kFin}));
    const QString url = QStringLiteral("http://http.example:8080/upd/5.0_w/");
    EXPECT_EQ(calls, (QStringList{QStringLiteral("create 1    60"), QStringLiteral("create 2 http.example:8080/ 5.0 _w 7"),
                                  QStringLiteral("fetch LSTCOMP.TXT ") + url + QStringLiteral("LSTCOMP.TXT LSTCOMP.TXT ") +
                                      dirVrs() + QStringLiteral("Temp.LSTCOMP.TXT"),
                                  QStringLiteral("fetch PROG.EXE.13.ZIP ") + url + QStringLiteral("PROG.EXE.13.ZIP PROG.EXE.13.ZIP ") +
                                      dirVrs() + QStringLiteral("Temp.PROG.EXE.13.ZIP"),
                                  QStringLiteral("endSession")}))
        << calls.join(u'\n').toStdString();
    EXPECT_EQ(tvtest::filesIn(dirVrs()), (QStringList{QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.12.ZIP")}))
        << "the short download left nothing behind, and its clean-up deleted nothing";
    EXPECT_EQ(tvtest::bytes(dirVrs() + QStringLiteral("LSTCOMP.TXT")), QByteArray("PROG.EXE|13\n"));
    EXPECT_TRUE(window_->run().failed());

    // A call that belongs to no transfer is ignored.
    window_->run().downloadComplete(QStringLiteral("tarde"));
    window_->run().abandonRun(QStringLiteral("tarde"));
    EXPECT_EQ(logBox(*window_).last(), kFin);

    // Ftp: the connection fails and the run is given up; the list is fetched afresh over Ftp too,
    // and a package already there is not fetched again whatever BajSie says.
    window_->cfg.TipCon = TipConFtp;
    ends = {End{End::Abandon, {}, QStringLiteral("Error conectando")}};
    calls.clear();
    EXPECT_EQ(runOnce(), (QStringList{kStart, QStringLiteral("Conectar"), QStringLiteral("Error conectando"), kFin}));
    EXPECT_TRUE(window_->run().failed());
    EXPECT_EQ(calls.last(), QStringLiteral("endSession"));

    window_->cfg.BajSie = true;
    tvtest::put(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP"), "trece");
    ends = {End{End::Connected}, End{End::Complete, "PROG.EXE|13\n", QStringLiteral("Archivo salvado")}};
    log = runOnce();
    EXPECT_EQ(log, (QStringList{kStart, QStringLiteral("Conectar"), b + QStringLiteral("LSTCOMP.TXT"),
                                QStringLiteral("Archivo salvado"), QStringLiteral("LstComp_Arm"),
                                QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"), b + QStringLiteral("PROG.EXE.13.ZIP"),
                                QStringLiteral("Archivo PROG.EXE.13.ZIPIgual, no bajado"), kLimpiando, kFin}));
    EXPECT_FALSE(window_->run().failed());
    EXPECT_FALSE(QFile::exists(dirVrs() + QStringLiteral("PROG.EXE.12.ZIP")));

    // Http2: a transport that stops the run.
    window_->cfg.TipCon = TipConHttp2;
    ends = {End{End::Connected}, End{End::Stop, {}, QStringLiteral("No se pudo escribir")}};
    log = runOnce();
    EXPECT_EQ(log, (QStringList{kStart, QStringLiteral("Conectar"), b + QStringLiteral("LSTCOMP.TXT"),
                                QStringLiteral("Error: No se pudo escribir")}));
    EXPECT_FALSE(window_->toolDescargar->isEnabled());
}

TEST_F(Run, ATerminationSignalDuringTheInstallStopsItWithoutStartingKvMorvik)
{
    using installtest::zfile;
    home_.writeIni(QStringLiteral("AplFix"), QStringLiteral("True"));
    home_.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")}, {QStringLiteral("A.EXE"), QStringLiteral("5.0.1")},
                         {QStringLiteral("B.EXE"), QStringLiteral("5.0.1")}, {QStringLiteral("C.EXE"), QStringLiteral("5.0.1")}});
    writeList("A.EXE|2\nB.EXE|2\nC.EXE|2\n");
    for (const QString& c : {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")})
        installtest::makeZip(source() + c + QStringLiteral(".EXE.2.ZIP"),
                             {zfile(c + QStringLiteral(".EXE"), c.toUtf8()), zfile(c + QStringLiteral(".TXT"), c.toUtf8())});
    // The signal arrives while B is being unpacked (as the program's own signal pipe delivers it:
    // from the event loop).
    window_ = open();
    const QString unpackingB = QStringLiteral("Desempaquetar ") + dirVrs() + QStringLiteral("B.EXE.2.ZIP");
    bool sent = false;
    QObject::connect(window_->txtLog, &QPlainTextEdit::textChanged, window_.get(), [&] {
        if (sent || !logBox(*window_).endsWith(unpackingB)) return;
        sent = true;
        QTimer::singleShot(0, window_.get(), [this] { window_->onSignal(SIGTERM); });
    });

    const QStringList log = runOnce();

    ASSERT_TRUE(sent);
    const qsizetype tmp = log.indexOf(QStringLiteral("TmpLimp"));
    ASSERT_GT(tmp, 0) << log.join(u'\n').toStdString();
    EXPECT_EQ(log.mid(tmp), (QStringList{QStringLiteral("TmpLimp"),
                                         QStringLiteral("Desempaquetar ") + dirVrs() + QStringLiteral("A.EXE.2.ZIP"), unpackingB,
                                         QStringLiteral("Ejecución interrumpida por SIGTERM")}))
        << "no further package, and KV_Morvik.exe (missing here) is not even tried";
    EXPECT_EQ(tvtest::filesIn(home_.file(QStringLiteral("fix"))), (QStringList{QStringLiteral("A.EXE"), QStringLiteral("A.TXT")}))
        << "the package in progress is left out whole";
    EXPECT_TRUE(QDir(home_.file(QStringLiteral("fix"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size() == 2)
        << "no staging left behind";
    EXPECT_TRUE(window_->run().failed());
    EXPECT_EQ(window_->exitStatus(), 128 + SIGTERM);
}
