/*
 * Wraps OpenSSL Ed25519 keys for signing and checking signatures. A PrivateKey is generated, or
 * read from an unencrypted PEM file of bounded size. It can be written once to a new file that
 * only its owner can read, and it signs messages and gives its public half raw or in base64. A
 * PublicKey is built from strict base64 or from raw bytes and verifies signatures. Both hold the
 * EVP_PKEY through a shared pointer that frees it, and OpenSSL failures become kv::AppError
 * carrying the library's reason, or an empty result.
 */
#include "ed25519.h"

#include "error.h"
#include "sysfile.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex::sign {

namespace {

// A private key file is a few hundred bytes; anything much larger is not one.
constexpr qint64 kMaxKeyFile = 64 * 1024;

std::shared_ptr<evp_pkey_st> own(EVP_PKEY* key)
{
    // The deleter frees the key when the last shared pointer to it goes, so the key is freed on
    // every exit path, throws included.
    return std::shared_ptr<evp_pkey_st>(key, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// The reason OpenSSL gives for its last failure, and its error queue emptied.
QString opensslReason()
{
    // ERR_peek_last_error reads the most recent entry without removing it, and the text is cut to
    // fit 256 bytes. Clearing the queue keeps this failure from being shown as the reason for a
    // later one.
    const unsigned long code = ERR_peek_last_error();
    QString reason;
    if (code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        reason = QString::fromLatin1(text);
    }
    ERR_clear_error();
    return reason;
}

// Keys are read without a passphrase: the callback refuses, so OpenSSL never asks on a terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

QString systemReason(int err) { return kv::errnoText(err); }

}  // namespace

std::optional<QByteArray> decodeBase64Strict(QByteArrayView text)
{
    // Example: a 32-byte key encodes to 44 characters ending in one "=" and passes, while a
    // 43-character text is refused here before any decoding.
    if (text.isEmpty() || text.size() % 4 != 0) return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(text.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    // Encoding back must give the same text: this refuses blanks, a missing or misplaced "=",
    // the URL alphabet and set bits after the last byte.
    if (decoded.decoded.toBase64() != text) return std::nullopt;
    return decoded.decoded;
}

PrivateKey PrivateKey::generate()
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) throw kv::AppError(7, QStringLiteral("No se pudo generar la clave Ed25519: ") + opensslReason());
    return PrivateKey(own(key));
}

PrivateKey PrivateKey::readFile(const QString& path)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        // Existence is checked only after open fails, to tell a missing file (kKeyFileMissing)
        // from one that is there but cannot be read (75).
        if (!QFileInfo::exists(path))
            throw kv::AppError(kKeyFileMissing, QStringLiteral("No existe el archivo de clave ") + path);
        throw kv::AppError(75, QStringLiteral("No se pudo leer el archivo de clave ") + path + QStringLiteral(": ") +
                                   in.errorString());
    }
    // One byte past the bound is read, so a larger file shows up as kMaxKeyFile + 1 bytes without
    // being read whole.
    QByteArray pem = in.read(kMaxKeyFile + 1);
    if (in.error() != QFileDevice::NoError) {
        OPENSSL_cleanse(pem.data(), size_t(pem.size()));
        throw kv::AppError(75, QStringLiteral("No se pudo leer el archivo de clave ") + path + QStringLiteral(": ") +
                                   in.errorString());
    }
    if (pem.size() > kMaxKeyFile) {
        OPENSSL_cleanse(pem.data(), size_t(pem.size()));
        throw kv::AppError(kKeyInvalid, path + QStringLiteral(" no es una clave privada Ed25519 (demasiado grande)"));
    }
    // The PEM text holds the private key, so it is wiped before returning and also when fromPem
    // throws; the exception then goes on unchanged.
    try {
        PrivateKey key = fromPem(pem, path);
        OPENSSL_cleanse(pem.data(), size_t(pem.size()));
        return key;
    } catch (...) {
        OPENSSL_cleanse(pem.data(), size_t(pem.size()));
        throw;
    }
}

PrivateKey PrivateKey::fromPem(QByteArrayView pem, const QString& what)
{
    if (pem.isEmpty()) throw kv::AppError(kKeyInvalid, what + QStringLiteral(" no es una clave privada PEM (está vacío)"));
    // The BIO reads pem's bytes in place rather than copying them, and it is freed before this
    // function returns, while the caller's bytes still exist.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    if (!bio) throw kv::AppError(7, QStringLiteral("Sin memoria para leer ") + what);
    EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr);
    if (!raw) {
        // Taking the reason also clears OpenSSL's queue. A PEM whose text contains ENCRYPTED, as a
        // passphrase-protected key's label does, gets its own message, because noPassphrase made
        // the read fail.
        const QString reason = opensslReason();
        if (pem.contains(QByteArrayView("ENCRYPTED"))) {
            throw kv::AppError(kKeyInvalid, what + QStringLiteral(" es una clave cifrada con frase; se usan claves sin "
                                                                  "cifrar, protegidas por los permisos del archivo"));
        }
        throw kv::AppError(kKeyInvalid, what + QStringLiteral(" no es una clave privada PEM") +
                                            (reason.isEmpty() ? QString() : QStringLiteral(" (") + reason + u')'));
    }
    // The key is owned before its type is checked, so a key of another type is freed when the
    // throw leaves.
    auto key = own(raw);
    if (EVP_PKEY_get_id(raw) != EVP_PKEY_ED25519)
        throw kv::AppError(kKeyInvalid, what + QStringLiteral(" no es una clave Ed25519"));
    return PrivateKey(std::move(key));
}

void PrivateKey::writeNewFile(const QString& path) const
{
    // The PEM form is built in OpenSSL's secure memory without a cipher. data points into the BIO
    // and stays valid only while bio lives.
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw kv::AppError(7, QStringLiteral("No se pudo preparar la clave para escribirla: ") + opensslReason());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);

    const QByteArray native = QFile::encodeName(path);
    // O_EXCL refuses any existing name, a dangling symbolic link too; the mode is fixed at
    // creation, so the key is never readable by others, not even for a moment.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        const int err = errno;
        if (err == EEXIST)
            throw kv::AppError(kKeyFileExists, QStringLiteral("Ya existe ") + path + QStringLiteral(": no se sobrescribe"));
        throw kv::AppError(75, QStringLiteral("No se pudo crear ") + path + QStringLiteral(": ") + systemReason(err));
    }
    int err = 0;
    // A short write continues from done and EINTR retries; any other error stops the loop with err
    // set.
    for (long done = 0; done < size && err == 0;) {
        const ssize_t n = ::write(fd, data + done, size_t(size - done));
        if (n < 0) {
            if (errno != EINTR) err = errno;
        } else {
            done += n;
        }
    }
    // Both fsync and close are checked, so the key is reported written only once its bytes reached
    // the disk. On failure the partial file is removed; O_EXCL means this call created it.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(native.constData());
        throw kv::AppError(75, QStringLiteral("No se pudo escribir ") + path + QStringLiteral(": ") + systemReason(err));
    }
    // The name itself on disk too, so that a key reported as written survives a power cut.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    // A folder that cannot be opened or synced is not reported, because the key file itself is
    // already written and closed.
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

QByteArray PrivateKey::sign(QByteArrayView message) const
{
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 signs the whole message in one pass with no separate digest, hence the null digest
    // type. Any length other than kSignatureSize counts as failure.
    QByteArray signature(kSignatureSize, '\0');
    size_t len = size_t(signature.size());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), size_t(message.size())) != 1 ||
        len != size_t(kSignatureSize)) {
        throw kv::AppError(7, QStringLiteral("No se pudo firmar: ") + opensslReason());
    }
    return signature;
}

QByteArray PrivateKey::publicKeyRaw() const
{
    QByteArray raw(kPublicKeySize, '\0');
    size_t len = size_t(raw.size());
    // A key whose raw public part is not exactly kPublicKeySize bytes throws, so publicKeyBase64
    // always yields padded text that fromBase64 accepts.
    if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 ||
        len != size_t(kPublicKeySize)) {
        throw kv::AppError(7, QStringLiteral("No se pudo obtener la clave pública: ") + opensslReason());
    }
    return raw;
}

QString PrivateKey::publicKeyBase64() const { return QString::fromLatin1(publicKeyRaw().toBase64()); }

std::optional<PublicKey> PublicKey::fromBase64(QStringView text, QString* reason)
{
    // Only spaces and tabs are removed at the ends; any other blank stays and makes the strict
    // base64 check fail.
    qsizetype b = 0, e = text.size();
    while (b < e && (text[b] == u' ' || text[b] == u'\t')) ++b;
    while (e > b && (text[e - 1] == u' ' || text[e - 1] == u'\t')) --e;
    const QStringView t = text.sliced(b, e - b);
    const auto fail = [&](const QString& why) -> std::optional<PublicKey> {
        if (reason) *reason = why;
        return std::nullopt;
    };
    if (t.isEmpty()) return fail(QStringLiteral("la clave pública está vacía"));
    // Non-ASCII characters are refused first, so toLatin1 cannot turn one into a byte that happens
    // to decode.
    for (const QChar c : t)
        if (c.unicode() > 0x7f) return fail(QStringLiteral("la clave pública no es base64"));
    const auto raw = decodeBase64Strict(t.toLatin1());
    if (!raw) return fail(QStringLiteral("la clave pública no es base64"));
    // This is checked here too so that the message can give the decoded size. fromRaw repeats the
    // check for callers that pass raw bytes.
    if (raw->size() != kPublicKeySize) {
        return fail(QStringLiteral("la clave pública tiene %1 bytes; una clave Ed25519 tiene %2")
                        .arg(raw->size())
                        .arg(kPublicKeySize));
    }
    return fromRaw(*raw, reason);
}

std::optional<PublicKey> PublicKey::fromRaw(QByteArrayView raw, QString* reason)
{
    if (raw.size() != kPublicKeySize) {
        if (reason) *reason = QStringLiteral("la clave pública no tiene %1 bytes").arg(kPublicKeySize);
        return std::nullopt;
    }
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(raw.data()), size_t(raw.size()));
    if (!key) {
        if (reason) *reason = QStringLiteral("la clave pública no es válida: ") + opensslReason();
        return std::nullopt;
    }
    return PublicKey(own(key));
}

bool PublicKey::verify(QByteArrayView message, QByteArrayView signature) const
{
    // A signature of the wrong length is false without reaching OpenSSL. A bad signature and a
    // library error are both false, and the queue is cleared so neither reaches a later
    // opensslReason.
    if (signature.size() != kSignatureSize) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                     size_t(signature.size()), reinterpret_cast<const unsigned char*>(message.data()),
                                     size_t(message.size())) == 1;
    if (!ok) ERR_clear_error();
    return ok;
}

QByteArray PublicKey::raw() const
{
    QByteArray out(kPublicKeySize, '\0');
    size_t len = size_t(out.size());
    // Unlike publicKeyRaw, a failure here gives an empty array instead of throwing.
    if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) return {};
    return out;
}

}  // namespace tarvex::sign
