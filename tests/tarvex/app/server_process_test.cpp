// tarvex as a process against an update server of each kind: Directorio, Http (nginx) and Ftp
// (pyftpdlib). A signed list is bound to its version folder and its series: with ClavePub, a list
// signed for another version, an older list served again after a newer one was taken, and a list
// signed the old way are refused, and the same list is taken again, night after night. A dry run
// ("/P") says what a run would do and leaves the working and fix folders as they were. Every
// unattended run leaves its metrics for monitoring.

#include "ed25519.h"
#include "file_hash.h"
#include "list_signature.h"
#include "nginx_server.h"
#include "peer_process.h"
#include "install_fixture.h"
#include "program_process.h"
#include "tarvex_fixture.h"
#include "test_util.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <limits>

#include <sys/stat.h>

namespace {

namespace sign = tarvex::sign;

enum class Source { Directorio, Http, Http2, Ftp };

std::string sourceName(const ::testing::TestParamInfo<Source>& info)
{
    switch (info.param) {
    case Source::Directorio: return "Directorio";
    case Source::Http: return "Http";
    case Source::Http2: return "Http2";
    case Source::Ftp: return "Ftp";
    }
    return "?";
}

// An installation of system version 5.0 with Pfj "_w": it asks for the version folder 5.0_w.
class ServedRun : public tvtest::ProcessTest, public ::testing::WithParamInterface<Source> {
protected:
    void SetUp() override
    {
        work = home.folder(QStringLiteral("trabajo")) + u'/';
        home.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")}, {QStringLiteral("PROG.EXE"), QStringLiteral("5.0.12")}});
        home.writeIni(QStringLiteral("Pfj"), QStringLiteral("_w"));
        home.writeIni(QStringLiteral("DirTbj"), work);
        home.writeIni(QStringLiteral("GrdLog"), QStringLiteral("True"));
        home.writeIni(QStringLiteral("EsperaRed"), QStringLiteral("20"));
        home.writeIni(QStringLiteral("ClavePub"), key.publicKeyBase64());
        switch (GetParam()) {
        case Source::Directorio:
            folder = home.folder(QStringLiteral("fuente")) + u'/';
            home.writeIni(QStringLiteral("TipCon"), QStringLiteral("3"));
            home.writeIni(QStringLiteral("Srv"), folder);
            break;
        case Source::Http:
        case Source::Http2:
            folder = home.folder(QStringLiteral("www/upd/5.0_w")) + u'/';
            nginx = std::make_unique<kvtest::NginxServer>(home.file(QStringLiteral("www")));
            home.writeIni(QStringLiteral("TipCon"), GetParam() == Source::Http ? QStringLiteral("2") : QStringLiteral("4"));
            home.writeIni(QStringLiteral("Sfj"), QStringLiteral("upd"));
            home.writeIni(QStringLiteral("Srv"), nginx->hostPort());
            break;
        case Source::Ftp:
            folder = home.folder(QStringLiteral("servidor/5.0_w")) + u'/';
            ftp = kvtest::PeerProcess::python(QStringLiteral("ftp_peer.py"), {QStringLiteral("--root"), home.file(QStringLiteral("servidor"))});
            home.writeIni(QStringLiteral("TipCon"), QStringLiteral("1"));
            home.writeIni(QStringLiteral("Srv"), QStringLiteral("127.0.0.1:%1").arg(ftp->port()));
            break;
        }
        kvtest::writeFile(folder + QStringLiteral("PROG.EXE.13.ZIP"), prog);
    }

    // The list and its signature as the publisher puts them on the server.
    void publish(const QByteArray& list, const QString& version, quint64 serie) const
    {
        kvtest::writeFile(folder + QStringLiteral("LSTCOMP.TXT"), list);
        kvtest::writeFile(folder + QStringLiteral("LSTCOMP.SIG"), sign::signatureFileFor(key, {version, serie}, list));
    }
    QByteArray listOf(int version) const
    {
        return "PROG.EXE|" + QByteArray::number(version) + "|sha256=" + sign::sha256Hex(prog).toLatin1() + "\r\n";
    }

    // tarvex /S; its exit status, with the daily log of the run in `lines`.
    int runOnce(const QStringList& args = {QStringLiteral("/S")})
    {
        const kvtest::RunResult r = run(args);
        lines = log();
        err = r.err;
        return r.finished ? r.exitCode : -1;
    }
    QString series() const { return QString::fromUtf8(kvtest::readFile(home.file(QStringLiteral("Tarvex.series")))); }

    const sign::PrivateKey key = sign::PrivateKey::generate();
    const QByteArray prog = tvtest::package(kvtest::randomBytes(40000, 7));
    QString folder, work;
    std::unique_ptr<kvtest::NginxServer> nginx;
    std::unique_ptr<kvtest::PeerProcess> ftp;
    QStringList lines;
    QString err;
};

const QString kRefused = QStringLiteral("Lista LSTCOMP.TXT rechazada, no se baja nada: ");

}  // namespace

TEST_P(ServedRun, AListForAnotherVersionOrOlderThanOneTakenIsRefusedAndTheSameListIsTakenAgain)
{
    // Signed for 5.1: refused, nothing fetched, no series recorded.
    publish(listOf(13), QStringLiteral("5.1_w"), 20261201000000ULL);
    EXPECT_EQ(runOnce(), 1);
    const QString another = kRefused + QStringLiteral("está firmada para la versión 5.1_w y esta instalación es de la versión 5.0_w");
    EXPECT_EQ(lines.mid(lines.size() - 2), (QStringList{another, QStringLiteral("Fin")})) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(err.contains(another)) << err.toStdString();
    EXPECT_FALSE(QFile::exists(work + QStringLiteral("5.0/PROG.EXE.13.ZIP")));
    EXPECT_FALSE(QFile::exists(home.file(QStringLiteral("Tarvex.series"))));

    // Signed for 5.0_w with series 20: taken, and its series kept.
    publish(listOf(13), QStringLiteral("5.0_w"), 20261201000000ULL);
    EXPECT_EQ(runOnce(), 0) << err.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Firma de LSTCOMP.TXT correcta (versión 5.0_w, serie 20261201000000)")))
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(kvtest::readFile(work + QStringLiteral("5.0/PROG.EXE.13.ZIP")), prog);
    EXPECT_EQ(series(), QStringLiteral("20261201000000 5.0_w\n"));

    // An older list served again (a way to hold back what came after it): refused.
    publish(listOf(12), QStringLiteral("5.0_w"), 20261101000000ULL);
    EXPECT_EQ(runOnce(), 1);
    const QString replayed = kRefused + QStringLiteral("su serie 20261101000000 es anterior a la serie 20261201000000 que ya se "
                                                       "aceptó para la versión 5.0_w (una lista vieja servida de nuevo)");
    EXPECT_EQ(lines.mid(lines.size() - 2), (QStringList{replayed, QStringLiteral("Fin")})) << lines.join(u'\n').toStdString();
    EXPECT_EQ(series(), QStringLiteral("20261201000000 5.0_w\n"));

    // The same list as before, fetched the next night: taken.
    publish(listOf(13), QStringLiteral("5.0_w"), 20261201000000ULL);
    EXPECT_EQ(runOnce(), 0) << err.toStdString();

    // A list signed the old way (the signature of the bare list): refused.
    kvtest::writeFile(folder + QStringLiteral("LSTCOMP.SIG"), key.sign(listOf(13)).toBase64() + '\n');
    EXPECT_EQ(runOnce(), 1);
    EXPECT_TRUE(lines.value(lines.size() - 2).startsWith(kRefused + QStringLiteral("LSTCOMP.SIG tiene la forma antigua")))
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(series(), QStringLiteral("20261201000000 5.0_w\n"));
}

namespace {

// The fix folder of an installation and its KV_Morvik.exe, which leaves a record when it runs.
void installed(const QString& fix, const QString& record)
{
    kvtest::writeFile(fix + QStringLiteral("PROG.EXE"), "prog 12");
    kvtest::writeFile(fix + QStringLiteral("LIB.DLL"), "lib 3");
    kvtest::writeFile(fix + QStringLiteral("KV_Morvik.exe"), "#!/bin/sh\necho ran > '" + QFile::encodeName(record) + "'\n");
    ::chmod(QFile::encodeName(fix + QStringLiteral("KV_Morvik.exe")).constData(), 0755);
}

}  // namespace

TEST_P(ServedRun, ADryRunSaysWhatTheRunWouldDoAndChangesNothing)
{
    using installtest::makeZip;
    using installtest::zfile;
    const QString fix = home.folder(QStringLiteral("fix")) + u'/';
    const QString record = home.file(QStringLiteral("morvik.rec"));
    const QString dirVrs = work + QStringLiteral("5.0/");
    home.writeIni(QStringLiteral("AplFix"), QStringLiteral("True"));
    home.writeIni(QStringLiteral("DirFix"), fix);
    home.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")}, {QStringLiteral("PROG.EXE"), QStringLiteral("5.0.12")},
                        {QStringLiteral("LIB.DLL"), QStringLiteral("5.0.4")}});
    installed(fix, record);
    // PROG.EXE 13 is new on the server; LIB.DLL 4 is already in the working folder; an older
    // package and a partial download are left from earlier runs.
    QDir().mkpath(dirVrs);
    makeZip(folder + QStringLiteral("PROG.EXE.13.ZIP"), {zfile(QStringLiteral("PROG.EXE"), "prog 13"), zfile(QStringLiteral("Ayuda/AYUDA.HLP"), "ayuda")});
    makeZip(dirVrs + QStringLiteral("LIB.DLL.4.ZIP"), {zfile(QStringLiteral("LIB.DLL"), "lib 4")});
    kvtest::writeFile(dirVrs + QStringLiteral("PROG.EXE.12.ZIP"), "anterior");
    kvtest::writeFile(dirVrs + QStringLiteral("Temp.VIEJO.DLL.2.ZIP"), "parte");
    kvtest::writeFile(dirVrs + QStringLiteral("LSTCOMP.TXT"), "PROG.EXE|12\r\n");
    const QByteArray progZip = kvtest::readFile(folder + QStringLiteral("PROG.EXE.13.ZIP"));
    const QByteArray list = "PROG.EXE|13|sha256=" + sign::sha256Hex(progZip).toLatin1() + "\r\nLIB.DLL|4|sha256=" +
                            sign::sha256Hex(kvtest::readFile(dirVrs + QStringLiteral("LIB.DLL.4.ZIP"))).toLatin1() + "\r\n";
    publish(list, QStringLiteral("5.0_w"), 7);
    const auto workBefore = tvtest::folderState(work);
    const auto fixBefore = tvtest::folderState(fix);

    EXPECT_EQ(runOnce({QStringLiteral(" /p ")}), 0) << err.toStdString();
    // Every source gives the size: the shared folder, the FTP listing, the answer to HEAD.
    const QString size = QString::number(progZip.size()) + QStringLiteral(" bytes");
    EXPECT_TRUE(kvtest::linesInOrder(
        lines, {QStringLiteral("Iniciar Ejecución"),
                QStringLiteral("Prueba (/P): no se cambia nada; cada línea dice lo que haría una ejecución real"),
                QStringLiteral("Firma de LSTCOMP.TXT correcta (versión 5.0_w, serie 7)"), QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"),
                QStringLiteral("LIB.DLL VrsLoc:4 VRsRmt:4"), QStringLiteral("Se bajaría PROG.EXE.13.ZIP (") + size + u')',
                QStringLiteral("Se borraría PROG.EXE.12.ZIP"), QStringLiteral("TmpLimp"), QStringLiteral("Se borraría Temp.VIEJO.DLL.2.ZIP"),
                QStringLiteral("Se desempaquetaría ") + dirVrs + QStringLiteral("LIB.DLL.4.ZIP"),
                QStringLiteral("Se desempaquetaría PROG.EXE.13.ZIP una vez bajado; lo que contiene no se sabe antes"),
                QStringLiteral("LIB.DLL.4.ZIP reemplazaría LIB.DLL"),
                QStringLiteral("LIB.DLL.4.ZIP: reemplazaría 1 archivo y agregaría 0 archivos"),
                QStringLiteral("Se iniciaría ") + fix + QStringLiteral("KV_Morvik.exe"),
                QStringLiteral("Prueba terminada: la ejecución real podría hacer todo su trabajo"), QStringLiteral("Fin")}));
    EXPECT_TRUE(lines.filter(QStringLiteral("Desempaquetar")).isEmpty()) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral("no figura en la lista")).isEmpty())
        << "what the clean-ups would delete is gone by the install: " << lines.join(u'\n').toStdString();
    EXPECT_EQ(tvtest::folderState(work), workBefore) << "the working folder byte for byte as it was";
    EXPECT_EQ(tvtest::folderState(fix), fixBefore) << "the fix folder byte for byte as it was";
    EXPECT_FALSE(QFile::exists(home.file(QStringLiteral("Tarvex.series")))) << "a dry run records no series";
    EXPECT_TRUE(tvtest::filesIn(home.folder(QStringLiteral("tmp"))).isEmpty()) << "the list's temporary copy is removed";
    EXPECT_FALSE(QFile::exists(record));

    // The real run does what the dry run said.
    EXPECT_EQ(runOnce(), 0) << err.toStdString();
    EXPECT_EQ(tvtest::filesIn(dirVrs), (QStringList{QStringLiteral("LIB.DLL.4.ZIP"), QStringLiteral("LSTCOMP.SIG"),
                                                    QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.13.ZIP")}));
    EXPECT_EQ(kvtest::readFile(fix + QStringLiteral("PROG.EXE")), "prog 13");
    EXPECT_EQ(kvtest::readFile(fix + QStringLiteral("LIB.DLL")), "lib 4");
    EXPECT_EQ(kvtest::readFile(fix + QStringLiteral("Ayuda/AYUDA.HLP")), "ayuda");

    // A dry run that finds the real run could not go ahead ends with status 1, changing nothing.
    publish(list, QStringLiteral("5.1_w"), 8);
    const auto workAfter = tvtest::folderState(work);
    const auto fixAfter = tvtest::folderState(fix);
    EXPECT_EQ(runOnce({QStringLiteral("/P")}), 1);
    EXPECT_TRUE(kvtest::linesInOrder(lines, {kRefused + QStringLiteral("está firmada para la versión 5.1_w y esta instalación es de "
                                                                       "la versión 5.0_w"),
                                             QStringLiteral("Fin")}));
    EXPECT_EQ(tvtest::folderState(work), workAfter);
    EXPECT_EQ(tvtest::folderState(fix), fixAfter);
}

TEST_P(ServedRun, ADryRunFindsAPackageMissingOnTheServerAndFailsAsTheRunWould)
{
    // LIB.DLL 4 is in the list and not on the server.
    home.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")}, {QStringLiteral("PROG.EXE"), QStringLiteral("5.0.12")},
                        {QStringLiteral("LIB.DLL"), QStringLiteral("5.0.3")}});
    const QByteArray list = listOf(13) + "LIB.DLL|4|sha256=" + QByteArray(64, 'a') + "\r\n";
    publish(list, QStringLiteral("5.0_w"), 7);
    const QString tail = GetParam() == Source::Http || GetParam() == Source::Http2
                             ? QStringLiteral("; la ejecución real fallaría en esta descarga")
                             : QStringLiteral("; la ejecución real se detendría aquí");
    const QString missing = GetParam() == Source::Directorio
                                ? QStringLiteral("No se encuentra el archivo ") + folder + QStringLiteral("LIB.DLL.4.ZIP") +
                                      QStringLiteral(": la ejecución real se detendría aquí")
                            : GetParam() == Source::Ftp
                                ? QStringLiteral("No se podría bajar LIB.DLL.4.ZIP: el servidor responde 550 /5.0_w/LIB.DLL.4.ZIP is not retrievable.") + tail
                                : QStringLiteral("No se podría bajar LIB.DLL.4.ZIP: el servidor responde HTTP/1.1 404 Not Found") + tail;
    const auto workBefore = tvtest::folderState(work);

    EXPECT_EQ(runOnce({QStringLiteral("/P")}), 1);
    EXPECT_TRUE(kvtest::linesInOrder(
        lines, {missing, QStringLiteral("Prueba terminada: la ejecución real no podría hacer todo su trabajo (") + missing + u')',
                QStringLiteral("Fin")}))
        << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Se bajaría PROG.EXE.13.ZIP (") + QString::number(prog.size()) + QStringLiteral(" bytes)")))
        << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral("Se bajaría LIB.DLL")).isEmpty()) << lines.join(u'\n').toStdString();
    EXPECT_EQ(tvtest::folderState(work), workBefore);

    // The real run fails as said.
    EXPECT_EQ(runOnce(), 1);
    EXPECT_FALSE(QFile::exists(work + QStringLiteral("5.0/LIB.DLL.4.ZIP")));
}

INSTANTIATE_TEST_SUITE_P(EveryConnection, ServedRun,
                         ::testing::Values(Source::Directorio, Source::Http, Source::Http2, Source::Ftp), sourceName);

namespace {

// The scripted HTTP peer in place of nginx, with a behaviour for the package, and the log of the
// requests it received.
class HeadRun : public ServedRun {
protected:
    void serve(const QString& rule)
    {
        QFile::remove(requests());
        peer = kvtest::PeerProcess::python(QStringLiteral("http_peer.py"),
                                           {QStringLiteral("--root"), home.file(QStringLiteral("www")), QStringLiteral("--requests"),
                                            requests(), QStringLiteral("--rule"), QStringLiteral("PROG.EXE.13.ZIP=") + rule});
        home.writeIni(QStringLiteral("Srv"), QStringLiteral("127.0.0.1:%1").arg(peer->port()));
    }
    QString requests() const { return home.file(QStringLiteral("requests.hex")); }
    // The request lines received since serve().
    QStringList requestLines() const
    {
        QStringList out;
        for (const QByteArray& hex : kvtest::readFile(requests()).split('\n'))
            if (!hex.isEmpty()) out << QString::fromLatin1(QByteArray::fromHex(hex).split('\r').first());
        return out;
    }
    std::unique_ptr<kvtest::PeerProcess> peer;
};

struct HeadCase {
    const char* rule;      // the peer's behaviour for PROG.EXE.13.ZIP
    const char* http;      // what the dry run says of it over Http ("%1": the package's size)
    const char* http2;     // and over Http2
};

}  // namespace

TEST_P(HeadRun, TheDryRunPredictsTheRunFromTheAnswerToHeadAndTheRunSendsNone)
{
    const char* unknownBadLength = "Se bajaría PROG.EXE.13.ZIP (tamaño desconocido hasta bajarlo; Content-Length no válido en la respuesta a HEAD)";
    const QList<HeadCase> cases = {
        // A server that does not answer HEAD: the size is not known and nothing fails.
        {"nohead", "Se bajaría PROG.EXE.13.ZIP (tamaño desconocido hasta bajarlo; el servidor no contesta HEAD (HTTP/1.1 405 Method Not Allowed))",
         "Se bajaría PROG.EXE.13.ZIP (tamaño desconocido hasta bajarlo; el servidor no contesta HEAD (HTTP/1.1 405 Method Not Allowed))"},
        {"headbadlength", unknownBadLength, unknownBadLength},
        // A redirect: Http follows it, Http2 does not, for HEAD as for GET.
        {"redirect", "Se bajaría PROG.EXE.13.ZIP (%1 bytes)",
         "No se podría bajar PROG.EXE.13.ZIP: el servidor responde HTTP/1.1 301 Moved Permanently; la ejecución real fallaría en esta descarga"},
        {"gone", "No se podría bajar PROG.EXE.13.ZIP: el servidor responde HTTP/1.1 410 Gone; la ejecución real fallaría en esta descarga",
         "No se podría bajar PROG.EXE.13.ZIP: el servidor responde HTTP/1.1 410 Gone; la ejecución real fallaría en esta descarga"},
    };
    publish(listOf(13), QStringLiteral("5.0_w"), 7);
    const QString package = work + QStringLiteral("5.0/PROG.EXE.13.ZIP");
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.rule);
        QFile::remove(package);
        serve(QLatin1String(c.rule));
        const QString said = QString::fromUtf8(GetParam() == Source::Http ? c.http : c.http2).replace(QStringLiteral("%1"), QString::number(prog.size()));
        const int dryStatus = runOnce({QStringLiteral("/P")});
        EXPECT_TRUE(lines.contains(said)) << lines.join(u'\n').toStdString();
        EXPECT_EQ(dryStatus, said.startsWith(QStringLiteral("No se podría")) ? 1 : 0) << lines.join(u'\n').toStdString();
        EXPECT_FALSE(QFile::exists(package));
        EXPECT_FALSE(requestLines().filter(QStringLiteral("HEAD ")).isEmpty()) << requestLines().join(u'\n').toStdString();

        // The real run ends as the dry run said, and asks nothing with HEAD.
        serve(QLatin1String(c.rule));
        EXPECT_EQ(runOnce(), dryStatus) << lines.join(u'\n').toStdString();
        EXPECT_EQ(QFile::exists(package), dryStatus == 0);
        const QStringList sent = requestLines();
        EXPECT_FALSE(sent.isEmpty());
        for (const QString& line : sent) EXPECT_TRUE(line.startsWith(QStringLiteral("GET "))) << line.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(BothHttp, HeadRun, ::testing::Values(Source::Http, Source::Http2), sourceName);

namespace {

// The metrics of unattended runs do not depend on the server: a shared folder stands for all.
class MetricsRun : public ServedRun {
protected:
    // The value of a line of tarvex.prom, by its name and labels; NaN when it is not there.
    double metric(const QString& name) const
    {
        for (const QString& line : QString::fromUtf8(kvtest::readFile(prom)).split(u'\n'))
            if (line.startsWith(name + u' ')) return line.mid(name.size() + 1).toDouble();
        return std::numeric_limits<double>::quiet_NaN();
    }
    // promtool's strict check of the exposition format.
    void parses() const
    {
        const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
        ASSERT_FALSE(promtool.isEmpty()) << "promtool (Debian package prometheus, scripts/setup.sh) is needed to check the format";
        QProcess check;
        check.setStandardInputFile(prom);
        check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
        ASSERT_TRUE(check.waitForFinished(60000));
        EXPECT_EQ(check.exitCode(), 0) << check.readAll().toStdString() << "\n" << kvtest::readFile(prom).toStdString();
    }
    QString prom;
};

}  // namespace

TEST_P(MetricsRun, EveryUnattendedRunLeavesItsMetricsForMonitoring)
{
    using installtest::makeZip;
    using installtest::zfile;
    const QString folder = home.folder(QStringLiteral("prom"));
    prom = folder + QStringLiteral("/tarvex.prom");
    home.writeIni(QStringLiteral("MetricasProm"), QStringLiteral("prom"));  // from the program folder
    home.writeIni(QStringLiteral("AplFix"), QStringLiteral("True"));
    home.writeIni(QStringLiteral("DirFix"), home.folder(QStringLiteral("fix")) + u'/');
    makeZip(this->folder + QStringLiteral("PROG.EXE.13.ZIP"), {zfile(QStringLiteral("PROG.EXE"), "prog 13")});
    const QByteArray list = "PROG.EXE|13|sha256=" +
                            sign::sha256Hex(kvtest::readFile(this->folder + QStringLiteral("PROG.EXE.13.ZIP"))).toLatin1() + "\r\n";

    // A whole update: one package fetched and installed, the list's series.
    publish(list, QStringLiteral("5.0_w"), 20261201000000ULL);
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    ASSERT_EQ(runOnce(), 1) << "KV_Morvik.exe is missing here: " << err.toStdString();
    installed(home.file(QStringLiteral("fix")) + u'/', home.file(QStringLiteral("morvik.rec")));
    ASSERT_EQ(runOnce(), 0) << err.toStdString();
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    parses();
    EXPECT_EQ(metric(QStringLiteral("tarvex_ultima_ejecucion_exito")), 1.0);
    const double ended = metric(QStringLiteral("tarvex_ultima_ejecucion_timestamp_seconds"));
    EXPECT_GE(ended, double(before));
    EXPECT_LE(ended, double(after));
    EXPECT_EQ(metric(QStringLiteral("tarvex_ultimo_exito_timestamp_seconds")), ended);
    EXPECT_EQ(metric(QStringLiteral("tarvex_paquetes_bajados")), 0.0) << "fetched by the run before";
    EXPECT_EQ(metric(QStringLiteral("tarvex_paquetes_instalados")), 1.0);
    EXPECT_EQ(metric(QStringLiteral("tarvex_lista_serie{version=\"5.0_w\"}")), 20261201000000.0);
    EXPECT_EQ(tvtest::filesIn(folder), QStringList{QStringLiteral("tarvex.prom")}) << "nothing else, no temporary file";

    // A failed run: not a success, and the last success stays.
    publish("PROG.EXE|14|sha256=" + QByteArray(64, 'a') + "\r\n", QStringLiteral("5.0_w"), 20261202000000ULL);
    ASSERT_EQ(runOnce(), 1);
    parses();
    EXPECT_EQ(metric(QStringLiteral("tarvex_ultima_ejecucion_exito")), 0.0);
    EXPECT_EQ(metric(QStringLiteral("tarvex_ultimo_exito_timestamp_seconds")), ended);
    EXPECT_EQ(metric(QStringLiteral("tarvex_paquetes_bajados")), 0.0);
    EXPECT_EQ(metric(QStringLiteral("tarvex_paquetes_instalados")), 0.0);
    EXPECT_EQ(metric(QStringLiteral("tarvex_lista_serie{version=\"5.0_w\"}")), 20261202000000.0);

    // A dry run leaves the monitoring alone.
    const QByteArray written = kvtest::readFile(prom);
    EXPECT_EQ(runOnce({QStringLiteral("/P")}), 1);
    EXPECT_EQ(kvtest::readFile(prom), written);

    // A folder that is not there is a setting that cannot be used: nothing is done.
    home.writeIni(QStringLiteral("MetricasProm"), home.file(QStringLiteral("no-existe")));
    const kvtest::RunResult r = run();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(QStringLiteral("MetricasProm"))) << r.err.toStdString();
    EXPECT_EQ(kvtest::readFile(prom), written);
}

INSTANTIATE_TEST_SUITE_P(SharedFolder, MetricsRun, ::testing::Values(Source::Directorio), sourceName);
