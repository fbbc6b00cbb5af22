#include "list_signature.h"

#include <QList>

namespace tarvex::sign {

namespace {

const QByteArray kFileHeader = "tarvex-firma 2";
// The first line of the signed bytes, ended by NUL: no list holds it (a list's lines name a
// component and hold "|"; the tool never signs one that does not).
const QByteArray kMessageHeader = QByteArrayLiteral("tarvex-lista-firmada 2\0");

QByteArrayView trimmedLine(QByteArrayView line)
{
    while (!line.isEmpty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.chop(1);
    while (!line.isEmpty() && (line.front() == ' ' || line.front() == '\t')) line = line.sliced(1);
    return line;
}

}  // namespace

QString versionProblem(QStringView version)
{
    if (version.isEmpty()) return QStringLiteral("la versión está vacía");
    if (version.size() > 100) return QStringLiteral("la versión tiene más de 100 caracteres");
    if (version.front().isSpace() || version.back().isSpace()) return QStringLiteral("la versión empieza o termina con blancos");
    for (QChar c : version) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control)
            return QStringLiteral("la versión contiene un carácter de control");
        if (c == u'/' || c == u'\\') return QStringLiteral("la versión contiene un separador de carpetas");
    }
    return {};
}

QByteArray signedMessage(const ListBinding& binding, QByteArrayView list)
{
    QByteArray m = kMessageHeader;
    m += binding.version.toUtf8();
    m += '\0';
    m += QByteArray::number(binding.serie);
    m += '\0';
    m += list;
    return m;
}

QByteArray signatureFileFor(const PrivateKey& key, const ListBinding& binding, QByteArrayView list)
{
    return kFileHeader + "\nversion " + binding.version.toUtf8() + "\nserie " + QByteArray::number(binding.serie) +
           "\nfirma " + key.sign(signedMessage(binding, list)).toBase64() + '\n';
}

std::optional<SignatureFile> readSignatureFile(QByteArrayView file, QString* reason)
{
    const auto fail = [&](const QString& why) -> std::optional<SignatureFile> {
        if (reason) *reason = kSignatureFileName + QStringLiteral(" ") + why;
        return std::nullopt;
    };
    if (file.size() > kMaxSignatureFile) return fail(QStringLiteral("es demasiado grande para ser una firma"));
    if (file.trimmed().isEmpty()) return fail(QStringLiteral("está vacío"));
    QList<QByteArrayView> lines;
    for (QByteArrayView rest = file; !rest.isEmpty();) {
        const qsizetype nl = rest.indexOf('\n');
        const QByteArrayView line = trimmedLine(nl < 0 ? rest : rest.first(nl));
        if (!line.isEmpty()) lines << line;
        rest = nl < 0 ? QByteArrayView() : rest.sliced(nl + 1);
    }
    if (lines.size() == 1 && decodeBase64Strict(lines[0]))
        return fail(QStringLiteral("tiene la forma antigua (la firma sola, sin versión ni serie): la lista debe firmarse de "
                                   "nuevo con tarvex-firmar"));
    if (lines.size() != 4 || lines[0] != kFileHeader || !lines[1].startsWith("version ") || !lines[2].startsWith("serie ") ||
        !lines[3].startsWith("firma "))
        return fail(QStringLiteral("no tiene la forma de una firma de tarvex (tarvex-firma 2, version, serie, firma)"));
    SignatureFile out;
    const QByteArrayView version = lines[1].sliced(8);
    out.binding.version = QString::fromUtf8(version);
    if (out.binding.version.toUtf8() != version) return fail(QStringLiteral("tiene una versión que no es texto UTF-8"));
    if (const QString why = versionProblem(out.binding.version); !why.isEmpty()) return fail(QStringLiteral("no es válido: ") + why);
    const QByteArrayView serie = lines[2].sliced(6);
    bool ok = serie.size() >= 1 && serie.size() <= 18;
    for (char c : serie) ok = ok && c >= '0' && c <= '9';
    if (!ok) return fail(QStringLiteral("tiene una serie que no es un número de 1 a 18 cifras"));
    out.binding.serie = serie.toULongLong();
    const auto signature = decodeBase64Strict(lines[3].sliced(6));
    if (!signature) return fail(QStringLiteral("tiene una firma que no es texto base64"));
    if (signature->size() != kSignatureSize)
        return fail(QStringLiteral("contiene una firma de %1 bytes; una firma Ed25519 tiene %2").arg(signature->size()).arg(kSignatureSize));
    out.signature = *signature;
    return out;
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
    const auto file = readSignatureFile(signatureFile, &why);
    if (!file) {
        v.result = ListVerification::BadSignatureFile;
        v.reason = why;
        return v;
    }
    if (!key->verify(signedMessage(file->binding, list), file->signature)) {
        v.result = ListVerification::Mismatch;
        v.reason = QStringLiteral("La firma de ") + kListFileName +
                   QStringLiteral(" no corresponde a ClavePub: la lista o su firma fueron alteradas, o se firmaron con otra "
                                  "clave");
        return v;
    }
    v.result = ListVerification::Verified;
    v.binding = file->binding;
    return v;
}

}  // namespace tarvex::sign
