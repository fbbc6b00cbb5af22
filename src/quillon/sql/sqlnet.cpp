/*
 * Takes apart the server names users type and speaks the SQL Server Browser's UDP protocol.
 * browseSqlServers and lookupInstancePort each resolve their hosts into Targets, build a request
 * and pass both to exchange. exchange sends the datagrams and hands each answer from an expected
 * sender to a callback, which parses it with parseBrowserAnswer. Browsing collects every display
 * name and waits out the time; a lookup stops at the first answer that gives the instance's TCP
 * port. parseServerName works alone, before any lookup.
 */
#include "sqlnet.h"

#include "error.h"
#include "textcodec.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkDatagram>
#include <QThread>
#include <QUdpSocket>

#include <algorithm>
#include <functional>

namespace quillon {

namespace {

constexpr char kRequestAll = 0x03;       // CLNT_UCAST_EX: every instance of the host
constexpr char kRequestBroadcast = 0x02; // CLNT_BCAST_EX: every instance on the network
constexpr char kRequestInstance = 0x04;  // CLNT_UCAST_INST: one instance
constexpr unsigned char kAnswer = 0x05;  // SVR_RESP

// The empty name, "." and "(local)" in any case all mean this machine; callers turn them into
// "localhost".
bool isLocalAlias(const QString& host)
{
    return host.isEmpty() || host == QLatin1String(".") || host.compare(QLatin1String("(local)"), Qt::CaseInsensitive) == 0;
}

// One host being asked: its addresses, and whether any of them has answered, so exchange can stop
// once every host has.
struct Target {
    QList<QHostAddress> addresses;
    bool answered = false;
};

// A literal IPv4 or IPv6 address skips the name lookup; a name that does not resolve gives an
// empty list, which callers treat as nothing to ask.
QList<QHostAddress> resolve(const QString& host)
{
    QHostAddress literal;
    if (literal.setAddress(host)) return {literal};
    return QHostInfo::fromName(host).addresses();
}

// Sends `request` to every address of every target (and, when asked, as a broadcast) and hands
// each answer to `onAnswer` until the time is up, every target has answered (without a
// broadcast) or `onAnswer` says it has what it needs.
void exchange(QList<Target>& targets, const QByteArray& request, int port, bool broadcast, int timeoutMs,
              const std::function<bool(const QByteArray&)>& onAnswer)
{
    // A port outside 1 to 65535 ends the exchange with no answers instead of being wrapped by the
    // quint16 conversion below.
    if (port <= 0 || port > 65535) return;
    QUdpSocket socket;
    // A broadcast needs an IPv4 socket; otherwise one socket serves both address families.
    if (broadcast || !socket.bind(QHostAddress::Any, 0)) {
        if (!socket.bind(QHostAddress::AnyIPv4, 0)) return;
    }
    bool sent = false;
    for (Target& target : targets)
        for (const QHostAddress& address : target.addresses)
            sent |= socket.writeDatagram(request, address, quint16(port)) >= 0;
    if (broadcast) sent |= socket.writeDatagram(request, QHostAddress::Broadcast, quint16(port)) >= 0;
    // When no datagram went out, waiting would only use up the whole time-out.
    if (!sent) return;

    // A negative time-out counts as zero: answers already pending are still read once before the
    // deadline check returns.
    QDeadlineTimer deadline(std::max(timeoutMs, 0));
    for (;;) {
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = socket.receiveDatagram();
            const QHostAddress sender = datagram.senderAddress();
            // With a broadcast any sender counts; otherwise an answer from an address of no target
            // is dropped. TolerantConversion lets an IPv4-mapped IPv6 sender match a plain IPv4
            // address.
            bool known = broadcast;
            for (Target& target : targets)
                for (const QHostAddress& address : target.addresses)
                    if (address.isEqual(sender, QHostAddress::TolerantConversion)) {
                        target.answered = true;
                        known = true;
                    }
            if (known && onAnswer(datagram.data())) return;
        }
        // Without a broadcast the wait ends once each target has answered; with one it runs to the
        // deadline, since the responders are not known in advance.
        if (!broadcast && std::all_of(targets.begin(), targets.end(), [](const Target& t) { return t.answered; }))
            return;
        const qint64 left = deadline.remainingTime();
        if (left <= 0) return;
        // Waits at most 100 ms at a time, so the deadline and the answers are checked often.
        if (!socket.waitForReadyRead(int(std::min<qint64>(left, 100))) &&
            socket.error() != QAbstractSocket::SocketTimeoutError)
            QThread::msleep(20);  // an error (an ICMP "unreachable") must not make this loop spin
    }
}

}  // namespace

SqlServerAddress parseServerName(const QString& server)
{
    QString text = server.trimmed();
    // The port after the comma is cut off first, so "tcp:host\inst,1450" gives port 1450, instance
    // "inst" and host "host".
    if (text.startsWith(QLatin1String("tcp:"), Qt::CaseInsensitive)) text = text.mid(4).trimmed();
    SqlServerAddress address;
    const qsizetype comma = text.indexOf(QLatin1Char(','));
    if (comma >= 0) {
        bool ok = false;
        const int port = text.mid(comma + 1).trimmed().toInt(&ok);
        // toInt fails on empty or non-numeric text, so "host," throws as well.
        if (!ok || port < 1 || port > 65535)
            throw kv::AppError(SqlErrInvalid, QStringLiteral("Invalid server name '%1': the port must be a number from 1 to 65535").arg(server));
        address.port = port;
        text = text.left(comma).trimmed();
    }
    const qsizetype slash = text.indexOf(QLatin1Char('\\'));
    if (slash >= 0) {
        address.instance = text.mid(slash + 1).trimmed();
        text = text.left(slash).trimmed();
    }
    address.host = isLocalAlias(text) ? QStringLiteral("localhost") : text;
    return address;
}

QString SqlInstanceInfo::displayName() const
{
    // An empty instance name, or MSSQLSERVER in any case, shows as the bare server name.
    if (instanceName.isEmpty() || instanceName.compare(QLatin1String("MSSQLSERVER"), Qt::CaseInsensitive) == 0)
        return serverName;
    return serverName + QLatin1Char('\\') + instanceName;
}

QList<SqlInstanceInfo> parseBrowserAnswer(const QByteArray& datagram)
{
    QList<SqlInstanceInfo> found;
    // Layout: a type byte, a little-endian 16-bit length, then the text; bytes 05 1A 00 give
    // length 26. A length beyond the datagram is cut to what arrived.
    if (datagram.size() < 3 || static_cast<unsigned char>(datagram[0]) != kAnswer) return found;
    const int length = static_cast<unsigned char>(datagram[1]) | (static_cast<unsigned char>(datagram[2]) << 8);
    const QString text = kv::bytesToText(QByteArrayView(datagram.constData() + 3, std::min<qsizetype>(length, datagram.size() - 3)));
    // Records end with ";;" and alternate key and value inside; a trailing key without a value is
    // ignored. A record without ServerName is dropped, and a tcp value that is not a number gives
    // port 0.
    for (const QString& record : text.split(QStringLiteral(";;"), Qt::SkipEmptyParts)) {
        const QStringList parts = record.split(QLatin1Char(';'));
        SqlInstanceInfo info;
        for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
            const QString& key = parts[i];
            const QString& value = parts[i + 1];
            if (key.compare(QLatin1String("ServerName"), Qt::CaseInsensitive) == 0) info.serverName = value.trimmed();
            else if (key.compare(QLatin1String("InstanceName"), Qt::CaseInsensitive) == 0) info.instanceName = value.trimmed();
            else if (key.compare(QLatin1String("tcp"), Qt::CaseInsensitive) == 0) info.tcpPort = value.trimmed().toInt();
        }
        if (!info.serverName.isEmpty()) found << info;
    }
    return found;
}

QStringList browseSqlServers(const SqlOptions& options)
{
    QStringList names;
    try {
        QList<Target> targets;
        for (const QString& host : options.browseHosts) {
            const QString name = isLocalAlias(host.trimmed()) ? QStringLiteral("localhost") : host.trimmed();
            Target target;
            target.addresses = resolve(name);
            // Hosts that do not resolve are left out; with none left and no broadcast, nothing is
            // sent.
            if (!target.addresses.isEmpty()) targets << target;
        }
        if (targets.isEmpty() && !options.browseBroadcast) return names;
        const QByteArray request(1, options.browseBroadcast ? kRequestBroadcast : kRequestAll);
        exchange(targets, request, options.browsePort, options.browseBroadcast, options.browseTimeoutMs,
                 [&names](const QByteArray& answer) {
                     for (const SqlInstanceInfo& info : parseBrowserAnswer(answer)) names << info.displayName();
                     // False keeps listening: several hosts or broadcast responders may answer
                     // within the time.
                     return false;
                 });
    } catch (...) {
        // Discovery is a convenience: whatever goes wrong, the list is just shorter.
    }
    // Case-insensitive order with case-sensitive ties puts names that differ only in case side by
    // side, so the loop below keeps the first; "SRV" comes before "srv".
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
    QStringList unique;
    for (const QString& name : names)
        if (unique.isEmpty() || unique.last().compare(name, Qt::CaseInsensitive) != 0) unique << name;
    return unique;
}

int lookupInstancePort(const QString& host, const QString& instance, const SqlOptions& options)
{
    // A single target, so exchange ends as soon as this host answers, even when the answer lacks
    // the port.
    QList<Target> targets{Target{resolve(host), false}};
    if (targets.first().addresses.isEmpty()) return 0;
    QByteArray request(1, kRequestInstance);
    // The request is the type byte, the instance name cut to 32 UTF-8 bytes, and a closing NUL.
    request += instance.toUtf8().left(32);
    request += '\0';
    int port = 0;
    exchange(targets, request, options.browsePort, false, options.browseTimeoutMs, [&](const QByteArray& answer) {
        for (const SqlInstanceInfo& info : parseBrowserAnswer(answer))
            if (info.instanceName.compare(instance, Qt::CaseInsensitive) == 0 && info.tcpPort > 0) {
                port = info.tcpPort;
                return true;
            }
        return false;
    });
    return port;
}

}  // namespace quillon
