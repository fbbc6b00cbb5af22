// The two HTTP transports over https against nginx on loopback, with throw-away authorities made
// by the test: a whole download from a server whose authority CertCA names, then every way a
// certificate can fail to verify (another authority, no CertCA, expired, another host name, a
// server that does not speak TLS), a CertCA that cannot be used, and Http's redirects.
//
// No authority made here is in the machine's trust store; nothing else about that store matters.

#include "http_fixture.h"
#include "nginx_server.h"
#include "peer_process.h"
#include "test_pki.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tarvex;
using namespace tarvextest;

namespace {

// The authorities and certificates of the whole suite, made once.
struct Pki {
    QTemporaryDir dir;
    QString file(const QString& name) const { return QDir(dir.path()).filePath(name); }
    // A server certificate and key issued by ca under that name.
    void issue(const TestCa& ca, const QString& name, const ServerCertOrder& order) const
    {
        ca.issue(order, file(name + QStringLiteral(".crt")), file(name + QStringLiteral(".key")));
    }
    kvtest::NginxServer::Options server(const QString& name, const QString& directives = {}) const
    {
        return {file(name + QStringLiteral(".crt")), file(name + QStringLiteral(".key")), directives};
    }

    Pki()
    {
        const TestCa ours(QStringLiteral("tarvex pruebas CA"));
        const TestCa other(QStringLiteral("otra CA"));
        ours.writeCertificate(file(QStringLiteral("ca.pem")));
        issue(ours, QStringLiteral("bueno"), {});
        issue(other, QStringLiteral("ajeno"), {});
        ServerCertOrder expired;
        expired.notBeforeDays = -60;
        expired.notAfterDays = -1;
        issue(ours, QStringLiteral("caducado"), expired);
        // For the name localhost only: a connection to 127.0.0.1 must not accept it.
        ServerCertOrder nameOnly;
        nameOnly.ipAddresses.clear();
        issue(ours, QStringLiteral("solonombre"), nameOnly);
    }
};

class HttpsTransports : public HttpFixture {
protected:
    static void SetUpTestSuite() { pki = new Pki; }
    static void TearDownTestSuite()
    {
        delete pki;
        pki = nullptr;
    }

    void SetUp() override
    {
        HttpFixture::SetUp();
        ASSERT_TRUE(pki->dir.isValid());
        body = kvtest::randomBytes(2 * 1024 * 1024 + 5, 5);
        kvtest::writeFile(remote(QStringLiteral("PROG.EXE.13.ZIP")), body);
        kvtest::writeFile(local(QStringLiteral("PROG.EXE.13.ZIP")), "la version anterior");
    }

    // A transport for Srv as stored, with CertCA, on a fresh host.
    void use(const QString& srv, const QString& caFile)
    {
        host = {};
        HttpFixture::use(srv, 30, caFile);
    }

    // CONN (Http2 only); returns how it ended.
    QString connect()
    {
        host.connect(*transport);
        EXPECT_TRUE(host.waitEnds());
        return host.ends.isEmpty() ? QString() : host.ends.last();
    }

    // One BAJA; returns how it ended.
    QString fetch(const QString& file)
    {
        host.fetch(*transport, base, work.path(), file);
        EXPECT_TRUE(host.waitEnds()) << "no end; log: " << host.lines.join(u'|').toStdString();
        return host.ends.isEmpty() ? QString() : host.ends.last();
    }

    void expectOldFileKept()
    {
        EXPECT_EQ(kvtest::readFile(local(QStringLiteral("PROG.EXE.13.ZIP"))), QByteArray("la version anterior"));
        EXPECT_FALSE(QFile::exists(local(QStringLiteral("Temp.PROG.EXE.13.ZIP"))));
    }

    static Pki* pki;
};

Pki* HttpsTransports::pki = nullptr;

TEST_P(HttpsTransports, AWholeDownloadFromAServerThatCertCaVouchesFor)
{
    kvtest::writeFile(remote(QStringLiteral("LIB.DLL.4.ZIP")), kvtest::randomBytes(70000, 6));
    kvtest::NginxServer nginx(server.path(), pki->server(QStringLiteral("bueno")));
    const QString port = QString::number(nginx.port());
    // By address and by name (the certificate names both); the scheme in any case. Http2 connects
    // again over TLS for the second file, after the server closed the first connection.
    for (const QString& srv : {QStringLiteral("https://127.0.0.1:") + port, QStringLiteral(" HTTPS://localhost:") + port}) {
        SCOPED_TRACE(srv.toStdString());
        use(srv, pki->file(QStringLiteral("ca.pem")));
        if (http2()) {
            ASSERT_EQ(connect(), QStringLiteral("connected")) << host.lines.join(u'|').toStdString();
        }
        for (const QString& file : {QStringLiteral("PROG.EXE.13.ZIP"), QStringLiteral("LIB.DLL.4.ZIP")}) {
            QFile::remove(local(file));
            host.lines.clear();
            EXPECT_EQ(fetch(file), QStringLiteral("complete")) << host.lines.join(u'|').toStdString();
            EXPECT_EQ(host.lines, http2() ? QStringList{QStringLiteral("Cerrando")} : QStringList{});
            EXPECT_TRUE(kvtest::readFile(local(file)) == kvtest::readFile(remote(file))) << file.toStdString();
        }
    }
    if (http2()) {
        // The request is the same as over http, the address in it an https one; Timer1 shows the
        // states of the socket as over http.
        EXPECT_TRUE(kvtest::readFile(nginx.accessLog())
                        .contains("\"GET https://127.0.0.1:" + port.toLatin1() + "/upd/5.0_w/PROG.EXE.13.ZIP HTTP/1.1\" 200"))
            << kvtest::readFile(nginx.accessLog()).constData();
        EXPECT_TRUE(RecordingHost::waitFor(
            [&] { return !host.statuses.isEmpty() && host.statuses.last() == QStringLiteral("Closed"); }));
    }
}

// Over https a close without TLS's closing alert (a bare close, which anybody on the way can make)
// reaches the client as a proper one does: a body that only the close ends could be cut short
// unseen. Neither transport takes one; the same server's answers with a length or chunks are taken.
TEST_P(HttpsTransports, ABodyThatOnlyTheCloseEndsIsNotTakenOverHttps)
{
    kvtest::writeFile(remote(QStringLiteral("LIB.DLL.4.ZIP")), body);
    kvtest::writeFile(remote(QStringLiteral("DATOS.DLL.2.ZIP")), body);
    auto peer = kvtest::PeerProcess::python(
        QStringLiteral("http_peer.py"),
        {QStringLiteral("--root"), server.path(), QStringLiteral("--tls"), pki->file(QStringLiteral("bueno.crt")),
         pki->file(QStringLiteral("bueno.key")), QStringLiteral("--rule"), QStringLiteral("PROG.EXE.13.ZIP=nolength"),
         QStringLiteral("--rule"), QStringLiteral("LIB.DLL.4.ZIP=chunked")});
    use(QStringLiteral("https://127.0.0.1:%1").arg(peer->port()), pki->file(QStringLiteral("ca.pem")));
    if (http2()) {
        ASSERT_EQ(connect(), QStringLiteral("connected")) << host.lines.join(u'|').toStdString();
    }
    host.lines.clear();
    EXPECT_TRUE(fetch(QStringLiteral("PROG.EXE.13.ZIP")).startsWith(QStringLiteral("short"))) << host.ends.last().toStdString();
    EXPECT_TRUE(host.lines.contains(QStringLiteral("La respuesta del servidor no dice su longitud (ni Content-Length ni "
                                                   "chunked): no se puede saber si llegó entera")))
        << host.lines.join(u'|').toStdString();
    expectOldFileKept();
    for (const QString& file : {QStringLiteral("LIB.DLL.4.ZIP"), QStringLiteral("DATOS.DLL.2.ZIP")}) {
        EXPECT_EQ(fetch(file), QStringLiteral("complete")) << host.lines.join(u'|').toStdString();
        EXPECT_TRUE(kvtest::readFile(local(file)) == body) << file.toStdString();
    }
}

struct Untrusted {
    const char* name;
    const char* certificate;   // the server's; none: a server that does not speak TLS
    bool certCa;               // CertCA names our authority
    const char* line;          // what the logged reason starts with
    const char* fault;         // and what it says of the certificate
};

TEST_P(HttpsTransports, ACertificateThatDoesNotVerifyFailsTheConnectionWithItsReason)
{
    const Untrusted rows[] = {
        {"otra autoridad", "ajeno", true, "El certificado del servidor 127.0.0.1 no es válido: ", "issuer certificate"},
        {"sin CertCA", "bueno", false, "El certificado del servidor 127.0.0.1 no es válido: ", "issuer certificate"},
        {"caducado", "caducado", true, "El certificado del servidor 127.0.0.1 no es válido: ", "has expired"},
        {"otro nombre", "solonombre", true, "El certificado del servidor 127.0.0.1 no es válido: ",
         "host name did not match"},
        {"sin TLS", nullptr, true, "No se pudo establecer la conexión segura con 127.0.0.1: ", ""},
    };
    for (const Untrusted& row : rows) {
        SCOPED_TRACE(row.name);
        const kvtest::NginxServer nginx(server.path(), row.certificate ? pki->server(QString::fromUtf8(row.certificate))
                                                                       : kvtest::NginxServer::Options{});
        use(QStringLiteral("https://127.0.0.1:%1").arg(nginx.port()),
            row.certCa ? pki->file(QStringLiteral("ca.pem")) : QString());
        const auto expectReason = [&](const QString& line) {
            EXPECT_TRUE(line.startsWith(QString::fromUtf8(row.line)) && line.contains(QLatin1String(row.fault)))
                << line.toStdString();
        };
        if (http2()) {
            // CONN: the reason, then the run ends.
            EXPECT_EQ(connect(), QStringLiteral("abandon"));
            ASSERT_EQ(host.lines.size(), 2) << host.lines.join(u'|').toStdString();
            expectReason(host.lines[0]);
            EXPECT_EQ(host.lines[1], QStringLiteral("Error conectando"));
            host.lines.clear();
        }
        // A BAJA (over Http2 it connects again itself): a failed download.
        EXPECT_EQ(fetch(QStringLiteral("PROG.EXE.13.ZIP")), QStringLiteral("short 0/0"));
        ASSERT_EQ(host.lines.size(), 2) << host.lines.join(u'|').toStdString();
        expectReason(host.lines[0]);
        EXPECT_EQ(host.lines[1], QStringLiteral("!!Archivo PROG.EXE.13.ZIP incompleto, reintentar (0/0)"));
        expectOldFileKept();
        // Nothing was asked of a server that did not prove itself.
        EXPECT_FALSE(kvtest::readFile(nginx.accessLog()).contains("PROG.EXE")) << kvtest::readFile(nginx.accessLog()).constData();
    }
}

TEST_P(HttpsTransports, ACertCaThatCannotBeUsedFailsTheConnection)
{
    kvtest::NginxServer nginx(server.path(), pki->server(QStringLiteral("bueno")));
    const QString missing = QDir(work.path()).filePath(QStringLiteral("no-existe.pem"));
    const QString noCertificate = QDir(work.path()).filePath(QStringLiteral("clave.pem"));
    // A private key is PEM, but not a certificate.
    QFile::copy(pki->file(QStringLiteral("bueno.key")), noCertificate);
    const struct {
        QString caFile;
        QString line;   // the reason logged (starts with)
    } rows[] = {
        {missing, QStringLiteral("CertCA: no se puede leer el archivo ") + missing + QStringLiteral(": ")},
        {noCertificate, QStringLiteral("CertCA: el archivo ") + noCertificate + QStringLiteral(" no contiene ningún certificado PEM")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.caFile.toStdString());
        use(QStringLiteral("https://127.0.0.1:%1").arg(nginx.port()), row.caFile);
        if (http2()) {
            EXPECT_EQ(connect(), QStringLiteral("abandon"));
            ASSERT_EQ(host.lines.size(), 2) << host.lines.join(u'|').toStdString();
            EXPECT_TRUE(host.lines[0].startsWith(row.line)) << host.lines[0].toStdString();
            EXPECT_EQ(host.lines[1], QStringLiteral("Error conectando"));
            host.lines.clear();
        }
        EXPECT_EQ(fetch(QStringLiteral("PROG.EXE.13.ZIP")), QStringLiteral("short 0/0"));
        ASSERT_EQ(host.lines.size(), 2) << host.lines.join(u'|').toStdString();
        EXPECT_TRUE(host.lines[0].startsWith(row.line)) << host.lines[0].toStdString();
        expectOldFileKept();
    }
    EXPECT_FALSE(kvtest::readFile(nginx.accessLog()).contains("PROG.EXE"));

    // CertCA serves https only: a server over plain http does not read it.
    kvtest::NginxServer plain(server.path());
    use(plain.hostPort(), missing);
    if (http2()) {
        ASSERT_EQ(connect(), QStringLiteral("connected"));
    }
    EXPECT_EQ(fetch(QStringLiteral("PROG.EXE.13.ZIP")), QStringLiteral("complete"));
    EXPECT_TRUE(kvtest::readFile(local(QStringLiteral("PROG.EXE.13.ZIP"))) == body);
}

INSTANTIATE_TEST_SUITE_P(Both, HttpsTransports, ::testing::Values(Kind::Http, Kind::Http2),
                         [](const ::testing::TestParamInfo<Kind>& info) { return kindName(info.param); });

class HttpsHttpOnly : public HttpsTransports {};

TEST_P(HttpsHttpOnly, RedirectsStayOnHttps)
{
    // A plain http server holds the file that the https server sends the client to: never asked.
    kvtest::NginxServer plain(server.path());
    const QString downgrade = plain.url() + QStringLiteral("/upd/5.0_w/PROG.EXE.13.ZIP");
    kvtest::NginxServer nginx(
        server.path(),
        pki->server(QStringLiteral("bueno"),
                    QStringLiteral("    location = /upd/5.0_w/BAJA.1.ZIP { return 301 %1; }\n"
                                   "    location = /upd/5.0_w/OTRO.1.ZIP { return 302 /upd/5.0_w/PROG.EXE.13.ZIP; }\n")
                        .arg(downgrade)));
    use(QStringLiteral("https://127.0.0.1:%1").arg(nginx.port()), pki->file(QStringLiteral("ca.pem")));

    kvtest::writeFile(local(QStringLiteral("BAJA.1.ZIP")), "la version anterior");
    EXPECT_EQ(fetch(QStringLiteral("BAJA.1.ZIP")), QStringLiteral("short 0/0"));
    EXPECT_EQ(host.lines, (QStringList{QStringLiteral("Redirección de https a http rechazada: ") + downgrade,
                                       QStringLiteral("!!Archivo BAJA.1.ZIP incompleto, reintentar (0/0)")}));
    EXPECT_EQ(kvtest::readFile(local(QStringLiteral("BAJA.1.ZIP"))), QByteArray("la version anterior"));
    EXPECT_FALSE(kvtest::readFile(plain.accessLog()).contains("PROG.EXE")) << kvtest::readFile(plain.accessLog()).constData();

    // Within https a redirect is followed, with the same checks of the certificate.
    host.lines.clear();
    EXPECT_EQ(fetch(QStringLiteral("OTRO.1.ZIP")), QStringLiteral("complete")) << host.lines.join(u'|').toStdString();
    EXPECT_TRUE(kvtest::readFile(local(QStringLiteral("OTRO.1.ZIP"))) == body);
}

INSTANTIATE_TEST_SUITE_P(Http, HttpsHttpOnly, ::testing::Values(Kind::Http),
                         [](const ::testing::TestParamInfo<Kind>& info) { return kindName(info.param); });

}  // namespace
