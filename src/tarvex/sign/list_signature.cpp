#include "list_signature.h"

namespace tarvex::sign {

QByteArray signatureFileFor(const PrivateKey& key, QByteArrayView list)
{
    return key.sign(list).toBase64() + '\n';
}

std::optional<QByteArray> readSignatureFile(QByteArrayView file, QString* reason)
{
    const auto fail = [&](const QString& why) -> std::optional<QByteArray> {
        if (reason) *reason = kSignatureFileName + QStringLiteral(" ") + why;
        return std::nullopt;
    };
    if (file.size() > kMaxSignatureFile) return fail(QStringLiteral("es demasiado grande para ser una firma"));
    const QByteArrayView text = file.trimmed();
    if (text.isEmpty()) return fail(QStringLiteral("está vacío"));
    const auto signature = decodeBase64Strict(text);
    if (!signature) return fail(QStringLiteral("no es una línea de texto base64"));
    if (signature->size() != kSignatureSize) {
        return fail(QStringLiteral("contiene %1 bytes; una firma Ed25519 tiene %2")
                        .arg(signature->size())
                        .arg(kSignatureSize));
    }
    return signature;
}

ListVerification verifyList(QByteArrayView list, QByteArrayView signatureFile, QStringView clavePub)
{
    ListVerification v;
    QString why;
    const auto key = PublicKey::fromBase64(clavePub, &why);
    if (!key) {
        v.result = ListVerification::BadPublicKey;
        v.reason = QStringLiteral("ClavePub no es válida: ") + why;
        return v;
    }
    const auto signature = readSignatureFile(signatureFile, &why);
    if (!signature) {
        v.result = ListVerification::BadSignatureFile;
        v.reason = why;
        return v;
    }
    if (!key->verify(list, *signature)) {
        v.result = ListVerification::Mismatch;
        v.reason = QStringLiteral("La firma de ") + kListFileName + QStringLiteral(" no corresponde a ClavePub: la lista "
                                                                                    "o su firma fueron alteradas, o se "
                                                                                    "firmaron con otra clave");
        return v;
    }
    v.result = ListVerification::Verified;
    return v;
}

}  // namespace tarvex::sign
