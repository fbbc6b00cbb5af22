#pragma once
// Shared by the signing tests: running a command (the publisher's tool, the openssl command
// line) and a few known keys.

#include "qt_print.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace signtest {

struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    bool finished = false;
};

// Runs a program to its end (generous deadline) with standard input closed.
Run run(const QString& program, const QStringList& args, const QString& workDir = {});
// tarvex-firmar from <build>/bin.
Run firmar(const QStringList& args, const QString& workDir = {});
// The openssl command line.
Run openssl(const QStringList& args, const QString& workDir = {});

// PEM of an Ed25519 private key given by its 32-byte seed, in the PKCS#8 form openssl writes.
QByteArray ed25519PrivatePem(const QByteArray& seed);
// PEM of an Ed25519 public key given by its 32 raw bytes (SubjectPublicKeyInfo), for openssl.
QByteArray ed25519PublicPem(const QByteArray& raw);

}  // namespace signtest
