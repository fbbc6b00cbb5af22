/*
 * Computes lower-case hex SHA-256 with OpenSSL's EVP digest interface, over bytes in memory or a
 * file read in 1 MiB blocks. Each hash takes a context from newSha256, feeds it with
 * EVP_DigestUpdate and closes it with finish; the unique_ptr frees the context on every path, the
 * throws included. Every failure becomes an AppError: 7 for an OpenSSL step, 53 when the file to
 * open does not exist, 75 for other open failures, 57 for a read error, and kHashStopped when the
 * progress callback returns false.
 */
#include "file_sha256.h"

#include "error.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace kv {

namespace {

// Large enough that the system calls cost nothing next to the hash, small enough to stay in
// the cache.
constexpr qint64 kBlock = 1 << 20;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx newSha256()
{
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw kv::AppError(7, QStringLiteral("No se pudo preparar el cálculo SHA-256"));
    return ctx;
}

// A SHA-256 digest is 32 bytes, so len comes back 32 and the hex text has 64 characters, the
// length isSha256Hex checks.
QString finish(EVP_MD_CTX* ctx)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &len) != 1)
        throw kv::AppError(7, QStringLiteral("No se pudo completar el cálculo SHA-256"));
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(len)).toHex());
}

bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

}  // namespace

QString sha256Hex(QByteArrayView bytes)
{
    MdCtx ctx = newSha256();
    if (EVP_DigestUpdate(ctx.get(), bytes.data(), size_t(bytes.size())) != 1)
        throw kv::AppError(7, QStringLiteral("No se pudo calcular el SHA-256"));
    return finish(ctx.get());
}

QString fileSha256(const QString& path, const HashProgress& progress)
{
    QFile in(path);
    // Unbuffered, since the reads already come in 1 MiB blocks.
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        const bool missing = !QFileInfo::exists(path);
        throw kv::AppError(missing ? 53 : 75, QStringLiteral("No se pudo abrir ") + path +
                                                  QStringLiteral(" para calcular su SHA-256: ") + in.errorString());
    }
    MdCtx ctx = newSha256();
    std::vector<char> block(kBlock);
    qint64 done = 0;
    for (;;) {
        const qint64 n = in.read(block.data(), kBlock);
        if (n < 0) {
            throw kv::AppError(57, QStringLiteral("Error leyendo ") + path + QStringLiteral(": ") + in.errorString());
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), block.data(), size_t(n)) != 1)
            throw kv::AppError(7, QStringLiteral("No se pudo calcular el SHA-256 de ") + path);
        // done counts the bytes hashed so far: a 3 MiB file reports 1048576, 2097152 and 3145728,
        // then reads 0 and leaves the loop.
        done += n;
        if (progress && !progress(done))
            throw kv::AppError(kHashStopped, QStringLiteral("Cálculo del SHA-256 de ") + path + QStringLiteral(" interrumpido"));
    }
    return finish(ctx.get());
}

bool isSha256Hex(QStringView text)
{
    if (text.size() != 64) return false;
    for (const QChar c : text)
        if (!isHexDigit(c)) return false;
    return true;
}

}  // namespace kv
