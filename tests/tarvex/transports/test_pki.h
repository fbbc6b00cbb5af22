#pragma once
// Throw-away certificate authorities and server certificates for the https tests, made with
// libcrypto into a folder of the test. No authority made here is in the machine's trust store, so
// a certificate is trusted only where a test names its authority (CertCA).

#include <QString>
#include <QStringList>
#include <memory>

namespace tarvextest {

// What a server certificate says of itself.
struct ServerCertOrder {
    QString commonName = QStringLiteral("localhost");
    QStringList dnsNames{QStringLiteral("localhost")};
    QStringList ipAddresses{QStringLiteral("127.0.0.1")};
    // Validity, in days from now: the default is valid from yesterday for a month.
    int notBeforeDays = -1;
    int notAfterDays = 30;
};

class TestCa {
public:
    // A new self-signed authority (EC P-256) with that name.
    explicit TestCa(const QString& name);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // Writes the authority's certificate (PEM), what a CertCA file holds.
    void writeCertificate(const QString& path) const;
    // Issues a server certificate signed by this authority: the certificate and its private key
    // (PEM), as a web server is given them.
    void issue(const ServerCertOrder& order, const QString& certPath, const QString& keyPath) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace tarvextest
