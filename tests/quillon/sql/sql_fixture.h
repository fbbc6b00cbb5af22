#pragma once
// Shared pieces of the SQL Server component's tests: a TDS peer per test and readable QString
// output in failure messages.

#include "error.h"
#include "peer_process.h"
#include "sqlserver.h"

#include <QDir>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* out)
{
    *out << '{';
    for (qsizetype i = 0; i < list.size(); ++i) *out << (i ? ", \"" : "\"") << list[i].toStdString() << '"';
    *out << '}';
}

namespace sqltest {

// The awkward database names every listing and backup must carry unchanged.
inline QStringList awkwardDatabases()
{
    return {QStringLiteral("Años"), QStringLiteral("Ventas Año 2026"), QStringLiteral("a]b"),
            QStringLiteral("it's x"), QStringLiteral("x]]'; DROP DATABASE master --")};
}

inline std::unique_ptr<kvtest::PeerProcess> startPeer(const QStringList& extra = {})
{
    QStringList args{QStringLiteral("--login"), QStringLiteral("sa:secreto"), QStringLiteral("--login"),
                     QStringLiteral("backup:pa'ss ñ")};
    for (const QString& name : awkwardDatabases()) args << QStringLiteral("--database") << name;
    return kvtest::PeerProcess::python(QStringLiteral("tds_peer.py"), args + extra);
}

// Descriptors open in this process (sockets, files): a leak shows as a growing count.
inline int openDescriptors() { return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size()); }

inline QString local(int port) { return QStringLiteral("127.0.0.1,%1").arg(port); }

// Runs `call` and gives the AppError it throws; fails the test when it throws none.
template <typename Call>
kv::AppError errorOf(Call&& call)
{
    try {
        call();
    } catch (const kv::AppError& error) {
        return error;
    }
    ADD_FAILURE() << "no error was thrown";
    return kv::AppError(0, QString());
}

// The seconds the peer waited for the client's cancel, as the peer measured them; -1 when no
// cancel came.
inline double attentionAfter(kvtest::PeerProcess& peer)
{
    const QString s = peer.waitForErrorLine(QRegularExpression(QStringLiteral("^ATTENTION ([0-9.]+) s after ")));
    return s.isNull() ? -1 : s.toDouble();
}

}  // namespace sqltest
