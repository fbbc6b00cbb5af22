// A run on real widgets: the Directorio mode end to end against a shared folder, the component
// list and its queueing, the clean-up, the skip rules, hostile lists, the working-folder lock, and
// the run's side of the transport contract with transports whose ends the test scripts.

#include "ed25519.h"
#include "file_faults.h"
#include "file_hash.h"
#include "install_fixture.h"
#include "journal.h"
#include "list_signature.h"
#include "ownfile.h"
#include "tarvex_fixture.h"
#include "test_util.h"
#include "unpack.h"
#include "worklock.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>

#include <csignal>
#include <sys/stat.h>
#include <functional>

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
                kvtest::writeFile(current_.tempPath, e.body);
                host_.downloadComplete(e.line);
                break;
            case End::Short:
                kvtest::writeFile(current_.tempPath, e.body);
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
            caFile = config.caFile;
            return std::make_unique<ScriptedTransport>(host, &ends, &calls);
        };
    }
    QList<End> ends;
    QStringList calls;
    QString caFile;   // CertCA as the last transport created was given it
};

TEST_F(Run, TheTracedDirectorioRun)
{
    writeList("PROG.EXE|13\r\n");
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), tvtest::package("paquete 13"));
    const QStringList log = runOnce();
    EXPECT_EQ(log, (QStringList{kStart, bajar(QStringLiteral("LSTCOMP.TXT")), kCopiado, QStringLiteral("LstComp_Arm"),
                                QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"), bajar(QStringLiteral("PROG.EXE.13.ZIP")),
                                kCopiado, kLimpiando, kFin}));
    EXPECT_EQ(tvtest::filesIn(dirVrs()), (QStringList{QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.13.ZIP")}));
    EXPECT_EQ(kvtest::readFile(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP")), tvtest::package("paquete 13"));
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
    writePackage(QStringLiteral("A.EXE.2.ZIP"), tvtest::package("a"));
    writePackage(QStringLiteral("B.DLL.3.ZIP"), tvtest::package("b"));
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
    window_->state().cfg.AplFix = false;
    EXPECT_FALSE(runOnce().contains(QStringLiteral("TmpLimp")));
}

TEST_F(Run, TheCleanUpDeletesOnlyOlderPackagesOfTheSameComponent)
{
    home_.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")}, {QStringLiteral("PROG.EXE"), QStringLiteral("5.0.12")},
                         {QStringLiteral("PROG.DLL"), QStringLiteral("5.0.4")}});
    for (const char* name : {"PROG.EXE.9.ZIP", "prog.exe.12.zip", "PROG.EXE.14.ZIP", "PROG.DLL.4.ZIP", "OTRO.EXE.1.ZIP",
                             "Temp.PROG.EXE.2.ZIP", "PROG.EXE", "notas.txt"})
        kvtest::writeFile(dirVrs() + QString::fromLatin1(name), "viejo");
    // The list names PROG.EXE first, so PROG.DLL is fetched first, then PROG.EXE and its LIMP:PROG.13.
    writeList("PROG.EXE|13\nPROG.DLL|6\n");
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), tvtest::package("exe"));
    writePackage(QStringLiteral("PROG.DLL.6.ZIP"), tvtest::package("dll"));
    runOnce();
    EXPECT_EQ(tvtest::filesIn(dirVrs()),
              (QStringList{QStringLiteral("LSTCOMP.TXT"), QStringLiteral("OTRO.EXE.1.ZIP"), QStringLiteral("PROG.DLL.6.ZIP"),
                           QStringLiteral("PROG.EXE"), QStringLiteral("PROG.EXE.13.ZIP"), QStringLiteral("PROG.EXE.14.ZIP"),
                           QStringLiteral("Temp.PROG.EXE.2.ZIP"), QStringLiteral("notas.txt")}))
        << "PROG.DLL.6.ZIP, fetched earlier in the run, stays";

    // A version part of 0 deletes nothing.
    kvtest::writeFile(dirVrs() + QStringLiteral("PROG.EXE.0.ZIP"), "cero");
    home_.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")}, {QStringLiteral("PROG.EXE"), QStringLiteral("5.0.-1")}});
    writeList("PROG.EXE|0\n");
    writePackage(QStringLiteral("PROG.EXE.0.ZIP"), tvtest::package("cero"));
    const QStringList log = runOnce();
    EXPECT_TRUE(log.contains(kLimpiando));
    EXPECT_TRUE(QFile::exists(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP")));
}

TEST_F(Run, TheDeletesOfARunRefuseAReadOnlyFile)
{
    // LIMP: an older package that someone marked read-only stays, and the run stops.
    const QString older = dirVrs() + QStringLiteral("PROG.EXE.9.ZIP");
    kvtest::writeFile(older, "viejo");
    ASSERT_TRUE(QFile::setPermissions(older, QFile::ReadOwner | QFile::ReadGroup));
    writeList("PROG.EXE|13\n");
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), tvtest::package("exe"));
    QStringList log = runOnce();
    EXPECT_EQ(log.mid(log.size() - 2),
              (QStringList{kLimpiando, QStringLiteral("Error: No se puede borrar ") + older +
                                           QStringLiteral(": el archivo es de solo lectura")}));
    EXPECT_TRUE(window_->run().failed());
    EXPECT_EQ(kvtest::readFile(older), QByteArray("viejo"));

    // LTMP: a read-only temporary file stays, and the run stops before anything is installed.
    window_.reset();
    QFile::setPermissions(older, QFile::ReadOwner | QFile::WriteOwner);
    QFile::remove(older);
    const QString temp = dirVrs() + QStringLiteral("Temp.OTRO.EXE.2.ZIP");
    kvtest::writeFile(temp, "a medias");
    ASSERT_TRUE(QFile::setPermissions(temp, QFile::ReadOwner));
    home_.writeIni(QStringLiteral("AplFix"), QStringLiteral("True"));
    home_.writeIni(QStringLiteral("BajSie"), QStringLiteral("True"));
    log = runOnce();
    EXPECT_EQ(log.mid(log.size() - 2),
              (QStringList{QStringLiteral("TmpLimp"),
                           QStringLiteral("Error: No se pudo borrar el archivo ") + temp + QStringLiteral(": es de solo lectura")}));
    EXPECT_TRUE(window_->run().failed());
    EXPECT_TRUE(QFile::exists(temp));
}

// Under a temporary name, only a file the run's downloads made is written to or deleted: a link
// (to a file elsewhere, or leading nowhere), a FIFO, or a second name of another file (a hard link)
// stays as it is, and nothing the server sends reaches the file elsewhere.
TEST_F(Run, WhatIsNotTheRunsOwnUnderATemporaryNameIsLeftAsItIs)
{
    QTemporaryDir outside;
    const QString elsewhere = QDir(outside.path()).filePath(QStringLiteral("ajeno.cfg"));
    const QString temp = dirVrs() + QStringLiteral("Temp.PROG.EXE.13.ZIP");
    const QString other = dirVrs() + QStringLiteral("Temp.OTRO.EXE.2.ZIP");
    const struct {
        const char* name;
        std::function<void(const QString& at)> plant;
        QString what;
    } cases[] = {
        {"a link to a file elsewhere", [&](const QString& at) { ASSERT_TRUE(QFile::link(elsewhere, at)); },
         QStringLiteral("es un enlace simbólico")},
        {"a link that leads nowhere", [&](const QString& at) { ASSERT_TRUE(QFile::link(elsewhere + u'x', at)); },
         QStringLiteral("es un enlace simbólico")},
        {"a FIFO", [&](const QString& at) { ASSERT_EQ(::mkfifo(QFile::encodeName(at).constData(), 0644), 0); },
         QStringLiteral("es una tubería (FIFO)")},
        {"a second name of a file elsewhere",
         [&](const QString& at) { ASSERT_EQ(::link(QFile::encodeName(elsewhere).constData(), QFile::encodeName(at).constData()), 0); },
         QStringLiteral("tiene otros nombres (enlaces duros: 3)")},
    };
    home_.writeIni(QStringLiteral("AplFix"), QStringLiteral("True"));
    writeList("PROG.EXE|13\n");
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), tvtest::package("exe"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        window_.reset();
        QDir(dirVrs()).removeRecursively();
        QDir().mkpath(dirVrs());
        kvtest::writeFile(elsewhere, "de otra cuenta\n");
        c.plant(temp);
        c.plant(other);
        const QStringList log = runOnce();
        // The download cannot make its temporary file: the run stops there, before the install.
        EXPECT_EQ(log.last(), QStringLiteral("Error: No se pudo crear el archivo ") + temp + QStringLiteral(": ") + c.what)
            << log.join(u'\n').toStdString();
        EXPECT_TRUE(window_->run().failed());
        EXPECT_EQ(kvtest::readFile(elsewhere), QByteArray("de otra cuenta\n"));
        EXPECT_FALSE(QFile::exists(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP")));
        for (const QString& at : {temp, other}) EXPECT_EQ(kv::whatIsAt(at).isEmpty(), QByteArray(c.name).startsWith("a second"));

        // With the package in place, the clean-up before the install leaves what it did not make.
        window_.reset();
        kvtest::writeFile(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP"), tvtest::package("exe"));
        const QStringList second = runOnce();
        for (const QString& at : {temp, other})
            EXPECT_TRUE(second.contains(QStringLiteral("No se borra ") + at + QStringLiteral(": ") + c.what +
                                        QStringLiteral("; se deja como está")))
                << second.join(u'\n').toStdString();
        for (const QString& at : {temp, other}) EXPECT_TRUE(QFileInfo(at).isSymLink() || QFileInfo::exists(at)) << "left as it is";
        EXPECT_EQ(kvtest::readFile(elsewhere), QByteArray("de otra cuenta\n"));
        QFile::remove(temp);
        QFile::remove(other);
        QFile::remove(elsewhere);
    }
}

TEST_F(Run, SkipRulesWithAndWithoutBajSie)
{
    writeList("PROG.EXE|13\n");
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), tvtest::package("nuevo"));
    kvtest::writeFile(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP"), tvtest::package("anterior"));
    kvtest::writeFile(dirVrs() + QStringLiteral("LSTCOMP.TXT"), "VIEJO.EXE|1\n");
    const QStringList log = runOnce();
    EXPECT_TRUE(log.contains(QStringLiteral("Archivo PROG.EXE.13.ZIP, ya existe, No bajado")));
    EXPECT_EQ(kvtest::readFile(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP")), tvtest::package("anterior"));
    EXPECT_EQ(kvtest::readFile(dirVrs() + QStringLiteral("LSTCOMP.TXT")), QByteArray("PROG.EXE|13\n")) << "the list is always fetched";

    // A file under the package's name that is not a whole package (a page, a download cut short
    // by an older version) is fetched again, never skipped as one already there.
    for (const QByteArray& bad : {QByteArray("<html><body>Inicie sesión</body></html>"), tvtest::package("anterior").chopped(30)}) {
        kvtest::writeFile(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP"), bad);
        const QStringList again = runOnce();
        EXPECT_EQ(again.mid(5, 3),
                  (QStringList{bajar(QStringLiteral("PROG.EXE.13.ZIP")),
                               QStringLiteral("Archivo PROG.EXE.13.ZIP ya existe pero no es un paquete válido: no es un archivo zip o "
                                              "está incompleto; se baja de nuevo"),
                               kCopiado}))
            << again.join(u'\n').toStdString();
        EXPECT_EQ(kvtest::readFile(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP")), tvtest::package("nuevo"));
        EXPECT_FALSE(window_->run().failed());
        kvtest::writeFile(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP"), tvtest::package("anterior"));
    }

    window_->state().cfg.BajSie = true;
    const QStringList always = runOnce();
    EXPECT_EQ(always.mid(4, 3), (QStringList{QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"),
                                             bajar(QStringLiteral("PROG.EXE.13.ZIP")), kCopiado}));
    EXPECT_EQ(kvtest::readFile(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP")), tvtest::package("nuevo"));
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
    kvtest::writeFile(dirVrs() + QStringLiteral("PROG.EXE.1.ZIP"), "uno");
    log = runOnce();
    EXPECT_TRUE(log.last().startsWith(QStringLiteral("Error: No se encuentra el archivo "))) << log.last().toStdString();
    EXPECT_TRUE(QFile::exists(dirVrs() + QStringLiteral("PROG.EXE.1.ZIP")));

    // A disk that fills while the package is copied: the old package stays, no partial file.
    window_.reset();
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), QByteArray(200000, 'p'));
    {
        const kvtest::FileSizeLimit full(100000);
        log = runOnce();
    }
    EXPECT_TRUE(log.last().startsWith(QStringLiteral("Error: No se pudo escribir el archivo ") + dirVrs() +
                                      QStringLiteral("Temp.PROG.EXE.13.ZIP")))
        << log.last().toStdString();
    EXPECT_TRUE(window_->run().failed());
    EXPECT_EQ(tvtest::filesIn(dirVrs()), (QStringList{QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.1.ZIP")}));
    QFile::remove(source() + QStringLiteral("PROG.EXE.13.ZIP"));

    // A device under the package's name (here a link to one that never ends): refused at once.
    window_.reset();
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), source() + QStringLiteral("PROG.EXE.13.ZIP")));
    log = runOnce();
    EXPECT_EQ(log.last(), QStringLiteral("Error: No es un archivo: ") + source() + QStringLiteral("PROG.EXE.13.ZIP"));
    EXPECT_EQ(tvtest::filesIn(dirVrs()), (QStringList{QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.1.ZIP")}));
    QFile::remove(source() + QStringLiteral("PROG.EXE.13.ZIP"));
    // A FIFO that nobody writes to: no file either; the run does not wait for a writer.
    window_.reset();
    ASSERT_EQ(::mkfifo(QFile::encodeName(source() + QStringLiteral("PROG.EXE.13.ZIP")).constData(), 0644), 0);
    log = runOnce();
    EXPECT_EQ(log.last(), QStringLiteral("Error: No es un archivo: ") + source() + QStringLiteral("PROG.EXE.13.ZIP"));
    EXPECT_EQ(tvtest::filesIn(dirVrs()), (QStringList{QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.1.ZIP")}));
    QFile::remove(source() + QStringLiteral("PROG.EXE.13.ZIP"));

    // A component without "." cannot name its package: its line is malformed, and skipped, and the
    // valid lines around it are fetched.
    window_.reset();
    home_.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")}, {QStringLiteral("LIB.DLL"), QStringLiteral("5.0.7")}});
    writeList("LIB.DLL|8\nPROG|13\nREADME|2\n.EXE|4\nLIB.|3\n");
    writePackage(QStringLiteral("LIB.DLL.8.ZIP"), tvtest::package("lib 8"));
    log = runOnce();
    EXPECT_EQ(log.mid(3), (QStringList{QStringLiteral("LstComp_Arm"), QStringLiteral("LIB.DLL VrsLoc:7 VRsRmt:8"),
                                       QStringLiteral("Formato Inválido:PROG|13"), QStringLiteral("Formato Inválido:README|2"),
                                       QStringLiteral("Formato Inválido:.EXE|4"), QStringLiteral("Formato Inválido:LIB.|3"),
                                       QStringLiteral("Bajar Archivo (/5.0) LIB.DLL.8.ZIP"), QStringLiteral("Archivo Copiado"),
                                       QStringLiteral("Limpiando versiones viejas"), kFin}));
    EXPECT_FALSE(window_->run().failed());
    EXPECT_TRUE(QFile::exists(dirVrs() + QStringLiteral("LIB.DLL.8.ZIP")));

    // A working folder whose parent does not exist.
    window_.reset();
    home_.writeIni(QStringLiteral("DirTbj"), home_.file(QStringLiteral("no/existe")));
    log = runOnce();
    EXPECT_EQ(log.size(), 2);
    EXPECT_EQ(log.last(), QStringLiteral("Error: No se puede crear la carpeta de trabajo ") + home_.file(QStringLiteral("no/existe/5.0")) +
                              QStringLiteral(": la carpeta que la contiene no existe"));

    // A DirTbj that is a file: the message names the real problem.
    window_.reset();
    kvtest::writeFile(home_.file(QStringLiteral("archivo")), "x");
    home_.writeIni(QStringLiteral("DirTbj"), home_.file(QStringLiteral("archivo")));
    log = runOnce();
    EXPECT_EQ(log.last(), QStringLiteral("Error: No se puede crear la carpeta de trabajo ") + home_.file(QStringLiteral("archivo/5.0")) +
                              QStringLiteral(": DirTbj (") + home_.file(QStringLiteral("archivo/")) +
                              QStringLiteral(") es un archivo, no una carpeta"));
}

TEST_F(Run, AFileThatIsNotAWholePackageIsNeverKept)
{
    // The shared folder holds a page and a package cut short under the packages' names: neither
    // is put in place, the older packages stay (the clean-up does not run for them), the run goes
    // on with the next file and fails.
    home_.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")}, {QStringLiteral("PROG.EXE"), QStringLiteral("5.0.12")},
                         {QStringLiteral("LIB.DLL"), QStringLiteral("5.0.3")}, {QStringLiteral("OTRO.DLL"), QStringLiteral("5.0.1")}});
    writeList("PROG.EXE|13\nLIB.DLL|4\nOTRO.DLL|2\n");
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), "<!DOCTYPE html><html><body>No encontrado</body></html>");
    // A CRC that does not match: the whole central directory is there, one entry's data is not.
    installtest::Entry entry = installtest::zfile(QStringLiteral("LIB.DLL"), "biblioteca 4 MARCA");
    entry.store = true;
    installtest::makeZip(source() + QStringLiteral("LIB.DLL.4.ZIP"), {entry});
    installtest::spoilCrc(source() + QStringLiteral("LIB.DLL.4.ZIP"), "MARCA");
    writePackage(QStringLiteral("OTRO.DLL.2.ZIP"), tvtest::package("otro 2"));
    for (const char* old : {"PROG.EXE.12.ZIP", "LIB.DLL.3.ZIP", "OTRO.DLL.1.ZIP"})
        kvtest::writeFile(dirVrs() + QLatin1String(old), tvtest::package(old));
    const QStringList log = runOnce();
    EXPECT_EQ(log.mid(7), (QStringList{bajar(QStringLiteral("OTRO.DLL.2.ZIP")), kCopiado, kLimpiando, bajar(QStringLiteral("LIB.DLL.4.ZIP")),
                                       QStringLiteral("!!Archivo LIB.DLL.4.ZIP no es un paquete válido: error de CRC (contenido "
                                                      "dañado) en la entrada \"LIB.DLL\""),
                                       bajar(QStringLiteral("PROG.EXE.13.ZIP")),
                                       QStringLiteral("!!Archivo PROG.EXE.13.ZIP no es un paquete válido: no es un archivo zip o "
                                                      "está incompleto"),
                                       QStringLiteral("Algunos archivos no pudieron ser bajados, revisar"), kFin}))
        << log.join(u'\n').toStdString();
    EXPECT_TRUE(window_->run().failed());
    EXPECT_EQ(tvtest::filesIn(dirVrs()), (QStringList{QStringLiteral("LIB.DLL.3.ZIP"), QStringLiteral("LSTCOMP.TXT"),
                                                      QStringLiteral("OTRO.DLL.2.ZIP"), QStringLiteral("PROG.EXE.12.ZIP")}));
}

TEST_F(Run, AListBeyondItsBoundsIsRefusedWhole)
{
    // 10,000 lines are taken; one more, or more than 4 MiB, and nothing of the list is used.
    QByteArray list;
    for (int i = 0; i < 9999; ++i) list += "C" + QByteArray::number(i) + ".EXE|0\n";
    list += "PROG.EXE|13\n";
    writeList(list);
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), tvtest::package("paquete 13"));
    QStringList log = runOnce();
    EXPECT_EQ(log.last(), kFin);
    EXPECT_TRUE(log.contains(QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13")));
    EXPECT_EQ(kvtest::readFile(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP")), tvtest::package("paquete 13"));
    EXPECT_FALSE(window_->run().failed());

    QFile::remove(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP"));
    writeList(list + "\n");
    log = runOnce();
    EXPECT_EQ(log.mid(3), (QStringList{QStringLiteral("LstComp_Arm"),
                                       QStringLiteral("Lista LSTCOMP.TXT rechazada, no se baja nada: tiene 10001 líneas, más de 10000"),
                                       kFin}));
    EXPECT_TRUE(window_->run().failed());

    // One line of 5 MiB: refused as it is copied, before anything reads it.
    writeList("PROG.EXE|13|" + QByteArray(5 * 1024 * 1024, 'x') + "\n");
    log = runOnce();
    EXPECT_EQ(log.last(), QStringLiteral("Error: ") + dirVrs() +
                              QStringLiteral("Temp.LSTCOMP.TXT anuncia 5242893 bytes, más de los 4194304 que se aceptan"));
    EXPECT_TRUE(window_->run().failed());
    EXPECT_EQ(tvtest::filesIn(dirVrs()), QStringList{QStringLiteral("LSTCOMP.TXT")}) << "the list before stays, nothing else";
    EXPECT_LE(QFileInfo(dirVrs() + QStringLiteral("LSTCOMP.TXT")).size(), 4 * 1024 * 1024);
}

TEST_F(Run, NamesThatWouldLeaveTheWorkingFolderAreRefused)
{
    // Beside names that reach out: one that takes the downloads' "Temp." prefix (LTMP would delete
    // its package), one too long to name a package, and lines whose control characters would
    // start a log line of their own or drive the terminal of whoever reads the log.
    const QString longName = QString(250, u'L') + QStringLiteral(".EXE");
    writeList("../../fuera.exe|9\n..\\fuera.exe|9\n/tmp/fuera.exe|9\nC:FUERA.EXE|9\nsub/x.exe|9\nA.B.EXE|9\n"
              "MAL\x01.EXE|9\nTemp.X|9\ntemp.y|9\n" + longName.toUtf8() + "|9\nFALSO\rFin|9\n\x1b[2J.EXE|9\n"
              "PROG.EXE|13\n");
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), tvtest::package("ok"));
    const QStringList outsideBefore = QDir(home_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    const QStringList log = runOnce();
    EXPECT_EQ(log.mid(3, 14),
              (QStringList{QStringLiteral("LstComp_Arm"), QStringLiteral("Formato Inválido:../../fuera.exe|9"),
                           QStringLiteral("Formato Inválido:..\\fuera.exe|9"), QStringLiteral("Formato Inválido:/tmp/fuera.exe|9"),
                           QStringLiteral("Formato Inválido:C:FUERA.EXE|9"), QStringLiteral("Formato Inválido:sub/x.exe|9"),
                           QStringLiteral("Formato Inválido:A.B.EXE|9"), QStringLiteral("Formato Inválido:MAL\\x01.EXE|9"),
                           QStringLiteral("Formato Inválido:Temp.X|9"), QStringLiteral("Formato Inválido:temp.y|9"),
                           QStringLiteral("Formato Inválido:") + longName.left(200) + QStringLiteral("… (256 caracteres)"),
                           QStringLiteral("Formato Inválido:FALSO\\x0dFin|9"), QStringLiteral("Formato Inválido:\\x1b[2J.EXE|9"),
                           QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13")}));
    EXPECT_EQ(log.last(), kFin);
    EXPECT_FALSE(window_->run().failed()) << "a skipped line alone is a warning";
    EXPECT_EQ(QDir(home_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name), outsideBefore);
    EXPECT_EQ(tvtest::filesIn(dirVrs()), (QStringList{QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.13.ZIP")}));
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/fuera.exe.9.ZIP")));
}

TEST_F(Run, PlaceholdersInANameAreShownAsTheyAre)
{
    // A component named with "%1" and "%2" is a lawful file name: it is fetched, logged and
    // cleaned up under its own name, never with another value read into it.
    home_.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")}, {QStringLiteral("%1%2.EXE"), QStringLiteral("5.0.1")}});
    writeList("%1%2.EXE|2\n");
    writePackage(QStringLiteral("%1%2.EXE.2.ZIP"), tvtest::package("p"));
    kvtest::writeFile(dirVrs() + QStringLiteral("%1%2.EXE.1.ZIP"), "viejo");
    const QStringList log = runOnce();
    EXPECT_EQ(log.mid(3), (QStringList{QStringLiteral("LstComp_Arm"), QStringLiteral("%1%2.EXE VrsLoc:1 VRsRmt:2"),
                                       bajar(QStringLiteral("%1%2.EXE.2.ZIP")), kCopiado, kLimpiando, kFin}));
    EXPECT_EQ(tvtest::filesIn(dirVrs()), (QStringList{QStringLiteral("%1%2.EXE.2.ZIP"), QStringLiteral("LSTCOMP.TXT")}));
}

TEST_F(Run, ASecondRunOnTheSameFolderLeavesItAlone)
{
    writeList("PROG.EXE|13\n");
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), tvtest::package("ok"));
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
    window_ = open([](qint16, const TransportConfig&, TransportHost&) -> std::unique_ptr<Transport> { return nullptr; });
    window_->state().cfg.TipCon = 0;
    EXPECT_EQ(runOnce(), (QStringList{kStart, kFin}));
    EXPECT_TRUE(window_->run().failed()) << "nothing was fetched";

    window_->state().cfg.TipCon = TipConHttp;
    EXPECT_EQ(runOnce(), (QStringList{kStart, bajar(QStringLiteral("LSTCOMP.TXT")),
                                      QStringLiteral("Error: El tipo de conexión Http no está disponible en esta versión de tarvex")}));
    EXPECT_TRUE(window_->run().failed());
}

TEST_F(Run, AServerWithASchemeGivesItsAddressesAndIsRefusedOverFtp)
{
    home_.writeIni(QStringLiteral("TipCon"), QStringLiteral("4"));
    home_.writeIni(QStringLiteral("Sfj"), QStringLiteral("upd"));
    home_.writeIni(QStringLiteral("Pfj"), QStringLiteral("_w"));
    home_.writeIni(QStringLiteral("CertCA"), QStringLiteral("ca/empresa.pem"));
    window_ = open(scripted());
    // The address starts with the scheme of Srv, in lower case; without one it is http, as always.
    const struct {
        const char* srv;
        const char* address;
    } cases[] = {
        {" srv.example:8080/ ", "http://srv.example:8080/upd/5.0_w/LSTCOMP.TXT"},
        {"http://srv.example", "http://srv.example/upd/5.0_w/LSTCOMP.TXT"},
        {" HTTPS://srv.example:8443/suite/ ", "https://srv.example:8443/suite/upd/5.0_w/LSTCOMP.TXT"},
        {"https://srv.example", "https://srv.example/upd/5.0_w/LSTCOMP.TXT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.srv);
        window_->state().cfg.Srv = QString::fromUtf8(c.srv);
        calls.clear();
        ends = {End{End::Connected}, End{End::Complete, "PROG.EXE|12\n"}};
        EXPECT_EQ(runOnce().last(), kFin);
        ASSERT_EQ(calls.size(), 4) << calls.join(u'\n').toStdString();
        EXPECT_TRUE(calls[2].startsWith(QStringLiteral("fetch LSTCOMP.TXT ") + QLatin1String(c.address) + u' '))
            << calls[2].toStdString();
        // CertCA reaches the transport, taken from the program folder when it is relative.
        EXPECT_EQ(caFile, QDir(home_.path()).filePath(QStringLiteral("ca/empresa.pem")));
    }

    // Ftp cannot fetch from a web address: a configuration error, before anything is asked of a server.
    window_->state().cfg.TipCon = TipConFtp;
    window_->state().cfg.Srv = QStringLiteral("https://srv.example");
    calls.clear();
    const QStringList log = runOnce();
    ASSERT_EQ(log.size(), 3) << log.join(u'\n').toStdString();
    EXPECT_EQ(log.mid(0, 2), (QStringList{kStart, QStringLiteral("Conectar")}));
    EXPECT_TRUE(log[2].startsWith(QStringLiteral("Error: El servidor \"https://srv.example\" es una dirección web"))) << log[2].toStdString();
    EXPECT_TRUE(window_->run().failed());
    EXPECT_TRUE(calls.filter(QStringLiteral("connect")).isEmpty()) << calls.join(u'\n').toStdString();
}

TEST_F(Run, TransportEndsAsTheContractSays)
{
    // Http: the list arrives whole, the package comes short.
    home_.writeIni(QStringLiteral("TipCon"), QStringLiteral("2"));
    home_.writeIni(QStringLiteral("Srv"), QStringLiteral(" http.example:8080/ "));
    home_.writeIni(QStringLiteral("Sfj"), QStringLiteral("upd"));
    home_.writeIni(QStringLiteral("Pfj"), QStringLiteral("_w"));
    home_.writeIni(QStringLiteral("EsperaRed"), QStringLiteral("7"));
    kvtest::writeFile(dirVrs() + QStringLiteral("PROG.EXE.12.ZIP"), "doce");
    kvtest::writeFile(dirVrs() + QStringLiteral("LSTCOMP.TXT"), "viejo");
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
    EXPECT_EQ(kvtest::readFile(dirVrs() + QStringLiteral("LSTCOMP.TXT")), QByteArray("PROG.EXE|13\n"));
    EXPECT_TRUE(window_->run().failed());

    // A call that belongs to no transfer is ignored.
    window_->run().downloadComplete(QStringLiteral("tarde"));
    window_->run().abandonRun(QStringLiteral("tarde"));
    EXPECT_EQ(logBox(*window_).last(), kFin);

    // Ftp: the connection fails and the run is given up; the list is fetched afresh over Ftp too,
    // and a package already there is not fetched again whatever BajSie says.
    window_->state().cfg.TipCon = TipConFtp;
    ends = {End{End::Abandon, {}, QStringLiteral("Error conectando")}};
    calls.clear();
    EXPECT_EQ(runOnce(), (QStringList{kStart, QStringLiteral("Conectar"), QStringLiteral("Error conectando"), kFin}));
    EXPECT_TRUE(window_->run().failed());
    EXPECT_EQ(calls.last(), QStringLiteral("endSession"));

    window_->state().cfg.BajSie = true;
    kvtest::writeFile(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP"), tvtest::package("trece"));
    ends = {End{End::Connected}, End{End::Complete, "PROG.EXE|13\n", QStringLiteral("Archivo salvado")}};
    log = runOnce();
    EXPECT_EQ(log, (QStringList{kStart, QStringLiteral("Conectar"), b + QStringLiteral("LSTCOMP.TXT"),
                                QStringLiteral("Archivo salvado"), QStringLiteral("LstComp_Arm"),
                                QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"), b + QStringLiteral("PROG.EXE.13.ZIP"),
                                QStringLiteral("Archivo PROG.EXE.13.ZIPIgual, no bajado"), kLimpiando, kFin}));
    EXPECT_FALSE(window_->run().failed());
    EXPECT_FALSE(QFile::exists(dirVrs() + QStringLiteral("PROG.EXE.12.ZIP")));

    // Http2: a transport that stops the run.
    window_->state().cfg.TipCon = TipConHttp2;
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
    EXPECT_TRUE(QDir(home_.file(QStringLiteral("fix"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty())
        << "nothing of any package, and no staging left behind";
    EXPECT_TRUE(window_->run().failed());
    EXPECT_EQ(window_->exitStatus(), 128 + SIGTERM);
}

// The window undoes an install that a killed program left in the fix folder when it opens,
// before anything else, and again before each run it starts (it may have been open for hours);
// an install it cannot undo stops the run with the reason.
TEST_F(Run, TheWindowUndoesAKilledInstallWhenItOpensAndBeforeEachRun)
{
    const QString fix = home_.file(QStringLiteral("fix")) + u'/';
    kvtest::writeFile(fix + QStringLiteral("PROG.EXE"), "prog 12");
    kvtest::writeFile(fix + QStringLiteral("LIB.DLL"), "lib 3");
    const auto before = tvtest::folderState(fix);
    // Killed while moving in: PROG.EXE replaced (the old one kept aside), LIB.DLL not reached.
    const auto leaveKilledInstall = [&] { installtest::leaveKilledInstall(fix); };
    const QString undone = QStringLiteral("Instalación interrumpida en ") + fix +
                           QStringLiteral(": se deshizo, la carpeta de fixes quedó como antes de esa ejecución");
    writeList("PROG.EXE|12\r\n");

    // When the window opens: the first line of its log.
    leaveKilledInstall();
    window_ = open();
    QStringList log = logBox(*window_);
    ASSERT_FALSE(log.isEmpty());
    EXPECT_TRUE(log[0].startsWith(undone)) << log.join(u'\n').toStdString();
    EXPECT_EQ(tvtest::folderState(fix), before);
    EXPECT_FALSE(QFileInfo::exists(fix + kInstallFolder));

    // Left by another program while the window was open: undone before the run starts.
    leaveKilledInstall();
    log = runOnce();
    ASSERT_GE(log.size(), 2) << log.join(u'\n').toStdString();
    EXPECT_TRUE(log[0].startsWith(undone)) << log.join(u'\n').toStdString();
    EXPECT_EQ(log[1], kStart);
    EXPECT_EQ(log.last(), kFin);
    EXPECT_EQ(tvtest::folderState(fix), before);

    // A link where the program keeps its install: nothing is followed or removed, and no run.
    QDir().mkpath(fix + QStringLiteral("config"));
    kvtest::writeFile(fix + QStringLiteral("config/suite.ini"), "del usuario");
    ASSERT_TRUE(QFile::link(fix + QStringLiteral("config"), fix + kInstallFolder));
    log = runOnce();
    const QString cannot = QStringLiteral("No se pudo revisar la instalación interrumpida en ") + fix;
    ASSERT_FALSE(log.isEmpty());
    EXPECT_TRUE(log[0].startsWith(cannot)) << log.join(u'\n').toStdString();
    EXPECT_EQ(log.filter(QStringLiteral("Error: ") + cannot).size(), 1) << log.join(u'\n').toStdString();
    EXPECT_TRUE(log.filter(QStringLiteral("VrsLoc")).isEmpty()) << "no component is looked at";
    EXPECT_EQ(kvtest::readFile(fix + QStringLiteral("config/suite.ini")), "del usuario");
    EXPECT_TRUE(window_->run().failed());
}

// ---------------------------------------------------------------------------------------------
// Package hashes in the list, signed lists (ClavePub) and the install of verified packages only.

namespace {

QString sha(const QByteArray& bytes) { return sign::sha256Hex(bytes); }
QString correcto(const QString& file) { return QStringLiteral("sha256 correcto: ") + file; }
QString noCorresponde(const QString& file, const QByteArray& expected, const QByteArray& actual)
{
    return QStringLiteral("!!Archivo ") + file + QStringLiteral(" no corresponde a la lista: sha256 esperado ") + sha(expected) +
           QStringLiteral(", obtenido ") + sha(actual);
}
// The lists of these tests are signed for the installation's version folder (VrsSis 5.0, no Pfj).
const sign::ListBinding kFor50{QStringLiteral("5.0"), 1};
const QString kFirma = QStringLiteral("Firma de LSTCOMP.TXT correcta (versión 5.0, serie 1)");
const QString kAlgunos = QStringLiteral("Algunos archivos no pudieron ser bajados, revisar");
QByteArray hashed(const char* name, int version, const QByteArray& package)
{
    return QByteArray(name) + '|' + QByteArray::number(version) + "|sha256=" + sha(package).toLatin1() + "\r\n";
}

}  // namespace

class SignedRun : public Run {
protected:
    void SetUp() override
    {
        Run::SetUp();
        home_.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")}, {QStringLiteral("PROG.EXE"), QStringLiteral("5.0.12")},
                             {QStringLiteral("LIB.DLL"), QStringLiteral("5.0.3")}});
    }
    // ClavePub of this test's publisher in Tarvex.ini (read when the window opens).
    void checkOn() const { home_.writeIni(QStringLiteral("ClavePub"), key.publicKeyBase64()); }
    // The list in the shared folder with its signature.
    void publish(const QByteArray& list, const sign::PrivateKey& by) const
    {
        writeList(list);
        kvtest::writeFile(source() + QStringLiteral("LSTCOMP.SIG"), sign::signatureFileFor(by, kFor50, list));
    }
    void publish(const QByteArray& list) const { publish(list, key); }

    sign::PrivateKey key = sign::PrivateKey::generate();
    const QByteArray prog = tvtest::package("paquete 13");
    const QByteArray lib = tvtest::package("lib 4");
};

TEST_F(SignedRun, HashesInAListWithoutClavePubAreCheckedOnEveryDownload)
{
    writeList(hashed("PROG.EXE", 13, prog) + hashed("LIB.DLL", 4, lib));
    // Without ClavePub the signature is not fetched, even when the folder has one.
    kvtest::writeFile(source() + QStringLiteral("LSTCOMP.SIG"), "no se usa\n");
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), prog);
    writePackage(QStringLiteral("LIB.DLL.4.ZIP"), tvtest::package("lib cambiado"));
    kvtest::writeFile(dirVrs() + QStringLiteral("PROG.EXE.12.ZIP"), "doce");
    kvtest::writeFile(dirVrs() + QStringLiteral("LIB.DLL.3.ZIP"), "tres");

    // LIB.DLL's package does not match: a failed download; its clean-up deletes nothing and the
    // run goes on with PROG.EXE.
    QStringList log = runOnce();
    EXPECT_EQ(log, (QStringList{kStart, bajar(QStringLiteral("LSTCOMP.TXT")), kCopiado, QStringLiteral("LstComp_Arm"),
                                QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"), QStringLiteral("LIB.DLL VrsLoc:3 VRsRmt:4"),
                                bajar(QStringLiteral("LIB.DLL.4.ZIP")), noCorresponde(QStringLiteral("LIB.DLL.4.ZIP"), lib, tvtest::package("lib cambiado")),
                                bajar(QStringLiteral("PROG.EXE.13.ZIP")), correcto(QStringLiteral("PROG.EXE.13.ZIP")), kCopiado,
                                kLimpiando, kAlgunos, kFin}));
    EXPECT_EQ(tvtest::filesIn(dirVrs()),
              (QStringList{QStringLiteral("LIB.DLL.3.ZIP"), QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.13.ZIP")}));
    EXPECT_TRUE(window_->run().failed());

    // A package already in the working folder that does not match is fetched again; when the
    // new one does not match either, the old file stays. One that matches is skipped as before.
    kvtest::writeFile(dirVrs() + QStringLiteral("LIB.DLL.4.ZIP"), "viejo");
    log = runOnce();
    EXPECT_EQ(log.mid(6), (QStringList{bajar(QStringLiteral("LIB.DLL.4.ZIP")),
                                       QStringLiteral("Archivo LIB.DLL.4.ZIP ya existe pero no corresponde a la lista: sha256 "
                                                      "esperado ") + sha(lib) + QStringLiteral(", obtenido ") + sha("viejo") +
                                           QStringLiteral("; se baja de nuevo"),
                                       noCorresponde(QStringLiteral("LIB.DLL.4.ZIP"), lib, tvtest::package("lib cambiado")),
                                       bajar(QStringLiteral("PROG.EXE.13.ZIP")),
                                       QStringLiteral("Archivo PROG.EXE.13.ZIP, ya existe, No bajado"), kLimpiando, kAlgunos, kFin}));
    EXPECT_EQ(kvtest::readFile(dirVrs() + QStringLiteral("LIB.DLL.4.ZIP")), QByteArray("viejo"));
    EXPECT_FALSE(QFile::exists(dirVrs() + QStringLiteral("Temp.LIB.DLL.4.ZIP")));

    // The publisher puts the right package up: the next run replaces the bad copy and cleans up.
    writePackage(QStringLiteral("LIB.DLL.4.ZIP"), lib);
    log = runOnce();
    EXPECT_EQ(log.mid(7, 4), (QStringList{QStringLiteral("Archivo LIB.DLL.4.ZIP ya existe pero no corresponde a la lista: sha256 "
                                                         "esperado ") + sha(lib) + QStringLiteral(", obtenido ") + sha("viejo") +
                                              QStringLiteral("; se baja de nuevo"),
                                          correcto(QStringLiteral("LIB.DLL.4.ZIP")), kCopiado, kLimpiando}));
    EXPECT_EQ(log.last(), kFin);
    EXPECT_FALSE(log.contains(kAlgunos));
    EXPECT_FALSE(window_->run().failed());
    EXPECT_EQ(tvtest::filesIn(dirVrs()),
              (QStringList{QStringLiteral("LIB.DLL.4.ZIP"), QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.13.ZIP")}));
}

TEST_F(SignedRun, AnOldListWithoutClavePubRunsExactlyAsBefore)
{
    writeList("PROG.EXE|13\r\n");
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), tvtest::package("paquete 13"));
    kvtest::writeFile(source() + QStringLiteral("LSTCOMP.SIG"), sign::signatureFileFor(key, kFor50, "PROG.EXE|13\r\n"));
    EXPECT_EQ(runOnce(), (QStringList{kStart, bajar(QStringLiteral("LSTCOMP.TXT")), kCopiado, QStringLiteral("LstComp_Arm"),
                                      QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"), bajar(QStringLiteral("PROG.EXE.13.ZIP")),
                                      kCopiado, kLimpiando, kFin}));
    EXPECT_EQ(tvtest::filesIn(dirVrs()), (QStringList{QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.13.ZIP")}));
    EXPECT_FALSE(window_->run().failed());
}

TEST_F(SignedRun, WithClavePubTheSignedListIsVerifiedAndLinesWithoutAHashAreSkipped)
{
    checkOn();
    publish(hashed("PROG.EXE", 13, prog) + hashed("LIB.DLL", 4, lib));
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), prog);
    writePackage(QStringLiteral("LIB.DLL.4.ZIP"), lib);
    // An older signature left by an earlier run is replaced: the signature is fetched afresh.
    kvtest::writeFile(dirVrs() + QStringLiteral("LSTCOMP.SIG"), "vieja\n");
    QStringList log = runOnce();
    EXPECT_EQ(log, (QStringList{kStart, bajar(QStringLiteral("LSTCOMP.TXT")), kCopiado, bajar(QStringLiteral("LSTCOMP.SIG")), kCopiado,
                                QStringLiteral("LstComp_Arm"), kFirma, QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"),
                                QStringLiteral("LIB.DLL VrsLoc:3 VRsRmt:4"), bajar(QStringLiteral("LIB.DLL.4.ZIP")),
                                correcto(QStringLiteral("LIB.DLL.4.ZIP")), kCopiado, kLimpiando, bajar(QStringLiteral("PROG.EXE.13.ZIP")),
                                correcto(QStringLiteral("PROG.EXE.13.ZIP")), kCopiado, kLimpiando, kFin}));
    EXPECT_FALSE(window_->run().failed());
    EXPECT_EQ(kvtest::readFile(dirVrs() + QStringLiteral("LSTCOMP.SIG")), kvtest::readFile(source() + QStringLiteral("LSTCOMP.SIG")));

    // A signed list whose lines carry no hash, or a malformed one: each is skipped with a line,
    // and the run says that it did not do the whole job.
    home_.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")}, {QStringLiteral("PROG.EXE"), QStringLiteral("5.0.12")},
                         {QStringLiteral("LIB.DLL"), QStringLiteral("5.0.3")}, {QStringLiteral("OTRO.EXE"), QStringLiteral("5.0.1")}});
    const QByteArray twice = "PROG.EXE|13.0|sha256=" + sha("otro").toLatin1();
    publish(hashed("PROG.EXE", 13, prog) + "LIB.DLL|4\r\nOTRO.EXE|2|sha256=abc\r\n" + twice + "\r\n");
    log = runOnce();
    EXPECT_EQ(log.mid(5), (QStringList{QStringLiteral("LstComp_Arm"), kFirma, QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"),
                                       QStringLiteral("Línea sin sha256 (ClavePub), se omite:LIB.DLL|4"),
                                       QStringLiteral("Campo sha256 mal formado, se omite:OTRO.EXE|2|sha256=abc"),
                                       QStringLiteral("Otro sha256 para el mismo paquete, se omite:") + QString::fromLatin1(twice),
                                       bajar(QStringLiteral("PROG.EXE.13.ZIP")),
                                       QStringLiteral("Archivo PROG.EXE.13.ZIP, ya existe, No bajado"), kLimpiando, kFin}));
    EXPECT_TRUE(window_->run().failed());
    EXPECT_EQ(window_->run().failure(), QStringLiteral("Línea sin sha256 (ClavePub), se omite:LIB.DLL|4"));
}

TEST_F(SignedRun, AListWhoseSignatureDoesNotVerifyIsNotUsed)
{
    checkOn();
    const QByteArray list = hashed("PROG.EXE", 13, prog);
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), prog);
    writePackage(QStringLiteral("PROG.EXE.14.ZIP"), tvtest::package("otro programa"));
    const QString mismatch = QStringLiteral("La firma de LSTCOMP.TXT no corresponde a ClavePub: la lista o su firma fueron "
                                            "alteradas, o se firmaron con otra clave");
    struct Case {
        const char* name;
        std::function<void()> publishIt;
        QString reason;
    };
    const sign::PrivateKey other = sign::PrivateKey::generate();
    const Case cases[] = {
        {"a list changed after it was signed",
         [&] {
             publish(list);
             writeList(hashed("PROG.EXE", 14, tvtest::package("otro programa")));
         },
         mismatch},
        {"a list signed with another key", [&] { publish(list, other); }, mismatch},
        {"a signature that is not one", [&] {
             writeList(list);
             kvtest::writeFile(source() + QStringLiteral("LSTCOMP.SIG"), "esto no es una firma\n");
         },
         QStringLiteral("LSTCOMP.SIG no tiene la forma de una firma de tarvex (tarvex-firma 2, version, serie, firma)")},
        {"a list signed the old way, without version and series", [&] {
             writeList(list);
             kvtest::writeFile(source() + QStringLiteral("LSTCOMP.SIG"), key.sign(list).toBase64() + '\n');
         },
         QStringLiteral("LSTCOMP.SIG tiene la forma antigua (la firma sola, sin versión ni serie): la lista debe firmarse de nuevo "
                        "con tarvex-firmar")},
        {"an empty signature", [&] {
             writeList(list);
             kvtest::writeFile(source() + QStringLiteral("LSTCOMP.SIG"), "");
         },
         QStringLiteral("LSTCOMP.SIG está vacío")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.publishIt();
        EXPECT_EQ(runOnce(), (QStringList{kStart, bajar(QStringLiteral("LSTCOMP.TXT")), kCopiado, bajar(QStringLiteral("LSTCOMP.SIG")),
                                          kCopiado, QStringLiteral("LstComp_Arm"),
                                          QStringLiteral("Lista LSTCOMP.TXT rechazada, no se baja nada: ") + c.reason, kFin}));
        EXPECT_TRUE(window_->run().failed());
        EXPECT_EQ(tvtest::filesIn(dirVrs()), (QStringList{QStringLiteral("LSTCOMP.SIG"), QStringLiteral("LSTCOMP.TXT")}))
            << "nothing else was fetched";
    }

    // A signature missing from the shared folder stops the run; the pair left by an earlier run
    // (a good one) does not stand in for it.
    publish(list);
    EXPECT_EQ(runOnce().mid(6), (QStringList{kFirma, QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"),
                                             bajar(QStringLiteral("PROG.EXE.13.ZIP")), correcto(QStringLiteral("PROG.EXE.13.ZIP")),
                                             kCopiado, kLimpiando, kFin}));
    QFile::remove(source() + QStringLiteral("LSTCOMP.SIG"));
    EXPECT_EQ(runOnce(), (QStringList{kStart, bajar(QStringLiteral("LSTCOMP.TXT")), kCopiado, bajar(QStringLiteral("LSTCOMP.SIG")),
                                      QStringLiteral("Error: No se encuentra el archivo ") + source() + QStringLiteral("LSTCOMP.SIG")}));
    EXPECT_TRUE(window_->run().failed());
}

TEST_F(SignedRun, OverANetworkASignatureThatDidNotArriveLeavesTheListUnused)
{
    // Http: the list arrives, the signature does not (a 404, say); the pair of an earlier run is
    // in the working folder and verifies, but this run's list has no signature of this run.
    home_.writeIni(QStringLiteral("TipCon"), QStringLiteral("2"));
    home_.writeIni(QStringLiteral("Srv"), QStringLiteral("127.0.0.1:1"));
    checkOn();
    const QByteArray old = hashed("PROG.EXE", 13, prog);
    kvtest::writeFile(dirVrs() + QStringLiteral("LSTCOMP.TXT"), old);
    kvtest::writeFile(dirVrs() + QStringLiteral("LSTCOMP.SIG"), sign::signatureFileFor(key, kFor50, old));
    ends = {End{End::Complete, hashed("PROG.EXE", 14, "catorce")}, End{End::Short, "", {}, 0, 0}};
    QStringList log = runOnce(scripted());
    const QString b = QStringLiteral("Bajar Archivo (/5.0) ");
    EXPECT_EQ(log, (QStringList{kStart, b + QStringLiteral("LSTCOMP.TXT"), b + QStringLiteral("LSTCOMP.SIG"),
                                QStringLiteral("!!Archivo LSTCOMP.SIG incompleto, reintentar (0/0)"), QStringLiteral("LstComp_Arm"),
                                QStringLiteral("LSTCOMP.SIG no se bajó en esta ejecución: sin la firma de la lista no se baja nada"),
                                kAlgunos, kFin}));
    EXPECT_TRUE(window_->run().failed());

    // The list does not arrive: the same for the list.
    ends = {End{End::Short, "", {}, 0, 0}, End{End::Complete, sign::signatureFileFor(key, kFor50, old)}};
    log = runOnce();
    EXPECT_EQ(log.mid(4, 2), (QStringList{QStringLiteral("LstComp_Arm"),
                                          QStringLiteral("LSTCOMP.TXT no se bajó en esta ejecución: sin una lista firmada no se baja nada")}));

    // A package that arrives altered over the network: the same failed download as from a folder.
    ends = {End{End::Complete, hashed("PROG.EXE", 14, "catorce")},
            End{End::Complete, sign::signatureFileFor(key, kFor50, hashed("PROG.EXE", 14, "catorce"))},
            End{End::Complete, "catorce, alterado"}};
    log = runOnce();
    EXPECT_EQ(log.mid(4), (QStringList{kFirma, QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:14"), b + QStringLiteral("PROG.EXE.14.ZIP"),
                                       noCorresponde(QStringLiteral("PROG.EXE.14.ZIP"), "catorce", "catorce, alterado"), kAlgunos,
                                       kFin}));
    EXPECT_FALSE(QFile::exists(dirVrs() + QStringLiteral("PROG.EXE.14.ZIP")));
    EXPECT_FALSE(QFile::exists(dirVrs() + QStringLiteral("Temp.PROG.EXE.14.ZIP")));
}

TEST_F(SignedRun, WithClavePubTheInstallUnpacksOnlyPackagesThatMatchTheVerifiedList)
{
    using installtest::zfile;
    checkOn();
    home_.writeIni(QStringLiteral("AplFix"), QStringLiteral("True"));
    home_.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")}, {QStringLiteral("PROG.EXE"), QStringLiteral("5.0.12")},
                         {QStringLiteral("LIB.DLL"), QStringLiteral("5.0.4")}, {QStringLiteral("VIEJO.DLL"), QStringLiteral("5.0.2")}});
    // PROG.EXE is fetched; LIB.DLL and VIEJO.DLL are up to date, their packages already in the
    // working folder: LIB.DLL's as published, VIEJO.DLL's altered since. OTRO.EXE's is in no list.
    const QString fix = home_.file(QStringLiteral("fix")) + u'/';
    QDir().mkpath(dirVrs());
    installtest::makeZip(source() + QStringLiteral("PROG.EXE.13.ZIP"), {zfile(QStringLiteral("PROG.EXE"), "prog 13")});
    installtest::makeZip(dirVrs() + QStringLiteral("LIB.DLL.4.ZIP"), {zfile(QStringLiteral("LIB.DLL"), "lib 4")});
    installtest::makeZip(dirVrs() + QStringLiteral("VIEJO.DLL.2.ZIP"), {zfile(QStringLiteral("VIEJO.DLL"), "viejo 2")});
    const QByteArray viejo = kvtest::readFile(dirVrs() + QStringLiteral("VIEJO.DLL.2.ZIP"));
    installtest::makeZip(dirVrs() + QStringLiteral("VIEJO.DLL.2.ZIP"), {zfile(QStringLiteral("VIEJO.DLL"), "alterado")});
    installtest::makeZip(dirVrs() + QStringLiteral("OTRO.EXE.1.ZIP"), {zfile(QStringLiteral("OTRO.EXE"), "otro")});
    publish(hashed("PROG.EXE", 13, kvtest::readFile(source() + QStringLiteral("PROG.EXE.13.ZIP"))) +
            hashed("LIB.DLL", 4, kvtest::readFile(dirVrs() + QStringLiteral("LIB.DLL.4.ZIP"))) + hashed("VIEJO.DLL", 2, viejo));

    QStringList log = runOnce();
    qsizetype tmp = log.indexOf(QStringLiteral("TmpLimp"));
    ASSERT_GT(tmp, 0) << log.join(u'\n').toStdString();
    const QString viejoLine = QStringLiteral("Paquete VIEJO.DLL.2.ZIP no corresponde a la lista verificada (sha256 esperado ") +
                              sha(viejo) + QStringLiteral(", obtenido ") +
                              sha(kvtest::readFile(dirVrs() + QStringLiteral("VIEJO.DLL.2.ZIP"))) +
                              QStringLiteral("), no se desempaqueta");
    const QString otro = QStringLiteral("Paquete OTRO.EXE.1.ZIP no figura en la lista de esta ejecución, no se desempaqueta");
    EXPECT_EQ(log.mid(tmp), (QStringList{QStringLiteral("TmpLimp"), otro,
                                         QStringLiteral("Desempaquetar ") + dirVrs() + QStringLiteral("LIB.DLL.4.ZIP"),
                                         QStringLiteral("Desempaquetar ") + dirVrs() + QStringLiteral("PROG.EXE.13.ZIP"), viejoLine,
                                         QStringLiteral("Actualización no aplicada: la carpeta de fixes ") + fix +
                                             QStringLiteral(" quedó como estaba"),
                                         kFin}));
    EXPECT_EQ(tvtest::filesIn(fix), QStringList()) << "nothing unchecked reached the fix folder, nor anything with it";
    EXPECT_EQ(window_->run().failure(), viejoLine);

    // The package as published again: the whole update goes in, and KV_Morvik.exe (missing) is tried.
    kvtest::writeFile(dirVrs() + QStringLiteral("VIEJO.DLL.2.ZIP"), viejo);
    log = runOnce();
    tmp = log.indexOf(QStringLiteral("TmpLimp"));
    ASSERT_GT(tmp, 0) << log.join(u'\n').toStdString();
    EXPECT_EQ(log.mid(tmp + 1, 5), (QStringList{otro, QStringLiteral("Desempaquetar ") + dirVrs() + QStringLiteral("LIB.DLL.4.ZIP"),
                                                QStringLiteral("Desempaquetar ") + dirVrs() + QStringLiteral("PROG.EXE.13.ZIP"),
                                                QStringLiteral("Desempaquetar ") + dirVrs() + QStringLiteral("VIEJO.DLL.2.ZIP"),
                                                QStringLiteral("LIB.DLL.4.ZIP: reemplazó 0 archivos y agregó 1 archivo")}));
    EXPECT_EQ(tvtest::filesIn(fix), (QStringList{QStringLiteral("LIB.DLL"), QStringLiteral("PROG.EXE"), QStringLiteral("VIEJO.DLL")}));
    EXPECT_TRUE(QFile::exists(dirVrs() + QStringLiteral("OTRO.EXE.1.ZIP"))) << "left as it is";
}

namespace {

// The window, with a termination signal delivered (through the event loop, as the program's
// signal pipe does) as soon as the status label shows that a package is being checked.
class SignalWhileChecking : public KV_Tarvex {
public:
    using KV_Tarvex::KV_Tarvex;
    bool sent = false;
    void setStatus(const QString& text) override
    {
        KV_Tarvex::setStatus(text);
        if (sent || !text.startsWith(QStringLiteral("Comprobando "))) return;
        sent = true;
        QTimer::singleShot(0, this, [this] { onSignal(SIGTERM); });
    }
};

}  // namespace

TEST_F(SignedRun, ATerminationSignalWhileAPackageIsCheckedEndsTheRunAndPutsNothingInPlace)
{
    // A package of a few blocks, so that the check lets events run before its end: once from a
    // shared folder (inside the command), once as a network download's end.
    const QByteArray big(3 * 1024 * 1024 + 5, 'x');
    writeList(hashed("PROG.EXE", 13, big));
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), big);
    kvtest::writeFile(dirVrs() + QStringLiteral("PROG.EXE.12.ZIP"), "doce");
    for (const qint16 tipCon : {qint16(TipConDirectorio), qint16(TipConHttp)}) {
        SCOPED_TRACE(tipCon);
        home_.writeIni(QStringLiteral("TipCon"), QString::number(tipCon));
        ends = {End{End::Complete, hashed("PROG.EXE", 13, big)}, End{End::Complete, big}};
        auto* w = new SignalWhileChecking(scripted());
        window_.reset(w);
        w->show();
        w->Form_Load();
        const QStringList log = runOnce();
        ASSERT_TRUE(w->sent);
        EXPECT_EQ(log.last(), QStringLiteral("Ejecución interrumpida por SIGTERM")) << log.join(u'\n').toStdString();
        EXPECT_FALSE(log.contains(correcto(QStringLiteral("PROG.EXE.13.ZIP"))));
        EXPECT_EQ(tvtest::filesIn(dirVrs()), (QStringList{QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.12.ZIP")}))
            << "neither the package nor its temporary file";
        EXPECT_EQ(w->exitStatus(), 128 + SIGTERM);
    }
}

TEST_F(SignedRun, TheSeriesOfTheListsTakenIsKeptPerVersionAndAFileThatCannotBeReadStopsTheRun)
{
    checkOn();
    const QByteArray list = hashed("PROG.EXE", 13, prog);
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), prog);
    const QString seriesFile = home_.file(QStringLiteral("Tarvex.series"));
    // Another version folder's series is kept as it is; this one's is recorded beside it.
    kvtest::writeFile(seriesFile, "99 5.0_w\n");
    kvtest::writeFile(source() + QStringLiteral("LSTCOMP.TXT"), list);
    kvtest::writeFile(source() + QStringLiteral("LSTCOMP.SIG"), sign::signatureFileFor(key, {QStringLiteral("5.0"), 42}, list));
    QStringList log = runOnce();
    EXPECT_TRUE(log.contains(QStringLiteral("Firma de LSTCOMP.TXT correcta (versión 5.0, serie 42)"))) << log.join(u'\n').toStdString();
    EXPECT_EQ(kvtest::readFile(seriesFile), "99 5.0_w\n42 5.0\n");

    // A file of series that is not one: the run fetches nothing, and the file is left as it is.
    QDir(dirVrs()).removeRecursively();
    kvtest::writeFile(seriesFile, "cuarenta y dos 5.0\n");
    log = runOnce();
    EXPECT_EQ(log.mid(log.size() - 2), (QStringList{QStringLiteral("No se puede leer ") + seriesFile +
                                                        QStringLiteral(": una línea no es \"serie versión\"; no se baja nada"),
                                                    kFin}));
    EXPECT_TRUE(window_->run().failed());
    EXPECT_FALSE(QFile::exists(dirVrs() + QStringLiteral("PROG.EXE.13.ZIP")));
    EXPECT_EQ(kvtest::readFile(seriesFile), "cuarenta y dos 5.0\n");
}

TEST_F(SignedRun, AClavePubThatIsNotAKeyNeverTurnsTheChecksOff)
{
    // Read at start-up: a value that is not a key stops the start-up.
    home_.writeIni(QStringLiteral("ClavePub"), QStringLiteral("no es una clave"));
    window_ = open();
    ASSERT_TRUE(window_->startupFailed());
    EXPECT_TRUE(dialogs_.callsOf(QStringLiteral("message")).first().text.contains(QStringLiteral("ClavePub=\"no es una clave\"")));

    // A start-up stopped at an earlier key never read ClavePub: the run reads it itself.
    window_.reset();
    home_.writeIni(QStringLiteral("EsperaRed"), QStringLiteral("0"));
    window_ = open();
    ASSERT_TRUE(window_->startupFailed());
    window_->state().cfg.TipCon = TipConDirectorio;
    window_->state().cfg.Srv = source();
    window_->state().cfg.DirTbj = work();
    window_->state().DirVrs = dirVrs();
    writeList(hashed("PROG.EXE", 13, prog));
    QStringList log = runOnce();
    ASSERT_EQ(log.size(), 2) << log.join(u'\n').toStdString();
    EXPECT_TRUE(log.last().startsWith(QStringLiteral("Error: Valor no válido en "))) << log.last().toStdString();
    EXPECT_TRUE(log.last().contains(QStringLiteral("ClavePub=\"no es una clave\"")));
    EXPECT_TRUE(tvtest::filesIn(dirVrs()).isEmpty());

    checkOn();
    publish(hashed("PROG.EXE", 13, prog));
    writePackage(QStringLiteral("PROG.EXE.13.ZIP"), prog);
    log = runOnce();
    EXPECT_EQ(log.mid(3, 4), (QStringList{bajar(QStringLiteral("LSTCOMP.SIG")), kCopiado, QStringLiteral("LstComp_Arm"), kFirma}));
}
