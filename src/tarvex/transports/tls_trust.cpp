/*
 * Builds the TLS settings that https connections use and turns a failed handshake into a log line.
 * loadTlsTrust gives up at once without a TLS library, then starts from the default configuration
 * with peer verification on. When a CA file is named, it reads it with a size bound and adds its
 * PEM certificates to the system's. Any failure returns with error set.
 */
#include "tls_trust.h"

#include "sysfile.h"

#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QSslSocket>

namespace tarvex {

namespace {

// A bundle of every public authority is well under 1 MiB.
constexpr qint64 kMaxCaFile = 16 * 1024 * 1024;

// `why` must hold %1, which takes the path as shown to the user; the result starts with "CertCA:
// ".
QString caError(const QString& caFile, const QString& why)
{
    return QStringLiteral("CertCA: ") + why.arg(kv::shownPath(caFile));
}

}  // namespace

TlsTrust loadTlsTrust(const QString& caFile)
{
    TlsTrust out;
    if (!QSslSocket::supportsSsl()) {
        out.error = QStringLiteral("No se pueden hacer conexiones https: no hay biblioteca TLS (OpenSSL) en este sistema");
        return out;
    }
    out.config = QSslConfiguration::defaultConfiguration();
    out.config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // An empty CertCA is no error: the default configuration stands.
    if (caFile.isEmpty()) return out;   // the system's authorities, as the toolkit finds them

    QFile f(caFile);
    if (!f.open(QIODevice::ReadOnly)) {
        out.error = caError(caFile, QStringLiteral("no se puede leer el archivo %1: ")) + f.errorString();
        return out;
    }
    // Size is checked before reading, and the read itself is capped one byte past the bound.
    if (f.size() > kMaxCaFile) {
        out.error = caError(caFile, QStringLiteral("el archivo %1 es demasiado grande para ser una lista de certificados"));
        return out;
    }
    const QByteArray pem = f.read(kMaxCaFile + 1);
    // A failed read can still return part of the data, so the error is checked after the read.
    if (f.error() != QFileDevice::NoError) {
        out.error = caError(caFile, QStringLiteral("no se puede leer el archivo %1: ")) + f.errorString();
        return out;
    }
    const QList<QSslCertificate> authorities = QSslCertificate::fromData(pem, QSsl::Pem);
    if (authorities.isEmpty()) {
        out.error = caError(caFile, QStringLiteral("el archivo %1 no contiene ningún certificado PEM"));
        return out;
    }
    // Naming authorities of its own turns off the toolkit's loading of the system's on demand, so
    // the system's are named as well.
    out.config.setCaCertificates(QSslConfiguration::systemCaCertificates() + authorities);
    return out;
}

QString tlsFailureLine(const QString& host, const QList<QSslError>& errors, const QString& description)
{
    QStringList faults;
    // NoError entries are skipped, and a repeated text is listed once, in the order it first
    // appears: three errors with two distinct texts give two faults.
    for (const QSslError& e : errors) {
        if (e.error() == QSslError::NoError) continue;
        const QString text = e.errorString();
        if (!faults.contains(text)) faults << text;
    }
    // No certificate fault means the handshake failed for another reason, so the library's
    // description is shown instead.
    if (faults.isEmpty()) {
        return QStringLiteral("No se pudo establecer la conexión segura con %1: %2").arg(host, description);
    }
    return QStringLiteral("El certificado del servidor %1 no es válido: %2").arg(host, faults.join(QStringLiteral("; ")));
}

}  // namespace tarvex
