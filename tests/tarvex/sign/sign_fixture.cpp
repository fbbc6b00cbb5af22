/*
 * Runs external programs for the signing tests and builds PEM text for Ed25519 keys from raw
 * bytes. run() is the one place that starts a process; firmar() and openssl() only choose the
 * program. The two key builders put a fixed DER header in front of the given bytes and wrap the
 * result with the local pem() helper.
 */
#include "sign_fixture.h"

#include "test_util.h"

#include <QProcess>

namespace signtest {

Run run(const QString& program, const QStringList& args, const QString& workDir)
{
    QProcess p;
    if (!workDir.isEmpty()) p.setWorkingDirectory(workDir);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(program, args);
    Run r;
    // If the program has not started within 60 seconds, the default Run is returned: exitCode -1,
    // empty output and finished false.
    if (!p.waitForStarted(60000)) return r;
    // finished is true only when the process ended within 120 seconds and was not a crash; the
    // exit code and output are read either way.
    r.finished = p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit;
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

Run firmar(const QStringList& args, const QString& workDir)
{
    return run(kvtest::programPath(QStringLiteral("tarvex-firmar")), args, workDir);
}

Run openssl(const QStringList& args, const QString& workDir) { return run(QStringLiteral("openssl"), args, workDir); }

namespace {

QByteArray pem(const char* label, const QByteArray& der)
{
    QByteArray out = QByteArray("-----BEGIN ") + label + "-----\n";
    const QByteArray b64 = der.toBase64();
    // Base64 is cut into lines of at most 64 characters: 48 bytes of DER give exactly one full
    // line, and empty der gives no body lines.
    for (qsizetype i = 0; i < b64.size(); i += 64) out += b64.mid(i, 64) + '\n';
    return out + "-----END " + label + "-----\n";
}

}  // namespace

QByteArray ed25519PrivatePem(const QByteArray& seed)
{
    // PrivateKeyInfo { version 0, AlgorithmIdentifier { id-Ed25519 }, OCTET STRING { OCTET STRING seed } }
    return pem("PRIVATE KEY", QByteArray::fromHex("302e020100300506032b657004220420") + seed);
}

QByteArray ed25519PublicPem(const QByteArray& raw)
{
    // SubjectPublicKeyInfo { AlgorithmIdentifier { id-Ed25519 }, BIT STRING raw }
    return pem("PUBLIC KEY", QByteArray::fromHex("302a300506032b6570032100") + raw);
}

}  // namespace signtest
