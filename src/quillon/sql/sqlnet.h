#pragma once
// Where a SQL Server is: the server names users type, and the SQL Server Browser protocol
// (UDP, port 1434 by default) that lists a host's instances and gives an instance's TCP port.

#include "sqlserver.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace quillon {

// A server name taken apart. Forms: "host", "host,port", "host\instance", "host\instance,port"
// (the port wins), "" / "." / "(local)" for this machine; an optional "tcp:" in front.
struct SqlServerAddress {
    QString host;       // never empty ("localhost" for this machine)
    int port = 0;       // 0 when the name gives none
    QString instance;   // empty for the default instance
};
// Throws kv::AppError(SqlErrInvalid) for a port that is not a number from 1 to 65535.
SqlServerAddress parseServerName(const QString& server);

// One instance as a SQL Server Browser describes it.
struct SqlInstanceInfo {
    QString serverName;
    QString instanceName;
    int tcpPort = 0;    // 0 when the instance does not listen on TCP
    // "SERVER" for the default instance (MSSQLSERVER), "SERVER\INSTANCE" otherwise.
    QString displayName() const;
};

// The instances of one browser answer (0x05, length, "ServerName;X;InstanceName;Y;...;;"...).
// Anything that is not such an answer gives an empty list.
QList<SqlInstanceInfo> parseBrowserAnswer(const QByteArray& datagram);

// Asks the hosts of options.browseHosts (and the local network when options.browseBroadcast is
// set) for their instances and waits at most options.browseTimeoutMs. The names are sorted
// without regard to case, duplicates removed. Nothing found or any failure: an empty list.
QStringList browseSqlServers(const SqlOptions& options);

// The TCP port of one named instance on a host, asked on options.browsePort; 0 when no answer
// gives it within options.browseTimeoutMs.
int lookupInstancePort(const QString& host, const QString& instance, const SqlOptions& options);

}  // namespace quillon
