#pragma once
// The certificate checks of the https connections of both HTTP transports.
//
// A server's certificate must chain to an authority of the system's trust store or of the PEM file
// that CertCA names, must be within its dates, and must name the host the connection was made to
// (the name or address in Srv). A certificate that does not verify fails the connection; there is
// no way to accept it anyway.

#include <QList>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>

namespace tarvex {

struct TlsTrust {
    QSslConfiguration config;   // for the connections: the peer verified against these authorities
    QString error;              // why https cannot be used (CertCA unreadable, no TLS); empty when usable
};

// The TLS configuration of https connections: the system's authorities, and those of the PEM file
// caFile when it is not empty. A caFile that cannot be read or that holds no certificate is an
// error, never passed over: a company that names its own authority must not be left with the
// system's alone without knowing it.
TlsTrust loadTlsTrust(const QString& caFile);

// The line logged when the TLS handshake with host failed: the faults found in its certificate,
// or, when the certificate was not the cause, the library's description.
QString tlsFailureLine(const QString& host, const QList<QSslError>& errors, const QString& description);

}  // namespace tarvex
