// The HTTP reading of the updater's own client, case by case: status code, headers, the
// authentication schemes, chunked bodies and whole answers fed in pieces of every size, the
// server setting, the request and the progress texts.

#include "http_parse.h"
#include "transport.h"
#include "qt_print.h"

#include <gtest/gtest.h>
#include <limits>

using namespace tarvex;

namespace {

// A header block with no status-line terminator problems: the lower-case "content-length:  1234 "
// comes before "Content-Length: 99", so the first match by name wins. "X-Content-Length-Note"
// contains the word but is its own header. Both authentication headers carry parameters after the
// scheme word.
const QByteArray kBlock =
    "HTTP/1.1 200 OK\r\n"
    "X-Content-Length-Note: 9\r\n"
    "content-length:  1234 \r\n"
    "Server: prueba\r\n"
    "Content-Length: 99\r\n"
    "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"
    "proxy-authenticate: Basic realm=\"p\"\r\n";

TEST(HttpParse, StatusCodeIsTheThreeDigitsAfterTheFirstBlank)
{
    // Each row pairs a block with the code it must give; 0 stands for a block that holds no
    // readable code, such as "2x0" or a line cut after "20".
    const struct {
        QByteArray block;
        int code;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200},
        {"HTTP/1.0 404 Not Found\r\n", 404},
        {"HTTP/1.1 301\r\n", 301},
        {"HTTP/1.1 2x0 OK\r\n", 0},
        {"HTTP/1.1 20", 0},
        {"HTTP/1.1\r\n", 0},
        {"", 0},
        {"garbage", 0},
    };
    // The block is printed on failure so the failing row can be told apart.
    for (const auto& c : cases) EXPECT_EQ(Http_Cod(c.block), c.code) << c.block.constData();
}

TEST(HttpParse, HeadersAreFoundByNameWithoutRegardToCase)
{
    // The first header of that name counts, whatever its case; a name that only contains the
    // word is another header; blanks around the value are not part of it.
    EXPECT_EQ(Http_Hdr(kBlock, "Content-Length"), QByteArray("1234"));
    // The name matches whatever its case, and the padded value "  1234 " comes back trimmed; the
    // later "99" is never reached.
    EXPECT_EQ(Http_Hdr(kBlock, "CONTENT-LENGTH"), QByteArray("1234"));
    EXPECT_EQ(Http_Hdr(kBlock, "server"), QByteArray("prueba"));
    // An absent header gives an empty value, and Http_HasHdr reports its presence apart from that
    // value.
    EXPECT_EQ(Http_Hdr(kBlock, "Transfer-Encoding"), QByteArray());
    EXPECT_FALSE(Http_HasHdr(kBlock, "Transfer-Encoding"));
    // Looked up by its full name, the header that merely contains "Content-Length" is found on its
    // own.
    EXPECT_TRUE(Http_HasHdr(kBlock, "x-content-length-note"));
    // The status line is not a header, even when it looks like one.
    EXPECT_EQ(Http_Hdr("Server: x\r\nA: b\r\n", "Server"), QByteArray());

    // Only the scheme word is returned, with realm and nonce dropped; the proxy header is found in
    // lower case too.
    EXPECT_EQ(Http_AutWww(kBlock), QByteArray("Digest"));
    EXPECT_EQ(Http_AutPrx(kBlock), QByteArray("Basic"));
    // A 401 with no WWW-Authenticate header yields an empty scheme rather than a guess.
    EXPECT_EQ(Http_AutWww("HTTP/1.1 401 Unauthorized\r\n"), QByteArray());

    // The status line is the first line without its CR LF; the following headers are not part of
    // it.
    EXPECT_EQ(Http_StatusLine("HTTP/1.1 404 Not Found\r\nServer: x\r\n"), QStringLiteral("HTTP/1.1 404 Not Found"));
    // The control byte 0x01 becomes '?', so the line can be shown as text.
    EXPECT_EQ(Http_StatusLine(QByteArray("HTTP/1.1 500 Mal\x01o\r\n")), QStringLiteral("HTTP/1.1 500 Mal?o"));
    // A reason phrase of 1000 characters is cut, leaving a line of exactly 200 characters.
    EXPECT_EQ(Http_StatusLine("HTTP/1.1 500 " + QByteArray(1000, 'x') + "\r\n").size(), 200);
}

TEST(HttpParse, ContentLengthIsADecimalNumberOf64Bits)
{
    EXPECT_EQ(parseContentLength("0"), 0);
    // Blanks around the digits are allowed, and 5000000000 shows the value is not limited to 32
    // bits.
    EXPECT_EQ(parseContentLength(" 5000000000 "), 5000000000LL);
    EXPECT_EQ(parseContentLength("9223372036854775807"), std::numeric_limits<qint64>::max());
    // 2^63 is one past the largest qint64; it gives -1 instead of wrapping to a negative length.
    EXPECT_EQ(parseContentLength("9223372036854775808"), -1);
    // Anything that is not a plain decimal gives -1: a sign, a list such as "5, 5", a hex prefix,
    // or nothing at all.
    EXPECT_EQ(parseContentLength("-5"), -1);
    EXPECT_EQ(parseContentLength("5, 5"), -1);
    EXPECT_EQ(parseContentLength("0x10"), -1);
    EXPECT_EQ(parseContentLength(""), -1);
}

// Feeds `input` to a decoder in pieces of `piece` bytes (0: all at once).
Http_Chunk::Status decodeInPieces(const QByteArray& input, qsizetype piece, QByteArray* out, Http_Chunk* chunk)
{
    // The sink keeps every decoded byte and accepts it by returning true; a refusing sink is
    // tested further down.
    const auto sink = [out](const char* d, qsizetype n) {
        out->append(d, n);
        return true;
    };
    // With piece 0 the whole input goes into one feed, and that call's status is the result.
    if (piece == 0) return chunk->feed(input.constData(), input.size(), sink);
    // Feeding stops as soon as the status leaves More, so no bytes are offered after Done or
    // Malformed. The last piece is cut by std::min: 17 bytes in pieces of 7 are fed as 7, 7 and 3.
    for (qsizetype at = 0; at < input.size() && chunk->status() == Http_Chunk::Status::More; at += piece)
        chunk->feed(input.constData() + at, std::min(piece, input.size() - at), sink);
    // The status is read from the decoder, because the loop can also end by running out of input.
    return chunk->status();
}

TEST(HttpParse, ChunkedBodiesDecodeInPiecesOfAnySize)
{
    using S = Http_Chunk::Status;
    // For a malformed row, decoded holds what reached the sink before the fault, e.g. "abc" when
    // "3" is followed by five data bytes.
    const struct {
        const char* what;
        QByteArray input;
        S status;
        QByteArray decoded;   // what reaches the file (also for a malformed body: up to the fault)
    } cases[] = {
        {"one chunk", "5\r\nabcde\r\n0\r\n\r\n", S::Done, "abcde"},
        {"several chunks, upper and lower hex", "3\r\nabc\r\nA\r\n0123456789\r\nb\r\nABCDEFGHIJK\r\n0\r\n\r\n",
         S::Done, "abc0123456789ABCDEFGHIJK"},
        {"extensions are ignored", "5;name=value\r\nabcde\r\n2 ; x=\"y\"\r\nfg\r\n0;fin\r\n\r\n", S::Done, "abcdefg"},
        {"leading zeros", "0005\r\nabcde\r\n000\r\n\r\n", S::Done, "abcde"},
        {"trailers after the last chunk are dropped", "2\r\nab\r\n0\r\nX-Suma: 1\r\n\r\n", S::Done, "ab"},
        {"data that holds CR LF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", S::Done, "\r\n\r\n"},
        {"ends before its last chunk", "5\r\nabcde\r\n", S::More, "abcde"},
        {"ends inside a chunk", "5\r\nabc", S::More, "abc"},
        {"size that is not a number", "5\r\nabcde\r\nzz\r\nabc\r\n0\r\n\r\n", S::Malformed, "abcde"},
        {"empty size line", "\r\nabc\r\n0\r\n\r\n", S::Malformed, ""},
        {"size followed by junk", "5x\r\nabcde\r\n0\r\n\r\n", S::Malformed, ""},
        {"size line ended by LF alone", "5\nabcde\r\n0\r\n\r\n", S::Malformed, ""},
        {"data longer than its size", "3\r\nabcde\r\n0\r\n\r\n", S::Malformed, "abc"},
        {"size over 64 bits", "1FFFFFFFFFFFFFFFF\r\nabc\r\n", S::Malformed, ""},
        {"size just over the largest", "8000000000000000\r\nabc\r\n", S::Malformed, ""},
        {"size line without end", "5" + QByteArray(Http_Chunk::kMaxSizeLine + 10, ' '), S::Malformed, ""},
    };
    for (const auto& c : cases) {
        // Pieces of 1, 2 and 7 split size lines, CR LF pairs and data at every possible place; 0
        // feeds everything at once.
        for (qsizetype piece : {qsizetype(0), qsizetype(1), qsizetype(2), qsizetype(7)}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            QByteArray out;
            Http_Chunk chunk;
            EXPECT_EQ(decodeInPieces(c.input, piece, &out, &chunk), c.status) << chunk.error().toStdString();
            EXPECT_EQ(out, c.decoded);
            // decoded() counts the bytes handed to the sink, so it must match what the sink
            // collected.
            EXPECT_EQ(chunk.decoded(), out.size());
            // An error text is set exactly when the body is malformed; More and Done leave it
            // empty.
            EXPECT_EQ(chunk.error().isEmpty(), c.status != S::Malformed);
        }
    }
    bool ok = false;
    // The one-shot decode returns the body and sets ok only when the last chunk arrived. "5\r\nab"
    // stops inside a chunk, so ok is false.
    EXPECT_EQ(Http_Chunk::decode("5\r\nabcde\r\n0\r\n\r\n", &ok), QByteArray("abcde"));
    EXPECT_TRUE(ok);
    Http_Chunk::decode("5\r\nab", &ok);
    EXPECT_FALSE(ok);
}

TEST(HttpParse, AChunkDecoderStopsWhenTheFileRefusesData)
{
    Http_Chunk chunk;
    const QByteArray input = "5\r\nabcde\r\n0\r\n\r\n";
    // A sink that refuses data turns the status to Malformed but leaves error() empty, unlike a
    // malformed body, whose error is set.
    EXPECT_EQ(chunk.feed(input.constData(), input.size(), [](const char*, qsizetype) { return false; }),
              Http_Chunk::Status::Malformed);
    EXPECT_TRUE(chunk.error().isEmpty());
}

// A snapshot of the response after readAnswer has fed it; the defaults are overwritten from the
// response every time.
struct Outcome {
    HttpResponse::State state;
    QByteArray body;
    int status = 0;
    qint64 length = -1;
    QString error;
};

// Feeds a whole answer in pieces of `piece` bytes, then the close when `close` is set.
Outcome readAnswer(const QByteArray& input, qsizetype piece, bool close)
{
    Outcome o;
    // The body sink appends and accepts every byte, so o.body holds all that the response passed
    // on.
    HttpResponse response([&](const char* d, qsizetype n) {
        o.body.append(d, n);
        return true;
    });
    // Piece 0 means one feed of the whole input; the floor of 1 keeps the step from being zero.
    if (piece == 0) piece = std::max<qsizetype>(1, input.size());
    for (qsizetype at = 0; at < input.size(); at += piece) {
        response.feed(input.constData() + at, std::min(piece, input.size() - at));
        // Feeding stops once the answer is Complete or Failed. With piece 0 all bytes arrive in
        // one feed, so the response itself must drop bytes past the end.
        if (response.state() == HttpResponse::State::Complete || response.state() == HttpResponse::State::Failed) break;
    }
    // closed() signals the end of the connection. It ends a body with neither length nor chunks,
    // and marks a shorter one as Short.
    if (close) response.closed();
    o.state = response.state();
    o.status = response.status();
    o.length = response.contentLength();
    o.error = response.error();
    // received() must count exactly the body bytes given to the sink.
    EXPECT_EQ(response.received(), o.body.size());
    return o;
}

TEST(HttpParse, AnswersAreReadWhateverTheirPiecesAndFraming)
{
    using St = HttpResponse::State;
    // One header line of kMaxHeader bytes alone pushes the block over the bound, so reading fails
    // before any status is taken.
    const QByteArray bigHeader = "HTTP/1.1 200 OK\r\nX-Relleno: " + QByteArray(HttpResponse::kMaxHeader, 'r') +
                                 "\r\nContent-Length: 1\r\n\r\nx";
    // A block of exactly the bound is still read.
    QByteArray atBound = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-R: ";
    // The padding is kMaxHeader minus the prefix minus 2, so the block up to the last header's CR
    // LF is exactly kMaxHeader bytes; the closing empty line and the body "ok" follow.
    atBound += QByteArray(HttpResponse::kMaxHeader - atBound.size() - 2, 'r') + "\r\n\r\nok";
    // The status is 0 where the header never completed. The length is -1 where there is no usable
    // Content-Length, including chunked answers that also carry one.
    const struct {
        const char* what;
        QByteArray input;
        bool close;
        St state;
        QByteArray body;
        int status;
        qint64 length;
    } cases[] = {
        {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", false, St::Complete, "abcde", 200, 5},
        {"bytes after the Content-Length are not body", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcde", false,
         St::Complete, "abc", 200, 3},
        {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, St::Complete, "", 200, 0},
        {"lower-case names", "HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nabcd", false, St::Complete, "abcd", 200, 4},
        {"a name that contains Content-Length is another header",
         "HTTP/1.1 200 OK\r\nX-Content-Length-Orig: 2\r\nContent-Length: 4\r\n\r\nabcd", false, St::Complete,
         "abcd", 200, 4},
        {"body cut short by the close", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcde", true, St::Short,
         "abcde", 200, 10},
        {"neither length nor chunks: the close ends it", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nabcdef", true,
         St::Complete, "abcdef", 200, -1},
        {"neither, still open", "HTTP/1.1 200 OK\r\n\r\nabc", false, St::Body, "abc", 200, -1},
        {"chunked, any case", "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\nContent-Length: 99\r\n\r\n"
                              "5;e=1\r\nabcde\r\n0\r\n\r\n",
         false, St::Complete, "abcde", 200, -1},
        {"chunked, cut before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n",
         true, St::Short, "abcde", 200, -1},
        {"chunk size malformed", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\nq\r\n", false,
         St::Failed, "abcde", 200, -1},
        {"other transfer codings are refused", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false,
         St::Failed, "", 200, -1},
        {"Content-Length that is not a number", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nabc", false,
         St::Failed, "", 200, -1},
        {"Content-Length over 2 GiB", "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\nabc", false, St::Body,
         "abc", 200, 5000000000LL},
        {"header block at the bound", atBound, false, St::Complete, "ok", 200, 2},
        {"header block over the bound", bigHeader, false, St::Failed, "", 0, -1},
        {"header block without end", "HTTP/1.1 200 OK\r\n" + QByteArray(HttpResponse::kMaxHeader + 100, 'h'), false,
         St::Failed, "", 0, -1},
        {"closed before the header ended", "HTTP/1.1 200 OK\r\nContent-Le", true, St::Failed, "", 0, -1},
        {"closed without a byte", "", true, St::Failed, "", 0, -1},
        {"the body of an error answer is not used", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
         false, St::Complete, "", 404, 9},
    };
    for (const auto& c : cases) {
        // Pieces of 1000 cover most rows in one feed, while 1 and 3 split every line.
        for (qsizetype piece : {qsizetype(0), qsizetype(1), qsizetype(3), qsizetype(1000)}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            const Outcome o = readAnswer(c.input, piece, c.close);
            EXPECT_EQ(int(o.state), int(c.state)) << o.error.toStdString();
            EXPECT_EQ(o.body, c.body);
            EXPECT_EQ(o.status, c.status);
            EXPECT_EQ(o.length, c.length);
            // Only Failed carries an error; Short and Body do not.
            EXPECT_EQ(o.error.isEmpty(), c.state != St::Failed);
        }
    }
}

TEST(HttpParse, ServerSettingGivesHostPortAndHostHeader)
{
    // tls defaults to false, so the plain rows leave it out.
    const struct {
        QString srv;
        bool valid;
        QString host;
        int port;
        QByteArray header;
        bool tls = false;
    } cases[] = {
        {"actualizaciones.example", true, "actualizaciones.example", 80, "actualizaciones.example"},
        {"  127.0.0.1:8080  ", true, "127.0.0.1", 8080, "127.0.0.1:8080"},
        {"servidor/", true, "servidor", 80, "servidor"},
        {"servidor:81/suite", true, "servidor", 81, "servidor:81"},
        {"[::1]:8081", true, "::1", 8081, "[::1]:8081"},
        // A scheme in front: https with its own default port; the Host header without the scheme.
        {"https://actualizaciones.example", true, "actualizaciones.example", 443, "actualizaciones.example", true},
        {" HTTPS://Servidor:8443/suite ", true, "servidor", 8443, "Servidor:8443", true},
        {"Https://[::1]", true, "::1", 443, "[::1]", true},
        {"http://servidor", true, "servidor", 80, "servidor"},
        {"HTTP://servidor:8080/", true, "servidor", 8080, "servidor:8080"},
        {"", false, "", 80, ""},
        {"https://", false, "", 80, ""},
        {"https:servidor", false, "", 80, ""},
        {"servidor:http", false, "", 80, ""},
        {"servidor:0", false, "", 80, ""},
        {"servidor:70000", false, "", 80, ""},
        {"usuario@servidor", false, "", 80, ""},
        {"https://usuario@servidor", false, "", 80, ""},
        {"servidor malo", false, "", 80, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.srv.toStdString());
        // For an invalid setting only a non-empty error is required; its other fields are not
        // checked.
        const HttpServer s = parseHttpServer(c.srv);
        EXPECT_EQ(s.valid, c.valid);
        if (!c.valid) {
            EXPECT_FALSE(s.error.isEmpty());
            continue;
        }
        EXPECT_EQ(s.tls, c.tls);
        // The host is compared in lower case ("Servidor" becomes "servidor"), while the Host
        // header keeps the written case and holds the port only when one was given. The port
        // defaults to 80, or 443 with tls.
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(int(s.port), c.port);
        EXPECT_EQ(s.hostHeader, c.header);
    }

    // The scheme as the run reads it to build the address: without one the setting is untouched.
    QString rest;
    // The scheme comes back in lower case and the rest is trimmed of blanks.
    EXPECT_EQ(srvScheme(QStringLiteral(" HTTPS://srv:1/x "), &rest), QStringLiteral("https"));
    EXPECT_EQ(rest, QStringLiteral("srv:1/x"));
    EXPECT_EQ(srvScheme(QStringLiteral("Http://srv"), &rest), QStringLiteral("http"));
    EXPECT_EQ(rest, QStringLiteral("srv"));
    // Without a scheme the rest is the input untouched, blanks included.
    EXPECT_EQ(srvScheme(QStringLiteral(" srv:1/x "), &rest), QString());
    EXPECT_EQ(rest, QStringLiteral(" srv:1/x "));
    // "httpsrv" lacks "://", and "ftp" is not one of the two schemes, so neither gives a scheme.
    EXPECT_EQ(srvScheme(QStringLiteral("httpsrv"), &rest), QString());
    EXPECT_EQ(srvScheme(QStringLiteral("ftp://srv"), &rest), QString());
}

TEST(HttpParse, TheRequestIsByteForByte)
{
    // The target is the whole absolute address, Host is the given text, and Connection: close is
    // always sent.
    EXPECT_EQ(Http_Req(Http_Target("http://srv:8080/upd/5.0_w/LSTCOMP.TXT"), "srv:8080"),
              QByteArray("GET http://srv:8080/upd/5.0_w/LSTCOMP.TXT HTTP/1.1\r\n"
                         "Host: srv:8080\r\n"
                         "Connection: close\r\n"
                         "Accept: */*\r\n"
                         "\r\n"));
    // An empty Sfj leaves a doubled "/", sent as it is.
    EXPECT_EQ(Http_Target("http://srv//5.0/PROG.EXE.13.ZIP"), QByteArray("http://srv//5.0/PROG.EXE.13.ZIP"));
    // What cannot stand in a request line is encoded, so no name can add a line to the request.
    EXPECT_EQ(Http_Target("http://srv/5.0/MI PROG.EXE.1.ZIP"), QByteArray("http://srv/5.0/MI%20PROG.EXE.1.ZIP"));
    // CR and LF are percent-encoded, so the target holds no line break.
    EXPECT_EQ(Http_Target(QStringLiteral("http://srv/5.0/A\r\nX: y")).indexOf('\n'), -1);
    // Non-ASCII letters are encoded as their UTF-8 bytes: ñ becomes %C3%B1.
    EXPECT_EQ(Http_Target(QStringLiteral("http://srv/5.0/Año.1.ZIP")), QByteArray("http://srv/5.0/A%C3%B1o.1.ZIP"));
    // An address that is neither http nor https gives an empty target.
    EXPECT_EQ(Http_Target("ftp://srv/x"), QByteArray());
    EXPECT_EQ(Http_Target("https://srv:8443/upd/5.0_w/LSTCOMP.TXT"), QByteArray("https://srv:8443/upd/5.0_w/LSTCOMP.TXT"));
}

TEST(HttpParse, ProgressIsAShareOrACountOfBytes)
{
    // A total of 0 or -1 means the size is unknown, so only the count of bytes is shown.
    EXPECT_EQ(progressText(0, 0), QStringLiteral("0 bytes"));
    EXPECT_EQ(progressText(1234, 0), QStringLiteral("1234 bytes"));
    EXPECT_EQ(progressText(3000000000LL, -1), QStringLiteral("3000000000 bytes"));
    EXPECT_EQ(progressText(0, 5000), QStringLiteral("0%"));
    // 2048 of 5000 is 40.96%, shown as 41%, so the share is rounded rather than cut.
    EXPECT_EQ(progressText(2048, 5000), QStringLiteral("41%"));
    EXPECT_EQ(progressText(5000, 5000), QStringLiteral("100%"));
    // Totals beyond 32 bits work: 4000000000 of 8000000000 is 50%.
    EXPECT_EQ(progressText(4000000000LL, 8000000000LL), QStringLiteral("50%"));
}

}  // namespace
