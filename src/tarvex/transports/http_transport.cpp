// Http (TipCon 2): each BAJA is one GET through the toolkit's HTTP client.
//
// The status label follows the request ("Conectando...", "Conectado", the progress, then
// "Desconectando..." once the answer is complete; a failure clears it); the body
// goes to the temporary file as it arrives; at the end the Content-Length decides whether the file
// is complete. Redirects are followed as the toolkit's safe default does (never from https to
// http, at most kMaxRedirects); an answer other than 2xx, a network error, a server certificate
// that does not verify, a write error and a server silent for EsperaRed seconds are failed
// downloads, each logged before the "incompleto" line. The proxy of the setting Proxy, or none:
// the toolkit asks for each connection (a redirect to another server included). A dry run's check
// is a HEAD of the same address under the same rules.

#include "body_file.h"
#include "head_check.h"
#include "http_parse.h"
#include "http_transports.h"
#include "ownfile.h"
#include "resume.h"
#include "tls_trust.h"

#include <QAuthenticator>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <optional>

namespace tarvex {

namespace {

constexpr qsizetype kReadBlock = 256 * 1024;
constexpr int kMaxRedirects = 10;
// How much of the body the client may hold before it is read (the rest waits in the socket).
constexpr qint64 kClientBuffer = 2 * 1024 * 1024;
constexpr qint64 kMaxErrorPage = 1024 * 1024;

class HttpTransport final : public QObject, public Transport {
public:
    HttpTransport(TransportHost& host, TransportConfig config) : host_(host), config_(std::move(config))
    {
        // Only the server the settings name is ever contacted, through the proxy of the setting
        // Proxy when there is one; never a proxy of the environment unless Proxy says "sistema".
        manager_.setProxyFactory(new RouteProxyFactory(config_.proxy));
        QObject::connect(&manager_, &QNetworkAccessManager::proxyAuthenticationRequired, this,
                         [this](const QNetworkProxy& proxy, QAuthenticator* auth) {
                             // The credentials of the setting, once: asked again, they were refused
                             // (the reply then ends with ProxyAuthenticationRequiredError).
                             if (proxyAuthGiven_ || proxy.user().isEmpty()) return;
                             proxyAuthGiven_ = true;
                             auth->setUser(proxy.user());
                             auth->setPassword(proxy.password());
                         });
        silence_.setSingleShot(true);
        QObject::connect(&silence_, &QTimer::timeout, this, [this] { fail(silenceLine(config_.waitSeconds)); });
    }

    ~HttpTransport() override { dropReply(); }

    void connect() override
    {
        // Http needs no CONN (the run never queues one); hand on all the same.
        QTimer::singleShot(0, this, [this, g = ++gen_] {
            if (g == gen_) host_.connected();
        });
    }

    void fetch(const Download& d) override
    {
        ++gen_;
        dropReply();
        download_ = d;
        received_ = 0;
        expected_ = 0;
        discarded_ = 0;
        bodyTaken_ = false;
        shown_.clear();
        progressClock_.invalidate();
        sslErrors_.clear();
        proxyAuthGiven_ = false;
        checking_ = false;
        QNetworkRequest request;
        if (const QString why = prepare(d, &request); !why.isEmpty()) {
            failSoon(why);
            return;
        }
        if (!(d.resumeFrom > 0 ? file_.openAt(d.tempPath, d.resumeFrom, limitsOf(config_, d))
                               : file_.open(d.tempPath, limitsOf(config_, d)))) {
            failSoon(file_.error());
            return;
        }
        if (d.resumeFrom > 0) {
            // The rest of the file, if it is still the one the earlier run had; else all of it.
            request.setRawHeader("Range", "bytes=" + QByteArray::number(d.resumeFrom) + '-');
            request.setRawHeader("If-Range", d.validator);
        }
        reply_ = manager_.get(request);
        reply_->setReadBufferSize(kClientBuffer);
        QNetworkReply* r = reply_;
        QObject::connect(r, &QNetworkReply::socketStartedConnecting, this, [this] { state(QStringLiteral("Conectando...")); });
        QObject::connect(r, &QNetworkReply::requestSent, this, [this] { state(QStringLiteral("Conectado")); });
        QObject::connect(r, &QNetworkReply::redirected, this, [this] { armSilence(); });
        // Nothing ignores these: the handshake fails, and the reply ends with the error.
        QObject::connect(r, &QNetworkReply::sslErrors, this, [this](const QList<QSslError>& e) { sslErrors_ = e; });
        QObject::connect(r, &QNetworkReply::metaDataChanged, this, [this] { armSilence(); });
        QObject::connect(r, &QNetworkReply::readyRead, this, &HttpTransport::onReadyRead);
        QObject::connect(r, &QNetworkReply::finished, this, &HttpTransport::onFinished);
        armSilence();
    }

    // HEAD of the same address, through the same proxy and trust, following redirects as a GET
    // does; the answer is read as a GET's would be (see headAnswer).
    bool check(const Download& d) override
    {
        ++gen_;
        dropReply();
        checking_ = true;
        download_ = d;
        shown_.clear();
        sslErrors_.clear();
        proxyAuthGiven_ = false;
        QNetworkRequest request;
        if (const QString why = prepare(d, &request); !why.isEmpty()) {
            failSoon(why);
            return true;
        }
        reply_ = manager_.head(request);
        QNetworkReply* r = reply_;
        QObject::connect(r, &QNetworkReply::redirected, this, [this] { armSilence(); });
        QObject::connect(r, &QNetworkReply::sslErrors, this, [this](const QList<QSslError>& e) { sslErrors_ = e; });
        QObject::connect(r, &QNetworkReply::metaDataChanged, this, [this] { armSilence(); });
        QObject::connect(r, &QNetworkReply::finished, this, &HttpTransport::onChecked);
        armSilence();
        return true;
    }

    void cancel() override
    {
        ++gen_;
        silence_.stop();
        const bool fetching = reply_ || file_.isOpen();
        dropReply();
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
    // The request for a download's address, or why there can be none (an address that is not
    // http(s), a CertCA that cannot be used).
    QString prepare(const Download& d, QNetworkRequest* request)
    {
        const QUrl url(d.url, QUrl::TolerantMode);
        const bool https = url.scheme() == QLatin1String("https");
        if (!url.isValid() || (!https && url.scheme() != QLatin1String("http")) || url.host().isEmpty())
            return QStringLiteral("Dirección no válida: %1").arg(d.url);
        if (https) {
            if (!trust_) trust_ = loadTlsTrust(config_.caFile);
            if (!trust_->error.isEmpty()) return trust_->error;
        }
        *request = QNetworkRequest(url);
        if (https) request->setSslConfiguration(trust_->config);
        request->setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        request->setMaximumRedirectsAllowed(kMaxRedirects);
        // The package as it lies on the server: no compression on the way, so the Content-Length
        // is the size of the file.
        request->setRawHeader("Accept-Encoding", "identity");
        return QString();
    }

    // The end of a HEAD: a refused redirect or a status is the server's answer, as for a GET;
    // any other failure means the server was not asked.
    void onChecked()
    {
        if (!reply_) return;
        RemoteCheck answer;
        const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        switch (reply_->error()) {
        case QNetworkReply::InsecureRedirectError:
            answer = {RemoteCheck::Answer::Fails, -1,
                      QStringLiteral("redirección de https a http rechazada: %1").arg(Http_StatusLine(reply_->rawHeader("Location")))};
            break;
        case QNetworkReply::TooManyRedirectsError:
            answer = {RemoteCheck::Answer::Fails, -1, reply_->errorString()};
            break;
        case QNetworkReply::SslHandshakeFailedError:
            answer.why = tlsFailureLine(reply_->url().host(), sslErrors_, reply_->errorString());
            break;
        default:
            if (status.isValid()) {
                answer = headAnswer(status.toInt(), statusLine(),
                                    reply_->hasRawHeader("Content-Length") ? std::optional(reply_->rawHeader("Content-Length"))
                                                                           : std::nullopt);
            } else {
                answer.why = reply_->errorString();
            }
        }
        endCheck(answer);
    }

    void endCheck(const RemoteCheck& answer)
    {
        silence_.stop();
        dropReply();
        checking_ = false;
        const quint64 g = gen_;
        setStatus(QString());
        if (g != gen_) return;
        host_.remoteChecked(answer);
    }

    void armSilence() { silence_.start(std::max(1, config_.waitSeconds) * 1000); }

    void state(const QString& text)
    {
        armSilence();
        shown_ = text;
        host_.setStatus(text);
    }

    void dropReply()
    {
        if (!reply_) return;
        QNetworkReply* r = reply_;
        reply_ = nullptr;
        r->disconnect(this);
        // A reply that has failed already is only deleted (deleting it ends its transfer).
        if (r->isRunning() && r->error() == QNetworkReply::NoError) r->abort();
        r->deleteLater();
    }

    int statusCode() const { return reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

    // The Content-Length of the answer: 0 when it is missing or not a number.
    qint64 announced() const
    {
        if (!reply_->hasRawHeader("Content-Length")) return 0;
        return std::max<qint64>(0, parseContentLength(reply_->rawHeader("Content-Length")));
    }

    // An HTTP/1 answer that says neither its length nor that it comes in chunks ends with the
    // close of the connection, and the toolkit reports a reset there exactly like an orderly
    // close: such a body could be cut short without anybody knowing. It is not taken.
    bool unframed() const
    {
        if (reply_->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool()) return false;
        if (reply_->hasRawHeader("Content-Length")) return false;
        return !reply_->rawHeader("Transfer-Encoding").toLower().contains("chunked");
    }

    void failUnframed()
    {
        fail(unframedLine());
    }

    // Takes what the client holds into the file. False when the download has ended.
    bool drain()
    {
        if (buffer_.size() < kReadBlock) buffer_.resize(kReadBlock);
        for (;;) {
            const qint64 n = reply_->read(buffer_.data(), kReadBlock);
            if (n <= 0) return true;
            if (!file_.write(buffer_.constData(), qsizetype(n))) {
                received_ = file_.onDisk();   // what reached the file
                fail(file_.error());
                return false;
            }
            received_ += n;
        }
    }

    void showProgress(bool last)
    {
        if (!last && progressClock_.isValid() && progressClock_.elapsed() < 100) return;
        progressClock_.start();
        const QString text = progressText(received_, expected_);
        if (text == shown_) return;
        shown_ = text;
        host_.setStatus(text);
    }

    void onReadyRead()
    {
        if (!reply_) return;
        armSilence();
        if (received_ == 0) {
            const int status = statusCode();
            if (status < 200 || status > 299) {
                // The page of an error answer is never used: it is read and dropped, and the
                // answer ends with the reply (dropping the reply half-way upsets the toolkit).
                // A page without end is cut at kMaxErrorPage.
                discarded_ += reply_->skip(reply_->bytesAvailable());
                if (discarded_ > kMaxErrorPage) failStatus();
                return;
            }
            if (unframed()) {
                failUnframed();
                return;
            }
            expected_ = announced();
            if (!bodyTaken_ && !takeBody()) return;
        }
        if (!drain()) return;
        showProgress(false);
    }

    void onFinished()
    {
        if (!reply_) return;
        switch (reply_->error()) {
        case QNetworkReply::SslHandshakeFailedError:
            fail(tlsFailureLine(reply_->url().host(), sslErrors_, reply_->errorString()));
            return;
        case QNetworkReply::ProxyAuthenticationRequiredError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
        case QNetworkReply::UnknownProxyError:
            // Only with a proxy of the setting: a 407 from the server itself is an answer like any other.
            if (const auto proxy = config_.proxy.route(reply_->url().scheme(), reply_->url().host())) {
                failWith(proxyFailureLine(*proxy), 0, 0);
                return;
            }
            break;
        case QNetworkReply::InsecureRedirectError:
            fail(QStringLiteral("Redirección de https a http rechazada: %1")
                     .arg(Http_StatusLine(reply_->rawHeader("Location"))));
            return;
        default:
            break;
        }
        const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
            failStatus();
            return;
        }
        if (reply_->error() != QNetworkReply::NoError) {
            if (!drain()) return;
            // A body cut short by the server's close needs no line of its own: the "incompleto"
            // line says it.
            const bool cutShort = reply_->error() == QNetworkReply::RemoteHostClosedError && received_ > 0 &&
                                  received_ < expected_;
            fail(cutShort ? QString() : reply_->errorString());
            return;
        }
        if (unframed()) {
            failUnframed();
            return;
        }
        expected_ = announced();
        if (!bodyTaken_ && !takeBody()) return;
        if (!drain()) return;
        showProgress(true);
        // The answer is complete and the client lets the connection go.
        setStatus(QStringLiteral("Desconectando..."));
        silence_.stop();
        dropReply();
        const bool written = file_.finish();
        const quint64 g = gen_;
        if (!written) {
            host_.Log_Msg(file_.error());
            if (g != gen_) return;
            host_.downloadShort(file_.onDisk(), expected_);
            return;
        }
        if (received_ < expected_) {
            host_.downloadShort(received_, expected_);
            return;
        }
        host_.downloadComplete(QString());
    }

    // The body of a 2xx answer is about to be written: a 206 goes on after what the file holds
    // once its Content-Range fits, anything else is the whole file from the start. Its announced
    // length must fit the file's bounds. False when the download has failed.
    bool takeBody()
    {
        bodyTaken_ = true;
        const qint64 from = download_.resumeFrom;
        qint64 total = expected_;
        if (statusCode() == 206) {
            const QString why = from <= 0 ? QStringLiteral("El servidor mandó una parte del archivo (206) que no se le pidió")
                                          : resume::contentRangeProblem(reply_->rawHeader("Content-Range"), from,
                                                                        download_.resumeTotal);
            if (!why.isEmpty()) {
                // Nothing of the file is kept: the server cannot be trusted to continue it.
                const quint64 g = gen_;
                host_.Log_Msg(why);
                if (g != gen_ || !reply_) return false;
                if (download_.resumable) host_.bodyStarts(0, QByteArray(), 0);
                if (g == gen_ && reply_) failWith(QString(), 0, expected_);
                return false;
            }
            total = download_.resumeTotal;
        } else if (from > 0 && !file_.restart()) {
            fail(file_.error());
            return false;
        }
        if (!file_.admits(total)) {
            fail(file_.error());
            return false;
        }
        // The file is ready for the body before the run hears of it: its log lets events run,
        // and with them the reading of the body.
        const quint64 g = gen_;
        const bool ranged = statusCode() == 206;
        if (from > 0 && !ranged) {
            // The file changed on the server, or the server does not continue files.
            host_.Log_Msg(QStringLiteral("El servidor manda %1 entero: se baja desde el principio").arg(download_.file));
            if (g != gen_ || !reply_) return false;
        }
        if (download_.resumable) {
            const QByteArray validator = resume::validatorOf(reply_->rawHeader("ETag"), reply_->rawHeader("Last-Modified"));
            host_.bodyStarts(ranged ? from : 0, validator.isEmpty() && ranged ? download_.validator : validator, total);
            if (g != gen_ || !reply_) return false;
        }
        return true;
    }

    // The line of the proxy of the reply's address that could not be used.
    QString proxyFailureLine(const ProxyServer& proxy) const
    {
        if (reply_->error() == QNetworkReply::ProxyAuthenticationRequiredError) return proxyAuthLine(proxy);
        return QStringLiteral("No se pudo usar el proxy %1: %2").arg(proxy.shown(), reply_->errorString());
    }

    // An answer other than 2xx: its status line, then the "incompleto" line with nothing received.
    void failStatus()
    {
        if (statusCode() == 416 && download_.resumable && download_.resumeFrom > 0) {
            // The server cannot continue the file: nothing of it is kept.
            const quint64 g = gen_;
            host_.bodyStarts(0, QByteArray(), 0);
            if (g != gen_ || !reply_) return;
        }
        failWith(statusLine(), 0, announced());
    }

    // The status line of the answer, fit for the log.
    QString statusLine() const
    {
        const QByteArray reason = reply_->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
        const bool http2 = reply_->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
        QByteArray line = (http2 ? "HTTP/2 " : "HTTP/1.1 ") + QByteArray::number(statusCode());
        if (!reason.isEmpty()) line += ' ' + reason;
        return Http_StatusLine(line);
    }

    // Any other failure: the line that says why, then the "incompleto" line.
    void fail(const QString& line)
    {
        if (checking_) endCheck({RemoteCheck::Answer::Unasked, -1, line});
        else failWith(line, received_, expected_);
    }

    // Drops the transfer, logs the line (when there is one) and ends with the "incompleto" line
    // of these counts. Each host call may start the next transfer: nothing more is done then.
    void failWith(const QString& line, qint64 received, qint64 expected)
    {
        silence_.stop();
        dropReply();
        if (download_.resumable) file_.keep();
        else file_.discard();
        const quint64 g = gen_;
        setStatus(QString());
        if (g != gen_) return;
        if (!line.isEmpty()) {
            host_.Log_Msg(line);
            if (g != gen_) return;
        }
        host_.downloadShort(received, expected);
    }

    void setStatus(const QString& text)
    {
        if (text == shown_) return;
        shown_ = text;
        host_.setStatus(text);
    }

    void failSoon(const QString& line)
    {
        QTimer::singleShot(0, this, [this, line, g = gen_] {
            if (g == gen_) fail(line);
        });
    }

    TransportHost& host_;
    const TransportConfig config_;
    QNetworkAccessManager manager_;   // Inet1
    QPointer<QNetworkReply> reply_;
    QTimer silence_;                  // EsperaRed
    quint64 gen_ = 0;                 // changes with every fetch() and cancel()
    std::optional<TlsTrust> trust_;   // read at the first https download
    QList<QSslError> sslErrors_;      // the certificate faults of the download's handshake
    bool proxyAuthGiven_ = false;     // the proxy's credentials were handed over for this download
    bool checking_ = false;           // the request in progress is a check() (HEAD)

    Download download_;
    BodyFile file_;
    QByteArray buffer_;
    qint64 received_ = 0;
    qint64 expected_ = 0;
    qint64 discarded_ = 0;            // bytes of an error page, dropped
    bool bodyTaken_ = false;          // the 2xx answer's body was weighed (takeBody)
    QString shown_;                   // what the status label shows
    QElapsedTimer progressClock_;
};

}  // namespace

std::unique_ptr<Transport> createHttp(TransportHost& host, const TransportConfig& config)
{
    return std::make_unique<HttpTransport>(host, config);
}

}  // namespace tarvex
