#include "proxy.h"

#include "textcodec.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

namespace tarvex {

namespace {

const QString kSystem = QStringLiteral("sistema");
const QString kForm = QStringLiteral("se espera vacío, sistema o http://[usuario:clave@]servidor:puerto");
// The port of a proxy variable that gives none, as libcurl takes it.
constexpr quint16 kEnvironmentDefaultPort = 1080;

// Where the user information of an address lies: the text between the scheme's "://" (or the
// start) and the last "@". Returns false when there is none.
bool userInfo(const QString& text, qsizetype* from, qsizetype* at)
{
    const qsizetype scheme = text.indexOf(QLatin1String("://"));
    *from = scheme < 0 ? 0 : scheme + 3;
    *at = text.lastIndexOf(u'@');
    return *at >= *from;
}

// The position of the ":" between user and password, or -1.
qsizetype passwordColon(const QString& text)
{
    qsizetype from = 0, at = 0;
    if (!userInfo(text, &from, &at)) return -1;
    const qsizetype colon = text.indexOf(u':', from);
    return colon >= 0 && colon < at ? colon : -1;
}

// An http:// address of a proxy. Without a scheme (allowed for the environment) it is http; a
// missing port is defaultPort, or a fault when that is 0. On failure *why says what is wrong.
std::optional<ProxyServer> parseAddress(const QString& input, bool schemeRequired, quint16 defaultPort, QString* why)
{
    QString text = input.trimmed();
    const qsizetype scheme = text.indexOf(QLatin1String("://"));
    if (scheme < 0 && !schemeRequired) {
        text = QStringLiteral("http://") + text;
    } else if (scheme >= 0 && text.left(scheme).compare(QLatin1String("http"), Qt::CaseInsensitive) != 0) {
        *why = QStringLiteral("no es un proxy HTTP");
        return std::nullopt;
    }
    const QUrl url(text, QUrl::StrictMode);
    const QString path = url.path();
    if ((scheme < 0 && schemeRequired) || !url.isValid() || url.host().isEmpty() || (!path.isEmpty() && path != QLatin1String("/")) || url.hasQuery() ||
        url.hasFragment()) {
        *why = QStringLiteral("no es una dirección de proxy válida");
        return std::nullopt;
    }
    const int port = url.port(defaultPort == 0 ? -1 : defaultPort);
    if (port < 1 || port > 65535) {
        *why = QStringLiteral("falta el puerto del proxy");
        return std::nullopt;
    }
    ProxyServer p;
    p.host = url.host();
    p.port = quint16(port);
    p.user = url.userName(QUrl::FullyDecoded);
    p.password = url.password(QUrl::FullyDecoded);
    if (p.user.isEmpty() && !p.password.isEmpty()) {
        *why = QStringLiteral("hay clave pero falta el usuario");
        return std::nullopt;
    }
    return p;
}

// The first of the variables that is set and not blank.
QString firstSet(const QProcessEnvironment& env, std::initializer_list<const char*> names, QString* which)
{
    for (const char* name : names) {
        const QString value = env.value(QString::fromLatin1(name)).trimmed();
        if (!value.isEmpty()) {
            *which = QString::fromLatin1(name);
            return value;
        }
    }
    return {};
}

QString bare(QString host)
{
    host = host.trimmed().toLower();
    // "[::1]" becomes "::1" and "Example.COM." becomes "example.com", so hosts and entries compare
    // alike.
    if (host.startsWith(u'[') && host.endsWith(u']')) host = host.mid(1, host.size() - 2);
    while (host.endsWith(u'.')) host.chop(1);
    return host;
}

bool noProxyMatches(const QStringList& entries, const QString& hostName)
{
    const QString host = bare(hostName);
    QHostAddress address;
    const bool isAddress = address.setAddress(host);
    for (const QString& e : entries) {
        if (e == QLatin1String("*")) return true;
        if (isAddress) {
            if (e.contains(u'/')) {
                const auto subnet = QHostAddress::parseSubnet(e);
                // parseSubnet gives a negative prefix length for text it cannot read, so such an
                // entry matches nothing.
                if (subnet.second >= 0 && address.isInSubnet(subnet)) return true;
            } else if (QHostAddress other; other.setAddress(e) && other.isEqual(address)) {
                return true;
            }
            continue;
        }
        const QString domain = e.startsWith(u'.') ? e.mid(1) : e;
        // The match needs a dot boundary. "example.com" or ".example.com" matches "a.example.com"
        // and "example.com", but not "badexample.com".
        if (!domain.isEmpty() && (host == domain || host.endsWith(u'.' + domain))) return true;
    }
    return false;
}

}  // namespace

QString ProxyServer::shown() const
{
    // An IPv6 host is the only kind holding ':', so it gets brackets before the port is added.
    return (host.contains(u':') ? u'[' + host + u']' : host) + u':' + QString::number(port);
}

QString ProxyServer::address() const { return QStringLiteral("http://") + shown(); }

QByteArray ProxyServer::authorization() const
{
    return "Basic " + (user.toUtf8() + ':' + password.toUtf8()).toBase64();
}

std::optional<ProxyServer> ProxyRoutes::route(const QString& scheme, const QString& host) const
{
    switch (mode) {
    case Mode::Direct: return std::nullopt;
    case Mode::Fixed: return fixed;
    case Mode::System: break;
    }
    // no_proxy is consulted only in System mode. Within it, a scheme without its own variable
    // falls back to all; for example, an https connection with only all_proxy set uses all.
    if (noProxyMatches(noProxy, host)) return std::nullopt;
    const std::optional<ProxyServer>& own = scheme == QLatin1String("https") ? https
                                            : scheme == QLatin1String("ftp") ? ftp
                                                                             : http;
    return own ? own : all;
}

QList<QNetworkProxy> RouteProxyFactory::queryProxy(const QNetworkProxyQuery& query)
{
    const auto proxy = routes_.route(query.url().scheme().toLower(), query.peerHostName());
    // An explicit NoProxy entry keeps the toolkit from falling back to the system's proxy when no
    // route applies.
    if (!proxy) return {QNetworkProxy(QNetworkProxy::NoProxy)};
    return {QNetworkProxy(QNetworkProxy::HttpProxy, proxy->host, proxy->port, proxy->user, proxy->password)};
}

std::optional<ProxyRoutes> proxyRoutes(const QString& setting, const QProcessEnvironment& env, QString* why)
{
    ProxyRoutes r;
    const QString text = setting.trimmed();
    // Empty means Direct, and the environment is not read at all.
    if (text.isEmpty()) return r;
    if (text.compare(kSystem, Qt::CaseInsensitive) != 0) {
        QString problem;
        // The fixed address must carry its scheme and its port, because defaultPort 0 leaves no
        // default.
        const auto p = parseAddress(text, true, 0, &problem);
        if (!p) {
            *why = QStringLiteral("Proxy \"") + kv::printable(maskedProxy(text)) + QStringLiteral("\": ") + problem +
                   QStringLiteral("; ") + kForm;
            return std::nullopt;
        }
        r.mode = ProxyRoutes::Mode::Fixed;
        r.fixed = *p;
        return r;
    }
    r.mode = ProxyRoutes::Mode::System;
    const auto read = [&](std::initializer_list<const char*> names, std::optional<ProxyServer>* into) {
        QString which;
        const QString value = firstSet(env, names, &which);
        // An unset variable is not an error. The lambda returns false only for a set value that
        // fails to parse. The || chain below stops at that variable, so *why names the first bad
        // one.
        if (value.isEmpty()) return true;
        QString problem;
        *into = parseAddress(value, false, kEnvironmentDefaultPort, &problem);
        if (!*into)
            *why = QStringLiteral("Proxy sistema: la variable %1=\"%2\" %3 (se espera http://[usuario:clave@]servidor:puerto)")
                       .arg(which, kv::printable(maskedProxy(value)), problem);
        return bool(*into);
    };
    // http_proxy only in lower case: a CGI environment sets HTTP_PROXY from a request's header.
    if (!read({"http_proxy"}, &r.http) || !read({"https_proxy", "HTTPS_PROXY"}, &r.https) ||
        !read({"ftp_proxy", "FTP_PROXY"}, &r.ftp) || !read({"all_proxy", "ALL_PROXY"}, &r.all))
        return std::nullopt;
    QString which;
    const QString noProxy = firstSet(env, {"no_proxy", "NO_PROXY"}, &which);
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    // Commas and blanks both separate entries. For example, "localhost, .corp.example" gives
    // "localhost" and ".corp.example"; the leading dot is handled when matching.
    for (const QString& e : noProxy.split(separators, Qt::SkipEmptyParts)) r.noProxy << bare(e);
    return r;
}

QString proxySettingProblem(const QString& setting)
{
    const QString text = setting.trimmed();
    // Gives the same verdict as proxyRoutes on the setting itself. Environment variables are left
    // unchecked.
    if (text.isEmpty() || text.compare(kSystem, Qt::CaseInsensitive) == 0) return {};
    QString why;
    return parseAddress(text, true, 0, &why) ? QString() : why + QStringLiteral("; ") + kForm;
}

QString maskedProxy(const QString& text)
{
    const qsizetype colon = passwordColon(text);
    if (colon < 0) return text;
    return text.left(colon + 1) + QStringLiteral("***") + text.mid(text.lastIndexOf(u'@'));
}

QString proxyAuthLine(const ProxyServer& proxy)
{
    if (proxy.user.isEmpty())
        return QStringLiteral("El proxy %1 pide usuario y clave (407 Proxy Authentication Required)").arg(proxy.shown());
    return QStringLiteral("El proxy %1 no aceptó el usuario \"%2\" y su clave (407 Proxy Authentication Required)")
        .arg(proxy.shown(), kv::printable(proxy.user));
}

void splitProxyPassword(const QString& setting, QString* address, QString* password)
{
    const qsizetype colon = passwordColon(setting);
    if (colon < 0) {
        *address = setting;
        password->clear();
        return;
    }
    const qsizetype at = setting.lastIndexOf(u'@');
    *password = QUrl::fromPercentEncoding(setting.mid(colon + 1, at - colon - 1).toUtf8());
    *address = setting.left(colon) + setting.mid(at);
}

std::optional<QString> joinProxyPassword(const QString& address, const QString& password)
{
    if (password.isEmpty()) return address;
    qsizetype from = 0, at = 0;
    // An address with an empty user before "@" cannot take a password.
    if (!userInfo(address, &from, &at) || at == from) return std::nullopt;
    const qsizetype colon = passwordColon(address);
    // Any password already in the address is dropped, since the user is cut at its colon.
    const QString user = address.mid(from, (colon < 0 ? at : colon) - from);
    // Percent-encoding keeps a ':', '@' or '/' in the password from changing how the address
    // parses.
    return address.left(from) + user + u':' + QString::fromLatin1(QUrl::toPercentEncoding(password)) + address.mid(at);
}

}  // namespace tarvex
