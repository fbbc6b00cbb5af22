// The two HTTP transports against the scripted HTTP peer and nginx, through a recording host that
// stands for the run: every row of the completion contract, the log lines in order, the files
// left behind, the status label, the silent server, and a large body.

#include "http_fixture.h"
#include "test_util.h"
#include "nginx_server.h"
#include "peer_process.h"
#include "test_pki.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <sys/resource.h>

using namespace tarvex;
using namespace tarvextest;

namespace {


// "*" in an expected log stands for any one line (a description written by the network library).
void expectLines(const QStringList& got, const QStringList& want)
{
    bool same = got.size() == want.size();
    for (qsizetype i = 0; same && i < want.size(); ++i) same = want[i] == QLatin1String("*") || want[i] == got[i];
    EXPECT_TRUE(same) << "log:\n  " << got.join(QStringLiteral("\n  ")).toStdString() << "\nexpected:\n  "
                      << want.join(QStringLiteral("\n  ")).toStdString();
}

// The scripted HTTP peer serving the update folder, and one BAJA as the run starts it.
class HttpTransports : public HttpFixture {
protected:
    void SetUp() override
    {
        HttpFixture::SetUp();
        body = kvtest::randomBytes(100000, 7);
        kvtest::writeFile(remote(QStringLiteral("PROG.EXE.13.ZIP")), body);
    }

    void startPeer(const QStringList& rules, const QStringList& options = {})
    {
        QStringList args{QStringLiteral("--root"), server.path(), QStringLiteral("--requests"), requestsFile()};
        args << options;
        for (const QString& r : rules) args << QStringLiteral("--rule") << r;
        peer = kvtest::PeerProcess::python(QStringLiteral("http_peer.py"), args);
        use(QStringLiteral("127.0.0.1:%1").arg(peer->port()));
    }

    QString requestsFile() const { return QDir(work.path()).filePath(QStringLiteral("requests.hex")); }

    // One BAJA, as the run starts it: CONN first on Http2 when asked.
    void fetch(const QString& file, bool conn = true)
    {
        if (http2() && conn) {
            host.connect(*transport);
            ASSERT_TRUE(host.waitEnds());
            ASSERT_EQ(host.ends.last(), QStringLiteral("connected"));
        }
        host.fetch(*transport, base, work.path(), file);
        ASSERT_TRUE(host.waitEnds()) << "no end; log: " << host.lines.join(u'|').toStdString();
    }

    std::unique_ptr<kvtest::PeerProcess> peer;
};

// --- complete ------------------------------------------------------------------------------------

TEST_P(HttpTransports, EveryFramingOfACompleteBodyPutsTheFileInPlace)
{
    // Content-Length, chunked with extensions and a trailer, the header block in several
    // packets, header names in lower case; Http also follows a redirect; Http2 also takes a body
    // that the server's orderly close ends (no Content-Length).
    QStringList names{QStringLiteral("file"), QStringLiteral("chunked"), QStringLiteral("split"), QStringLiteral("lower")};
    if (!http2()) names << QStringLiteral("redirect");
    if (http2()) names << QStringLiteral("nolength");
    QStringList rules;
    for (const QString& n : names) {
        kvtest::writeFile(remote(n + QStringLiteral(".1.ZIP")), body);
        rules << n + QStringLiteral(".1.ZIP=") + n;
    }
    startPeer(rules);
    for (const QString& n : names) {
        SCOPED_TRACE(n.toStdString());
        const QString file = n + QStringLiteral(".1.ZIP");
        kvtest::writeFile(local(file), "la version anterior");
        host.lines.clear();
        fetch(file);
        EXPECT_EQ(host.ends.last(), QStringLiteral("complete"));
        expectLines(host.lines, http2() ? QStringList{QStringLiteral("Cerrando")} : QStringList{});
        EXPECT_TRUE(kvtest::readFile(local(file)) == body) << "the file in place is not the body";
        EXPECT_FALSE(QFile::exists(local(QStringLiteral("Temp.") + file)));
    }
}

TEST_P(HttpTransports, TheRequestOfTheOwnClientIsByteForByte)
{
    startPeer({});
    fetch(QStringLiteral("PROG.EXE.13.ZIP"));
    ASSERT_EQ(host.ends.last(), QStringLiteral("complete"));
    const QList<QByteArray> requests = kvtest::readFile(requestsFile()).trimmed().split('\n');
    ASSERT_EQ(requests.size(), 1);
    const QByteArray request = QByteArray::fromHex(requests[0]);
    const QByteArray hostPort = QStringLiteral("127.0.0.1:%1").arg(peer->port()).toLatin1();
    if (http2()) {
        EXPECT_EQ(request, "GET http://" + hostPort + "/upd/5.0_w/PROG.EXE.13.ZIP HTTP/1.1\r\n"
                           "Host: " + hostPort + "\r\n"
                           "Connection: close\r\n"
                           "Accept: */*\r\n"
                           "\r\n");
    } else {
        EXPECT_TRUE(request.startsWith("GET /upd/5.0_w/PROG.EXE.13.ZIP HTTP/1.1\r\n")) << request.constData();
        EXPECT_TRUE(request.contains("\r\nAccept-Encoding: identity\r\n")) << request.constData();
    }
}

// --- failed downloads -------------------------------------------------------------------------

struct FailureRow {
    const char* rule;          // behaviour of the peer for the file
    QStringList http;          // log of Http (no row for Http when empty)
    QStringList http2;         // log of Http2
    QList<Message> messages;   // message boxes of Http2
};

TEST_P(HttpTransports, EveryFailedDownloadKeepsTheOldFileAndEndsOnce)
{
    const QString digestWww = QStringLiteral(
        "This resource requires a Digital Authentication Scheme for the user authorization.\r\n"
        "Sorry, this sample does support only for Basic Authentication Scheme.");
    const QString digestPrx = QStringLiteral(
        "The proxy server requires the user authorization using a Digital Authentication Scheme.\r\n"
        "Sorry, this sample does support only for Basic Authentication Scheme.");
    const QString box = QStringLiteral("Unauthorized Request");
    const auto incompleto = [](const char* counts) {
        return QStringLiteral("!!Archivo X.1.ZIP incompleto, reintentar (%1)").arg(QLatin1String(counts));
    };
    const QString unframed = QStringLiteral(
        "La respuesta del servidor no dice su longitud (ni Content-Length ni chunked): no se puede saber si llegó entera");
    const QList<FailureRow> rows = {
        {"short", {incompleto("50000/100000")}, {QStringLiteral("Cerrando"), incompleto("50000/100000")}, {}},
        {"notfound",
         {QStringLiteral("HTTP/1.1 404 Not Found"), incompleto("0/39")},
         {QStringLiteral("Cerrando"), QStringLiteral("HTTP/1.1 404 Not Found"), incompleto("0/39")}, {}},
        {"error",
         {QStringLiteral("HTTP/1.1 500 Internal Server Error"), incompleto("0/34")},
         {QStringLiteral("Cerrando"), QStringLiteral("HTTP/1.1 500 Internal Server Error"), incompleto("0/34")}, {}},
        {"basic",
         {QStringLiteral("HTTP/1.1 401 Unauthorized"), incompleto("0/25")},
         {QStringLiteral("Cerrando"), QStringLiteral("HTTP/1.1 401 Unauthorized"), incompleto("0/25")},
         {{QStringLiteral("You must provide user name and password to retrieve the resource by that URL."), 48, box}}},
        {"digest",
         {QStringLiteral("HTTP/1.1 401 Unauthorized"), incompleto("0/25")},
         {QStringLiteral("Cerrando"), QStringLiteral("HTTP/1.1 401 Unauthorized"), incompleto("0/25")},
         {{digestWww, 48, box}}},
        {"proxy",
         {QStringLiteral("HTTP/1.1 407 Proxy Authentication Required"), incompleto("0/25")},
         {QStringLiteral("Cerrando"), QStringLiteral("HTTP/1.1 407 Proxy Authentication Required"), incompleto("0/25")},
         {{QStringLiteral("You must provide user name and password for the proxy authorization."), 48, box}}},
        {"proxydigest",
         {QStringLiteral("HTTP/1.1 407 Proxy Authentication Required"), incompleto("0/25")},
         {QStringLiteral("Cerrando"), QStringLiteral("HTTP/1.1 407 Proxy Authentication Required"), incompleto("0/25")},
         {{digestPrx, 48, box}}},
        // Http follows the redirect (see the complete cases); Http2 logs it and does not follow.
        // Malformed framing is Http2's own reading; Http takes the toolkit's.
        {"redirect",
         {},
         {QStringLiteral("Redirect"), QStringLiteral("HTTP/1.1 301 Moved Permanently"), incompleto("0/18")}, {}},
        {"loop", {QStringLiteral("*"), incompleto("0/0")},
         {QStringLiteral("Redirect"), QStringLiteral("HTTP/1.1 302 Found"), incompleto("0/0")}, {}},
        // A 3xx answer that is not followed is never the file: a 304 (nothing was asked
        // conditionally) and a redirect without a Location.
        {"notmodified", {QStringLiteral("HTTP/1.1 304 Not Modified"), incompleto("0/0")},
         {QStringLiteral("Cerrando"), QStringLiteral("HTTP/1.1 304 Not Modified"), incompleto("0/0")}, {}},
        {"nolocation", {QStringLiteral("HTTP/1.1 302 Found"), incompleto("0/18")},
         {QStringLiteral("Redirect"), QStringLiteral("HTTP/1.1 302 Found"), incompleto("0/18")}, {}},
        {"badchunk", {},
         {QStringLiteral("Respuesta HTTP no válida: tamaño de bloque incorrecto"), incompleto("5/0")}, {}},
        {"bigchunk", {},
         {QStringLiteral("Respuesta HTTP no válida: tamaño de bloque demasiado grande"), incompleto("5/0")}, {}},
        {"hugeheader", {},
         {QStringLiteral("Respuesta HTTP no válida: cabecera de más de 64 KiB"), incompleto("0/0")}, {}},
        // A header block without end (for Http, see the silent server below).
        {"endlessheader", {},
         {QStringLiteral("Respuesta HTTP no válida: cabecera de más de 64 KiB"), incompleto("0/0")}, {}},
        {"reset", {incompleto("50000/100000")}, {QStringLiteral("Cerrando"), incompleto("50000/100000")}, {}},
        // A body that only the close ends: Http cannot tell a reset there from an orderly close,
        // so it takes no such body; Http2 takes it after an orderly close only.
        {"nolength", {unframed, incompleto("0/0")}, {}, {}},
        {"resetnolength", {unframed, incompleto("0/0")},
         {QStringLiteral("La conexión se cortó (reset) antes del final de la respuesta"), incompleto("50000/0")}, {}},
    };
    kvtest::writeFile(remote(QStringLiteral("X.1.ZIP")), body);
    for (const FailureRow& row : rows) {
        if (http2() ? row.http2.isEmpty() : row.http.isEmpty()) continue;
        SCOPED_TRACE(row.rule);
        // One peer per row, so that each row is the peer's only rule for the file.
        startPeer({QStringLiteral("X.1.ZIP=") + QLatin1String(row.rule)});
        kvtest::writeFile(local(QStringLiteral("X.1.ZIP")), "la version anterior");
        host.lines.clear();
        host.messages.clear();
        fetch(QStringLiteral("X.1.ZIP"));
        EXPECT_TRUE(host.ends.last().startsWith(QStringLiteral("short"))) << host.ends.last().toStdString();
        expectLines(host.lines, http2() ? row.http2 : row.http);
        const QList<Message> messages = http2() ? row.messages : QList<Message>{};
        ASSERT_EQ(host.messages.size(), messages.size());
        for (qsizetype i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(host.messages[i].text, messages[i].text);
            EXPECT_EQ(host.messages[i].style, messages[i].style);
            EXPECT_EQ(host.messages[i].title, messages[i].title);
        }
        EXPECT_EQ(kvtest::readFile(local(QStringLiteral("X.1.ZIP"))), QByteArray("la version anterior"));
        EXPECT_FALSE(QFile::exists(local(QStringLiteral("Temp.X.1.ZIP"))));
    }
}

// --- a dry run's check (HEAD) -----------------------------------------------------------------

namespace {

using Answer = tarvex::RemoteCheck::Answer;

// What the check of a file says, per transport: the kind of answer, the size, and the reason
// ("*": any text, a description written by the network library).
struct Said {
    Answer answer;
    qint64 size = -1;
    const char* why = "";
};

struct CheckRow {
    const char* rule;          // behaviour of the peer for the file
    std::optional<Said> http;  // no row for the transport without one
    std::optional<Said> http2;
};

}  // namespace

TEST_P(HttpTransports, ADryRunsCheckReadsTheAnswerToHeadAsTheGetWouldBeRead)
{
    const Said size{Answer::Size, 100000, ""};
    const Said missing{Answer::Fails, -1, "el servidor responde HTTP/1.1 404 Not Found"};
    const QList<CheckRow> rows = {
        {"file", size, size},
        {"lower", size, size},
        {"chunked", Said{Answer::NoSize, -1, "el servidor no dice el tamaño"}, Said{Answer::NoSize, -1, "el servidor no dice el tamaño"}},
        {"notfound", missing, missing},
        {"gone", Said{Answer::Fails, -1, "el servidor responde HTTP/1.1 410 Gone"},
         Said{Answer::Fails, -1, "el servidor responde HTTP/1.1 410 Gone"}},
        // A redirect is followed by Http (with HEAD again) and not by Http2, as for a GET.
        {"redirect", size, Said{Answer::Fails, -1, "el servidor responde HTTP/1.1 301 Moved Permanently"}},
        {"loop", Said{Answer::Fails, -1, "*"}, Said{Answer::Fails, -1, "el servidor responde HTTP/1.1 302 Found"}},
        {"nolocation", Said{Answer::Fails, -1, "el servidor responde HTTP/1.1 302 Found"},
         Said{Answer::Fails, -1, "el servidor responde HTTP/1.1 302 Found"}},
        // A server that does not answer HEAD, or not usefully: nothing is known, nothing fails.
        {"nohead", Said{Answer::Unasked, -1, "el servidor no contesta HEAD (HTTP/1.1 405 Method Not Allowed)"},
         Said{Answer::Unasked, -1, "el servidor no contesta HEAD (HTTP/1.1 405 Method Not Allowed)"}},
        {"nohead501", Said{Answer::Unasked, -1, "el servidor no contesta HEAD (HTTP/1.1 501 Not Implemented)"},
         Said{Answer::Unasked, -1, "el servidor no contesta HEAD (HTTP/1.1 501 Not Implemented)"}},
        {"error", Said{Answer::Unasked, -1, "el servidor respondió a HEAD HTTP/1.1 500 Internal Server Error"},
         Said{Answer::Unasked, -1, "el servidor respondió a HEAD HTTP/1.1 500 Internal Server Error"}},
        {"basic", Said{Answer::Unasked, -1, "el servidor respondió a HEAD HTTP/1.1 401 Unauthorized"},
         Said{Answer::Unasked, -1, "el servidor respondió a HEAD HTTP/1.1 401 Unauthorized"}},
        {"hugeheader", std::nullopt, Said{Answer::Unasked, -1, "Respuesta HTTP no válida: cabecera de más de 64 KiB"}},
        // A length that is not a number, or past any disk, is not a size.
        {"headbadlength", Said{Answer::NoSize, -1, "Content-Length no válido en la respuesta a HEAD"},
         Said{Answer::NoSize, -1, "Content-Length no válido en la respuesta a HEAD"}},
        {"headabsurd", Said{Answer::NoSize, -1, "el servidor dio un tamaño no creíble"},
         Said{Answer::NoSize, -1, "el servidor dio un tamaño no creíble"}},
    };
    kvtest::writeFile(remote(QStringLiteral("X.1.ZIP")), body);
    for (const CheckRow& row : rows) {
        const std::optional<Said>& want = http2() ? row.http2 : row.http;
        if (!want) continue;
        SCOPED_TRACE(row.rule);
        startPeer({QStringLiteral("X.1.ZIP=") + QLatin1String(row.rule)});
        QFile::remove(requestsFile());
        host.lines.clear();
        if (http2()) {
            host.connect(*transport);
            ASSERT_TRUE(host.waitEnds());
        }
        ASSERT_TRUE(host.check(*transport, base, QStringLiteral("X.1.ZIP")));
        ASSERT_TRUE(host.waitEnds()) << "no end";
        EXPECT_EQ(host.ends.last(), QStringLiteral("checked"));
        EXPECT_EQ(host.checked.answer, want->answer) << host.checked.why.toStdString();
        EXPECT_EQ(host.checked.size, want->size);
        if (QLatin1String(want->why) != QLatin1String("*")) EXPECT_EQ(host.checked.why, QString::fromUtf8(want->why));
        else EXPECT_FALSE(host.checked.why.isEmpty());
        EXPECT_TRUE(host.lines.isEmpty()) << "a check logs nothing: " << host.lines.join(u'|').toStdString();
        EXPECT_TRUE(QDir(work.path()).entryList(QDir::Files).filter(QStringLiteral("X.1.ZIP")).isEmpty()) << "a check writes nothing";
        // Every request was a HEAD.
        for (const QByteArray& hex : kvtest::readFile(requestsFile()).trimmed().split('\n'))
            EXPECT_TRUE(QByteArray::fromHex(hex).startsWith("HEAD ")) << QByteArray::fromHex(hex).constData();
    }
}

TEST_P(HttpTransports, TheCheckOfTheOwnClientIsTheGetsRequestAsHeadAndASilentServerIsNotAsked)
{
    kvtest::writeFile(remote(QStringLiteral("CALLA.1.ZIP")), body);
    startPeer({QStringLiteral("CALLA.1.ZIP=silent")});
    if (http2()) {
        host.connect(*transport);
        ASSERT_TRUE(host.waitEnds());
    }
    ASSERT_TRUE(host.check(*transport, base, QStringLiteral("PROG.EXE.13.ZIP")));
    ASSERT_TRUE(host.waitEnds());
    EXPECT_EQ(host.checked.answer, Answer::Size);
    EXPECT_EQ(host.checked.size, body.size());
    const QByteArray request = QByteArray::fromHex(kvtest::readFile(requestsFile()).trimmed());
    const QByteArray hostPort = QStringLiteral("127.0.0.1:%1").arg(peer->port()).toLatin1();
    if (http2()) {
        EXPECT_EQ(request, "HEAD http://" + hostPort + "/upd/5.0_w/PROG.EXE.13.ZIP HTTP/1.1\r\n"
                           "Host: " + hostPort + "\r\n"
                           "Connection: close\r\n"
                           "Accept: */*\r\n"
                           "\r\n");
    } else {
        EXPECT_TRUE(request.startsWith("HEAD /upd/5.0_w/PROG.EXE.13.ZIP HTTP/1.1\r\n")) << request.constData();
        EXPECT_TRUE(request.contains("\r\nAccept-Encoding: identity\r\n")) << request.constData();
    }
    // The server closed the connection after its answer: the next download connects again.
    fetch(QStringLiteral("PROG.EXE.13.ZIP"), false);
    EXPECT_EQ(host.ends.last(), QStringLiteral("complete"));
    EXPECT_EQ(kvtest::readFile(local(QStringLiteral("PROG.EXE.13.ZIP"))), body);

    // A server that stays silent for EsperaRed seconds was not asked.
    use(QStringLiteral("127.0.0.1:%1").arg(peer->port()), 2);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(host.check(*transport, base, QStringLiteral("CALLA.1.ZIP")));
    ASSERT_TRUE(host.waitEnds());
    EXPECT_GE(clock.elapsed(), 1500);   // a coarse timer may fire a little early
    EXPECT_LT(clock.elapsed(), 15000);
    EXPECT_EQ(host.checked.answer, Answer::Unasked);
    EXPECT_EQ(host.checked.why, QStringLiteral("El servidor no respondió en 2 segundos"));
}

TEST_P(HttpTransports, ASilentServerIsAbandonedAfterEsperaRed)
{
    // One that never answers, and one that stops half-way through the body.
    kvtest::writeFile(remote(QStringLiteral("CALLA.1.ZIP")), body);
    kvtest::writeFile(remote(QStringLiteral("PARA.1.ZIP")), body);
    startPeer({QStringLiteral("CALLA.1.ZIP=silent"), QStringLiteral("PARA.1.ZIP=stall")});
    use(QStringLiteral("127.0.0.1:%1").arg(peer->port()), 2);
    fetch(QStringLiteral("CALLA.1.ZIP"));
    EXPECT_EQ(host.ends.last(), QStringLiteral("short 0/0"));
    expectLines(host.lines, {QStringLiteral("El servidor no respondió en 2 segundos"),
                             QStringLiteral("!!Archivo CALLA.1.ZIP incompleto, reintentar (0/0)")});
    host.lines.clear();
    fetch(QStringLiteral("PARA.1.ZIP"));
    EXPECT_EQ(host.ends.last(), QStringLiteral("short 50000/100000"));
    expectLines(host.lines, {QStringLiteral("El servidor no respondió en 2 segundos"),
                             QStringLiteral("!!Archivo PARA.1.ZIP incompleto, reintentar (50000/100000)")});
    EXPECT_FALSE(QFile::exists(local(QStringLiteral("Temp.PARA.1.ZIP"))));
    if (http2()) return;  // Http2 cuts a header block at 64 KiB (see the failed downloads)
    // A header block that never ends: the toolkit's client shows nothing of it, so for Http it
    // is a server that says nothing.
    startPeer({QStringLiteral("SINFIN.1.ZIP=endlessheader")});
    use(QStringLiteral("127.0.0.1:%1").arg(peer->port()), 2);
    host.lines.clear();
    fetch(QStringLiteral("SINFIN.1.ZIP"));
    EXPECT_EQ(host.ends.last(), QStringLiteral("short 0/0"));
    expectLines(host.lines, {QStringLiteral("El servidor no respondió en 2 segundos"),
                             QStringLiteral("!!Archivo SINFIN.1.ZIP incompleto, reintentar (0/0)")});
}

// A header block that trickles in (a short line every half second, far below its size bound), from
// the server or from a proxy's answer to CONNECT, over http and over https: given up EsperaRed
// seconds after the request, never held for the hours the block would take. (Http's client shows
// nothing before the whole block: for Http it is a server that says nothing.)
TEST_P(HttpTransports, AHeaderThatTricklesInIsGivenUpAfterEsperaRed)
{
    QTemporaryDir pki;
    const TestCa ca(QStringLiteral("tarvex pruebas CA"));
    const QString caFile = QDir(pki.path()).filePath(QStringLiteral("ca.pem"));
    const QString cert = QDir(pki.path()).filePath(QStringLiteral("bueno.crt")), key = QDir(pki.path()).filePath(QStringLiteral("bueno.key"));
    ca.writeCertificate(caFile);
    ca.issue({}, cert, key);
    const struct {
        const char* name;
        bool tls;
        bool proxy;
    } cases[] = {{"http", false, false}, {"https", true, false}, {"http through a proxy", false, true}, {"https through a proxy", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host = {};
        QStringList options{QStringLiteral("--trickle"), QStringLiteral("0.5")};
        if (c.tls) options << QStringLiteral("--tls") << cert << key;
        startPeer({QStringLiteral("PROG.EXE.13.ZIP=slowheader")}, options);
        std::unique_ptr<kvtest::PeerProcess> proxyPeer;
        ProxyRoutes routes;
        if (c.proxy) {
            // Over https the proxy holds the client on its own answer; over http the server's
            // answer comes through it as it is.
            QStringList args;
            if (c.tls) args << QStringLiteral("--trickle-connect") << QStringLiteral("0.5");
            proxyPeer = kvtest::PeerProcess::python(QStringLiteral("proxy_peer.py"), args);
            routes.mode = ProxyRoutes::Mode::Fixed;
            routes.fixed = ProxyServer{QStringLiteral("127.0.0.1"), quint16(proxyPeer->port()), {}, {}};
        }
        use((c.tls ? QStringLiteral("https://") : QString()) + QStringLiteral("127.0.0.1:%1").arg(peer->port()), 2, caFile, 0,
            routes);
        const QString proxyLine = QStringLiteral("La respuesta del proxy 127.0.0.1:%1 a CONNECT no llegó entera en 2 segundos")
                                      .arg(proxyPeer ? proxyPeer->port() : 0);
        const QString line = !http2() ? QStringLiteral("El servidor no respondió en 2 segundos")
                             : c.proxy && c.tls ? proxyLine
                                                : QStringLiteral("La cabecera de la respuesta del servidor no llegó entera en 2 segundos");
        QElapsedTimer took;
        if (http2() && c.proxy && c.tls) {
            // CONN opens the tunnel too: it fails the same way and ends the run.
            took.start();
            host.connect(*transport);
            ASSERT_TRUE(host.waitEnds());
            EXPECT_LT(took.elapsed(), 15000);
            EXPECT_EQ(host.ends.last(), QStringLiteral("abandon"));
            expectLines(host.lines, {proxyLine, QStringLiteral("Error conectando")});
            host.lines.clear();
        }
        took.start();
        fetch(QStringLiteral("PROG.EXE.13.ZIP"), !(c.proxy && c.tls));
        EXPECT_LT(took.elapsed(), 15000) << "held by the header";
        EXPECT_EQ(host.ends.last(), QStringLiteral("short 0/0"));
        expectLines(host.lines, {line, QStringLiteral("!!Archivo PROG.EXE.13.ZIP incompleto, reintentar (0/0)")});
        EXPECT_FALSE(QFile::exists(local(QStringLiteral("Temp.PROG.EXE.13.ZIP"))));
        EXPECT_FALSE(QFile::exists(local(QStringLiteral("PROG.EXE.13.ZIP"))));
        transport.reset();
    }
}

TEST_P(HttpTransports, ABodyBeyondItsBoundOrTooSlowIsAFailedDownload)
{
    // A bound of 50,000 bytes: a body that announces more is refused before any of it is
    // written; one in chunks is cut at the bound.
    kvtest::writeFile(remote(QStringLiteral("CHUNK.1.ZIP")), body);
    kvtest::writeFile(remote(QStringLiteral("LENTO.1.ZIP")), body);
    startPeer({QStringLiteral("CHUNK.1.ZIP=chunked"), QStringLiteral("LENTO.1.ZIP=trickle")}, {QStringLiteral("--trickle"), QStringLiteral("0.3")});
    host.maxBytes = 50000;
    fetch(QStringLiteral("PROG.EXE.13.ZIP"));
    EXPECT_EQ(host.ends.last(), QStringLiteral("short 0/100000"));
    EXPECT_TRUE(host.lines.contains(local(QStringLiteral("Temp.PROG.EXE.13.ZIP")) +
                                    QStringLiteral(" anuncia 100000 bytes, más de los 50000 que se aceptan")))
        << host.lines.join(u'|').toStdString();
    EXPECT_FALSE(QFile::exists(local(QStringLiteral("Temp.PROG.EXE.13.ZIP"))));
    host.lines.clear();
    fetch(QStringLiteral("CHUNK.1.ZIP"));
    EXPECT_TRUE(host.ends.last().startsWith(QStringLiteral("short "))) << host.ends.last().toStdString();
    EXPECT_TRUE(host.lines.contains(local(QStringLiteral("Temp.CHUNK.1.ZIP")) + QStringLiteral(" pasa de los 50000 bytes que se aceptan")))
        << host.lines.join(u'|').toStdString();
    EXPECT_FALSE(QFile::exists(local(QStringLiteral("Temp.CHUNK.1.ZIP"))));
    EXPECT_FALSE(QFile::exists(local(QStringLiteral("CHUNK.1.ZIP"))));

    // A byte every 0.3 s never goes silent for EsperaRed (2 s), but stays below VelMin: given
    // up after about EsperaRed seconds, not after the hours the body would take.
    host.maxBytes = 0;
    use(QStringLiteral("127.0.0.1:%1").arg(peer->port()), 2, {}, 1024);
    host.lines.clear();
    QElapsedTimer took;
    took.start();
    fetch(QStringLiteral("LENTO.1.ZIP"));
    EXPECT_LT(took.elapsed(), 20000);
    EXPECT_TRUE(host.ends.last().startsWith(QStringLiteral("short "))) << host.ends.last().toStdString();
    ASSERT_FALSE(host.lines.isEmpty());
    EXPECT_TRUE(host.lines.first().contains(QStringLiteral(" va a menos de 1024 bytes por segundo desde hace ")))
        << host.lines.join(u'|').toStdString();
    EXPECT_FALSE(QFile::exists(local(QStringLiteral("Temp.LENTO.1.ZIP"))));
}

TEST_P(HttpTransports, NoServerOrNoFileIsAFailedDownload)
{
    // Nothing listens on the port: the library's description, then the "incompleto" line.
    use(QStringLiteral("127.0.0.1:%1").arg(kvtest::closedLoopbackPort()));
    host.fetch(*transport, base, work.path(), QStringLiteral("A.1.ZIP"));
    ASSERT_TRUE(host.waitEnds());
    EXPECT_EQ(host.ends.last(), QStringLiteral("short 0/0"));
    expectLines(host.lines, {QStringLiteral("*"), QStringLiteral("!!Archivo A.1.ZIP incompleto, reintentar (0/0)")});

    // The temporary file cannot be created (the working folder is gone).
    startPeer({});
    host.lines.clear();
    host.fetch(*transport, base, QDir(work.path()).filePath(QStringLiteral("no-existe")), QStringLiteral("PROG.EXE.13.ZIP"));
    ASSERT_TRUE(host.waitEnds());
    EXPECT_EQ(host.ends.last(), QStringLiteral("short 0/0"));
    ASSERT_EQ(host.lines.size(), 2);
    EXPECT_TRUE(host.lines[0].startsWith(QStringLiteral("No se pudo crear el archivo "))) << host.lines[0].toStdString();

    // A write that fails (here: beyond the largest file the process may write) fails the
    // download; what reached the file is what counts as received; nothing is put in place.
    host.lines.clear();
    kvtest::writeFile(local(QStringLiteral("PROG.EXE.13.ZIP")), "la version anterior");
    {
        const kvtest::FileSizeLimit limit(30000);
        host.fetch(*transport, base, work.path(), QStringLiteral("PROG.EXE.13.ZIP"));
        ASSERT_TRUE(host.waitEnds());
    }
    EXPECT_EQ(host.ends.last(), QStringLiteral("short 30000/100000"));
    EXPECT_EQ(host.lines.filter(QStringLiteral("No se pudo escribir el archivo ")).size(), 1)
        << host.lines.join(u'|').toStdString();
    EXPECT_EQ(kvtest::readFile(local(QStringLiteral("PROG.EXE.13.ZIP"))), QByteArray("la version anterior"));

    // A link under the temporary name (not a file a download made) is never written through,
    // nor deleted: the download fails, and the link stays as it is.
    const QString elsewhere = QDir(server.path()).filePath(QStringLiteral("otro.txt"));
    const QString temp = local(QStringLiteral("Temp.PROG.EXE.13.ZIP"));
    kvtest::writeFile(elsewhere, "intacto");
    ASSERT_TRUE(QFile::link(elsewhere, temp));
    host.lines.clear();
    fetch(QStringLiteral("PROG.EXE.13.ZIP"));
    EXPECT_EQ(host.ends.last(), QStringLiteral("short 0/0"));
    EXPECT_EQ(host.lines.value(0), QStringLiteral("No se pudo crear el archivo ") + temp + QStringLiteral(": es un enlace simbólico"));
    EXPECT_EQ(QFile::symLinkTarget(temp), elsewhere);
    EXPECT_EQ(kvtest::readFile(elsewhere), QByteArray("intacto"));
    EXPECT_EQ(kvtest::readFile(local(QStringLiteral("PROG.EXE.13.ZIP"))), QByteArray("la version anterior"));
}

TEST_P(HttpTransports, CancelEndsTheWaitWithoutAHostCall)
{
    kvtest::writeFile(remote(QStringLiteral("CALLA.1.ZIP")), body);
    startPeer({QStringLiteral("CALLA.1.ZIP=silent")});
    host.fetch(*transport, base, work.path(), QStringLiteral("CALLA.1.ZIP"));
    ASSERT_TRUE(RecordingHost::waitFor([&] { return QFile::exists(requestsFile()); }));
    transport->cancel();
    --host.starts;   // the cancelled fetch has no end
    RecordingHost::waitFor([] { return false; }, 300);
    EXPECT_TRUE(host.ends.isEmpty());
    EXPECT_FALSE(QFile::exists(local(QStringLiteral("Temp.CALLA.1.ZIP"))));
    // The transport is ready for the next fetch.
    fetch(QStringLiteral("PROG.EXE.13.ZIP"));
    EXPECT_EQ(host.ends.last(), QStringLiteral("complete"));
}

// --- large bodies through nginx ------------------------------------------------------------------

TEST_P(HttpTransports, ALargeBodyFromNginxArrivesWhole)
{
    const QByteArray big = kvtest::randomBytes(24 * 1024 * 1024 + 123, 11);
    kvtest::writeFile(remote(QStringLiteral("GRANDE.EXE.2.ZIP")), big);
    kvtest::NginxServer nginx(server.path());
    use(nginx.hostPort());
    kvtest::writeFile(local(QStringLiteral("GRANDE.EXE.2.ZIP")), "la version anterior");
    fetch(QStringLiteral("GRANDE.EXE.2.ZIP"));
    EXPECT_EQ(host.ends.last(), QStringLiteral("complete"));
    expectLines(host.lines, http2() ? QStringList{QStringLiteral("Cerrando")} : QStringList{});
    EXPECT_EQ(QCryptographicHash::hash(kvtest::readFile(local(QStringLiteral("GRANDE.EXE.2.ZIP"))), QCryptographicHash::Sha256),
              QCryptographicHash::hash(big, QCryptographicHash::Sha256));

    // A missing file is nginx's 404.
    host.lines.clear();
    fetch(QStringLiteral("NO.EXE.1.ZIP"));
    ASSERT_GE(host.lines.size(), 2);
    EXPECT_EQ(host.lines[host.lines.size() - 2], QStringLiteral("HTTP/1.1 404 Not Found"));
    EXPECT_TRUE(host.lines.last().startsWith(QStringLiteral("!!Archivo NO.EXE.1.ZIP incompleto, reintentar (0/")));
}

INSTANTIATE_TEST_SUITE_P(Both, HttpTransports, ::testing::Values(Kind::Http, Kind::Http2),
                         [](const ::testing::TestParamInfo<Kind>& info) { return kindName(info.param); });

// --- what only one of them does ------------------------------------------------------------------

class HttpOnly : public HttpTransports {};

TEST_P(HttpOnly, TheStatusLabelFollowsTheRequestAndTheProgress)
{
    const QByteArray big = kvtest::randomBytes(3 * 1024 * 1024, 3);
    kvtest::writeFile(remote(QStringLiteral("GRANDE.EXE.2.ZIP")), big);
    kvtest::writeFile(remote(QStringLiteral("SINLARGO.EXE.2.ZIP")), big);
    startPeer({QStringLiteral("SINLARGO.EXE.2.ZIP=chunked")});
    fetch(QStringLiteral("GRANDE.EXE.2.ZIP"));
    ASSERT_EQ(host.ends.last(), QStringLiteral("complete"));
    ASSERT_GE(host.statuses.size(), 3);
    EXPECT_EQ(host.statuses[0], QStringLiteral("Conectando..."));
    EXPECT_EQ(host.statuses[1], QStringLiteral("Conectado"));
    EXPECT_EQ(host.statuses.last(), QStringLiteral("Desconectando..."));
    EXPECT_EQ(host.statuses[host.statuses.size() - 2], QStringLiteral("100%"));
    int last = -1;
    for (qsizetype i = 2; i < host.statuses.size() - 1; ++i) {
        const QString& s = host.statuses[i];
        ASSERT_TRUE(s.endsWith(u'%')) << s.toStdString();
        const int share = s.chopped(1).toInt();
        EXPECT_GT(share, last);
        last = share;
    }

    // Without a Content-Length the label counts bytes.
    host.statuses.clear();
    fetch(QStringLiteral("SINLARGO.EXE.2.ZIP"));
    ASSERT_EQ(host.ends.last(), QStringLiteral("complete"));
    EXPECT_EQ(host.statuses.mid(host.statuses.size() - 2),
              (QStringList{QStringLiteral("%1 bytes").arg(big.size()), QStringLiteral("Desconectando...")}));

    // A failed download clears the label.
    host.statuses.clear();
    fetch(QStringLiteral("NOESTA.EXE.2.ZIP"));
    ASSERT_TRUE(host.ends.last().startsWith(QStringLiteral("short "))) << host.ends.last().toStdString();
    EXPECT_EQ(host.statuses.last(), QString());
}

TEST_P(HttpOnly, ARedirectLoopIsBounded)
{
    startPeer({QStringLiteral("X.1.ZIP=loop")});
    fetch(QStringLiteral("X.1.ZIP"));
    EXPECT_EQ(host.ends.last(), QStringLiteral("short 0/0"));
    // The first request and at most ten redirects.
    EXPECT_LE(kvtest::readFile(requestsFile()).trimmed().split('\n').size(), 11);
}

INSTANTIATE_TEST_SUITE_P(Http, HttpOnly, ::testing::Values(Kind::Http),
                         [](const ::testing::TestParamInfo<Kind>& info) { return kindName(info.param); });

class Http2Only : public HttpTransports {};

TEST_P(Http2Only, EachDownloadConnectsAgainAfterTheServersClose)
{
    // CONN, then three BAJAs handed on one after the other, as the run does: the server closes the
    // socket after each answer, so each BAJA after the first connects again.
    QStringList files;
    for (int i = 1; i <= 3; ++i) {
        files << QStringLiteral("C%1.EXE.1.ZIP").arg(i);
        kvtest::writeFile(remote(files.last()), kvtest::randomBytes(5000 * i, quint32(i)));
    }
    startPeer({});
    host.connect(*transport);
    ASSERT_TRUE(host.waitEnds());
    qsizetype next = 0;
    host.afterEnd = [&] {
        if (next < files.size()) host.fetch(*transport, base, work.path(), files[next++]);
    };
    host.afterEnd();
    ASSERT_TRUE(host.waitEnds());
    EXPECT_EQ(host.ends, (QStringList{QStringLiteral("connected"), QStringLiteral("complete"), QStringLiteral("complete"),
                                      QStringLiteral("complete")}));
    expectLines(host.lines, {QStringLiteral("Cerrando"), QStringLiteral("Cerrando"), QStringLiteral("Cerrando")});
    for (const QString& f : files) EXPECT_EQ(kvtest::readFile(local(f)), kvtest::readFile(remote(f))) << f.toStdString();
    EXPECT_EQ(kvtest::readFile(requestsFile()).trimmed().split('\n').size(), 3);

    // Timer1 shows the socket's state: connected while it was in use, closed once the server closed it.
    EXPECT_TRUE(RecordingHost::waitFor([&] { return !host.statuses.isEmpty() && host.statuses.last() == QStringLiteral("Closed"); }));
}

TEST_P(Http2Only, AConnectionThatFailsEndsTheRun)
{
    use(QStringLiteral("127.0.0.1:%1").arg(kvtest::closedLoopbackPort()));
    host.connect(*transport);
    ASSERT_TRUE(host.waitEnds());
    EXPECT_EQ(host.ends, QStringList{QStringLiteral("abandon")});
    expectLines(host.lines, {QStringLiteral("*"), QStringLiteral("Error conectando")});

    use(QStringLiteral("servidor:puerto"));
    host.lines.clear();
    host.connect(*transport);
    ASSERT_TRUE(host.waitEnds());
    EXPECT_EQ(host.ends.last(), QStringLiteral("abandon"));
    expectLines(host.lines, {QStringLiteral("Servidor no válido: \"servidor:puerto\""), QStringLiteral("Error conectando")});
}

TEST_P(Http2Only, TheSocketStatesHaveTheControlsTexts)
{
    EXPECT_EQ(wscStateText(QAbstractSocket::UnconnectedState), QStringLiteral("Closed"));
    EXPECT_EQ(wscStateText(QAbstractSocket::HostLookupState), QStringLiteral("Resolving host"));
    EXPECT_EQ(wscStateText(QAbstractSocket::ConnectingState), QStringLiteral("Connecting"));
    EXPECT_EQ(wscStateText(QAbstractSocket::ConnectedState), QStringLiteral("Connected"));
    EXPECT_EQ(wscStateText(QAbstractSocket::BoundState), QStringLiteral("Open"));
    EXPECT_EQ(wscStateText(QAbstractSocket::ListeningState), QStringLiteral("Listening"));
    EXPECT_EQ(wscStateText(QAbstractSocket::ClosingState), QStringLiteral("Closing"));
}

INSTANTIATE_TEST_SUITE_P(Http2, Http2Only, ::testing::Values(Kind::Http2),
                         [](const ::testing::TestParamInfo<Kind>& info) { return kindName(info.param); });

}  // namespace
