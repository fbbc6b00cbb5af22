#pragma once
// The signature of the component list: LSTCOMP.SIG beside LSTCOMP.TXT.
//
// The file holds one line: the base64 text of the 64-byte Ed25519 signature of the exact bytes of
// LSTCOMP.TXT (88 characters), then a line end. Plain ASCII text, so that it crosses FTP in
// either transfer mode, HTTP and a shared folder unchanged. Blanks and line ends around the
// text are ignored when it is read (an FTP transfer in ASCII mode may turn LF into CR LF);
// anything else in the file makes it malformed.
//
// The same signature can be checked without this program:
//     base64 -d LSTCOMP.SIG > firma.bin
//     openssl pkeyutl -verify -pubin -inkey publica.pem -rawin -in LSTCOMP.TXT -sigfile firma.bin

#include "ed25519.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace tarvex::sign {

inline const QString kListFileName = QStringLiteral("LSTCOMP.TXT");
inline const QString kSignatureFileName = QStringLiteral("LSTCOMP.SIG");

// A signature file is 89 or 90 bytes; one far larger is refused without reading it as base64.
inline constexpr qsizetype kMaxSignatureFile = 4096;

// The contents of LSTCOMP.SIG for a list.
QByteArray signatureFileFor(const PrivateKey& key, QByteArrayView list);

// The 64-byte signature held by the bytes of a signature file; nothing, with the reason in
// *reason, when the file is not in the form above.
std::optional<QByteArray> readSignatureFile(QByteArrayView file, QString* reason = nullptr);

// The check of a list against its signature file and a ClavePub value.
struct ListVerification {
    enum Result {
        Verified,
        BadPublicKey,      // ClavePub is not the base64 of 32 bytes
        BadSignatureFile,  // LSTCOMP.SIG is not one line of base64 of 64 bytes
        Mismatch           // a well-formed signature that is not ClavePub's signature of this list
    };
    Result result = Mismatch;
    QString reason;  // why it did not verify, in Spanish; empty when verified
    bool ok() const { return result == Verified; }
};
ListVerification verifyList(QByteArrayView list, QByteArrayView signatureFile, QStringView clavePub);

}  // namespace tarvex::sign
