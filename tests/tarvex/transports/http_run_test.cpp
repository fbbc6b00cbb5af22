// Whole unattended runs (`tarvex /S` as a process) over Http and Http2: against nginx serving an
// update folder (log lines in order, packages in place, older ones deleted, exit status 0), also
// over https with the authority named by CertCA, and against the scripted HTTP peer for the
// failures (a package cut short, a silent server, no server at all, a certificate that does not
// verify), which end with "Fin" and a non-zero status and keep the old files.

#include "ed25519.h"
#include "file_hash.h"
#include "kv_eptbf.h"
#include "list_signature.h"
#include "nginx_server.h"
#include "peer_process.h"
#include "tarvex_fixture.h"
#include "test_pki.h"
#include "test_util.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <functional>
#include <QTcpServer>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Kind { Http, Http2 };

// A program folder set for an HTTP server: Sfj "upd", VrsSis 5.0, Pfj "_w", so the files of the
// version lie in <server>/upd/5.0_w/.
class HttpRun : public tvtest::ProcessTest, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override
    {
        www = home.folder(QStringLiteral("www"));
        work = home.folder(QStringLiteral("trabajo")) + QLatin1Char('/');
        home.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")},
                            {QStringLiteral("PROG.EXE"), QStringLiteral("5.0.12")},
                            {QStringLiteral("LIB.DLL"), QStringLiteral("5.0.3")}});
        home.writeIni(QStringLiteral("TipCon"), http2() ? QStringLiteral("4") : QStringLiteral("2"));
        home.writeIni(QStringLiteral("Sfj"), QStringLiteral("upd"));
        home.writeIni(QStringLiteral("Pfj"), QStringLiteral("_w"));
        home.writeIni(QStringLiteral("DirTbj"), work);
        home.writeIni(QStringLiteral("GrdLog"), QStringLiteral("True"));
        home.writeIni(QStringLiteral("EsperaRed"), QStringLiteral("30"));
        prog = tvtest::package(kvtest::randomBytes(3 * 1024 * 1024 + 17, 1));
        lib = tvtest::package(kvtest::randomBytes(70000, 2));
        kvtest::writeFile(remote(QStringLiteral("LSTCOMP.TXT")), "PROG.EXE|13\r\nLIB.DLL|4\r\n");
        kvtest::writeFile(remote(QStringLiteral("PROG.EXE.13.ZIP")), prog);
        kvtest::writeFile(remote(QStringLiteral("LIB.DLL.4.ZIP")), lib);
        // What an earlier run left: the packages before these.
        kvtest::writeFile(local(QStringLiteral("PROG.EXE.12.ZIP")), "anterior");
        kvtest::writeFile(local(QStringLiteral("LIB.DLL.3.ZIP")), "anterior");
    }

    bool http2() const { return GetParam() == Kind::Http2; }
    QString remote(const QString& file) const { return www + QStringLiteral("/upd/5.0_w/") + file; }
    QString local(const QString& file) const { return work + QStringLiteral("5.0/") + file; }

    // The lines of a download that came through: Http2 logs its close processing.
    QStringList fetched(const QString& file) const
    {
        QStringList out{QStringLiteral("Bajar Archivo (upd/5.0_w) ") + file};
        if (http2()) out << QStringLiteral("Cerrando");
        return out;
    }
    static QStringList listed()
    {
        return {QStringLiteral("LstComp_Arm"), QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"),
                QStringLiteral("LIB.DLL VrsLoc:3 VRsRmt:4")};
    }
    // The log of a whole update of both packages. The list names PROG.EXE first; its commands
    // are queued in front, so LIB.DLL comes first.
    QStringList wholeUpdate() const
    {
        return startLines() + fetched(QStringLiteral("LSTCOMP.TXT")) + listed() + fetched(QStringLiteral("LIB.DLL.4.ZIP")) +
               QStringList(QStringLiteral("Limpiando versiones viejas")) + fetched(QStringLiteral("PROG.EXE.13.ZIP")) +
               QStringList{QStringLiteral("Limpiando versiones viejas"), QStringLiteral("Fin")};
    }
    QStringList startLines() const
    {
        QStringList out{QStringLiteral("Iniciar Ejecución")};
        if (http2()) out << QStringLiteral("Conectar");
        return out;
    }

    QString www, work;
    QByteArray prog, lib;
};

TEST_P(HttpRun, AWholeUpdateFromNginx)
{
    kvtest::NginxServer nginx(www);
    home.writeIni(QStringLiteral("Srv"), nginx.hostPort());
    const kvtest::RunResult r = run();
    ASSERT_TRUE(r.finished) << "nothing may wait";
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.err, QString()) << "a good run prints nothing";
    EXPECT_EQ(log(), wholeUpdate());
    EXPECT_TRUE(kvtest::readFile(local(QStringLiteral("PROG.EXE.13.ZIP"))) == prog);
    EXPECT_TRUE(kvtest::readFile(local(QStringLiteral("LIB.DLL.4.ZIP"))) == lib);
    EXPECT_EQ(tvtest::filesIn(work + QStringLiteral("5.0")),
              (QStringList{QStringLiteral("LIB.DLL.4.ZIP"), QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.13.ZIP")}));
}

TEST_P(HttpRun, AWholeUpdateOverHttpsAndACertificateThatDoesNotVerify)
{
    // CertCA names the authority of the server's certificate, relative to the program folder.
    const tarvextest::TestCa ours(QStringLiteral("tarvex pruebas CA"));
    const tarvextest::TestCa other(QStringLiteral("otra CA"));
    ours.writeCertificate(home.file(QStringLiteral("empresa-ca.pem")));
    const QString certs = home.folder(QStringLiteral("certs"));
    ours.issue({}, certs + QStringLiteral("/bueno.crt"), certs + QStringLiteral("/bueno.key"));
    other.issue({}, certs + QStringLiteral("/ajeno.crt"), certs + QStringLiteral("/ajeno.key"));
    home.writeIni(QStringLiteral("CertCA"), QStringLiteral("empresa-ca.pem"));
    {
        kvtest::NginxServer nginx(www, {certs + QStringLiteral("/bueno.crt"), certs + QStringLiteral("/bueno.key"), {}});
        home.writeIni(QStringLiteral("Srv"), QStringLiteral("https://127.0.0.1:%1").arg(nginx.port()));
        const kvtest::RunResult r = run();
        ASSERT_TRUE(r.finished) << "nothing may wait";
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(log(), wholeUpdate());
        EXPECT_TRUE(kvtest::readFile(local(QStringLiteral("PROG.EXE.13.ZIP"))) == prog);
        EXPECT_TRUE(kvtest::readFile(local(QStringLiteral("LIB.DLL.4.ZIP"))) == lib);
    }

    // A server whose certificate another authority signed: nothing is fetched, the run fails.
    QFile::remove(local(QStringLiteral("LSTCOMP.TXT")));
    kvtest::writeFile(remote(QStringLiteral("LSTCOMP.TXT")), "PROG.EXE|14\r\n");
    kvtest::NginxServer nginx(www, {certs + QStringLiteral("/ajeno.crt"), certs + QStringLiteral("/ajeno.key"), {}});
    home.writeIni(QStringLiteral("Srv"), QStringLiteral("https://127.0.0.1:%1").arg(nginx.port()));
    const kvtest::RunResult r = run();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    const QStringList lines = log();
    ASSERT_GE(lines.size(), 4) << lines.join(u'\n').toStdString();
    const QString reason = QStringLiteral("El certificado del servidor 127.0.0.1 no es válido: ");
    if (http2()) {
        ASSERT_EQ(lines.size(), 5) << lines.join(u'\n').toStdString();
        EXPECT_EQ(lines.mid(0, 2), startLines());
        EXPECT_TRUE(lines[2].startsWith(reason)) << lines[2].toStdString();
        EXPECT_EQ(lines.mid(3), (QStringList{QStringLiteral("Error conectando"), QStringLiteral("Fin")}));
    } else {
        ASSERT_EQ(lines.size(), 6) << lines.join(u'\n').toStdString();
        EXPECT_EQ(lines.mid(0, 2), startLines() + QStringList(QStringLiteral("Bajar Archivo (upd/5.0_w) LSTCOMP.TXT")));
        EXPECT_TRUE(lines[2].startsWith(reason)) << lines[2].toStdString();
        EXPECT_EQ(lines.mid(3), (QStringList{QStringLiteral("!!Archivo LSTCOMP.TXT incompleto, reintentar (0/0)"),
                                             QStringLiteral("Algunos archivos no pudieron ser bajados, revisar"),
                                             QStringLiteral("Fin")}));
    }
    EXPECT_EQ(tvtest::filesIn(work + QStringLiteral("5.0")),
              (QStringList{QStringLiteral("LIB.DLL.4.ZIP"), QStringLiteral("PROG.EXE.13.ZIP")}));
    EXPECT_FALSE(QFile(nginx.accessLog()).size() > 0) << "nothing was asked of the server";
}

TEST_P(HttpRun, FailedDownloadsAreReportedAndTheRunGoesOn)
{
    // LIB.DLL's package asks for a login, PROG.EXE's comes short: their old packages stay, and
    // the demand that Http2 would show in a box is logged instead.
    auto peer = kvtest::PeerProcess::python(QStringLiteral("http_peer.py"),
                                            {QStringLiteral("--root"), www, QStringLiteral("--rule"),
                                             QStringLiteral("PROG.EXE.13.ZIP=short"), QStringLiteral("--rule"),
                                             QStringLiteral("LIB.DLL.4.ZIP=basic")});
    home.writeIni(QStringLiteral("Srv"), QStringLiteral("127.0.0.1:%1").arg(peer->port()));
    const kvtest::RunResult r = run();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    QStringList libLines{QStringLiteral("Bajar Archivo (upd/5.0_w) LIB.DLL.4.ZIP")};
    if (http2())
        libLines << QStringLiteral("You must provide user name and password to retrieve the resource by that URL.")
                 << QStringLiteral("Cerrando");
    libLines << QStringLiteral("HTTP/1.1 401 Unauthorized")
             << QStringLiteral("!!Archivo LIB.DLL.4.ZIP incompleto, reintentar (0/25)");
    const QString half = QString::number(prog.size() / 2), whole = QString::number(prog.size());
    QStringList progLines{QStringLiteral("Bajar Archivo (upd/5.0_w) PROG.EXE.13.ZIP")};
    if (http2()) progLines << QStringLiteral("Cerrando");
    progLines << QStringLiteral("!!Archivo PROG.EXE.13.ZIP incompleto, reintentar (%1/%2)").arg(half, whole);
    const QStringList expected = startLines() + fetched(QStringLiteral("LSTCOMP.TXT")) + listed() + libLines + progLines +
                                 QStringList{QStringLiteral("Algunos archivos no pudieron ser bajados, revisar"), QStringLiteral("Fin")};
    EXPECT_EQ(log(), expected);
    EXPECT_EQ(kvtest::readFile(local(QStringLiteral("PROG.EXE.12.ZIP"))), QByteArray("anterior"));
    EXPECT_EQ(tvtest::filesIn(work + QStringLiteral("5.0")),
              (QStringList{QStringLiteral("LIB.DLL.3.ZIP"), QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.12.ZIP")}));
}

TEST_P(HttpRun, APageOrABodyCutByAResetIsNeverKept)
{
    // PROG.EXE's address answers 200 with a page (a portal's, a host's), LIB.DLL's body is cut
    // by a reset where only the close could end it: neither is put in place, the older packages
    // stay (the clean-up does not run), and the next run fetches them again instead of skipping
    // a bad file as one already there.
    const QStringList base{QStringLiteral("--root"), www};
    auto peer = kvtest::PeerProcess::python(QStringLiteral("http_peer.py"),
                                            base + QStringList{QStringLiteral("--rule"), QStringLiteral("PROG.EXE.13.ZIP=html"),
                                                               QStringLiteral("--rule"), QStringLiteral("LIB.DLL.4.ZIP=resetnolength")});
    home.writeIni(QStringLiteral("Srv"), QStringLiteral("127.0.0.1:%1").arg(peer->port()));
    kvtest::RunResult r = run();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    QStringList libLines{QStringLiteral("Bajar Archivo (upd/5.0_w) LIB.DLL.4.ZIP")};
    if (http2())
        libLines << QStringLiteral("La conexión se cortó (reset) antes del final de la respuesta")
                 << QStringLiteral("!!Archivo LIB.DLL.4.ZIP incompleto, reintentar (%1/0)").arg(lib.size() / 2);
    else
        libLines << QStringLiteral("La respuesta del servidor no dice su longitud (ni Content-Length ni chunked): no se puede "
                                   "saber si llegó entera")
                 << QStringLiteral("!!Archivo LIB.DLL.4.ZIP incompleto, reintentar (0/0)");
    const QStringList progLines = fetched(QStringLiteral("PROG.EXE.13.ZIP")) +
                                  QStringList(QStringLiteral("!!Archivo PROG.EXE.13.ZIP no es un paquete válido: no es un "
                                                             "archivo zip o está incompleto"));
    const QStringList expected = startLines() + fetched(QStringLiteral("LSTCOMP.TXT")) + listed() + libLines + progLines +
                                 QStringList{QStringLiteral("Algunos archivos no pudieron ser bajados, revisar"), QStringLiteral("Fin")};
    EXPECT_EQ(log(), expected);
    EXPECT_EQ(tvtest::filesIn(work + QStringLiteral("5.0")),
              (QStringList{QStringLiteral("LIB.DLL.3.ZIP"), QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.12.ZIP")}));

    // The server mended: the packages arrive, and only then do the older ones go.
    peer = kvtest::PeerProcess::python(QStringLiteral("http_peer.py"), base);
    home.writeIni(QStringLiteral("Srv"), QStringLiteral("127.0.0.1:%1").arg(peer->port()));
    r = run();
    EXPECT_EQ(r.exitCode, 0) << log().join(u'\n').toStdString();
    EXPECT_EQ(log(), wholeUpdate());
    EXPECT_TRUE(kvtest::readFile(local(QStringLiteral("PROG.EXE.13.ZIP"))) == prog);

    // A list cut by a reset is a failed download, never half a list: the list of the run
    // before stays as it was, and the run fails.
    const QByteArray before = kvtest::readFile(local(QStringLiteral("LSTCOMP.TXT")));
    kvtest::writeFile(remote(QStringLiteral("LSTCOMP.TXT")), "PROG.EXE|13\r\nLIB.DLL|4\r\nOTRO.DLL|9\r\n");
    peer = kvtest::PeerProcess::python(QStringLiteral("http_peer.py"),
                                       base + QStringList{QStringLiteral("--rule"), QStringLiteral("LSTCOMP.TXT=resetnolength")});
    home.writeIni(QStringLiteral("Srv"), QStringLiteral("127.0.0.1:%1").arg(peer->port()));
    r = run();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(log().contains(QStringLiteral("!!Archivo LSTCOMP.TXT incompleto, reintentar (%1/0)").arg(http2() ? 18 : 0)))
        << log().join(u'\n').toStdString();
    EXPECT_EQ(kvtest::readFile(local(QStringLiteral("LSTCOMP.TXT"))), before);
}

TEST_P(HttpRun, ASilentServerOrNoServerNeverHangsARun)
{
    // The server takes the request for the list and never answers: EsperaRed later the download
    // is given up, and the run ends.
    home.writeIni(QStringLiteral("EsperaRed"), QStringLiteral("2"));
    auto peer = kvtest::PeerProcess::python(QStringLiteral("http_peer.py"),
                                            {QStringLiteral("--root"), www, QStringLiteral("--rule"),
                                             QStringLiteral("LSTCOMP.TXT=silent")});
    home.writeIni(QStringLiteral("Srv"), QStringLiteral("127.0.0.1:%1").arg(peer->port()));
    kvtest::RunResult r = run();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    const QStringList expected = startLines() + QStringList{QStringLiteral("Bajar Archivo (upd/5.0_w) LSTCOMP.TXT"),
                                                       QStringLiteral("El servidor no respondió en 2 segundos"),
                                                       QStringLiteral("!!Archivo LSTCOMP.TXT incompleto, reintentar (0/0)"),
                                                       QStringLiteral("Algunos archivos no pudieron ser bajados, revisar"),
                                                       QStringLiteral("Fin")};
    EXPECT_EQ(log(), expected);

    // Nothing listens: Http counts the list as not fetched; Http2's CONN fails and ends the run.
    int port = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    home.writeIni(QStringLiteral("Srv"), QStringLiteral("127.0.0.1:%1").arg(port));
    r = run();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    const QStringList lines = log();
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines.last(), QStringLiteral("Fin"));
    if (http2()) {
        EXPECT_EQ(lines.mid(0, 2), startLines());
        EXPECT_EQ(lines[lines.size() - 2], QStringLiteral("Error conectando"));
    } else {
        EXPECT_EQ(lines[lines.size() - 3], QStringLiteral("!!Archivo LSTCOMP.TXT incompleto, reintentar (0/0)"));
    }
    EXPECT_TRUE(tvtest::filesIn(work + QStringLiteral("5.0")).filter(QStringLiteral("LSTCOMP")).isEmpty());
}

TEST_P(HttpRun, WithClavePubASignedListIsUsedAndAnAlteredPackageIsAFailedDownload)
{
    // The list is signed and names LIB.DLL's package by its hash, but the server holds another
    // LIB.DLL.4.ZIP: it is not put in place, its older package stays, PROG.EXE goes on.
    kvtest::NginxServer nginx(www);
    home.writeIni(QStringLiteral("Srv"), nginx.hostPort());
    const auto key = tarvex::sign::PrivateKey::generate();
    home.writeIni(QStringLiteral("ClavePub"), key.publicKeyBase64());
    const QByteArray list = "PROG.EXE|13|sha256=" + tarvex::sign::sha256Hex(prog).toLatin1() + "\r\nLIB.DLL|4|sha256=" +
                            tarvex::sign::sha256Hex("lo publicado").toLatin1() + "\r\n";
    kvtest::writeFile(remote(QStringLiteral("LSTCOMP.TXT")), list);
    kvtest::writeFile(remote(QStringLiteral("LSTCOMP.SIG")), tarvex::sign::signatureFileFor(key, {QStringLiteral("5.0_w"), 1}, list));
    const kvtest::RunResult r = run();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    const QStringList expected =
        startLines() + fetched(QStringLiteral("LSTCOMP.TXT")) + fetched(QStringLiteral("LSTCOMP.SIG")) +
        QStringList{QStringLiteral("LstComp_Arm"), QStringLiteral("Firma de LSTCOMP.TXT correcta (versión 5.0_w, serie 1)"),
                    QStringLiteral("PROG.EXE VrsLoc:12 VRsRmt:13"), QStringLiteral("LIB.DLL VrsLoc:3 VRsRmt:4")} +
        fetched(QStringLiteral("LIB.DLL.4.ZIP")) +
        QStringList{QStringLiteral("!!Archivo LIB.DLL.4.ZIP no corresponde a la lista: sha256 esperado ") +
                    tarvex::sign::sha256Hex("lo publicado") + QStringLiteral(", obtenido ") + tarvex::sign::sha256Hex(lib)} +
        fetched(QStringLiteral("PROG.EXE.13.ZIP")) +
        QStringList{QStringLiteral("sha256 correcto: PROG.EXE.13.ZIP"), QStringLiteral("Limpiando versiones viejas"),
                    QStringLiteral("Algunos archivos no pudieron ser bajados, revisar"), QStringLiteral("Fin")};
    EXPECT_EQ(log(), expected);
    EXPECT_TRUE(kvtest::readFile(local(QStringLiteral("PROG.EXE.13.ZIP"))) == prog);
    EXPECT_EQ(tvtest::filesIn(work + QStringLiteral("5.0")),
              (QStringList{QStringLiteral("LIB.DLL.3.ZIP"), QStringLiteral("LSTCOMP.SIG"), QStringLiteral("LSTCOMP.TXT"),
                           QStringLiteral("PROG.EXE.13.ZIP")}));
}

TEST_P(HttpRun, ANameHoldingHashQuestionMarkOrPercentIsFetchedAsItIsWritten)
{
    // Each name is one path segment, percent-encoded: never a fragment, a query or, decoded, the
    // name of another file (PA.EXE's package lies beside P%41.EXE's to catch that).
    home.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")},
                        {QStringLiteral("A#1.EXE"), QStringLiteral("5.0.1")},
                        {QStringLiteral("P%41.EXE"), QStringLiteral("5.0.1")},
                        {QStringLiteral("Q?X.EXE"), QStringLiteral("5.0.1")}});
    kvtest::writeFile(remote(QStringLiteral("LSTCOMP.TXT")), "A#1.EXE|2\r\nP%41.EXE|2\r\nQ?X.EXE|2\r\n");
    for (const char* name : {"A#1.EXE.2.ZIP", "P%41.EXE.2.ZIP", "Q?X.EXE.2.ZIP"})
        kvtest::writeFile(remote(QString::fromLatin1(name)), tvtest::package(QByteArray("paquete ") + name));
    kvtest::writeFile(remote(QStringLiteral("PA.EXE.2.ZIP")), tvtest::package("otro"));
    const QString requests = home.file(QStringLiteral("peticiones.hex"));
    auto peer = kvtest::PeerProcess::python(QStringLiteral("http_peer.py"),
                                            {QStringLiteral("--root"), www, QStringLiteral("--requests"), requests});
    home.writeIni(QStringLiteral("Srv"), QStringLiteral("127.0.0.1:%1").arg(peer->port()));
    const kvtest::RunResult r = run();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString() << log().join(u'\n').toStdString();
    for (const char* name : {"A#1.EXE.2.ZIP", "P%41.EXE.2.ZIP", "Q?X.EXE.2.ZIP"})
        EXPECT_EQ(kvtest::readFile(local(QString::fromLatin1(name))), tvtest::package(QByteArray("paquete ") + name)) << name;
    QStringList targets;
    for (const QByteArray& hex : kvtest::readFile(requests).trimmed().split('\n')) {
        const QByteArray line = QByteArray::fromHex(hex).split('\r').first();
        targets << QString::fromLatin1(line.split(' ').value(1)).section(u'/', -1);
    }
    targets.sort();
    EXPECT_EQ(targets, (QStringList{QStringLiteral("A%231.EXE.2.ZIP"), QStringLiteral("LSTCOMP.TXT"),
                                    QStringLiteral("P%2541.EXE.2.ZIP"), QStringLiteral("Q%3FX.EXE.2.ZIP")}));
}

// --- Downloads that resume -------------------------------------------------------------------------

using kvtest::waitUntil;

// How a download of PROG.EXE's package is cut in a first run, and what the server does when the
// next run asks for the rest.
struct ResumeCase {
    const char* name;
    const char* rule;          // http_peer.py's rule for the package: its first answer is cut
    bool signal = false;       // the first run is ended by SIGTERM while the body waits
    bool changed = false;      // the package changes on the server between the runs
    bool corrupt = false;      // the list gives the package's sha256, and a byte of what was kept changes
    enum Then { Resumed, Whole, Refused } then = Resumed;
    const char* line = "";     // the line of the second run that says why (Whole, Refused)
};

const ResumeCase kResumeCases[] = {
    {"the server's close", "cutonce"},
    {"a reset", "resetonce"},
    {"silence for EsperaRed", "stallonce"},
    {"a termination signal", "stallonce", true},
    {"a server that ignores the range", "cutnorange", false, false, false, ResumeCase::Whole,
     "El servidor manda PROG.EXE.13.ZIP entero: se baja desde el principio"},
    {"a package changed on the server", "cutonce", false, true, false, ResumeCase::Whole,
     "El servidor manda PROG.EXE.13.ZIP entero: se baja desde el principio"},
    {"a Content-Range that does not go on", "cutbadrange", false, false, false, ResumeCase::Refused,
     "El servidor continuó con Content-Range"},
    {"a server that cannot continue the file (416)", "cut416", false, false, false, ResumeCase::Refused, "HTTP/1.1 416"},
    // Without a hash in the list, the length the server gave is what proves the file whole.
    {"a continuation that ends before the file's end", "cutshortrange", false, false, false, ResumeCase::Refused,
     "!!Archivo PROG.EXE.13.ZIP incompleto: tiene "},
    {"a continuation that goes past the file's end", "cutlongrange", false, false, false, ResumeCase::Refused,
     "!!Archivo PROG.EXE.13.ZIP incompleto: tiene "},
    {"kept bytes that do not match the list's sha256", "cutonce", false, false, true, ResumeCase::Refused,
     "!!Archivo PROG.EXE.13.ZIP no corresponde a la lista: sha256 esperado"},
};

// The Range and If-Range headers of each GET of PROG.EXE's package, in order ("-" when the
// request has none).
QStringList rangesAsked(const QString& requests)
{
    QStringList out;
    for (const QByteArray& hex : kvtest::readFile(requests).trimmed().split('\n')) {
        const QList<QByteArray> lines = QByteArray::fromHex(hex).split('\n');
        if (!lines.value(0).startsWith("GET ") || !lines.value(0).contains("PROG.EXE.13.ZIP")) continue;
        QStringList asked;
        for (const QByteArray& l : lines) {
            const QByteArray line = l.trimmed();
            if (line.toLower().startsWith("range:") || line.toLower().startsWith("if-range:")) asked << QString::fromLatin1(line);
        }
        out << (asked.isEmpty() ? QStringLiteral("-") : asked.join(u' '));
    }
    return out;
}

TEST_P(HttpRun, ACutDownloadGoesOnFromWhereItStoppedInTheNextRun)
{
    const QString temp = local(QStringLiteral("Temp.PROG.EXE.13.ZIP")), record = temp + QStringLiteral(".reanudar");
    const QByteArray changed = tvtest::package(kvtest::randomBytes(2 * 1024 * 1024 + 5, 7));
    const qint64 half = prog.size() / 2;
    // The runs install what they fetched: the clean-up of temporary files before the install
    // leaves what a cut download kept.
    home.writeIni(QStringLiteral("AplFix"), QStringLiteral("True"));
    const QString fix = home.folder(QStringLiteral("fix"));
    home.writeIni(QStringLiteral("DirFix"), fix);
    kvtest::writeFile(fix + QStringLiteral("/KV_Morvik.exe"), "#!/bin/sh\nexit 0\n");
    ASSERT_TRUE(QFile::setPermissions(fix + QStringLiteral("/KV_Morvik.exe"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    for (const ResumeCase& c : kResumeCases) {
        SCOPED_TRACE(c.name);
        QDir(work + QStringLiteral("5.0")).removeRecursively();
        kvtest::writeFile(local(QStringLiteral("PROG.EXE.12.ZIP")), "anterior");
        kvtest::writeFile(remote(QStringLiteral("PROG.EXE.13.ZIP")), prog);
        kvtest::writeFile(remote(QStringLiteral("LSTCOMP.TXT")),
                          c.corrupt ? "PROG.EXE|13|sha256=" + tarvex::sign::sha256Hex(prog).toLatin1() + "\r\n" : "PROG.EXE|13\r\n");
        const bool silence = QByteArray(c.rule) == "stallonce" && !c.signal;
        home.writeIni(QStringLiteral("EsperaRed"), silence ? QStringLiteral("2") : QStringLiteral("30"));
        const QString requests = home.file(QStringLiteral("peticiones.hex"));
        QFile::remove(requests);
        auto peer = kvtest::PeerProcess::python(
            QStringLiteral("http_peer.py"), {QStringLiteral("--root"), www, QStringLiteral("--requests"), requests,
                                             QStringLiteral("--rule"), QStringLiteral("PROG.EXE.13.ZIP=") + QString::fromLatin1(c.rule)});
        home.writeIni(QStringLiteral("Srv"), QStringLiteral("127.0.0.1:%1").arg(peer->port()));

        // The first run: the half that came is kept under the temporary name, with its record.
        if (c.signal) {
            auto p = start();
            ASSERT_TRUE(waitUntil([&] { return rangesAsked(requests).size() == 1; }));
            QThread::msleep(500);   // the half the server sends arrives
            ASSERT_TRUE(kvtest::signalChild(*p, SIGTERM));
            EXPECT_EQ(finish(*p).exitCode, 128 + SIGTERM);
        } else {
            EXPECT_EQ(run().exitCode, 1);
        }
        const QString kept = QStringLiteral("Se guardan %1 bytes de PROG.EXE.13.ZIP en Temp.PROG.EXE.13.ZIP para reanudar").arg(half);
        EXPECT_TRUE(log().contains(kept)) << log().join(u'\n').toStdString();
        EXPECT_EQ(log().contains(QStringLiteral("TmpLimp")), !c.signal);
        EXPECT_FALSE(log().join(u'\n').contains(QStringLiteral("Paquete Temp."))) << "a kept download is no package to install";
        EXPECT_TRUE(kvtest::readFile(temp) == prog.left(half));
        EXPECT_TRUE(kvtest::readFile(record).contains("\nlongitud=" + QByteArray::number(prog.size()) + '\n'));
        EXPECT_EQ(kvtest::readFile(local(QStringLiteral("PROG.EXE.12.ZIP"))), QByteArray("anterior"));
        EXPECT_FALSE(QFile::exists(local(QStringLiteral("PROG.EXE.13.ZIP"))));

        // A dry run reads nothing of it and changes nothing.
        const QMap<QString, QString> before = tvtest::folderState(work + QStringLiteral("5.0"));
        run({QStringLiteral("/P")});
        EXPECT_EQ(tvtest::folderState(work + QStringLiteral("5.0")), before);
        EXPECT_FALSE(log().join(u'\n').contains(QStringLiteral("Temp.PROG.EXE.13.ZIP"))) << log().join(u'\n').toStdString();

        // The second run asks for the rest, if the file is still the one it began.
        if (c.changed) kvtest::writeFile(remote(QStringLiteral("PROG.EXE.13.ZIP")), changed);
        if (c.corrupt) {
            QByteArray bytes = kvtest::readFile(temp);
            bytes[1000] = char(bytes[1000] ^ 0x40);
            kvtest::writeFile(temp, bytes);
        }
        kvtest::RunResult r = run();
        const QStringList second = log();
        EXPECT_TRUE(second.contains(QStringLiteral("Reanudando PROG.EXE.13.ZIP desde %1").arg(half))) << second.join(u'\n').toStdString();
        const QString etag = u'"' + tarvex::sign::sha256Hex(prog).left(24) + u'"';
        ASSERT_EQ(rangesAsked(requests).size(), 2);
        EXPECT_EQ(rangesAsked(requests)[1], QStringLiteral("Range: bytes=%1- If-Range: %2").arg(half).arg(etag));
        if (c.then != ResumeCase::Resumed) {
            EXPECT_TRUE(std::any_of(second.begin(), second.end(), [&](const QString& l) { return l.startsWith(QString::fromUtf8(c.line)); }))
                << second.join(u'\n').toStdString();
        }
        EXPECT_FALSE(QFile::exists(temp));
        EXPECT_FALSE(QFile::exists(record));
        if (c.then == ResumeCase::Refused) {
            // Each delete of what was kept is named.
            EXPECT_TRUE(second.contains(QStringLiteral("Borrando Temp.PROG.EXE.13.ZIP"))) << second.join(u'\n').toStdString();
            EXPECT_TRUE(second.contains(QStringLiteral("Borrando Temp.PROG.EXE.13.ZIP.reanudar")));
        }
        if (c.then != ResumeCase::Refused) {
            EXPECT_EQ(r.exitCode, 0) << second.join(u'\n').toStdString();
            EXPECT_TRUE(kvtest::readFile(local(QStringLiteral("PROG.EXE.13.ZIP"))) == (c.changed ? changed : prog));
            EXPECT_EQ(tvtest::filesIn(work + QStringLiteral("5.0")), (QStringList{QStringLiteral("LSTCOMP.TXT"), QStringLiteral("PROG.EXE.13.ZIP")}));
            continue;
        }

        // Refused: the run fails, nothing of the download stays, and the next run starts from zero.
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(kvtest::readFile(local(QStringLiteral("PROG.EXE.12.ZIP"))), QByteArray("anterior"));
        r = run();
        EXPECT_EQ(r.exitCode, 0) << log().join(u'\n').toStdString();
        EXPECT_FALSE(log().join(u'\n').contains(QStringLiteral("Reanudando")));
        EXPECT_EQ(rangesAsked(requests).value(2), QStringLiteral("-"));
        EXPECT_TRUE(kvtest::readFile(local(QStringLiteral("PROG.EXE.13.ZIP"))) == prog);
    }
}

// A kept download whose temporary name was made a second name of a file elsewhere (a hard link,
// with the record left as it was) is not gone on from, and nothing the server sends is written
// through that name: the file elsewhere keeps its bytes, and the name stays as it is.
TEST_P(HttpRun, AKeptDownloadThatIsASecondNameOfAnotherFileIsNeverAppendedTo)
{
    const QString temp = local(QStringLiteral("Temp.PROG.EXE.13.ZIP")), record = temp + QStringLiteral(".reanudar");
    const QString elsewhere = home.folder(QStringLiteral("otra-cuenta")) + QStringLiteral("/datos.bin");
    const qint64 half = prog.size() / 2;
    auto peer = kvtest::PeerProcess::python(QStringLiteral("http_peer.py"),
                                            {QStringLiteral("--root"), www, QStringLiteral("--rule"), QStringLiteral("PROG.EXE.13.ZIP=cutonce")});
    home.writeIni(QStringLiteral("Srv"), QStringLiteral("127.0.0.1:%1").arg(peer->port()));
    EXPECT_EQ(run().exitCode, 1);
    ASSERT_TRUE(kvtest::readFile(temp) == prog.left(half)) << log().join(u'\n').toStdString();
    ASSERT_TRUE(QFile::exists(record));

    // The same bytes, now a second name of a file elsewhere.
    kvtest::writeFile(elsewhere, prog.left(half));
    ASSERT_TRUE(QFile::remove(temp));
    ASSERT_EQ(::link(QFile::encodeName(elsewhere).constData(), QFile::encodeName(temp).constData()), 0);
    const kvtest::RunResult r = run();
    EXPECT_EQ(r.exitCode, 1);
    const QStringList lines = log();
    const QString why = QStringLiteral("tiene otros nombres (enlaces duros: 2)");
    EXPECT_TRUE(kvtest::linesInOrder(lines, {QStringLiteral("No se reanuda PROG.EXE.13.ZIP: Temp.PROG.EXE.13.ZIP ") + why +
                                                 QStringLiteral("; se baja desde el principio"),
                                             QStringLiteral("Borrando Temp.PROG.EXE.13.ZIP.reanudar"),
                                             QStringLiteral("No se pudo crear el archivo ") + temp + QStringLiteral(": ") + why,
                                             QStringLiteral("!!Archivo PROG.EXE.13.ZIP incompleto, reintentar (0/0)")}))
        << lines.join(u'\n').toStdString();
    EXPECT_TRUE(kvtest::readFile(elsewhere) == prog.left(half)) << "the server's bytes reached the file elsewhere";
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(temp).constData(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u) << "the second name stays as it is";
    EXPECT_FALSE(QFile::exists(local(QStringLiteral("PROG.EXE.13.ZIP"))));
}

// The proxy of the tests: it asks for user "ana" and kProxyPassword, and logs each request.
const QString kProxyPassword = QStringLiteral("Cl@ve:1/x");
const QString kProxyPasswordInSetting = QStringLiteral("Cl%40ve%3A1%2Fx");

// The forms in which the password could leak: as typed, as in the setting, in base64.
void expectNoPassword(const QString& where, const QString& text)
{
    for (const QString& form : {kProxyPassword, kProxyPasswordInSetting,
                                QString::fromLatin1(QByteArray("ana:Cl@ve:1/x").toBase64())})
        EXPECT_FALSE(text.contains(form)) << where.toStdString() << " holds the proxy's password:\n" << text.toStdString();
}

TEST_P(HttpRun, EveryDownloadGoesThroughTheProxyOfTheSettingAndItsPasswordIsInNoLog)
{
    const QString proxyLog = home.file(QStringLiteral("proxy.log"));
    auto proxy = kvtest::PeerProcess::python(QStringLiteral("proxy_peer.py"),
                                             {QStringLiteral("--user"), QStringLiteral("ana"), QStringLiteral("--password"),
                                              kProxyPassword, QStringLiteral("--log"), proxyLog});
    const QString proxyAt = QStringLiteral("127.0.0.1:%1").arg(proxy->port());
    home.writeIni(QStringLiteral("Proxy"), QStringLiteral("http://ana:%1@%2").arg(kProxyPasswordInSetting, proxyAt));
    // The proxy's log without the toolkit's first tries without credentials, which the proxy
    // answers 407 before the client sends them.
    const auto proxied = [&] {
        QStringList out;
        for (const QString& line : QString::fromUtf8(kvtest::readFile(proxyLog)).split(u'\n', Qt::SkipEmptyParts))
            if (http2() || !line.endsWith(QLatin1String(" auth=none"))) out << line;
        QFile::remove(proxyLog);
        return out;
    };
    const auto checkSecrets = [&](const kvtest::RunResult& r) {
        expectNoPassword(QStringLiteral("the daily log"), QString::fromUtf8(kvtest::readFile(home.dailyLogPath(from.date()))));
        expectNoPassword(QStringLiteral("standard output"), r.out);
        expectNoPassword(QStringLiteral("standard error"), r.err);
    };

    // http: every request in absolute form to the proxy, with its credentials.
    {
        kvtest::NginxServer nginx(www);
        home.writeIni(QStringLiteral("Srv"), nginx.hostPort());
        const kvtest::RunResult r = run();
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(log(), wholeUpdate());
        checkSecrets(r);
        const QString at = QStringLiteral("GET http://%1/upd/5.0_w/").arg(nginx.hostPort());
        EXPECT_EQ(proxied(), (QStringList{at + QStringLiteral("LSTCOMP.TXT auth=ok"), at + QStringLiteral("LIB.DLL.4.ZIP auth=ok"),
                                          at + QStringLiteral("PROG.EXE.13.ZIP auth=ok")}));
        EXPECT_TRUE(kvtest::readFile(local(QStringLiteral("PROG.EXE.13.ZIP"))) == prog);

        // A dry run asks the server through the proxy too: HEAD for each package it would fetch.
        QFile::remove(local(QStringLiteral("PROG.EXE.13.ZIP")));
        QFile::remove(local(QStringLiteral("LIB.DLL.4.ZIP")));
        const kvtest::RunResult dry = run({QStringLiteral("/P")});
        ASSERT_TRUE(dry.finished);
        EXPECT_EQ(dry.exitCode, 0) << dry.err.toStdString();
        checkSecrets(dry);
        const QString head = QStringLiteral("HEAD http://%1/upd/5.0_w/").arg(nginx.hostPort());
        EXPECT_EQ(proxied(), (QStringList{at + QStringLiteral("LSTCOMP.TXT auth=ok"), head + QStringLiteral("LIB.DLL.4.ZIP auth=ok"),
                                          head + QStringLiteral("PROG.EXE.13.ZIP auth=ok")}));
        EXPECT_TRUE(log().contains(QStringLiteral("Se bajaría PROG.EXE.13.ZIP (%1 bytes)").arg(prog.size())))
            << log().join(u'\n').toStdString();
    }

    // https: a tunnel (CONNECT) to the server; its certificate is checked inside it. The password
    // now stored as the configuration dialog stores it: encrypted, in ClaveProxy.
    home.writeIni(QStringLiteral("Proxy"), QStringLiteral("http://ana@%1").arg(proxyAt));
    home.writeIni(QStringLiteral("ClaveProxy"), kv::EncryptString(kProxyPassword, kv::builtInSuiteKey()));
    const tarvextest::TestCa ca(QStringLiteral("tarvex pruebas CA"));
    ca.writeCertificate(home.file(QStringLiteral("empresa-ca.pem")));
    const QString certs = home.folder(QStringLiteral("certs"));
    ca.issue({}, certs + QStringLiteral("/bueno.crt"), certs + QStringLiteral("/bueno.key"));
    home.writeIni(QStringLiteral("CertCA"), QStringLiteral("empresa-ca.pem"));
    kvtest::writeFile(remote(QStringLiteral("LSTCOMP.TXT")), "PROG.EXE|14\r\nLIB.DLL|4\r\n");
    kvtest::writeFile(remote(QStringLiteral("PROG.EXE.14.ZIP")), prog);
    {
        kvtest::NginxServer nginx(www, {certs + QStringLiteral("/bueno.crt"), certs + QStringLiteral("/bueno.key"), {}});
        home.writeIni(QStringLiteral("Srv"), QStringLiteral("https://127.0.0.1:%1").arg(nginx.port()));
        const kvtest::RunResult r = run();
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString() << log().join(u'\n').toStdString();
        checkSecrets(r);
        EXPECT_TRUE(kvtest::readFile(local(QStringLiteral("PROG.EXE.14.ZIP"))) == prog);
        const QStringList lines = proxied();
        EXPECT_FALSE(lines.isEmpty());
        for (const QString& line : lines)
            EXPECT_EQ(line, QStringLiteral("CONNECT 127.0.0.1:%1 auth=ok").arg(nginx.port()));
        EXPECT_FALSE(QFile(nginx.accessLog()).size() == 0) << "the server was reached";
    }

    // Credentials the proxy refuses: one clear line, a failed download, still no password.
    home.writeIni(QStringLiteral("Proxy"), QStringLiteral("http://ana:Otra%40Clave@%1").arg(proxyAt));
    home.writeIni(QStringLiteral("ClaveProxy"), QString());
    kvtest::NginxServer nginx(www);
    home.writeIni(QStringLiteral("Srv"), nginx.hostPort());
    const kvtest::RunResult r = run();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    checkSecrets(r);
    const QStringList lines = log();
    EXPECT_TRUE(kvtest::linesInOrder(
        lines, {QStringLiteral("Bajar Archivo (upd/5.0_w) LSTCOMP.TXT"),
                QStringLiteral("El proxy %1 no aceptó el usuario \"ana\" y su clave (407 Proxy Authentication Required)").arg(proxyAt),
                QStringLiteral("!!Archivo LSTCOMP.TXT incompleto, reintentar (0/0)"), QStringLiteral("Fin")}));
    EXPECT_FALSE(lines.join(u'\n').contains(QStringLiteral("Otra"))) << lines.join(u'\n').toStdString();
    EXPECT_EQ(QFile(nginx.accessLog()).size(), 0) << "nothing reached the server";
}

TEST_P(HttpRun, AnEmptyProxyGoesDirectWhateverTheEnvironmentSaysAndSistemaFollowsIt)
{
    const QString proxyLog = home.file(QStringLiteral("proxy.log"));
    auto proxy = kvtest::PeerProcess::python(QStringLiteral("proxy_peer.py"), {QStringLiteral("--log"), proxyLog});
    const QString proxyUrl = QStringLiteral("http://127.0.0.1:%1").arg(proxy->port());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        extraEnvironment.insert(QString::fromLatin1(name), proxyUrl);
    kvtest::NginxServer nginx(www);
    home.writeIni(QStringLiteral("Srv"), nginx.hostPort());

    kvtest::RunResult r = run();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(log(), wholeUpdate());
    EXPECT_FALSE(QFile::exists(proxyLog)) << "nothing went through the proxy";

    // "sistema": the proxy of the environment, unless no_proxy names the server.
    home.writeIni(QStringLiteral("Proxy"), QStringLiteral("sistema"));
    r = run();
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(QString::fromUtf8(kvtest::readFile(proxyLog)),
              QStringLiteral("GET http://%1/upd/5.0_w/LSTCOMP.TXT auth=none\n").arg(nginx.hostPort()));
    QFile::remove(proxyLog);
    extraEnvironment.insert(QStringLiteral("no_proxy"), QStringLiteral("localhost,127.0.0.1"));
    r = run();
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(proxyLog)) << "no_proxy names the server";
}

INSTANTIATE_TEST_SUITE_P(Both, HttpRun, ::testing::Values(Kind::Http, Kind::Http2),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param == Kind::Http ? "Http" : "Http2");
                         });

}  // namespace
