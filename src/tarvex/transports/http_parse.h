#pragma once
// The pieces of HTTP/1.1 that the updater's own client (Http2) reads, and a few helpers that both
// HTTP transports share: the server setting, the request, the progress text.
//
// Everything here is plain data in, plain data out, so that the parsing can be checked case by
// case without a socket.

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <functional>

namespace tarvex {

// --- Header block ------------------------------------------------------------------------------
// A header block is the status line and the header lines, each ended by CR LF (the blank line
// that closes the block is not part of it).

// The status code: the three characters after the first blank, as a number when they are all
// digits, else 0.
int Http_Cod(const QByteArray& block);
// The value of the first header with that name (names compare without regard to case, as HTTP
// says), blanks around it dropped; the empty text when there is none.
QByteArray Http_Hdr(const QByteArray& block, const QByteArray& name);
// Whether the block holds a header with that name.
bool Http_HasHdr(const QByteArray& block, const QByteArray& name);
// The authentication scheme of the first WWW-Authenticate (Proxy-Authenticate) header: its value
// up to the first blank.
QByteArray Http_AutWww(const QByteArray& block);
QByteArray Http_AutPrx(const QByteArray& block);
// The status line (the first line of the block), made fit for a log line: control characters
// shown as "?", at most 200 characters.
QString Http_StatusLine(const QByteArray& block);

// --- Chunked bodies ----------------------------------------------------------------------------
// Decodes a chunked body as it arrives, in pieces of any size, and hands the data of the chunks
// on; the framing never reaches the output. The body ends with the last chunk (size 0); what
// follows it (trailer headers) is dropped.
class Http_Chunk {
public:
    enum class Status { More, Done, Malformed };
    using Sink = std::function<bool(const char* data, qsizetype size)>;

    // Decodes up to `size` bytes. Returns Done once the last chunk has been read (the rest of the
    // input is not used), Malformed at the first fault (see error()), More otherwise. When the
    // sink returns false decoding stops and the status is Malformed with error() empty.
    Status feed(const char* data, qsizetype size, const Sink& sink);
    Status status() const { return status_; }
    QString error() const { return error_; }
    qint64 decoded() const { return decoded_; }

    // Decodes a whole chunked body at once; *ok is false when it is malformed or ends before its
    // last chunk.
    static QByteArray decode(const QByteArray& body, bool* ok = nullptr);

    // A size line may carry extensions after ";"; longer lines than this are malformed.
    static constexpr qsizetype kMaxSizeLine = 4096;

private:
    enum class Part { SizeLine, Data, DataEnd };
    Status fail(const QString& why);
    bool parseSizeLine();

    Part part_ = Part::SizeLine;
    Status status_ = Status::More;
    QByteArray line_;
    qint64 left_ = 0;        // bytes of the current chunk still to come
    qint64 decoded_ = 0;
    QString error_;
};

// --- Response ----------------------------------------------------------------------------------
// One response read off the socket: the header block gathered (bounded), then the body framed by
// its Content-Length, its chunks or the close of the connection, and handed to a sink decoded.
class HttpResponse {
public:
    // Header: the block is still arriving. Body: the body is arriving. Complete: the whole body
    // has arrived. Short: the connection ended before that. Failed: the response cannot be read
    // (error() says why).
    enum class State { Header, Body, Complete, Short, Failed };
    // The header block may not be longer than this.
    static constexpr qsizetype kMaxHeader = 64 * 1024;

    explicit HttpResponse(Http_Chunk::Sink sink = {}) : sink_(std::move(sink)) {}
    // The answer to a HEAD: it has no body, whatever its header says; it is Complete with its
    // header block, whose Content-Length is left for the reader to weigh.
    static HttpResponse toHead()
    {
        HttpResponse r;
        r.headOnly_ = true;
        return r;
    }

    // The bytes received. When the header block is complete the body framing is read from it; a
    // response that is not 2xx sends none of its body to the sink.
    void feed(const char* data, qsizetype size);
    void feed(const QByteArray& data) { feed(data.constData(), data.size()); }
    // The server closed the connection: a body framed by neither a Content-Length nor chunks is
    // complete now; a body still waiting for more is Short; a header block still arriving is
    // Failed.
    void closed();

    State state() const { return state_; }
    bool headerDone() const { return state_ != State::Header && !block_.isEmpty(); }
    QString error() const { return error_; }   // why it failed; empty when the sink refused
    const QByteArray& block() const { return block_; }
    int status() const { return status_; }
    bool success() const { return status_ >= 200 && status_ <= 299; }
    bool chunked() const { return chunked_; }
    // The Content-Length, or -1 when there is none (or the body is chunked).
    qint64 contentLength() const { return length_; }
    // Body bytes handed to the sink (decoded).
    qint64 received() const { return received_; }

private:
    void headerComplete(qsizetype end);
    void body(const char* data, qsizetype size);
    void fail(const QString& why);
    bool deliver(const char* data, qsizetype size);

    Http_Chunk::Sink sink_;
    bool headOnly_ = false;
    State state_ = State::Header;
    QByteArray head_;        // gathered while the header block is incomplete
    QByteArray block_;
    QString error_;
    int status_ = 0;
    bool chunked_ = false;
    qint64 length_ = -1;
    qint64 received_ = 0;
    qint64 discarded_ = 0;   // body bytes of an error answer, dropped
    Http_Chunk chunks_;
};

// --- Server setting ----------------------------------------------------------------------------
// Srv for the HTTP transports: "host" or "host:port", optionally after "https://" or "http://"
// (see srvScheme); the port is 443 for https and 80 otherwise when none is given. Blanks around it
// and anything from the first "/" after the scheme on are not part of the address.
struct HttpServer {
    bool valid = false;
    bool tls = false;        // https: the connection is TLS, the server's certificate checked
    QString host;
    quint16 port = 80;
    QByteArray hostHeader;   // the Host header: host, or host:port as written (without the scheme)
    QString error;           // why it is not valid
};
HttpServer parseHttpServer(const QString& srv);

// The request of the updater's own client, byte for byte, for an absolute URL; extraHeaders (whole
// lines, each ended by CR LF) go before the blank line that ends it. The method is GET, or HEAD
// for a dry run's check.
QByteArray Http_Req(const QByteArray& target, const QByteArray& hostHeader, const QByteArray& extraHeaders = {},
                    const QByteArray& method = "GET");
// The request target for an address: the URL with anything that cannot stand in a request line
// percent-encoded; empty when the text is not an http or https address.
QByteArray Http_Target(const QString& url);

// --- Progress ----------------------------------------------------------------------------------
// "<received> bytes" while the size is not known, else the share received as "NN%".
QString progressText(qint64 received, qint64 expected);

// The parsed Content-Length: digits only (blanks around them allowed), at most 2^63-1; -1 when the
// text is not such a number.
qint64 parseContentLength(const QByteArray& text);

}  // namespace tarvex
