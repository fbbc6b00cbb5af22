// SHA-256 of files, Ed25519 keys, and the check of a list against LSTCOMP.SIG.

#include "ed25519.h"
#include "error.h"
#include "file_hash.h"
#include "list_signature.h"
#include "sign_fixture.h"
#include "test_util.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tarvex::sign;

namespace {

class SignTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path(const QString& name) const { return QDir(dir.path()).filePath(name); }
};

// Runs code with a process umask of 0, so that the mode a file gets is the one asked for when
// it was created.
template <typename F>
void withUmask0(F&& f)
{
    const mode_t old = ::umask(0);
    try {
        f();
    } catch (...) {
        ::umask(old);
        throw;
    }
    ::umask(old);
}

mode_t modeOf(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// --- SHA-256 --------------------------------------------------------------------------------

using SignFileHash = SignTest;

TEST_F(SignFileHash, KnownFiles)
{
    struct Case {
        QByteArray contents;
        const char* sha256;
    };
    const Case cases[] = {
        {QByteArray(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {QByteArray(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        kvtest::writeFile(path("P.ZIP"), c.contents);
        EXPECT_EQ(fileSha256(path("P.ZIP")), QString::fromLatin1(c.sha256)) << c.contents.size() << " bytes";
        EXPECT_EQ(sha256Hex(c.contents), QString::fromLatin1(c.sha256));
    }
}

TEST_F(SignFileHash, FileOfManyBlocksIsReadInPartsAndCanBeStopped)
{
    // Three and a bit read blocks, not a multiple of anything.
    QByteArray data(3 * 1024 * 1024 + 12345, '\0');
    for (qsizetype i = 0; i < data.size(); ++i) data[i] = char((i * 7919) >> 3);
    kvtest::writeFile(path("BIG.EXE.1.ZIP"), data);
    const QString expected = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());

    QList<qint64> seen;
    EXPECT_EQ(fileSha256(path("BIG.EXE.1.ZIP"), [&](qint64 done) {
                  seen << done;
                  return true;
              }),
              expected);
    ASSERT_GE(seen.size(), 4);
    EXPECT_EQ(seen.last(), data.size());
    for (qsizetype i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);

    try {
        fileSha256(path("BIG.EXE.1.ZIP"), [](qint64 done) { return done < 2 * 1024 * 1024; });
        FAIL() << "a stopped hash must not return";
    } catch (const kv::AppError& e) {
        EXPECT_EQ(e.number(), kHashStopped);
    }
}

TEST_F(SignFileHash, FileThatCannotBeReadIsAnError)
{
    try {
        fileSha256(path("FALTA.ZIP"));
        FAIL() << "a missing file has no hash";
    } catch (const kv::AppError& e) {
        EXPECT_EQ(e.number(), 53);
        EXPECT_TRUE(e.description().contains(path("FALTA.ZIP"))) << e.description().toStdString();
    }
    QDir(dir.path()).mkdir(QStringLiteral("CARPETA.ZIP"));
    EXPECT_THROW(fileSha256(path("CARPETA.ZIP")), kv::AppError);
}

TEST_F(SignFileHash, CheckAgainstExpectedHash)
{
    kvtest::writeFile(path("P.ZIP"), "abc");
    const QString good = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    struct Case {
        QString expected;
        bool matches;
    };
    const Case cases[] = {
        {good, true},
        {good.toUpper(), true},
        {QStringLiteral("ca7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), false},
        {good.left(63), false},
        {good + u'0', false},
        {QString(), false},
        {good.left(63) + u'g', false},
    };
    for (const Case& c : cases) {
        const HashCheck check = checkFileSha256(path("P.ZIP"), c.expected);
        EXPECT_EQ(check.matches, c.matches) << c.expected.toStdString();
        EXPECT_EQ(check.actual, good);
        EXPECT_EQ(check.expected, c.expected.toLower());
    }
}

// --- Ed25519 keys ---------------------------------------------------------------------------

using SignKey = SignTest;

// RFC 8032, section 7.1, tests 1 and 2.
struct Vector {
    const char* seed;
    const char* pub;
    const char* message;
    const char* signature;
};
const Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465514"
     "1438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d2"
     "91612bb0c00"},
};

TEST_F(SignKey, KnownVectorsFromPemFiles)
{
    for (const Vector& v : kVectors) {
        kvtest::writeFile(path("clave.pem"), signtest::ed25519PrivatePem(QByteArray::fromHex(v.seed)));
        const PrivateKey key = PrivateKey::readFile(path("clave.pem"));
        const QByteArray message = QByteArray::fromHex(v.message);
        EXPECT_EQ(key.publicKeyRaw().toHex(), QByteArray(v.pub));
        EXPECT_EQ(key.sign(message).toHex(), QByteArray(v.signature));

        const auto pub = PublicKey::fromBase64(QString::fromLatin1(QByteArray::fromHex(v.pub).toBase64()));
        ASSERT_TRUE(pub);
        EXPECT_TRUE(pub->verify(message, QByteArray::fromHex(v.signature)));
        EXPECT_FALSE(pub->verify(message + 'x', QByteArray::fromHex(v.signature)));
        QFile::remove(path("clave.pem"));
    }
}

TEST_F(SignKey, NewKeyIsWrittenForItsOwnerOnlyAndReadBack)
{
    const PrivateKey key = PrivateKey::generate();
    withUmask0([&] { key.writeNewFile(path("clave.pem")); });
    EXPECT_EQ(modeOf(path("clave.pem")), mode_t(0600));
    const QByteArray pem = kvtest::readFile(path("clave.pem"));
    EXPECT_TRUE(pem.startsWith("-----BEGIN PRIVATE KEY-----\n")) << pem.left(40).toStdString();

    const PrivateKey back = PrivateKey::readFile(path("clave.pem"));
    EXPECT_EQ(back.publicKeyRaw(), key.publicKeyRaw());
    EXPECT_EQ(key.publicKeyBase64().size(), 44);
    const auto pub = PublicKey::fromBase64(key.publicKeyBase64());
    ASSERT_TRUE(pub);
    const QByteArray message("PROG.EXE|13\r\n");
    EXPECT_TRUE(pub->verify(message, back.sign(message)));
    // Two keys are never the same.
    EXPECT_NE(PrivateKey::generate().publicKeyRaw(), key.publicKeyRaw());
}

TEST_F(SignKey, ExistingPathIsNeverOverwritten)
{
    const PrivateKey key = PrivateKey::generate();
    kvtest::writeFile(path("clave.pem"), "la clave de antes");
    QFile::link(path("no-existe"), path("enlace.pem"));  // a dangling link
    for (const QString& name : {QStringLiteral("clave.pem"), QStringLiteral("enlace.pem")}) {
        try {
            key.writeNewFile(path(name));
            FAIL() << name.toStdString() << " was overwritten";
        } catch (const kv::AppError& e) {
            EXPECT_EQ(e.number(), kKeyFileExists) << e.description().toStdString();
        }
    }
    EXPECT_EQ(kvtest::readFile(path("clave.pem")), QByteArray("la clave de antes"));
    EXPECT_FALSE(QFile::exists(path("no-existe")));
    EXPECT_THROW(key.writeNewFile(path("falta/clave.pem")), kv::AppError);
}

TEST_F(SignKey, FilesThatAreNotAnUnencryptedEd25519KeyAreRefusedWithoutAsking)
{
    // Other kinds of keys, and an encrypted Ed25519 key, made by the openssl command line.
    ASSERT_EQ(signtest::openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("EC"),
                                 QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"),
                                 QStringLiteral("-out"), path("ec.pem")})
                  .exitCode,
              0);
    ASSERT_EQ(signtest::openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed25519"),
                                 QStringLiteral("-aes256"), QStringLiteral("-pass"), QStringLiteral("pass:secreto"),
                                 QStringLiteral("-out"), path("cifrada.pem")})
                  .exitCode,
              0);
    kvtest::writeFile(path("publica.pem"), signtest::ed25519PublicPem(QByteArray(32, '\x11')));
    kvtest::writeFile(path("vacia.pem"), QByteArray());
    kvtest::writeFile(path("basura.pem"), "esto no es una clave\n");
    kvtest::writeFile(path("enorme.pem"), QByteArray(100 * 1024, 'A'));

    struct Case {
        const char* file;
        int number;
        const char* says;
    };
    const Case cases[] = {
        {"falta.pem", kKeyFileMissing, "No existe"},    {"ec.pem", kKeyInvalid, "no es una clave Ed25519"},
        {"cifrada.pem", kKeyInvalid, "cifrada"},        {"publica.pem", kKeyInvalid, "no es una clave privada"},
        {"vacia.pem", kKeyInvalid, "no es una clave"},  {"basura.pem", kKeyInvalid, "no es una clave"},
        {"enorme.pem", kKeyInvalid, "demasiado grande"},
    };
    for (const Case& c : cases) {
        try {
            PrivateKey::readFile(path(QString::fromLatin1(c.file)));
            FAIL() << c.file << " was read as a key";
        } catch (const kv::AppError& e) {
            EXPECT_EQ(e.number(), c.number) << c.file;
            EXPECT_TRUE(e.description().contains(QString::fromUtf8(c.says))) << c.file << ": " << e.description().toStdString();
        }
    }
}

TEST_F(SignKey, PublicKeyThatIsNotBase64Of32BytesIsRefusedWithItsReason)
{
    const PrivateKey key = PrivateKey::generate();
    const QString good = key.publicKeyBase64();
    ASSERT_TRUE(PublicKey::fromBase64(QStringLiteral("  ") + good + QStringLiteral("\t")));

    struct Case {
        QString text;
        const char* says;
    };
    const Case cases[] = {
        {QString(), "vacía"},
        {QStringLiteral("   "), "vacía"},
        {QStringLiteral("abc"), "no es base64"},
        {good.left(43), "no es base64"},                                    // padding missing
        {good.left(20) + u' ' + good.mid(20), "no es base64"},              // a blank inside
        {good.left(20) + u'\n' + good.mid(20), "no es base64"},
        {QString(good).replace(u'+', u'-').replace(u'/', u'_'), ""},         // URL alphabet (when it differs)
        {QString::fromUtf8("ñ") + good.mid(1), "no es base64"},
        {QString::fromLatin1(QByteArray(31, '\x07').toBase64()), "31 bytes"},
        {QString::fromLatin1(QByteArray(33, '\x07').toBase64()), "33 bytes"},
        {QString::fromLatin1(QByteArray(64, '\x07').toBase64()), "64 bytes"},
    };
    for (const Case& c : cases) {
        if (c.text == good) continue;  // the URL alphabet changed nothing in this key
        QString reason;
        EXPECT_FALSE(PublicKey::fromBase64(c.text, &reason)) << c.text.toStdString();
        EXPECT_FALSE(reason.isEmpty());
        EXPECT_TRUE(reason.contains(QString::fromUtf8(c.says))) << reason.toStdString();
    }
}

// --- the list and LSTCOMP.SIG ---------------------------------------------------------------

using SignListSignature = SignTest;

QByteArray flipped(QByteArray bytes, qsizetype at)
{
    bytes[at] = char(bytes[at] ^ 0x01);
    return bytes;
}

TEST_F(SignListSignature, GoodAndBadSignatures)
{
    const PrivateKey key = PrivateKey::generate();
    const PrivateKey other = PrivateKey::generate();
    const QString clavePub = key.publicKeyBase64();
    const QByteArray list = "PROG.EXE|13|sha256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\r\n"
                            "LIB.DLL|4|sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\r\n";
    const ListBinding binding{QStringLiteral("5.0_w"), 20261213094500ULL};
    const QByteArray sig = signatureFileFor(key, binding, list);
    ASSERT_TRUE(sig.startsWith("tarvex-firma 2\nversion 5.0_w\nserie 20261213094500\nfirma ")) << sig.toStdString();
    ASSERT_TRUE(sig.endsWith('\n'));
    const auto file = readSignatureFile(sig);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->binding.version, binding.version);
    EXPECT_EQ(file->binding.serie, binding.serie);
    const QByteArray raw = file->signature;
    const auto withSignature = [&](const QByteArray& signature) {
        return QByteArray(sig).replace(raw.toBase64(), signature.toBase64());
    };
    // What the old form signed: the bare list; and its file, the signature alone.
    const QByteArray oldForm = key.sign(list).toBase64() + '\n';

    struct Case {
        const char* what;
        QByteArray list;
        QByteArray sig;
        ListVerification::Result result;
    };
    const Case cases[] = {
        {"as signed", list, sig, ListVerification::Verified},
        {"CR LF line ends and blanks", list, QByteArray(sig).replace("\n", " \r\n"), ListVerification::Verified},
        {"no line end at the end", list, sig.trimmed(), ListVerification::Verified},
        {"one byte of the list changed (13 to 12)", QByteArray(list).replace("|13|", "|12|"), sig,
         ListVerification::Mismatch},
        {"one bit of the list flipped", flipped(list, 30), sig, ListVerification::Mismatch},
        {"a line end added to the list", list + "\r\n", sig, ListVerification::Mismatch},
        {"the list cut short", list.left(list.size() - 2), sig, ListVerification::Mismatch},
        {"another version named", list, QByteArray(sig).replace("version 5.0_w", "version 5.1_w"), ListVerification::Mismatch},
        {"another series named", list, QByteArray(sig).replace("serie 20261213094500", "serie 20271213094500"),
         ListVerification::Mismatch},
        {"one byte of the signature flipped", list, withSignature(flipped(raw, 10)), ListVerification::Mismatch},
        {"last byte of the signature flipped", list, withSignature(flipped(raw, 63)), ListVerification::Mismatch},
        {"signed with another key", list, signatureFileFor(other, binding, list), ListVerification::Mismatch},
        {"the signature of the bare list in the new form", list, withSignature(key.sign(list)), ListVerification::Mismatch},
        {"the old form", list, oldForm, ListVerification::BadSignatureFile},
        {"empty signature file", list, QByteArray(), ListVerification::BadSignatureFile},
        {"blank signature file", list, " \r\n", ListVerification::BadSignatureFile},
        {"not a signature", list, "esto no es una firma\n", ListVerification::BadSignatureFile},
        {"63 bytes", list, withSignature(raw.left(63)), ListVerification::BadSignatureFile},
        {"65 bytes", list, withSignature(raw + 'x'), ListVerification::BadSignatureFile},
        {"twice", list, sig + sig, ListVerification::BadSignatureFile},
        {"a series that is not a number", list, QByteArray(sig).replace("serie 20261213094500", "serie 2026-12-13"),
         ListVerification::BadSignatureFile},
        {"a series of 19 digits", list, QByteArray(sig).replace("serie 20261213094500", "serie 1234567890123456789"),
         ListVerification::BadSignatureFile},
        {"a version with a separator", list, QByteArray(sig).replace("version 5.0_w", "version ../5.0_w"),
         ListVerification::BadSignatureFile},
        {"no version", list, QByteArray(sig).replace("version 5.0_w\n", ""), ListVerification::BadSignatureFile},
        {"huge", list, QByteArray(1 << 20, 'A'), ListVerification::BadSignatureFile},
    };
    for (const Case& c : cases) {
        const ListVerification v = verifyList(c.list, c.sig, clavePub);
        EXPECT_EQ(v.result, c.result) << c.what << ": " << v.reason.toStdString();
        EXPECT_EQ(v.ok(), c.result == ListVerification::Verified) << c.what;
        EXPECT_EQ(v.reason.isEmpty(), v.ok()) << c.what;
    }
    const ListVerification good = verifyList(list, sig, clavePub);
    EXPECT_EQ(good.binding.version, QStringLiteral("5.0_w"));
    EXPECT_EQ(good.binding.serie, 20261213094500ULL);
    // A bad signature file is named in its reason, the old form as such; a mismatch says it does
    // not correspond.
    EXPECT_TRUE(verifyList(list, "x\n", clavePub).reason.startsWith(QStringLiteral("LSTCOMP.SIG ")));
    EXPECT_TRUE(verifyList(list, oldForm, clavePub).reason.contains(QStringLiteral("forma antigua")));
    EXPECT_TRUE(verifyList(list, signatureFileFor(other, binding, list), clavePub).reason.contains(QStringLiteral("no corresponde")));

    // The signed bytes, as the README shows them for a check with openssl: a header line no list
    // holds, then the version, the series and the list.
    EXPECT_EQ(signedMessage(binding, "A.B|1\n"), QByteArray("tarvex-lista-firmada 2\0" "5.0_w\0" "20261213094500\0" "A.B|1\n", 50));
}

TEST_F(SignListSignature, MalformedPublicKeyIsReportedBeforeAnythingElse)
{
    const PrivateKey key = PrivateKey::generate();
    const QByteArray list = "PROG.EXE|13\n";
    for (const QString& clavePub :
         {QString(), QStringLiteral("abc"), QString::fromLatin1(QByteArray(31, 'k').toBase64()),
          key.publicKeyBase64().left(40)}) {
        for (const QByteArray& sig : {signatureFileFor(key, ListBinding{QStringLiteral("5.0"), 1}, list), QByteArray("x")}) {
            const ListVerification v = verifyList(list, sig, clavePub);
            EXPECT_EQ(v.result, ListVerification::BadPublicKey) << clavePub.toStdString();
            EXPECT_TRUE(v.reason.startsWith(QStringLiteral("ClavePub no es válida: "))) << v.reason.toStdString();
        }
    }
}

}  // namespace
