#include "test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QFile>
#include <functional>
#include <stdexcept>

namespace tarvextest {

namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test PKI: ") + what); }

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key newKey()
{
    Key key(EVP_EC_gen("P-256"));
    if (!key) fail("EVP_EC_gen");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const QString& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.toUtf8().constData());
    if (!ext) fail("X509V3_EXT_nconf_nid");
    const int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (!ok) fail("X509_add_ext");
}

// A certificate for `key` named `cn`, without its extensions and signature.
Cert newCert(EVP_PKEY* key, const QString& cn, int notBeforeDays, int notAfterDays)
{
    Cert cert(X509_new());
    if (!cert) fail("X509_new");
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;   // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), long(notBeforeDays) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(notAfterDays) * 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    const QByteArray cnBytes = cn.toUtf8();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("tarvex pruebas"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cnBytes.constData()), -1, -1, 0);
    X509_set_pubkey(cert.get(), key);
    return cert;
}

void writePem(const QString& path, const std::function<int(BIO*)>& write)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || !write(bio)) fail("PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QFile f(path);
    const bool ok = f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data, size) == size;
    BIO_free(bio);
    if (!ok) fail("cannot write a PEM file");
}

}  // namespace

struct TestCa::Impl {
    Key key;
    Cert cert;
};

TestCa::TestCa(const QString& name) : d_(std::make_unique<Impl>())
{
    d_->key = newKey();
    d_->cert = newCert(d_->key.get(), name, -1, 365);
    X509_set_issuer_name(d_->cert.get(), X509_get_subject_name(d_->cert.get()));
    addExtension(d_->cert.get(), d_->cert.get(), NID_basic_constraints, QStringLiteral("critical,CA:TRUE"));
    addExtension(d_->cert.get(), d_->cert.get(), NID_key_usage, QStringLiteral("critical,keyCertSign,cRLSign"));
    addExtension(d_->cert.get(), d_->cert.get(), NID_subject_key_identifier, QStringLiteral("hash"));
    if (!X509_sign(d_->cert.get(), d_->key.get(), EVP_sha256())) fail("X509_sign (authority)");
}

TestCa::~TestCa() = default;

void TestCa::writeCertificate(const QString& path) const
{
    writePem(path, [&](BIO* bio) { return PEM_write_bio_X509(bio, d_->cert.get()); });
}

void TestCa::issue(const ServerCertOrder& order, const QString& certPath, const QString& keyPath) const
{
    Key key = newKey();
    Cert cert = newCert(key.get(), order.commonName, order.notBeforeDays, order.notAfterDays);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(d_->cert.get()));
    addExtension(cert.get(), d_->cert.get(), NID_basic_constraints, QStringLiteral("critical,CA:FALSE"));
    addExtension(cert.get(), d_->cert.get(), NID_key_usage, QStringLiteral("critical,digitalSignature"));
    addExtension(cert.get(), d_->cert.get(), NID_ext_key_usage, QStringLiteral("serverAuth"));
    addExtension(cert.get(), d_->cert.get(), NID_authority_key_identifier, QStringLiteral("keyid:always"));
    QStringList names;
    for (const QString& n : order.dnsNames) names << QStringLiteral("DNS:") + n;
    for (const QString& ip : order.ipAddresses) names << QStringLiteral("IP:") + ip;
    if (!names.isEmpty()) addExtension(cert.get(), d_->cert.get(), NID_subject_alt_name, names.join(u','));
    if (!X509_sign(cert.get(), d_->key.get(), EVP_sha256())) fail("X509_sign (server)");
    writePem(certPath, [&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
    writePem(keyPath, [&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    QFile::setPermissions(keyPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

}  // namespace tarvextest
