#pragma once
// The HTTP proxy of the network transports: setting Proxy of section CFG.
//
//   empty     every transport connects straight to the server, whatever the environment says
//             (http_proxy, all_proxy and the others are never read);
//   http://[usuario:clave@]servidor:puerto
//             every transport goes through that HTTP proxy: Http and Http2 send their requests in
//             absolute form for http and open a CONNECT tunnel for https; Ftp tunnels its control
//             and data connections through CONNECT. Usuario and clave (percent-encoded where they
//             hold ":", "@" or "/") go to the proxy as Basic authentication;
//   sistema   the proxy of the usual environment variables, chosen by the scheme of the
//             connection: http_proxy (lower case only, as libcurl reads it), https_proxy or
//             HTTPS_PROXY, ftp_proxy or FTP_PROXY, else all_proxy or ALL_PROXY; no_proxy or
//             NO_PROXY names the hosts reached directly. The same rules for every transport.
//
// The password is never part of a text that this module returns for a log line or a message.

#include <QNetworkProxyFactory>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>

namespace tarvex {

// One HTTP proxy.
struct ProxyServer {
    QString host;       // a name or an address (IPv6 without brackets)
    quint16 port = 0;
    QString user;       // empty: no authentication
    QString password;

    // "host:port" ("[v6]:port"), for log lines and messages.
    QString shown() const;
    // "http://host:port", for libcurl.
    QString address() const;
    // The value of a Proxy-Authorization header: "Basic " and base64 of user:password.
    QByteArray authorization() const;
    bool operator==(const ProxyServer&) const = default;
};

// The proxy of every connection of a run: the setting, with the environment read once when it
// says "sistema".
struct ProxyRoutes {
    enum class Mode { Direct, Fixed, System };
    Mode mode = Mode::Direct;
    ProxyServer fixed;                                   // Fixed
    std::optional<ProxyServer> http, https, ftp, all;    // System: the variables that are set
    QStringList noProxy;                                 // System: entries of no_proxy, in lower case

    // The proxy of a connection to host for a scheme ("http", "https", "ftp"); nothing when the
    // connection goes straight to the server.
    std::optional<ProxyServer> route(const QString& scheme, const QString& host) const;
};

// The routes for the toolkit's HTTP client (Http): for each connection it asks about, the proxy of
// its scheme and host, with its credentials, or no proxy at all (never the system's).
class RouteProxyFactory final : public QNetworkProxyFactory {
public:
    explicit RouteProxyFactory(ProxyRoutes routes) : routes_(std::move(routes)) {}
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;

private:
    const ProxyRoutes routes_;
};

// Reads a Proxy setting. For "sistema" the proxy variables of env are read; a variable that does
// not name an HTTP proxy makes the routes unusable. On failure returns nothing and *why says
// what is wrong, with any password written as "***".
std::optional<ProxyRoutes> proxyRoutes(const QString& setting, const QProcessEnvironment& env, QString* why);

// Why the text cannot be the setting Proxy (without reading the environment); empty when it can.
QString proxySettingProblem(const QString& setting);

// The text with the password of a proxy address written as "***", for messages.
QString maskedProxy(const QString& text);

// The line of a proxy that answered 407: it wants credentials, or refused the ones given.
QString proxyAuthLine(const ProxyServer& proxy);

// The parts of a Proxy setting the configuration dialog shows apart: the address without the
// password, and the password. joinProxyPassword puts them together again; a password without
// a user in the address gives nothing.
void splitProxyPassword(const QString& setting, QString* address, QString* password);
std::optional<QString> joinProxyPassword(const QString& address, const QString& password);

}  // namespace tarvex
