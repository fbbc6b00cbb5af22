#pragma once
// Ed25519 keys of the publisher: the private key that signs the component list, and the public
// key (ClavePub) that every installation checks it with.
//
// The private key lives in a PEM file in PKCS#8 form ("-----BEGIN PRIVATE KEY-----"), the form
// `openssl genpkey -algorithm ed25519` writes and `openssl pkey` reads. It is not encrypted: the
// file is readable by its owner only, and it is meant for a publishing machine or a build job
// where nobody is there to type a passphrase. The public key travels as the base64 text of its
// 32 raw bytes (44 characters), the value of the setting ClavePub.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <memory>
#include <optional>

struct evp_pkey_st;

namespace tarvex::sign {

inline constexpr qsizetype kPublicKeySize = 32;
inline constexpr qsizetype kSignatureSize = 64;

// kv::AppError numbers of the key functions.
inline constexpr int kKeyFileExists = 58;  // writeNewFile: the path is taken
inline constexpr int kKeyFileMissing = 53;
inline constexpr int kKeyInvalid = 13;     // not a usable Ed25519 private key

// Standard base64 with its padding, nothing else: no blanks, no line ends, no URL alphabet,
// no unused bits set. Nothing when the text is not in exactly that form.
std::optional<QByteArray> decodeBase64Strict(QByteArrayView text);

class PrivateKey {
public:
    // A new key from the system's random source. Throws kv::AppError when that fails.
    static PrivateKey generate();
    // Reads a private key file (see above). Throws kv::AppError: missing (kKeyFileMissing),
    // unreadable, or not an unencrypted PEM Ed25519 key (kKeyInvalid). Never asks for a
    // passphrase.
    static PrivateKey readFile(const QString& path);
    // The same from the file's bytes; `what` names them in errors.
    static PrivateKey fromPem(QByteArrayView pem, const QString& what);

    // Writes the key to a new file that is readable and writable by its owner only from the
    // moment it exists (created with mode 0600, never widened). An existing path, a symbolic
    // link included, is refused (kKeyFileExists) and left as it is. On any other failure the
    // new file is removed. The file is flushed to disk before this returns.
    void writeNewFile(const QString& path) const;

    // The 64-byte signature of a message.
    QByteArray sign(QByteArrayView message) const;

    // The public key: 32 raw bytes, and their base64 text (the ClavePub value).
    QByteArray publicKeyRaw() const;
    QString publicKeyBase64() const;

private:
    explicit PrivateKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
    std::shared_ptr<evp_pkey_st> key_;
};

class PublicKey {
public:
    // From a ClavePub value: blanks (spaces, tabs) around it are ignored; the rest must be the
    // strict base64 of exactly 32 bytes. Nothing, with the reason in *reason, otherwise.
    static std::optional<PublicKey> fromBase64(QStringView text, QString* reason = nullptr);
    // From the 32 raw bytes.
    static std::optional<PublicKey> fromRaw(QByteArrayView raw, QString* reason = nullptr);

    // Whether the signature is this key's signature of exactly these bytes.
    bool verify(QByteArrayView message, QByteArrayView signature) const;

    QByteArray raw() const;

private:
    explicit PublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
    std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace tarvex::sign
