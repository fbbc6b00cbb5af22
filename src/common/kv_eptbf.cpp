#include "kv_eptbf.h"

#include "textcodec.h"

#include <openssl/blowfish.h>
#include <openssl/crypto.h>

namespace kv {

namespace {

constexpr int kBlock = 8;

// The key schedule of Blowfish uses at most 18 words (72 bytes) of key; more has no effect.
constexpr qsizetype kLongestKey = 72;

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    return -1;
}

}  // namespace

// The low-level Blowfish functions are deprecated in OpenSSL 3 in favour of the provider
// interface, which serves Blowfish only from the legacy provider. They are still the plain,
// well-tested block cipher that this format needs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
QByteArray blowfishEcb(const QByteArray& key, const QByteArray& data, bool encrypt)
{
    // An empty key has no bytes to schedule; it is used as the single byte 0.
    const QByteArray k = key.isEmpty() ? QByteArray(1, '\0') : key.left(kLongestKey);
    BF_KEY schedule;
    BF_set_key(&schedule, int(k.size()), reinterpret_cast<const unsigned char*>(k.constData()));
    const qsizetype blocks = data.size() / kBlock;
    QByteArray out(blocks * kBlock, Qt::Uninitialized);
    const auto* in = reinterpret_cast<const unsigned char*>(data.constData());
    auto* to = reinterpret_cast<unsigned char*>(out.data());
    for (qsizetype b = 0; b < blocks; ++b)
        BF_ecb_encrypt(in + b * kBlock, to + b * kBlock, &schedule, encrypt ? BF_ENCRYPT : BF_DECRYPT);
    OPENSSL_cleanse(&schedule, sizeof schedule);
    return out;
}
#pragma GCC diagnostic pop

QByteArray hexToBytesLenient(const QString& hex)
{
    const qsizetype pairs = (hex.size() + 1) / 2;  // an odd last character pairs with "0"
    QByteArray out(pairs, '\0');
    for (qsizetype i = 0; i < pairs; ++i) {
        const int high = hexDigit(hex.at(2 * i));
        if (high < 0) continue;  // a pair that begins with something else reads as 0
        const int low = 2 * i + 1 < hex.size() ? hexDigit(hex.at(2 * i + 1)) : 0;
        // A pair whose second character is not a digit reads as its first digit alone.
        out[i] = char(low < 0 ? high : high * 16 + low);
    }
    return out;
}

QString EncryptString(const QString& text, const QString& key)
{
    if (text.isEmpty()) return QString();
    QByteArray plain = kv::textToBytes(text);
    // PKCS #5: 1 to 8 bytes, each holding their number; a whole block when the text fills one.
    const int pad = kBlock - int(plain.size() % kBlock);
    plain.append(pad, char(pad));
    return QString::fromLatin1(blowfishEcb(kv::textToBytes(key), plain, true).toHex().toUpper());
}

QString DecryptString(const QString& stored, const QString& key)
{
    if (stored.isEmpty()) return QString();
    const QByteArray plain = blowfishEcb(kv::textToBytes(key), hexToBytesLenient(stored), false);
    const qsizetype m = plain.size();
    if (m == 0) return QString();  // less than one whole block
    // Lenient removal: a last byte above 8 is no padding and nothing is removed; the removed
    // bytes are not checked.
    qsizetype pad = static_cast<unsigned char>(plain.back());
    if (pad > kBlock) pad = 0;
    if (m - pad < 1) return QString();
    return kv::bytesToText(plain.left(m - pad));
}

std::optional<QString> DecryptStrict(const QString& stored, const QString& key)
{
    if (stored.isEmpty()) return QString();
    if (stored.size() % (2 * kBlock) != 0) return std::nullopt;
    for (QChar c : stored)
        if (hexDigit(c) < 0) return std::nullopt;
    const QByteArray plain = blowfishEcb(kv::textToBytes(key), hexToBytesLenient(stored), false);
    const int pad = static_cast<unsigned char>(plain.back());
    if (pad < 1 || pad > kBlock) return std::nullopt;
    for (qsizetype i = plain.size() - pad; i < plain.size(); ++i)
        if (static_cast<unsigned char>(plain.at(i)) != pad) return std::nullopt;
    const QByteArray bytes = plain.left(plain.size() - pad);
    if (bytes.isEmpty()) return std::nullopt;  // EncryptString stores nothing for an empty text
    return kv::bytesToText(bytes);
}

QString builtInProgramKey()
{
    return QStringLiteral("qnlvrdtkzmbwhapxsjcf");
}

QString builtInSuiteKey()
{
    // Position i (1..20) holds the printable character 33 + ((base + 7 i^2 + 3 i) mod 94).
    const int base = 'N';
    QString key;
    key.reserve(20);
    for (int i = 1; i <= 20; ++i) key.append(QChar(33 + (base + 7 * i * i + 3 * i) % 94));
    return key;
}

}  // namespace kv
