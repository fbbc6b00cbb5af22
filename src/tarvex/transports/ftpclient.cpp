#include "ftpclient.h"

#include "body_file.h"
#include "ownfile.h"
#include "program.h"
#include "textcodec.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <cctype>
#include <curl/curl.h>
#include <map>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tarvex {

namespace {

enum class Op { None, Connect, SetDir, GetDir, Enum, Download, Size, Quit };

constexpr qsizetype kMaxListing = 64 * 1024 * 1024;   // a listing larger than this is refused
constexpr long kBufferSize = 512 * 1024;              // libcurl's receive buffer (its maximum)

void initCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A folder or file name that can go into an FTP command: no control character (a CR or LF
// would start another command) and, for a segment, no separator.
bool segmentOk(const QString& s)
{
    for (QChar c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == u'/' || c == u'\\') return false;
    return true;
}

QByteArray encoded(const QString& segment) { return QUrl::toPercentEncoding(segment); }

QString opName(Op op)
{
    switch (op) {
    case Op::Connect: return QStringLiteral("conectar");
    case Op::SetDir: return QStringLiteral("cambiar de carpeta");
    case Op::GetDir: return QStringLiteral("leer la carpeta actual");
    case Op::Enum: return QStringLiteral("listar la carpeta");
    case Op::Download: return QStringLiteral("bajar el archivo");
    case Op::Size: return QStringLiteral("preguntar el tamaño del archivo");
    case Op::Quit: return QStringLiteral("cerrar la sesión");
    case Op::None: break;
    }
    return {};
}

}  // namespace

class FtpClient::Session {
public:
    explicit Session(FtpClient* owner);
    ~Session();

    // settings
    int timeoutSecs = 120;
    int idleSecs = 60;
    QString server;
    ProxyRoutes routes;

    // the session
    std::optional<FtpServer> target;   // the server of the last Connect
    std::optional<ProxyServer> proxy;  // the proxy of its connections, if any
    QStringList folder;                // current folder: segments; a leading "" means from the root
    QString pwd;
    QList<FtpFileEntry> files;
    FtpError error;
    bool mlsd = true;                  // false once the server refused MLSD
    bool pwdAgain = false;             // GetCurrentDirectory asked a second time

    Op op = Op::None;

    void start(Op kind);
    void cancel(AsyncResultStatus status, const QString& why);
    bool busyFail(Op kind);
    void failLater(Op kind, const QString& description, qint64 number = 0);
    QByteArray folderUrl(const QStringList& segments) const;
    QStringList resolve(const QString& path) const;
    // Ends the connections the session holds without a goodbye, so that libcurl never waits on
    // them when it drops them.
    void shutdownSockets();
    // A logged-in control connection is open (libcurl closes its socket when it drops it).
    bool hasSession() const { return loggedIn && !openSockets.isEmpty(); }
    void finishOk(Op kind) { finish(kind, arStatusOk); }
    void dropSession()
    {
        shutdownSockets();
        loggedIn = false;
    }
    void setOutput(std::unique_ptr<BodyFile> file) { out = std::move(file); }

    // the operation in progress
    QStringList pendingFolder;
    QString remoteName;
    QString localPath;
    qint64 expectedSize = 0;    // the size the download must have (from the listing), 0 unknown
    qint64 sizeAnswer = -1;     // the server's answer to the last FileSize, -1 when none
    QString sizeNotThere;       // the server's reply saying the file of the last FileSize is not there
    qint64 resumeFrom = 0;      // bytes of the local file that an earlier download left (REST)
    bool keepPartial = false;   // a failed download leaves what arrived
    bool announcedChecked = false;   // the server gave the size (SIZE), and it was weighed
    bool restDisowned = false;  // see FtpClient::restDisowned()

private:
    FtpClient* q;
    bool loggedIn = false;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    QTimer curlTimer;
    QTimer watchdog;
    QElapsedTimer lastHeard;
    bool timedOut = false;

    struct Watch {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
    };
    std::map<curl_socket_t, Watch> watches;
    QSet<curl_socket_t> openSockets;

    QByteArray body;
    QByteArray lastReply;      // the last line the server sent on the control connection
    QByteArray lastDirReply;   // the last 257 reply
    std::unique_ptr<BodyFile> out;   // the local file of a download
    QString writeError;
    qint64 received = 0;
    qint64 progressPending = 0;
    bool progressPosted = false;
    curl_slist* commands = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    void setup(const QByteArray& url);
    void run();
    void onSocket(curl_socket_t s, int event);
    void onTimer();
    void onWatchdog();
    void collect();
    void complete(CURLcode rc);
    void finish(Op kind, AsyncResultStatus status);
    void setError(qint64 number, const QString& detail);
    bool dropOutput(bool keep);
    void watch(curl_socket_t s, int what);
    void notifier(QSocketNotifier*& n, curl_socket_t s, QSocketNotifier::Type type, bool want);
    void heard() { lastHeard.restart(); }
    bool silentTooLong() const { return lastHeard.isValid() && lastHeard.elapsed() > qint64(idleSecs) * 1000; }

    static int socketCb(CURL*, curl_socket_t s, int what, void* userp, void*);
    static int timerCb(CURLM*, long ms, void* userp);
    static size_t headerCb(char* data, size_t size, size_t n, void* userp);
    static size_t writeCb(char* data, size_t size, size_t n, void* userp);
    static int progressCb(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t);
    static curl_socket_t openSocketCb(void* userp, curlsocktype, curl_sockaddr* addr);
    static int closeSocketCb(void* userp, curl_socket_t s);
    static int traceCb(CURL*, curl_infotype type, char* data, size_t size, void*);
};

FtpClient::Session::Session(FtpClient* owner) : q(owner)
{
    initCurl();
    multi = curl_multi_init();
    easy = curl_easy_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Session::socketCb);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Session::timerCb);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curlTimer.setSingleShot(true);
    QObject::connect(&curlTimer, &QTimer::timeout, q, [this] { onTimer(); });
    watchdog.setInterval(50);
    QObject::connect(&watchdog, &QTimer::timeout, q, [this] { onWatchdog(); });
}

FtpClient::Session::~Session()
{
    watchdog.stop();
    curlTimer.stop();
    if (op != Op::None) curl_multi_remove_handle(multi, easy);  // in progress: closed at once
    dropOutput(false);
    shutdownSockets();
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    if (commands) curl_slist_free_all(commands);
    for (auto& [s, w] : watches) {
        delete w.read;
        delete w.write;
    }
}

// --- libcurl's callbacks ---------------------------------------------------------------------

int FtpClient::Session::socketCb(CURL*, curl_socket_t s, int what, void* userp, void*)
{
    static_cast<Session*>(userp)->watch(s, what);
    return 0;
}

int FtpClient::Session::timerCb(CURLM*, long ms, void* userp)
{
    auto* self = static_cast<Session*>(userp);
    if (ms < 0)
        self->curlTimer.stop();
    else
        self->curlTimer.start(int(qMin<long>(ms, 24L * 3600 * 1000)));
    return 0;
}

size_t FtpClient::Session::headerCb(char* data, size_t size, size_t n, void* userp)
{
    auto* self = static_cast<Session*>(userp);
    const size_t len = size * n;
    self->heard();
    QByteArray line(data, qsizetype(len));
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    // Server replies start with three digits; libcurl also passes lines of its own
    // ("Content-Length: ...") for some requests.
    if (line.size() >= 3 && std::isdigit((unsigned char)line[0]) && std::isdigit((unsigned char)line[1]) &&
        std::isdigit((unsigned char)line[2])) {
        self->lastReply = line;
        if (line.startsWith("257")) self->lastDirReply = line;
    }
    return len;
}

size_t FtpClient::Session::writeCb(char* data, size_t size, size_t n, void* userp)
{
    auto* self = static_cast<Session*>(userp);
    const size_t len = size * n;
    self->heard();
    if (self->op == Op::Download && self->out) {
        if (!self->out->write(data, qsizetype(len))) {
            self->writeError = self->out->error();
            return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
        }
        self->received += qint64(len);
        return len;
    }
    if (self->body.size() + qsizetype(len) > kMaxListing) {
        self->writeError = QStringLiteral("la lista de archivos del servidor es demasiado grande");
        return 0;
    }
    self->body.append(data, qsizetype(len));
    return len;
}

int FtpClient::Session::progressCb(void* userp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t)
{
    auto* self = static_cast<Session*>(userp);
    // The size the server gave (SIZE) must fit the disk before the data comes. A download that
    // goes on after REST was weighed whole before it started (the listing's size, which a resume
    // requires): libcurl's figure here may be the whole file or only what is left of it, and
    // neither plus what the file holds is the room it needs.
    if (self->op == Op::Download && self->out && dltotal > 0 && !self->announcedChecked) {
        self->announcedChecked = true;
        if (self->resumeFrom == 0 && !self->out->admits(qint64(dltotal))) {
            self->writeError = self->out->error();
            return 1;
        }
    }
    // libcurl also calls this while it waits inside a step that it runs to the end by itself
    // (the final reply of a transfer, the goodbye of a closing connection): the silence limit
    // holds there too.
    if (self->silentTooLong()) {
        self->timedOut = true;
        return 1;
    }
    if (self->op == Op::Download && dlnow > self->progressPending) {
        self->progressPending = dlnow;
        if (!self->progressPosted) {
            self->progressPosted = true;
            // Delivered from the event loop, never from inside libcurl.
            QMetaObject::invokeMethod(
                self->q,
                [self] {
                    self->progressPosted = false;
                    emit self->q->OnDataTransferProgress(self->progressPending);
                },
                Qt::QueuedConnection);
        }
    }
    return 0;
}

curl_socket_t FtpClient::Session::openSocketCb(void* userp, curlsocktype, curl_sockaddr* addr)
{
    auto* self = static_cast<Session*>(userp);
#ifdef SOCK_CLOEXEC
    const int type = addr->socktype | SOCK_CLOEXEC;   // programs that tarvex starts do not inherit it
#else
    const int type = addr->socktype;
#endif
    const curl_socket_t s = ::socket(addr->family, type, addr->protocol);
    if (s != CURL_SOCKET_BAD) self->openSockets.insert(s);
    return s;
}

int FtpClient::Session::closeSocketCb(void* userp, curl_socket_t s)
{
    static_cast<Session*>(userp)->openSockets.remove(s);
#ifdef _WIN32
    return ::closesocket(s);
#else
    return ::close(s);
#endif
}

int FtpClient::Session::traceCb(CURL*, curl_infotype type, char* data, size_t size, void*)
{
    const char* mark = type == CURLINFO_TEXT ? "* " : type == CURLINFO_HEADER_IN ? "< " : type == CURLINFO_HEADER_OUT ? "> " : nullptr;
    if (!mark) return 0;
    QByteArray out;
    for (QByteArray line : QByteArray(data, qsizetype(size)).split('\n')) {
        if (line.isEmpty()) continue;
        // The proxy's credentials are never written out, not even in base64.
        if (line.toLower().startsWith("proxy-authorization:")) line = "Proxy-Authorization: ***";
        out += mark + line + '\n';
    }
    std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
    return 0;
}

// --- the event loop drives libcurl -------------------------------------------------------------

void FtpClient::Session::watch(curl_socket_t s, int what)
{
    if (what == CURL_POLL_REMOVE) {
        auto it = watches.find(s);
        if (it == watches.end()) return;
        notifier(it->second.read, s, QSocketNotifier::Read, false);
        notifier(it->second.write, s, QSocketNotifier::Write, false);
        watches.erase(it);
        return;
    }
    Watch& w = watches[s];
    notifier(w.read, s, QSocketNotifier::Read, what == CURL_POLL_IN || what == CURL_POLL_INOUT);
    notifier(w.write, s, QSocketNotifier::Write, what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
}

void FtpClient::Session::notifier(QSocketNotifier*& n, curl_socket_t s, QSocketNotifier::Type type, bool want)
{
    if (want) {
        if (!n) {
            n = new QSocketNotifier(qintptr(s), type, q);
            const int event = type == QSocketNotifier::Read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
            QObject::connect(n, &QSocketNotifier::activated, q, [this, s, event] { onSocket(s, event); });
        }
        n->setEnabled(true);
    } else if (n) {
        // This may run inside the notifier's own signal: disable now, delete later.
        n->setEnabled(false);
        n->deleteLater();
        n = nullptr;
    }
}

void FtpClient::Session::onSocket(curl_socket_t s, int event)
{
    if (watches.find(s) == watches.end()) return;
    int running = 0;
    curl_multi_socket_action(multi, s, event, &running);
    collect();
}

void FtpClient::Session::onTimer()
{
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    collect();
}

void FtpClient::Session::onWatchdog()
{
    if (op == Op::None) {
        watchdog.stop();
        return;
    }
    if (silentTooLong()) {
        cancel(arStatusTimeOut, QStringLiteral("el servidor no respondió en %1 segundos").arg(idleSecs));
        return;
    }
    // libcurl 7.88 can stop between two steps of an FTP transfer with no socket to watch and
    // only its connection time-out pending (when the reply to EPSV is read together with the
    // line before it, the data connection is not started). Nothing would wake it: run it.
    if (watches.empty()) {
        int running = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        curl_multi_socket_all(multi, &running);   // runs every transfer, whatever its timers say
#pragma GCC diagnostic pop
        collect();
    }
}

void FtpClient::Session::collect()
{
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy && op != Op::None) {
            const CURLcode rc = m->data.result;
            complete(rc);
            return;   // the message queue belongs to the handle that just went
        }
    }
}

// --- operations ------------------------------------------------------------------------------

QStringList FtpClient::Session::resolve(const QString& path) const
{
    QStringList result = path.startsWith(u'/') ? QStringList{QString()} : folder;
    for (const QString& part : path.split(u'/', Qt::SkipEmptyParts)) result << part;
    return result;
}

QByteArray FtpClient::Session::folderUrl(const QStringList& segments) const
{
    QByteArray url = "ftp://" + target->authority().toUtf8() + '/';
    for (const QString& s : segments) url += encoded(s) + '/';
    return url;   // a leading empty segment gives "//": from the root
}

bool FtpClient::Session::busyFail(Op kind)
{
    if (op == Op::None) return false;
    failLater(kind, QStringLiteral("otra operación está en curso"));
    return true;
}

void FtpClient::Session::failLater(Op kind, const QString& description, qint64 number)
{
    error = FtpError{number, QStringLiteral("No se pudo %1: %2").arg(opName(kind), description)};
    finish(kind, arStatusError);
}

void FtpClient::Session::setup(const QByteArray& url)
{
    curl_easy_reset(easy);
    body.clear();
    lastReply.clear();
    lastDirReply.clear();
    writeError.clear();
    received = 0;
    progressPending = 0;
    timedOut = false;
    errbuf[0] = 0;
    if (commands) {
        curl_slist_free_all(commands);
        commands = nullptr;
    }

    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERNAME, "anonymous");
    curl_easy_setopt(easy, CURLOPT_PASSWORD, "tarvex@");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, long(timeoutSecs));
    curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, long(idleSecs));
    curl_easy_setopt(easy, CURLOPT_FTP_USE_EPSV, 1L);
    curl_easy_setopt(easy, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    curl_easy_setopt(easy, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_MULTICWD));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Session::headerCb);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Session::writeCb);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Session::progressCb);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Session::openSocketCb);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Session::closeSocketCb);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    if (proxy) {
        // Both connections are tunnels through the proxy; its no_proxy was weighed by the routes.
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy->address().toUtf8().constData());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
        curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
        if (!proxy->user.isEmpty()) {
            curl_easy_setopt(easy, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy->user.toUtf8().constData());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy->password.toUtf8().constData());
        }
    } else {
        // Straight to the server: libcurl would otherwise take ftp_proxy or all_proxy.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
    }
    // TARVEX_FTP_TRACE=1: libcurl writes the conversation with the server to standard error.
    if (qEnvironmentVariableIntValue("TARVEX_FTP_TRACE") == 1) {
        curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &Session::traceCb);
        curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    }
}

void FtpClient::Session::run()
{
    lastHeard.start();
    watchdog.start();
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        watchdog.stop();
        const Op kind = op;
        op = Op::None;
        failLater(kind, QStringLiteral("error interno de libcurl"));
    }
}

void FtpClient::Session::start(Op kind)
{
    op = kind;
    switch (kind) {
    case Op::Connect:
        setup(folderUrl({}));
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        break;
    case Op::SetDir:
        setup(folderUrl(pendingFolder));
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        break;
    case Op::GetDir:
    case Op::Quit:
        // Sent before libcurl's own CWD, through its asynchronous steps (commands sent after a
        // transfer would be waited for in one blocking call). The connection is still in the
        // current folder, where the operation before left it.
        setup(folderUrl(folder));
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        commands = curl_slist_append(nullptr, kind == Op::GetDir ? "PWD" : "QUIT");
        curl_easy_setopt(easy, CURLOPT_QUOTE, commands);
        break;
    case Op::Enum:
        setup(folderUrl(folder));
        if (mlsd) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "MLSD");
        break;
    case Op::Download:
        setup(folderUrl(folder) + encoded(remoteName));
        if (resumeFrom > 0) curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, curl_off_t(resumeFrom));
        break;
    case Op::Size:
        // TYPE I and SIZE, then nothing is transferred.
        setup(folderUrl(folder) + encoded(remoteName));
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        break;
    case Op::None:
        return;
    }
    run();
}

void FtpClient::Session::complete(CURLcode result)
{
    CURLcode rc = result;
    long reply = 0;
    long tunnel = 0;     // the proxy's answer to CONNECT
    long connects = 0;   // connections made for this operation: 1 when it had to log in again
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply);
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    curl_multi_remove_handle(multi, easy);
    watchdog.stop();
    const Op kind = op;

    AsyncResultStatus status = arStatusOk;
    if (kind == Op::Quit && lastReply.startsWith("221")) rc = CURLE_OK;   // the server said goodbye
    if (rc != CURLE_OK) {
        status = (timedOut || rc == CURLE_OPERATION_TIMEDOUT) ? arStatusTimeOut : arStatusError;
        QString detail;
        if (timedOut)
            detail = QStringLiteral("el servidor no respondió en %1 segundos").arg(idleSecs);
        else if (proxy && tunnel != 0 && (tunnel < 200 || tunnel > 299))
            detail = QStringLiteral("el proxy %1 no abrió el túnel (respuesta %2)").arg(proxy->shown()).arg(tunnel);
        else if (!writeError.isEmpty())
            detail = writeError;
        else if (reply >= 400 && !lastReply.isEmpty())
            detail = kv::printable(QString::fromUtf8(lastReply));   // the server's words, on one line
        else
            detail = QString::fromUtf8(errbuf[0] ? errbuf : curl_easy_strerror(rc));
        setError(reply >= 400 ? reply : qint64(rc), detail);
        // A proxy that wants other credentials says it all in one line.
        if (proxy && tunnel == 407) error = FtpError{407, proxyAuthLine(*proxy)};
    }

    // An operation that went well was done logged in (libcurl logs in again by itself when the
    // server had closed the connection); a refused command leaves the session as it was.
    if (status == arStatusOk) loggedIn = true;

    switch (kind) {
    case Op::Connect:
        if (status != arStatusOk) {
            shutdownSockets();
            loggedIn = false;
        }
        break;
    case Op::SetDir:
        if (status == arStatusOk) folder = pendingFolder;
        break;
    case Op::GetDir:
        if (status == arStatusOk && connects > 0 && !pwdAgain) {
            // The server had closed the connection: the answer is that of the login folder.
            // Ask again on the new connection, which libcurl has taken to the current folder.
            pwdAgain = true;
            start(Op::GetDir);
            return;
        }
        if (status == arStatusOk) {
            const auto dir = parseDirectoryReply(lastDirReply);
            if (dir) {
                pwd = *dir;
            } else {
                status = arStatusError;
                setError(reply, QStringLiteral("respuesta no válida a PWD: ") + kv::printable(QString::fromUtf8(lastReply)));
            }
        }
        break;
    case Op::Enum:
        if (status == arStatusError && mlsd && writeError.isEmpty() &&
            (reply == 500 || reply == 501 || reply == 502 || reply == 504)) {
            // The server does not know MLSD: list with LIST from now on.
            mlsd = false;
            start(Op::Enum);
            return;
        }
        if (status == arStatusOk) files = parseListing(body, mlsd, kv::clock().now());
        body.clear();
        break;
    case Op::Download:
        // libcurl compares what arrived with the size the server gave (SIZE); when it gave none,
        // the listing's size is compared here.
        if (status == arStatusOk && !announcedChecked && expectedSize > 0 && resumeFrom + received != expectedSize) {
            status = arStatusError;
            setError(0, QStringLiteral("se recibieron %1 bytes de los %2 que da la lista de archivos del servidor")
                            .arg(resumeFrom + received)
                            .arg(expectedSize));
        }
        // A download that went on after REST whose data the server ended short of the length it
        // gave (the listing's size, which a resume requires to be the recorded one): a server that
        // starts further on than asked (it skips bytes) ends short by as many, so what came cannot
        // be told to sit where it belongs. The kept length is compared with the server's length
        // before anything of the file is kept, and nothing of it is.
        if (status != arStatusOk && resumeFrom > 0 && !timedOut && (rc == CURLE_PARTIAL_FILE || rc == CURLE_OK)) {
            const qint64 whole = expectedSize;
            if (whole > 0 && resumeFrom + received != whole) {
                restDisowned = true;
                setError(0, QStringLiteral("los datos terminaron con %1 de los %2 bytes del archivo después de seguir desde el "
                                           "byte %3 (REST): no se puede saber si el servidor siguió donde se le pidió, nada del "
                                           "archivo se guarda")
                                .arg(resumeFrom + received)
                                .arg(whole)
                                .arg(resumeFrom));
            }
        }
        if (!dropOutput(status == arStatusOk) && status == arStatusOk) {
            status = arStatusError;
            setError(0, writeError);
        }
        break;
    case Op::Size: {
        curl_off_t size = -1;
        if (status == arStatusOk && curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) == CURLE_OK)
            sizeAnswer = size;
        // libcurl takes a 550 to SIZE (after TYPE I) for a file that is not there.
        if (rc == CURLE_REMOTE_FILE_NOT_FOUND && reply == 550) sizeNotThere = kv::printable(QString::fromUtf8(lastReply));
        break;
    }
    case Op::Quit:
        shutdownSockets();
        loggedIn = false;
        break;
    case Op::None:
        break;
    }
    op = Op::None;
    finish(kind, status);
}

void FtpClient::Session::setError(qint64 number, const QString& detail)
{
    QString what = opName(op);
    if (op == Op::Connect && target) what += u' ' + target->authority();
    if (op == Op::SetDir) what += u' ' + pendingFolder.join(u'/');
    if (op == Op::Download || op == Op::Size) what += u' ' + remoteName;
    error = FtpError{number, QStringLiteral("No se pudo %1: %2").arg(what, detail)};
}

void FtpClient::Session::cancel(AsyncResultStatus status, const QString& why)
{
    if (op == Op::None) return;
    // Taken off in the middle: libcurl closes the connection without waiting for anything.
    curl_multi_remove_handle(multi, easy);
    watchdog.stop();
    setError(status == arStatusTimeOut ? CURLE_OPERATION_TIMEDOUT : CURLE_ABORTED_BY_CALLBACK, why);
    if (op == Op::Download) dropOutput(false);
    if (op == Op::Enum) body.clear();
    const Op kind = op;
    op = Op::None;
    finish(kind, status);
}

bool FtpClient::Session::dropOutput(bool keep)
{
    if (!out) return true;
    // A whole file is on the disk before the run gives it its final name; anything else goes.
    const bool kept = keep && out->finish();
    if (keep && !kept) writeError = out->error();
    if (!kept && keepPartial) {
        out->keep();
    } else if (!kept) {
        out->discard();
        kv::removeOwnFile(localPath);
    }
    out.reset();
    return kept || !keep;
}

// Posts the event that ends an operation (the one that just ended, or one refused at once).
void FtpClient::Session::finish(Op kind, AsyncResultStatus status)
{
    // Every end is delivered from the event loop, after the call that caused it has returned.
    QMetaObject::invokeMethod(
        q,
        [owner = q, kind, status] {
            switch (kind) {
            case Op::Connect: emit owner->OnConnect(status); break;
            case Op::SetDir: emit owner->OnSetCurrentDirectory(status); break;
            case Op::GetDir: emit owner->OnGetCurrentDirectory(status); break;
            case Op::Enum: emit owner->OnEnumFiles(status); break;
            case Op::Download: emit owner->OnDownloadFile(status); break;
            case Op::Size: emit owner->OnFileSize(status); break;
            case Op::Quit: emit owner->OnQuitSession(status); break;
            case Op::None: break;
            }
        },
        Qt::QueuedConnection);
}

void FtpClient::Session::shutdownSockets()
{
    for (curl_socket_t s : std::as_const(openSockets)) {
#ifdef _WIN32
        ::shutdown(s, SD_BOTH);
#else
        ::shutdown(s, SHUT_RDWR);
#endif
    }
}

// --- FtpClient -------------------------------------------------------------------------------

FtpClient::FtpClient(QObject* parent) : QObject(parent), s_(std::make_unique<Session>(this)) {}

FtpClient::~FtpClient() { s_.reset(); }

void FtpClient::setTimeout(int seconds) { s_->timeoutSecs = qMax(1, seconds); }
int FtpClient::timeout() const { return s_->timeoutSecs; }
void FtpClient::setIdleTimeout(int seconds) { s_->idleSecs = qMax(1, seconds); }
int FtpClient::idleTimeout() const { return s_->idleSecs; }
void FtpClient::setRemoteHost(const QString& server) { s_->server = server; }
QString FtpClient::remoteHost() const { return s_->server; }
void FtpClient::setProxyRoutes(const ProxyRoutes& routes) { s_->routes = routes; }

void FtpClient::Connect()
{
    if (s_->busyFail(Op::Connect)) return;
    s_->target = parseFtpServer(s_->server);
    s_->proxy = s_->target ? s_->routes.route(QStringLiteral("ftp"), s_->target->host) : std::nullopt;
    s_->dropSession();   // a new session replaces the old one
    s_->folder.clear();
    s_->files.clear();
    s_->pwd.clear();
    s_->mlsd = true;
    if (!s_->target) {
        s_->failLater(Op::Connect, QStringLiteral("el servidor \"%1\" no es un nombre de servidor FTP válido")
                                       .arg(s_->server));
        return;
    }
    s_->start(Op::Connect);
}

void FtpClient::SetCurrentDirectory(const QString& folder)
{
    if (s_->busyFail(Op::SetDir)) return;
    if (!s_->target) return s_->failLater(Op::SetDir, QStringLiteral("no hay sesión abierta"));
    const QStringList segments = s_->resolve(folder);
    for (const QString& seg : segments)
        if (!segmentOk(seg))
            return s_->failLater(Op::SetDir, QStringLiteral("nombre de carpeta no válido: ") + folder);
    s_->pendingFolder = segments;
    s_->start(Op::SetDir);
}

void FtpClient::GetCurrentDirectory()
{
    if (s_->busyFail(Op::GetDir)) return;
    if (!s_->target) return s_->failLater(Op::GetDir, QStringLiteral("no hay sesión abierta"));
    s_->pwdAgain = false;
    s_->start(Op::GetDir);
}

void FtpClient::EnumFiles()
{
    if (s_->busyFail(Op::Enum)) return;
    if (!s_->target) return s_->failLater(Op::Enum, QStringLiteral("no hay sesión abierta"));
    s_->start(Op::Enum);
}

void FtpClient::DownloadFile(const QString& remoteName, const QString& localPath, const DownloadLimits& limits,
                             qint64 expectedSize, qint64 resumeFrom, bool keepPartial)
{
    if (s_->busyFail(Op::Download)) return;
    if (!s_->target) return s_->failLater(Op::Download, QStringLiteral("no hay sesión abierta"));
    if (remoteName.isEmpty() || remoteName == u"." || remoteName == u".." || !segmentOk(remoteName))
        return s_->failLater(Op::Download, QStringLiteral("nombre de archivo no válido: ") + remoteName);
    auto out = std::make_unique<BodyFile>();
    if (!(resumeFrom > 0 ? out->openAt(localPath, resumeFrom, limits) : out->open(localPath, limits)))
        return s_->failLater(Op::Download, out->error());
    if (!out->admits(expectedSize)) {
        const QString why = out->error();
        out->discard();
        if (!keepPartial) kv::removeOwnFile(localPath);
        return s_->failLater(Op::Download, why);
    }
    s_->remoteName = remoteName;
    s_->localPath = localPath;
    s_->expectedSize = expectedSize;
    s_->resumeFrom = resumeFrom;
    s_->keepPartial = keepPartial;
    s_->announcedChecked = false;
    s_->restDisowned = false;
    s_->setOutput(std::move(out));
    s_->start(Op::Download);
}

void FtpClient::FileSize(const QString& remoteName)
{
    if (s_->busyFail(Op::Size)) return;
    s_->sizeAnswer = -1;
    s_->sizeNotThere.clear();
    if (!s_->target) return s_->failLater(Op::Size, QStringLiteral("no hay sesión abierta"));
    if (remoteName.isEmpty() || remoteName == u"." || remoteName == u".." || !segmentOk(remoteName))
        return s_->failLater(Op::Size, QStringLiteral("nombre de archivo no válido: ") + remoteName);
    s_->remoteName = remoteName;
    s_->start(Op::Size);
}

qint64 FtpClient::fileSize() const { return s_->sizeAnswer; }
QString FtpClient::fileNotThere() const { return s_->sizeNotThere; }

bool FtpClient::restDisowned() const { return s_->restDisowned; }

void FtpClient::Cancel() { s_->cancel(arStatusCancel, QStringLiteral("cancelado")); }

void FtpClient::QuitSession()
{
    if (s_->busyFail(Op::Quit)) return;
    if (!s_->target || !s_->hasSession()) {
        s_->finishOk(Op::Quit);
        return;
    }
    s_->start(Op::Quit);
}

bool FtpClient::busy() const { return s_->op != Op::None; }
bool FtpClient::sessionOpen() const { return s_->hasSession(); }
QString FtpClient::currentDirectory() const { return s_->pwd; }
const QList<FtpFileEntry>& FtpClient::files() const { return s_->files; }
const FtpError& FtpClient::LastError() const { return s_->error; }

std::optional<FtpFileEntry> FtpClient::file(const QString& name) const
{
    for (const FtpFileEntry& e : s_->files)
        if (e.name.compare(name, Qt::CaseInsensitive) == 0) return e;
    return std::nullopt;
}

}  // namespace tarvex
