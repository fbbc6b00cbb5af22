// Http2 (TipCon 4): the updater's own HTTP/1.1 client over a stream socket.
//
// CONN opens the socket and hands on once it is connected. Each BAJA sends one GET (the request
// says "Connection: close", so the server closes the socket after its answer): on the socket CONN
// left open, or on a new connection when the server has closed it. With an https server the socket
// is a TLS socket: a connection is made once the handshake has verified the server's certificate,
// and a certificate that does not verify fails it (CONN: "Error conectando"; BAJA: the download). The answer is read as it
// arrives: the header block (at most 64 KiB, and whole within EsperaRed seconds of the request,
// however it trickles in), then the body, decoded when it is chunked, straight into the temporary
// file. The answer ends with its Content-Length, with its last chunk, or, when
// it has neither, with the server's orderly close (a reset there cuts the body short: the socket
// reports both alike, so the kernel's state of the connection tells them apart); then the close
// processing ("Redirect", the authorization messages, "Cerrando") and the end of the download.
//
// Through the proxy of the setting Proxy, the socket connects to the proxy: an http request goes
// to it as it is (its target is the absolute address already) with the proxy's credentials; for
// https the proxy is first asked to open a tunnel (CONNECT) to the server, and the TLS handshake
// with the server runs inside it; the proxy's answer to CONNECT must be whole within EsperaRed
// seconds too. A proxy that wants other credentials (407) is one line and a failed connection or
// download, never a box.
//
// A dry run's check sends HEAD instead of GET, the same way, and ends with the header block.

#include "body_file.h"
#include "head_check.h"
#include "http_parse.h"
#include "http_transports.h"
#include "ownfile.h"
#include "resume.h"
#include "tls_trust.h"

#include <QFile>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <optional>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace tarvex {

QString wscStateText(QAbstractSocket::SocketState state)
{
    switch (state) {
    case QAbstractSocket::UnconnectedState: return QStringLiteral("Closed");
    case QAbstractSocket::BoundState: return QStringLiteral("Open");
    case QAbstractSocket::ListeningState: return QStringLiteral("Listening");
    case QAbstractSocket::HostLookupState: return QStringLiteral("Resolving host");
    case QAbstractSocket::ConnectingState: return QStringLiteral("Connecting");
    case QAbstractSocket::ConnectedState: return QStringLiteral("Connected");
    case QAbstractSocket::ClosingState: return QStringLiteral("Closing");
    }
    return QString();
}

QString silenceLine(int seconds)
{
    return QStringLiteral("El servidor no respondió en %1 segundos").arg(seconds);
}

QString headerLateLine(int seconds)
{
    return QStringLiteral("La cabecera de la respuesta del servidor no llegó entera en %1 segundos").arg(seconds);
}

QString unframedLine()
{
    return QStringLiteral("La respuesta del servidor no dice su longitud (ni Content-Length ni chunked): no se puede "
                          "saber si llegó entera");
}

namespace {

constexpr qsizetype kReadBlock = 256 * 1024;

// A second descriptor of a connected socket, kept while an answer is read: the socket object
// closes its own at the server's close, and this one still shows how the connection ended.
class ConnectionWatch {
public:
    ConnectionWatch() = default;
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;
    ~ConnectionWatch() { release(); }

    void watch(qintptr descriptor)
    {
        release();
        if (descriptor >= 0) fd_ = ::fcntl(int(descriptor), F_DUPFD_CLOEXEC, 0);
    }
    void release()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Whether the connection was ended by a reset: closed at once, without the orderly close
    // that leaves it waiting for this side's close.
    bool reset() const
    {
        if (fd_ < 0) return false;
        tcp_info info {};
        socklen_t size = sizeof info;
        if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
        return info.tcpi_state == TCP_CLOSE;
    }

private:
    int fd_ = -1;
};

class Http2Transport final : public QObject, public Transport {
public:
    Http2Transport(TransportHost& host, TransportConfig config)
        : host_(host),
          config_(std::move(config)),
          server_(parseHttpServer(config_.server)),
          tls_(server_.valid && server_.tls ? new QSslSocket : nullptr),
          socket_(tls_ ? tls_ : new QTcpSocket)
    {
        if (server_.valid) proxy_ = config_.proxy.route(tls_ ? QStringLiteral("https") : QStringLiteral("http"), server_.host);
        socket_->setParent(this);
        socket_->setReadBufferSize(4 * 1024 * 1024);
        // The socket goes where this transport says: never through a proxy of the environment.
        socket_->setProxy(QNetworkProxy::NoProxy);
        if (tls_) {
            // The connection is there once the server's certificate has been verified.
            QObject::connect(tls_, &QSslSocket::encrypted, this, [this] { later(&Http2Transport::onConnected); });
            // Nothing ignores these: the handshake fails with SslHandshakeFailedError.
            QObject::connect(tls_, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& e) { sslErrors_ = e; });
        }
        QObject::connect(socket_, &QTcpSocket::connected, this, [this] { later(&Http2Transport::onTcpConnected); });
        QObject::connect(socket_, &QTcpSocket::readyRead, this, [this] { later(&Http2Transport::onReadyRead); });
        QObject::connect(socket_, &QTcpSocket::disconnected, this, [this] { later(&Http2Transport::onClosed); });
        QObject::connect(socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
            if (e == QAbstractSocket::RemoteHostClosedError) return;   // the server's close: disconnected follows
            later(&Http2Transport::onError);
        });
        Timer1_.setInterval(500);
        QObject::connect(&Timer1_, &QTimer::timeout, this, [this] { host_.setStatus(wscStateText(socket_->state())); });
        silence_.setSingleShot(true);
        QObject::connect(&silence_, &QTimer::timeout, this, &Http2Transport::onSilence);
        headerDeadline_.setSingleShot(true);
        QObject::connect(&headerDeadline_, &QTimer::timeout, this, &Http2Transport::onHeaderLate);
    }

    ~Http2Transport() override
    {
        ++gen_;
        wait_ = Wait::None;
        socket_->disconnect(this);
        socket_->abort();
        file_.discard();
    }

    void connect() override
    {
        const Call inside(this);
        ++gen_;
        wait_ = Wait::Conn;
        if (socket_->state() != QAbstractSocket::UnconnectedState) socket_->abort();
        if (!server_.valid) {
            failSoon(server_.error);
            return;
        }
        if (const QString why = trustError(); !why.isEmpty()) {
            failSoon(why);
            return;
        }
        armSilence();
        open();
        Timer1_.start();
    }

    void fetch(const Download& d) override { request(d, false); }

    // HEAD of the same address, on the same connection or a new one, through the same proxy and
    // trust; the answer is read as a GET's header block is (see headAnswer). A redirect is not
    // followed, as a GET's is not.
    bool check(const Download& d) override
    {
        request(d, true);
        return true;
    }

    // A GET into d.tempPath, or with headOnly a HEAD that writes nothing.
    void request(const Download& d, bool headOnly)
    {
        const Call inside(this);
        ++gen_;
        wait_ = Wait::Fetch;
        checking_ = headOnly;
        download_ = d;
        headerSeen_ = false;
        headerDeadline_.stop();
        // The body's announced length is weighed against the file's bounds before any of it is
        // taken.
        admitted_.reset();
        refusal_.clear();
        bodyNoted_ = false;
        response_ = headOnly ? HttpResponse::toHead() : HttpResponse([this](const char* data, qsizetype size) {
            if (!admitted_) admitted_ = takeBody();
            return *admitted_ && file_.write(data, size);
        });
        if (!server_.valid) {
            failSoon(server_.error);
            return;
        }
        const QByteArray target = Http_Target(d.url);
        if (target.isEmpty()) {
            failSoon(QStringLiteral("Dirección no válida: %1").arg(d.url));
            return;
        }
        // Through a proxy an http request carries the proxy's credentials; an https one goes
        // inside the tunnel, where the proxy sees nothing of it.
        request_ = Http_Req(target, server_.hostHeader,
                            (proxy_ && !tls_ && !proxy_->user.isEmpty()
                                 ? "Proxy-Authorization: " + proxy_->authorization() + "\r\n"
                                 : QByteArray()) +
                                (!headOnly && d.resumeFrom > 0 ? resume::rangeHeaders(d.resumeFrom, d.validator) : QByteArray()),
                            headOnly ? "HEAD" : "GET");
        if (const QString why = trustError(); !why.isEmpty()) {
            failSoon(why);
            return;
        }
        if (!headOnly && !(d.resumeFrom > 0 ? file_.openAt(d.tempPath, d.resumeFrom, limitsOf(config_, d))
                                            : file_.open(d.tempPath, limitsOf(config_, d)))) {
            failSoon(file_.error());
            return;
        }
        armSilence();
        switch (socket_->state()) {
        case QAbstractSocket::ConnectedState:
            if (!tls_ || tls_->isEncrypted()) {
                sendRequest();
                break;
            }
            [[fallthrough]];   // a handshake that CONN left half-way: start afresh
        default:               // still connecting (a CONN abandoned) or closing: start afresh
            socket_->abort();
            open();
            break;
        case QAbstractSocket::UnconnectedState:
            open();
            break;
        }
    }

    void cancel() override
    {
        ++gen_;
        const bool fetching = wait_ == Wait::Fetch && !checking_;
        wait_ = Wait::None;
        silence_.stop();
        headerDeadline_.stop();
        socket_->abort();
        watch_.release();
        if (fetching && file_.isOpen()) {
            if (download_.resumable) {
                file_.keep();   // what arrived stays for the run to keep or delete
                return;
            }
            file_.discard();
            kv::removeOwnFile(download_.tempPath);
        }
    }

private:
    enum class Wait { None, Conn, Fetch };

    // Marks the time spent inside connect() and fetch(): an event the socket raises from inside
    // them is handled once they have returned, so that no host call is made from inside.
    struct Call {
        explicit Call(Http2Transport* t) : t_(t) { ++t_->inCall_; }
        ~Call() { --t_->inCall_; }
        Http2Transport* t_;
    };

    void later(void (Http2Transport::*handler)())
    {
        if (inCall_ == 0) {
            (this->*handler)();
            return;
        }
        QTimer::singleShot(0, this, [this, handler, g = gen_] {
            if (g == gen_) (this->*handler)();
        });
    }

    void failSoon(const QString& line)
    {
        QTimer::singleShot(0, this, [this, line, g = gen_] {
            if (g != gen_) return;
            if (wait_ == Wait::Conn) endConn(line);
            else if (wait_ == Wait::Fetch) failFetch(line);
        });
    }

    void armSilence() { silence_.start(std::max(1, config_.waitSeconds) * 1000); }

    // A header block (the server's answer, or the proxy's to CONNECT) must be whole within
    // EsperaRed seconds of the request, however its bytes trickle in: the silence limit alone
    // would let a line every few seconds hold the run until the header's size bound, for hours.
    // The time it takes counts toward VelMin's measure too, as the file's clock runs from the
    // request on.
    void armHeaderDeadline()
    {
        headerGen_ = gen_;
        headerDeadline_.start(std::max(1, config_.waitSeconds) * 1000);
    }

    // Why the server's certificate cannot be checked (https only): CertCA unreadable or holding no
    // certificate, no TLS on this system. Empty when it can; the socket then carries the trust.
    QString trustError()
    {
        if (!tls_) return QString();
        if (!trust_) {
            trust_ = loadTlsTrust(config_.caFile);
            if (trust_->error.isEmpty()) tls_->setSslConfiguration(trust_->config);
        }
        return trust_->error;
    }

    // Starts a connection to the server (or to the proxy): over TLS, the server's certificate
    // checked against the host name, for https.
    void open()
    {
        sslErrors_.clear();
        tunnel_ = false;
        proxyReached_ = false;
        if (proxy_) socket_->connectToHost(proxy_->host, proxy_->port);
        else if (tls_) tls_->connectToHostEncrypted(server_.host, server_.port);
        else socket_->connectToHost(server_.host, server_.port);
    }

    // The server as a CONNECT names it: host:port, an IPv6 address in brackets.
    QByteArray authority() const
    {
        const QString host = server_.host.contains(u':') ? u'[' + server_.host + u']' : server_.host;
        return (host + u':' + QString::number(server_.port)).toUtf8();
    }

    void sendRequest()
    {
        watch_.watch(socket_->socketDescriptor());
        socket_->write(request_);
        armSilence();
        armHeaderDeadline();
    }

    // --- events of the socket ------------------------------------------------------------------

    // The TCP connection is up: to the server (http: the connection is there; https: the
    // handshake follows), or to the proxy (http: the connection is there; https: the tunnel first).
    void onTcpConnected()
    {
        if (wait_ == Wait::None) return;
        proxyReached_ = true;
        if (!tls_) {
            onConnected();
            return;
        }
        if (!proxy_) return;
        tunnel_ = true;
        tunnelReply_.clear();
        QByteArray request = "CONNECT " + authority() + " HTTP/1.1\r\nHost: " + authority() + "\r\n";
        if (!proxy_->user.isEmpty()) request += "Proxy-Authorization: " + proxy_->authorization() + "\r\n";
        socket_->write(request + "\r\n");
        armSilence();
        armHeaderDeadline();
    }

    // The proxy's answer to CONNECT: a 2xx opens the tunnel and the TLS handshake with the server
    // starts in it; anything else fails the connection. The proxy says nothing after its answer
    // until the client speaks, so nothing of the server's is read here.
    void readTunnel()
    {
        tunnelReply_ += socket_->read(HttpResponse::kMaxHeader + 4 - tunnelReply_.size());
        armSilence();
        const qsizetype end = tunnelReply_.indexOf("\r\n\r\n");
        if (end < 0) {
            if (tunnelReply_.size() > HttpResponse::kMaxHeader)
                proxyFailed(QStringLiteral("El proxy %1 respondió a CONNECT con una cabecera demasiado larga").arg(proxy_->shown()));
            return;
        }
        tunnel_ = false;
        headerDeadline_.stop();
        const QByteArray block = tunnelReply_.left(end + 2);
        const int code = Http_Cod(block);
        if (code >= 200 && code <= 299) {
            tls_->setPeerVerifyName(server_.host);
            tls_->startClientEncryption();
            return;
        }
        proxyFailed(code == 407 ? proxyAuthLine(*proxy_)
                                : QStringLiteral("El proxy %1 no abrió el túnel a %2: %3")
                                      .arg(proxy_->shown(), QString::fromUtf8(authority()), Http_StatusLine(block)));
    }

    // The proxy could not be used: one line, then the connection or the download has failed.
    void proxyFailed(const QString& line)
    {
        tunnel_ = false;
        if (wait_ == Wait::Conn) {
            endConn(line);
        } else if (wait_ == Wait::Fetch && checking_) {
            endCheck({RemoteCheck::Answer::Unasked, -1, line});
        } else if (wait_ == Wait::Fetch) {
            wait_ = Wait::None;
            silence_.stop();
            socket_->abort();
            closeFile();
            const quint64 g = gen_;
            host_.Log_Msg(line);
            if (g != gen_) return;
            host_.downloadShort(0, 0);
        }
    }

    void onConnected()
    {
        if (wait_ == Wait::Conn) {
            wait_ = Wait::None;
            silence_.stop();
            host_.connected();
        } else if (wait_ == Wait::Fetch) {
            sendRequest();
        }
    }

    void onReadyRead()
    {
        if (tunnel_ && wait_ != Wait::None) {
            readTunnel();
            return;
        }
        if (wait_ != Wait::Fetch) {
            socket_->readAll();   // nothing is waiting for it
            return;
        }
        readAvailable();
    }

    // Reads what the socket holds into the answer; ends the download when the answer decides it.
    // Returns whether the download is still waiting.
    bool readAvailable()
    {
        if (buffer_.size() < kReadBlock) buffer_.resize(kReadBlock);
        while (wait_ == Wait::Fetch && socket_->bytesAvailable() > 0) {
            const qint64 n = socket_->read(buffer_.data(), kReadBlock);
            if (n <= 0) break;
            armSilence();
            response_.feed(buffer_.constData(), qsizetype(n));
            if (!checkResponse()) return false;
        }
        return wait_ == Wait::Fetch;
    }

    bool checkResponse()
    {
        switch (response_.state()) {
        case HttpResponse::State::Failed:
            if (response_.error().isEmpty()) failWrite();
            else failFetch(response_.error());
            return false;
        case HttpResponse::State::Complete:
            if (noteBody()) closeProcessing();
            return false;
        default:
            break;
        }
        if (!headerSeen_ && response_.headerDone()) {
            headerSeen_ = true;
            headerDeadline_.stop();
            // The body of an answer other than 2xx is never used: it ends here.
            if (!response_.success()) {
                closeProcessing();
                return false;
            }
        }
        return noteBody();
    }

    // The body of a 2xx answer is about to be written: a 206 goes on after what the file holds
    // once its Content-Range fits, anything else is the whole file from the start; its announced
    // length must fit the file's bounds. Runs inside the answer's decoding, so it only weighs and
    // prepares the file; noteBody() tells the run afterwards. False (refusal_ or the file's
    // error says why) when the body is not taken.
    bool takeBody()
    {
        // Over https the socket reports a close without TLS's own closing alert (a bare close,
        // which anybody on the way can make) exactly as a proper one: a body that only the close
        // ends could be cut short unseen, so it is not taken (as Http takes none at all).
        if (tls_ && !response_.chunked() && response_.contentLength() < 0) {
            refusal_ = unframedLine();
            return false;
        }
        const qint64 from = download_.resumeFrom;
        qint64 total = response_.contentLength();
        if (response_.status() == 206) {
            if (from <= 0) {
                refusal_ = QStringLiteral("El servidor mandó una parte del archivo (206) que no se le pidió");
                return false;
            }
            refusal_ = resume::contentRangeProblem(Http_Hdr(response_.block(), "Content-Range"), from, download_.resumeTotal);
            if (!refusal_.isEmpty()) return false;
            total = download_.resumeTotal;
        } else if (from > 0 && !file_.restart()) {
            return false;
        }
        return file_.admits(total);
    }

    // Once the body is taken: what the run hears of it. False when the download has ended.
    bool noteBody()
    {
        if (bodyNoted_ || !admitted_ || !*admitted_) return true;
        bodyNoted_ = true;
        const quint64 g = gen_;
        const bool ranged = response_.status() == 206;
        if (download_.resumeFrom > 0 && !ranged) {
            host_.Log_Msg(QStringLiteral("El servidor manda %1 entero: se baja desde el principio").arg(download_.file));
            if (g != gen_) return false;
        }
        if (download_.resumable) {
            const QByteArray& block = response_.block();
            const QByteArray validator = resume::validatorOf(Http_Hdr(block, "ETag"), Http_Hdr(block, "Last-Modified"));
            host_.bodyStarts(ranged ? download_.resumeFrom : 0, validator.isEmpty() && ranged ? download_.validator : validator,
                             ranged ? download_.resumeTotal : std::max<qint64>(0, response_.contentLength()));
            if (g != gen_) return false;
        }
        return wait_ == Wait::Fetch;
    }

    void onClosed()
    {
        if (tunnel_ && wait_ != Wait::None) {
            proxyFailed(QStringLiteral("El proxy %1 cerró la conexión sin abrir el túnel a %2")
                            .arg(proxy_->shown(), QString::fromUtf8(authority())));
            return;
        }
        if (wait_ == Wait::Conn) {
            endConn(QString());
            return;
        }
        if (wait_ != Wait::Fetch) return;
        if (!readAvailable()) return;
        // A body that only the close ends is whole only when the close was an orderly one.
        if (response_.state() == HttpResponse::State::Body && !response_.chunked() && response_.contentLength() < 0 &&
            watch_.reset()) {
            failFetch(QStringLiteral("La conexión se cortó (reset) antes del final de la respuesta"));
            return;
        }
        response_.closed();
        if (response_.state() == HttpResponse::State::Failed) failFetch(response_.error());
        else closeProcessing();
    }

    void onError()
    {
        QString description = socket_->errorString();
        if (tls_ && socket_->error() == QAbstractSocket::SslHandshakeFailedError)
            description = tlsFailureLine(server_.host, sslErrors_, description);
        else if (proxy_ && !proxyReached_)
            description = QStringLiteral("No se pudo conectar con el proxy %1: %2").arg(proxy_->shown(), description);
        switch (wait_) {
        case Wait::Conn:
            endConn(description);
            break;
        case Wait::Fetch:
            failFetch(description);
            break;
        case Wait::None: {
            socket_->abort();
            host_.Log_Msg(description);
            break;
        }
        }
    }

    // The header block of the request in progress is not whole in time.
    void onHeaderLate()
    {
        if (headerGen_ != gen_) return;   // a request that has ended since
        if (tunnel_ && wait_ != Wait::None) {
            proxyFailed(QStringLiteral("La respuesta del proxy %1 a CONNECT no llegó entera en %2 segundos")
                            .arg(proxy_->shown())
                            .arg(config_.waitSeconds));
            return;
        }
        if (wait_ == Wait::Fetch && !headerSeen_) failFetch(headerLateLine(config_.waitSeconds));
    }

    void onSilence()
    {
        if (wait_ == Wait::Conn) endConn(silenceLine(config_.waitSeconds));
        else if (wait_ == Wait::Fetch) failFetch(silenceLine(config_.waitSeconds));
    }

    // --- ends ------------------------------------------------------------------------------------

    // CONN could not connect: the line that says why, then "Error conectando" ends the run.
    void endConn(const QString& line)
    {
        wait_ = Wait::None;
        silence_.stop();
        socket_->abort();
        const quint64 g = gen_;
        if (!line.isEmpty()) {
            host_.Log_Msg(line);
            if (g != gen_) return;
        }
        host_.abandonRun(QStringLiteral("Error conectando"));
    }

    qint64 expected() const { return std::max<qint64>(0, response_.contentLength()); }

    // The download failed: the line that says why, then the "incompleto" line of the run.
    void failFetch(const QString& line)
    {
        if (checking_) return endCheck({RemoteCheck::Answer::Unasked, -1, line});
        wait_ = Wait::None;
        silence_.stop();
        socket_->abort();
        watch_.release();
        closeFile();
        const quint64 g = gen_;
        if (!line.isEmpty()) {
            host_.Log_Msg(line);
            if (g != gen_) return;
        }
        host_.downloadShort(response_.received(), expected());
    }

    // The file refused the body (a full disk): what reached it counts as received.
    void failWrite()
    {
        wait_ = Wait::None;
        silence_.stop();
        socket_->abort();
        watch_.release();
        closeFile();
        const quint64 g = gen_;
        host_.Log_Msg(refusal_.isEmpty() ? file_.error() : refusal_);
        if (g != gen_) return;
        if (!refusal_.isEmpty()) {
            // Nothing of the file is kept: the server cannot be trusted to continue it.
            if (download_.resumable) host_.bodyStarts(0, QByteArray(), 0);
            if (g != gen_) return;
            host_.downloadShort(0, expected());
            return;
        }
        host_.downloadShort(file_.onDisk(), expected());
    }

    // Closes the file of a download that did not end whole: what a resumable one received stays.
    void closeFile()
    {
        if (download_.resumable) file_.keep();
        else file_.discard();
    }

    // The answer has ended (complete, cut short by the close, or an answer other than 2xx).
    void closeProcessing()
    {
        // A request in absolute form through the proxy: the 407 is the proxy's own.
        if (proxy_ && !tls_ && response_.status() == 407) {
            proxyFailed(proxyAuthLine(*proxy_));
            return;
        }
        if (checking_) {
            const QByteArray& block = response_.block();
            endCheck(headAnswer(response_.status(), Http_StatusLine(block),
                                Http_HasHdr(block, "Content-Length") ? std::optional(Http_Hdr(block, "Content-Length"))
                                                                     : std::nullopt));
            return;
        }
        wait_ = Wait::None;
        silence_.stop();
        socket_->abort();
        watch_.release();
        const bool whole = response_.success() && response_.state() == HttpResponse::State::Complete;
        const bool written = whole ? file_.finish() : (closeFile(), true);
        const quint64 g = gen_;
        if (response_.status() == 416 && download_.resumable && download_.resumeFrom > 0) {
            // The server cannot continue the file: nothing of it is kept.
            host_.bodyStarts(0, QByteArray(), 0);
            if (g != gen_) return;
        }
        const QByteArray& block = response_.block();
        const int status = response_.status();

        if ((status >= 300 && status <= 303) || status == 307) {
            host_.Log_Msg(QStringLiteral("Redirect"));
        } else {
            QString text;
            if (status == 401) {
                text = Http_AutWww(block).compare("Basic", Qt::CaseInsensitive) == 0
                           ? QStringLiteral("You must provide user name and password to retrieve the resource by that URL.")
                           : QStringLiteral("This resource requires a Digital Authentication Scheme for the user "
                                            "authorization.\r\nSorry, this sample does support only for Basic "
                                            "Authentication Scheme.");
            } else if (status == 407) {
                text = Http_AutPrx(block).compare("Basic", Qt::CaseInsensitive) == 0
                           ? QStringLiteral("You must provide user name and password for the proxy authorization.")
                           : QStringLiteral("The proxy server requires the user authorization using a Digital "
                                            "Authentication Scheme.\r\nSorry, this sample does support only for "
                                            "Basic Authentication Scheme.");
            }
            if (!text.isEmpty()) {
                host_.message(text, 48, QStringLiteral("Unauthorized Request"));
                if (g != gen_) return;
            }
            host_.Log_Msg(QStringLiteral("Cerrando"));
            if (g != gen_) return;
        }

        if (!response_.success()) {
            host_.Log_Msg(Http_StatusLine(block));
            if (g != gen_) return;
            host_.downloadShort(0, expected());
            return;
        }
        if (!whole) {
            host_.downloadShort(response_.received(), expected());
            return;
        }
        if (!written) {
            host_.Log_Msg(file_.error());
            if (g != gen_) return;
            host_.downloadShort(file_.onDisk(), expected());
            return;
        }
        host_.downloadComplete(QString());
    }

    // The end of a check(): the answer, or why the server was not asked.
    void endCheck(const RemoteCheck& answer)
    {
        wait_ = Wait::None;
        silence_.stop();
        socket_->abort();
        watch_.release();
        host_.remoteChecked(answer);
    }

    TransportHost& host_;
    const TransportConfig config_;
    const HttpServer server_;
    QSslSocket* const tls_;       // the socket for https (owned as socket_), else null
    QTcpSocket* const socket_;    // wscHttp (a child of this transport)
    std::optional<ProxyServer> proxy_;   // the proxy of the server's connections, if any
    bool tunnel_ = false;         // waiting for the proxy's answer to CONNECT
    bool proxyReached_ = false;   // the TCP connection to the proxy is up
    QByteArray tunnelReply_;
    std::optional<TlsTrust> trust_;   // read at the first https connection
    QList<QSslError> sslErrors_;      // the certificate faults of the current handshake
    QTimer Timer1_;
    QTimer silence_;      // EsperaRed
    QTimer headerDeadline_;   // EsperaRed for a whole header block
    quint64 headerGen_ = 0;   // the request the header deadline is for
    Wait wait_ = Wait::None;
    quint64 gen_ = 0;     // changes with every connect(), fetch() and cancel()
    int inCall_ = 0;

    Download download_;
    QByteArray request_;
    HttpResponse response_;
    ConnectionWatch watch_;   // the connection of the answer being read
    std::optional<bool> admitted_;   // whether the body is taken (takeBody)
    bool bodyNoted_ = false;         // the run has heard of the body (noteBody)
    QString refusal_;                // why the body was not taken, when not for the file's bounds
    bool headerSeen_ = false;
    bool checking_ = false;   // the request in progress is a check() (HEAD)
    BodyFile file_;
    QByteArray buffer_;
};

}  // namespace

std::unique_ptr<Transport> createHttp2(TransportHost& host, const TransportConfig& config)
{
    return std::make_unique<Http2Transport>(host, config);
}

}  // namespace tarvex
