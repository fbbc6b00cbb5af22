/*
 * Computes SHA-256 and MD5 digests through OpenSSL's EVP interface. StreamDigest keeps an EVP
 * context behind the Ctx struct. Any library failure during setup or an update frees that context
 * and sets it to null; after that, add does nothing and finish returns an empty string.
 * localDigests opens the file with kv::openOwnFile and reads it in 1 MiB blocks. Each block goes
 * to whichever digests were requested, and the result holds the size and hex digests, or an error
 * text.
 */
#include "digest.h"

#include "ownfile.h"
#include "sysfile.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quillon {

namespace {

// Large enough that the system calls cost nothing next to the hashes.
constexpr size_t kBlock = 1 << 20;

// Any kind other than Sha256 maps to MD5.
const EVP_MD* algorithm(DigestKind kind) { return kind == DigestKind::Sha256 ? EVP_sha256() : EVP_md5(); }

}  // namespace

QString digestName(DigestKind kind)
{
    return kind == DigestKind::Sha256 ? QStringLiteral("sha256") : QStringLiteral("md5");
}

// Ctx's destructor frees the context; EVP_MD_CTX_free does nothing when given null, so a context
// that already failed is handled too.
struct StreamDigest::Ctx {
    EVP_MD_CTX* md = nullptr;
    ~Ctx() { EVP_MD_CTX_free(md); }
};

StreamDigest::StreamDigest(DigestKind kind) : ctx_(std::make_unique<Ctx>())
{
    ctx_->md = EVP_MD_CTX_new();
    // If allocation or setup fails, md is left null, which marks the digest as unusable from then
    // on.
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, algorithm(kind), nullptr) != 1) {
        EVP_MD_CTX_free(ctx_->md);
        ctx_->md = nullptr;
    }
}

StreamDigest::~StreamDigest() = default;

void StreamDigest::add(QByteArrayView bytes)
{
    // Once an update fails the context is dropped, so later adds are skipped and finish returns
    // empty.
    if (ctx_->md && EVP_DigestUpdate(ctx_->md, bytes.data(), size_t(bytes.size())) != 1) {
        EVP_MD_CTX_free(ctx_->md);
        ctx_->md = nullptr;
    }
}

QString StreamDigest::finish()
{
    // A digest the library could not compute is empty, and so never equal to a remote's.
    if (!ctx_->md) return {};
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The context is freed whether or not finalising succeeds, so a second call to finish returns
    // empty.
    const bool ok = EVP_DigestFinal_ex(ctx_->md, out, &len) == 1;
    EVP_MD_CTX_free(ctx_->md);
    ctx_->md = nullptr;
    if (!ok) return {};
    // toHex gives lower-case hex: 32 SHA-256 bytes become 64 characters, and 16 MD5 bytes become
    // 32.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(out), int(len)).toHex());
}

LocalDigests localDigests(const QString& path, bool withSha256, bool withMd5, const std::function<bool()>& keepGoing)
{
    LocalDigests d;
    QString why;
    const kv::Fd fd(kv::openOwnFile(path, O_RDONLY, 0, &why));
    if (fd.fd < 0) {
        // If openOwnFile gave no reason, the errno text is used instead.
        d.error = QStringLiteral("No se pudo abrir %1: %2").arg(kv::shownPath(path), why.isEmpty() ? kv::errnoText(errno) : why);
        return d;
    }
    std::unique_ptr<StreamDigest> sha, md5;
    if (withSha256) sha = std::make_unique<StreamDigest>(DigestKind::Sha256);
    if (withMd5) md5 = std::make_unique<StreamDigest>(DigestKind::Md5);
    std::vector<char> block(kBlock);
    qint64 size = 0;
    for (;;) {
        // Checked before every read, including the first, so a refusal ends the read even before
        // any bytes arrive.
        if (keepGoing && !keepGoing()) {
            d.error = QStringLiteral("Lectura de %1 interrumpida").arg(kv::shownPath(path));
            return d;
        }
        const ssize_t n = ::read(fd.fd, block.data(), block.size());
        if (n < 0) {
            // A read interrupted by a signal is simply retried.
            if (errno == EINTR) continue;
            d.error = QStringLiteral("Error leyendo %1: %2").arg(kv::shownPath(path), kv::errnoText(errno));
            return d;
        }
        if (n == 0) break;
        if (sha) sha->add(QByteArrayView(block.data(), n));
        if (md5) md5->add(QByteArrayView(block.data(), n));
        size += n;
    }
    // The size is set only after a full read; every early return leaves it at -1.
    d.size = size;
    if (sha) d.sha256 = sha->finish();
    if (md5) d.md5 = md5->finish();
    // An empty digest that was requested can only come from a library failure; the size is still
    // reported.
    if ((sha && d.sha256.isEmpty()) || (md5 && d.md5.isEmpty()))
        d.error = QStringLiteral("No se pudo calcular el resumen de %1").arg(kv::shownPath(path));
    return d;
}

}  // namespace quillon
