#pragma once
// The signature of the component list: LSTCOMP.SIG beside LSTCOMP.TXT.
//
// A list is signed for one version folder of the server (what tarvex asks for: VrsSis with Pfj
// appended, "5.0_w") and with a series number that only grows from one signing to the next, so
// that an installation takes it neither for another version nor in place of a newer list it has
// already taken. The file is plain ASCII text, four lines:
//
//     tarvex-firma 2
//     version 5.0_w
//     serie 20261213094500
//     firma <base64 of the 64-byte Ed25519 signature>
//
// The signature covers the version, the series and the exact bytes of LSTCOMP.TXT together (see
// signedMessage), in a form that begins with a line no list may hold: a list signed the old way
// (the bare list, LSTCOMP.SIG holding only the signature) can never be taken for a list signed
// this way. Blanks and CR at the ends of the lines are ignored when it is read (an FTP transfer
// in ASCII mode may turn LF into CR LF).
//
// The same signature can be checked without this program:
//     printf 'tarvex-lista-firmada 2\0%s\0%s\0' 5.0_w 20261213094500 | cat - LSTCOMP.TXT > firmado.bin
//     sed -n 's/^firma //p' LSTCOMP.SIG | base64 -d > firma.bin
//     openssl pkeyutl -verify -pubin -inkey publica.pem -rawin -in firmado.bin -sigfile firma.bin

#include "ed25519.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <optional>

namespace tarvex::sign {

inline const QString kListFileName = QStringLiteral("LSTCOMP.TXT");
inline const QString kSignatureFileName = QStringLiteral("LSTCOMP.SIG");

// A signature file is a few short lines; one far larger is refused without reading it.
inline constexpr qsizetype kMaxSignatureFile = 4096;

// What a list is signed for.
struct ListBinding {
    QString version;  // the version folder: VrsSis & Pfj
    quint64 serie = 0;
};

// Why a text cannot be the version of a signed list: empty, longer than 100 characters, blanks
// at its ends, a control character, or a path separator. Empty when it can.
QString versionProblem(QStringView version);
// The largest series: 18 digits, so that YYYYMMDDhhmmss and any counter fit.
inline constexpr quint64 kMaxSerie = 999999999999999999ULL;

// The bytes the signature covers.
QByteArray signedMessage(const ListBinding& binding, QByteArrayView list);

// The contents of LSTCOMP.SIG for a list.
QByteArray signatureFileFor(const PrivateKey& key, const ListBinding& binding, QByteArrayView list);

// What a signature file holds; nothing, with the reason in *reason, when it is not in the form
// above (the old form, one line of base64, is named as such).
struct SignatureFile {
    ListBinding binding;
    QByteArray signature;  // 64 bytes
};
std::optional<SignatureFile> readSignatureFile(QByteArrayView file, QString* reason = nullptr);

// The check of a list against its signature file and a ClavePub value.
struct ListVerification {
    enum Result {
        Verified,
        BadPublicKey,      // ClavePub is not the base64 of 32 bytes
        BadSignatureFile,  // LSTCOMP.SIG is not in the form above
        Mismatch           // a well-formed signature that is not ClavePub's signature of this list
    };
    Result result = Mismatch;
    QString reason;         // why it did not verify, in Spanish; empty when verified
    ListBinding binding;    // Verified: what the list was signed for
    bool ok() const { return result == Verified; }
};
ListVerification verifyList(QByteArrayView list, QByteArrayView signatureFile, QStringView clavePub);

}  // namespace tarvex::sign
