// tarvex-firmar as a process: a key generated, a folder signed, the result checked by our own
// library and by the openssl command line, and every refusal leaving the folder as it was.

#include "ed25519.h"
#include "file_hash.h"
#include "list_line.h"
#include "list_signature.h"
#include "sign_fixture.h"
#include "test_util.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tarvex::sign;
using signtest::firmar;
using signtest::openssl;

namespace {

// Each test gets a fresh temporary directory holding an empty folder named 5.0_w. path() names
// files in the temporary directory, and up() names files inside 5.0_w; called with no argument,
// up() gives the folder itself.
class SignFirmar : public ::testing::Test {
protected:
    // It is removed with all its contents when the fixture is destroyed, so no test sees another
    // test's files.
    QTemporaryDir dir;
    QString path(const QString& name) const { return QDir(dir.path()).filePath(name); }
    // The server's folder of version 5.0 with Pfj _w: the version the tool signs for by default.
    QString up(const QString& name = {}) const { return QDir(path(QStringLiteral("5.0_w"))).filePath(name); }

    // With no --version, the tool binds the signature to this folder's name, so the folder must
    // exist before any test writes packages into it.
    void SetUp() override { ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("5.0_w"))); }

    // A key made by the tool; returns its ClavePub.
    QString generateKey(const QString& keyFile = QStringLiteral("clave.pem"))
    {
        // A helper that returns a value cannot use ASSERT, so non-fatal EXPECTs are used here. On
        // failure the returned string is simply empty, and callers that need the key check for
        // that.
        const signtest::Run r = firmar({QStringLiteral("generar"), path(keyFile)});
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        // Standard output carries the public key in base64 followed by a newline, and trimming
        // drops that newline.
        return QString::fromLatin1(r.out.trimmed());
    }

    static QString sha256(const QByteArray& bytes)
    {
        // Lowercase hex of 64 characters, the form the tool writes into each list line.
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }
};

// Returns the permission bits of a file, including setuid, setgid and sticky, or 0 when it cannot
// be stat'ed. lstat does not follow a symbolic link, so a link standing in for the file is not
// mistaken for its target.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST_F(SignFirmar, GenerarWritesAKeyOpensslReadsAndPrintsItsPublicKey)
{
    // With a umask of zero no bits are cleared, so reading 0600 proves the tool itself asked for
    // owner-only access rather than the umask hiding wider bits. The old mask is restored right
    // after, so later tests run under the usual one.
    const mode_t old = ::umask(0);  // the tool's file mode is then the one it asked for
    const signtest::Run r = firmar({QStringLiteral("generar"), path(QStringLiteral("clave.pem"))});
    ::umask(old);
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(modeOf(path(QStringLiteral("clave.pem"))), mode_t(0600));

    // Standard output is the ClavePub value and nothing else.
    ASSERT_TRUE(r.out.endsWith('\n'));
    // Exactly one newline is dropped, so any further newline reveals extra lines of output.
    const QByteArray clavePub = r.out.chopped(1);
    EXPECT_FALSE(clavePub.contains('\n'));
    // A valid ClavePub decodes strictly to 32 raw bytes, the size of an Ed25519 public key.
    const auto raw = decodeBase64Strict(clavePub);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 32);

    // openssl reads the key file, and derives the same public key from it.
    const signtest::Run pub = openssl({QStringLiteral("pkey"), QStringLiteral("-in"), path(QStringLiteral("clave.pem")),
                                       QStringLiteral("-pubout"), QStringLiteral("-outform"), QStringLiteral("DER")});
    ASSERT_EQ(pub.exitCode, 0) << pub.err.toStdString();
    // A DER SubjectPublicKeyInfo for Ed25519 ends with the 32 raw key bytes, so its tail must
    // equal what generar printed.
    EXPECT_EQ(pub.out.right(32), *raw);
}

TEST_F(SignFirmar, GenerarNeverOverwrites)
{
    // An existing file must survive: generar exits 1, prints nothing on standard output and leaves
    // the old bytes in place.
    kvtest::writeFile(path(QStringLiteral("clave.pem")), "la clave de antes\n");
    const signtest::Run r = firmar({QStringLiteral("generar"), path(QStringLiteral("clave.pem"))});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_TRUE(QString::fromUtf8(r.err).contains(QStringLiteral("Ya existe"))) << r.err.toStdString();
    EXPECT_EQ(kvtest::readFile(path(QStringLiteral("clave.pem"))), QByteArray("la clave de antes\n"));

    // A parent directory that does not exist is a failure with status 1, not a reason to create
    // it.
    const signtest::Run missing = firmar({QStringLiteral("generar"), path(QStringLiteral("falta/clave.pem"))});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.out.isEmpty());
}

TEST_F(SignFirmar, FirmarHashesEveryPackageAndSignsTheList)
{
    const QString clavePub = generateKey();
    ASSERT_FALSE(clavePub.isEmpty());
    const QByteArray prog("programa versión 13");
    const QByteArray lib(300000, 'L');
    const QByteArray ano("paquete de un nombre en Windows-1252");
    kvtest::writeFile(up(QStringLiteral("PROG.EXE.13.ZIP")), prog);
    kvtest::writeFile(up(QStringLiteral("LIB.DLL.8.ZIP")), lib);
    // The file name on disk is UTF-8, while the list below spells the same name with the single
    // Windows-1252 byte for Ñ. The tool must therefore read the list as Windows-1252 to find this
    // package.
    kvtest::writeFile(up(QString::fromUtf8("AÑO.EXE.2.ZIP")), ano);
    // This file is in the folder but the list does not name it, so it must be neither hashed nor
    // counted.
    kvtest::writeFile(up(QStringLiteral("PROG.EXE.12.ZIP")), "una versión anterior, que la lista no nombra");
    // CR LF ends, a blank line, blanks around a line, an old hash to be replaced, a field of
    // its own, a version with a fraction and text, a name in Windows-1252, no end on the last line.
    const QByteArray list = "PROG.EXE|13\r\n"
                            "\r\n"
                            "   LIB.DLL|7.5xyz|sha256=" +
                            QByteArray(64, 'a') +
                            "|canal=beta  \r\n"
                            "A\xd1O.EXE|2";
    kvtest::writeFile(up(kListFileName), list);
    ::chmod(QFile::encodeName(up(kListFileName)).constData(), 0644);

    // A fixed series makes the signature's binding predictable, and the version comes from the
    // folder's name.
    const signtest::Run r = firmar({QStringLiteral("firmar"), path(QStringLiteral("clave.pem")), up(),
                                    QStringLiteral("--serie"), QStringLiteral("20261213094500")});
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();

    const QByteArray written = kvtest::readFile(up(kListFileName));
    // Each hash goes right after the version, an old sha256 field is replaced and other fields
    // follow it. Trailing blanks before CR LF are dropped while leading ones stay, and line ends
    // and the missing last end are kept. LIB.DLL|7.5xyz names package 8, because 7.5 rounds to the
    // even neighbour.
    const QByteArray expected = "PROG.EXE|13|sha256=" + sha256(prog).toLatin1() +
                                "\r\n"
                                "\r\n"
                                "   LIB.DLL|7.5xyz|sha256=" +
                                sha256(lib).toLatin1() +
                                "|canal=beta\r\n"
                                "A\xd1O.EXE|2|sha256=" +
                                sha256(ano).toLatin1();
    EXPECT_EQ(written, expected);
    EXPECT_EQ(modeOf(up(kListFileName)), mode_t(0644));  // the list keeps its permissions
    // Standard output names each package with its hash.
    EXPECT_TRUE(r.out.contains("PROG.EXE.13.ZIP sha256=" + sha256(prog).toLatin1())) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("LIB.DLL.8.ZIP sha256=" + sha256(lib).toLatin1()));

    // Every line reads the same version as before.
    const auto before = QByteArray(list).split('\n');
    const auto after = written.split('\n');
    ASSERT_EQ(before.size(), after.size());
    for (qsizetype i = 0; i < before.size(); ++i) {
        const QString b = QString::fromLatin1(before[i]), a = QString::fromLatin1(after[i]);
        // The blank line carries no version and is skipped.
        if (trimLine(b).trimmed().isEmpty()) continue;
        EXPECT_EQ(listVersion(trimLine(a).sliced(trimLine(a).indexOf(u'|') + 1)),
                  listVersion(trimLine(b).sliced(trimLine(b).indexOf(u'|') + 1)))
            << a.toStdString();
    }

    // The signature verifies with our own check, for the folder's version and the series given...
    const QByteArray sig = kvtest::readFile(up(kSignatureFileName));
    // The binding that verifyList reports is read from the signature file, checked against the
    // bytes of the list as written.
    const ListVerification v = verifyList(written, sig, clavePub);
    EXPECT_TRUE(v.ok()) << v.reason.toStdString();
    EXPECT_EQ(v.binding.version, QStringLiteral("5.0_w"));
    EXPECT_EQ(v.binding.serie, 20261213094500ULL);
    // The signature covers the list with its hashes, so the list as it stood before signing must
    // not verify.
    EXPECT_FALSE(verifyList(list, sig, clavePub).ok());
    // The count of 3 covers the lines that name a package, not the blank line.
    EXPECT_TRUE(r.err.contains("firmada para la versión 5.0_w, serie 20261213094500: 3 componentes")) << r.err.toStdString();

    // ...and with the openssl command line, over the signed bytes as the README builds them, with
    // the public key derived from the key file and with the one printed by generar.
    ASSERT_TRUE(sig.startsWith("tarvex-firma 2\nversion 5.0_w\nserie 20261213094500\nfirma ")) << sig.toStdString();
    // The fourth line of the signature file is "firma " followed by base64, and mid(6) skips those
    // six characters.
    const QByteArray rawSig = *decodeBase64Strict(sig.split('\n').value(3).mid(6));
    kvtest::writeFile(path(QStringLiteral("firma.bin")), rawSig);
    // The signed bytes are three NUL-terminated fields (format name, version, series) followed by
    // the list: 23 + 6 + 15 = 44 bytes. The length must be passed because a plain char pointer
    // stops at the first NUL. The literal is split so that "\0" and the digit 5 after it are not
    // read as one octal escape.
    const QByteArray header("tarvex-lista-firmada 2\0" "5.0_w\0" "20261213094500\0", 44);
    kvtest::writeFile(path(QStringLiteral("firmado.bin")), header + written);
    kvtest::writeFile(path(QStringLiteral("impresa.pem")),
                      signtest::ed25519PublicPem(*decodeBase64Strict(clavePub.toLatin1())));
    // openssl derives a second public key file from the private key, so both the derived key and
    // the one generar printed are tried.
    ASSERT_EQ(openssl({QStringLiteral("pkey"), QStringLiteral("-in"), path(QStringLiteral("clave.pem")),
                       QStringLiteral("-pubout"), QStringLiteral("-out"), path(QStringLiteral("derivada.pem"))})
                  .exitCode,
              0);
    for (const QString& pem : {QStringLiteral("derivada.pem"), QStringLiteral("impresa.pem")}) {
        // -rawin makes openssl verify over the whole message, as Ed25519 requires, instead of over
        // a digest.
        const QStringList args = {QStringLiteral("pkeyutl"), QStringLiteral("-verify"), QStringLiteral("-pubin"),
                                  QStringLiteral("-inkey"),  path(pem),               QStringLiteral("-rawin"),
                                  QStringLiteral("-in"),     path(QStringLiteral("firmado.bin")), QStringLiteral("-sigfile"),
                                  path(QStringLiteral("firma.bin"))};
        const signtest::Run good = openssl(args);
        EXPECT_EQ(good.exitCode, 0) << pem.toStdString() << ": " << good.out.toStdString() << good.err.toStdString();
        EXPECT_TRUE(good.out.contains("Signature Verified Successfully"));
    }
    // openssl refuses the list once one byte of it changed.
    QByteArray tampered = written;
    // Only the version digit of the first line changes.
    tampered.replace("PROG.EXE|13|", "PROG.EXE|14|");
    kvtest::writeFile(path(QStringLiteral("alterada.txt")), header + tampered);
    const signtest::Run bad = openssl({QStringLiteral("pkeyutl"), QStringLiteral("-verify"), QStringLiteral("-pubin"),
                                       QStringLiteral("-inkey"), path(QStringLiteral("impresa.pem")),
                                       QStringLiteral("-rawin"), QStringLiteral("-in"), path(QStringLiteral("alterada.txt")),
                                       QStringLiteral("-sigfile"), path(QStringLiteral("firma.bin"))});
    EXPECT_NE(bad.exitCode, 0);
    EXPECT_FALSE(verifyList(tampered, sig, clavePub).ok());
}

TEST_F(SignFirmar, AFolderNamedWithPlaceholdersIsNamedAsItIs)
{
    generateKey();
    // Both the folder's name and the version contain %1 and %2. The message must print them
    // literally instead of filling them with other arguments.
    const QString folder = path(QStringLiteral("upd%1%2"));
    ASSERT_TRUE(QDir().mkpath(folder));
    kvtest::writeFile(folder + QStringLiteral("/PROG.EXE.13.ZIP"), "programa");
    kvtest::writeFile(folder + u'/' + kListFileName, "PROG.EXE|13\r\n");
    // --version is required here because the folder's name does not start with a digit.
    const signtest::Run r = firmar({QStringLiteral("firmar"), path(QStringLiteral("clave.pem")), folder, QStringLiteral("--version"),
                                    QStringLiteral("5.0%1"), QStringLiteral("--serie"), QStringLiteral("7")});
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The summary on standard error names the list, the version, the series, the count and the
    // signature file, and ends with a newline.
    EXPECT_TRUE(r.err.contains((folder + QStringLiteral("/LSTCOMP.TXT firmada para la versión 5.0%1, serie 7: 1 componentes; firma en ") + folder +
                                QStringLiteral("/LSTCOMP.SIG\n"))
                                   .toUtf8()))
        << r.err.toStdString();
}

TEST_F(SignFirmar, VerificarAndSigningAgainAfterAPackageChanged)
{
    const QString clavePub = generateKey();
    kvtest::writeFile(up(QStringLiteral("PROG.EXE.13.ZIP")), "trece");
    kvtest::writeFile(up(QStringLiteral("LIB.DLL.4.ZIP")), "cuatro");
    kvtest::writeFile(up(kListFileName), "PROG.EXE|13\nLIB.DLL|4\n");
    // firmar takes the private key file, while verificar takes the printed public key.
    const QStringList sign = {QStringLiteral("firmar"), path(QStringLiteral("clave.pem")), up()};
    const QStringList check = {QStringLiteral("verificar"), clavePub, up()};
    ASSERT_EQ(firmar(sign).exitCode, 0);
    const signtest::Run ok = firmar(check);
    EXPECT_EQ(ok.exitCode, 0) << ok.err.toStdString();
    EXPECT_TRUE(ok.out.contains("PROG.EXE.13.ZIP correcto"));
    // The version and the series it was signed for.
    EXPECT_TRUE(ok.out.contains(QStringLiteral("\nversión 5.0_w\nserie ").toUtf8())) << ok.out.toStdString();

    // A package replaced after signing: verificar names it with both hashes.
    kvtest::writeFile(up(QStringLiteral("LIB.DLL.4.ZIP")), "cuatro, cambiado");
    // verificar exits 1 and reports the changed package with both its hash in the list and the
    // hash of its current bytes.
    const signtest::Run changed = firmar(check);
    EXPECT_EQ(changed.exitCode, 1);
    EXPECT_TRUE(changed.err.contains("LIB.DLL.4.ZIP")) << changed.err.toStdString();
    EXPECT_TRUE(changed.err.contains(sha256("cuatro").toLatin1()));
    EXPECT_TRUE(changed.err.contains(sha256("cuatro, cambiado").toLatin1()));

    // Signing again replaces the hash (one hash field per line) and the folder checks again.
    ASSERT_EQ(firmar(sign).exitCode, 0);
    // The old hash is replaced rather than joined by a second one, and LF line ends stay LF.
    EXPECT_EQ(kvtest::readFile(up(kListFileName)),
              "PROG.EXE|13|sha256=" + sha256("trece").toLatin1() + "\nLIB.DLL|4|sha256=" +
                  sha256("cuatro, cambiado").toLatin1() + "\n");
    EXPECT_EQ(firmar(check).exitCode, 0);

    // Another key, a signature file gone or spoilt: verificar fails and says why.
    const QString otherPub = generateKey(QStringLiteral("otra.pem"));
    const signtest::Run other = firmar({QStringLiteral("verificar"), otherPub, up()});
    EXPECT_EQ(other.exitCode, 1);
    // A well-formed key of another pair fails with a message saying the signature does not
    // correspond.
    EXPECT_TRUE(QString::fromUtf8(other.err).contains(QStringLiteral("no corresponde"))) << other.err.toStdString();
    // "abc" is not a usable key; that is a refusal with status 1, not a usage error with status 2.
    EXPECT_EQ(firmar({QStringLiteral("verificar"), QStringLiteral("abc"), up()}).exitCode, 1);
    // A spoilt signature file and a missing one both give status 1.
    kvtest::writeFile(up(kSignatureFileName), "no es una firma\n");
    EXPECT_EQ(firmar(check).exitCode, 1);
    QFile::remove(up(kSignatureFileName));
    EXPECT_EQ(firmar(check).exitCode, 1);
}

TEST_F(SignFirmar, RefusalsWriteNothing)
{
    generateKey();
    kvtest::writeFile(path(QStringLiteral("basura.pem")), "no es una clave\n");
    kvtest::writeFile(up(QStringLiteral("PROG.EXE.13.ZIP")), "trece");
    kvtest::writeFile(up(QStringLiteral("LIB.DLL.4.ZIP")), "cuatro");
    // Both lines name packages that exist, so each case below fails only for the reason it names.
    const QByteArray good = "PROG.EXE|13\r\nLIB.DLL|4\r\n";

    struct Case {
        const char* what;
        QByteArray list;      // empty: no list at all
        const char* key;
        const char* says;     // in standard error
    };
    // 4294967309 is 2^32 + 13, so cut to 32 bits it would be 13 and name PROG.EXE.13.ZIP, which
    // exists; only a range check can refuse it. "línea 3" counts the two good lines first.
    const Case cases[] = {
        {"a package missing", "PROG.EXE|13\r\nLIB.DLL|5\r\n", "clave.pem", "LIB.DLL.5.ZIP"},
        {"a line without |", good + "LIB.DLL 4\r\n", "clave.pem", "línea 3"},
        {"a name that climbs out", good + "../PROG.EXE|13\r\n", "clave.pem", "separador"},
        {"a name without extension", good + "PROG|13\r\n", "clave.pem", "extensión"},
        {"a version beyond 32 bits", good + "PROG.EXE|4294967309\r\n", "clave.pem", "32 bits"},
        {"a key file that is not a key", good, "basura.pem", "no es una clave"},
        {"no key file", good, "falta.pem", "No existe"},
        {"no list", QByteArray(), "clave.pem", "LSTCOMP.TXT"},
    };
    for (const Case& c : cases) {
        // Each case starts with no list, so a list written by an earlier case cannot leak into the
        // next.
        QFile::remove(up(kListFileName));
        if (!c.list.isEmpty()) kvtest::writeFile(up(kListFileName), c.list);
        const signtest::Run r = firmar({QStringLiteral("firmar"), path(QString::fromLatin1(c.key)), up()});
        ASSERT_TRUE(r.finished) << c.what;
        EXPECT_EQ(r.exitCode, 1) << c.what;
        EXPECT_TRUE(QString::fromUtf8(r.err).contains(QString::fromUtf8(c.says)))
            << c.what << ": " << r.err.toStdString();
        // For the case with no list this also expects reading the absent file to give empty bytes.
        EXPECT_EQ(kvtest::readFile(up(kListFileName)), c.list) << c.what;
        EXPECT_FALSE(QFile::exists(up(kSignatureFileName))) << c.what;
        // The folder should hold the two packages, plus the list when the case wrote one. A
        // further file would be a leftover signature or temporary file.
        EXPECT_EQ(QDir(up()).entryList(QDir::Files).size(), c.list.isEmpty() ? 2 : 3) << c.what;  // no temporary file left
    }
    // Both missing packages are named in one run.
    kvtest::writeFile(up(kListFileName), "PROG.EXE|12\r\nLIB.DLL|5\r\n");
    // Neither PROG.EXE.12.ZIP nor LIB.DLL.5.ZIP exists, and both must be reported, so the tool
    // checks every line before giving up.
    const signtest::Run both = firmar({QStringLiteral("firmar"), path(QStringLiteral("clave.pem")), up()});
    EXPECT_TRUE(both.err.contains("PROG.EXE.12.ZIP") && both.err.contains("LIB.DLL.5.ZIP")) << both.err.toStdString();

    // A folder that is not there.
    const signtest::Run noFolder =
        firmar({QStringLiteral("firmar"), path(QStringLiteral("clave.pem")), path(QStringLiteral("falta"))});
    EXPECT_EQ(noFolder.exitCode, 1);
}

TEST_F(SignFirmar, TheVersionAndTheSeriesOfASignature)
{
    generateKey();
    const QString key = path(QStringLiteral("clave.pem"));
    // Runs firmar with the fixture's key on a folder, with extra options appended after it.
    const auto sign = [&](const QString& folder, const QStringList& options) {
        return firmar(QStringList{QStringLiteral("firmar"), key, folder} + options);
    };
    const auto binding = [](const QString& folder) {
        // Reads the binding back from the signature file. The optional is dereferenced, so this
        // assumes the file exists and parses.
        return readSignatureFile(kvtest::readFile(QDir(folder).filePath(kSignatureFileName)))->binding;
    };
    kvtest::writeFile(up(QStringLiteral("PROG.EXE.13.ZIP")), "trece");
    kvtest::writeFile(up(kListFileName), "PROG.EXE|13\n");

    // By default: the folder's name (a trailing separator does not matter) and the time in UTC.
    const quint64 from = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddhhmmss")).toULongLong();
    // The trailing slash must not change the folder name that is used as the version.
    signtest::Run r = sign(up() + u'/', {});
    const quint64 to = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddhhmmss")).toULongLong();
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(binding(up()).version, QStringLiteral("5.0_w"));
    EXPECT_GE(binding(up()).serie, from);
    EXPECT_LE(binding(up()).serie, to);

    // Given: any version folder, a series that is a number.
    r = sign(up(), {QStringLiteral("--serie"), QStringLiteral("99999999999999"), QStringLiteral("--version"), QStringLiteral("5.1 SP2_w")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(binding(up()).version, QStringLiteral("5.1 SP2_w"));
    EXPECT_EQ(binding(up()).serie, 99999999999999ULL);

    // A series below that of the signature in place (same version) is refused: installations that
    // took that list would refuse this one. Equal is fine; another version starts afresh.
    const QByteArray signedBefore = kvtest::readFile(up(kSignatureFileName));
    // The signature now in place is 5.1 SP2_w with series 99999999999999. Series 5 for the same
    // version is lower, so it is refused and the signature file stays byte for byte as it was.
    r = sign(up(), {QStringLiteral("--version"), QStringLiteral("5.1 SP2_w"), QStringLiteral("--serie"), QStringLiteral("5")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(QString::fromUtf8(r.err).contains(QStringLiteral("la serie 5 es menor que la de la firma actual"))) << r.err.toStdString();
    EXPECT_EQ(kvtest::readFile(up(kSignatureFileName)), signedBefore);
    // An equal series for the same version is accepted.
    EXPECT_EQ(sign(up(), {QStringLiteral("--version"), QStringLiteral("5.1 SP2_w"), QStringLiteral("--serie"), QStringLiteral("99999999999999")}).exitCode, 0);
    // With no --version the folder's name 5.0_w is used, which is another version, so series 5 is
    // accepted. That signature is the one the cases below must leave untouched.
    EXPECT_EQ(sign(up(), {QStringLiteral("--serie"), QStringLiteral("5")}).exitCode, 0);

    struct Case {
        const char* what;
        QString folder;
        QStringList options;
        const char* says;
        int status;
    };
    const QString named = path(QStringLiteral("actualizaciones"));
    QDir().mkpath(named);
    // Status 1 marks a value the tool refuses, and status 2 a mistake in the command line itself.
    // The signature file is line based, so "5.0\nserie 9" would carry a serie line of its own and
    // is refused. A series may have at most 18 digits.
    const Case cases[] = {
        {"a folder whose name does not start with a digit", named, {}, "--version", 1},
        {"an empty version", up(), {QStringLiteral("--version"), QString()}, "vacía", 1},
        {"a version with a separator", up(), {QStringLiteral("--version"), QStringLiteral("5.0/w")}, "separador", 1},
        {"a version with a line break", up(), {QStringLiteral("--version"), QStringLiteral("5.0\nserie 9")}, "control", 1},
        {"a series with a sign", up(), {QStringLiteral("--serie"), QStringLiteral("-1")}, "--serie", 1},
        {"a series of 19 digits", up(), {QStringLiteral("--serie"), QStringLiteral("1234567890123456789")}, "18 cifras", 1},
        {"a series given twice", up(), {QStringLiteral("--serie"), QStringLiteral("1"), QStringLiteral("--serie"), QStringLiteral("2")}, "dos veces", 2},
        {"a version without its value", up(), {QStringLiteral("--version")}, "lleva un valor", 2},
        {"an unknown option", up(), {QStringLiteral("--fecha"), QStringLiteral("1")}, "opción desconocida", 2},
    };
    // Snapshots of the list and the signature; every case below must leave both unchanged.
    const QByteArray list = kvtest::readFile(up(kListFileName));
    const QByteArray signature = kvtest::readFile(up(kSignatureFileName));
    for (const Case& c : cases) {
        r = sign(c.folder, c.options);
        EXPECT_EQ(r.exitCode, c.status) << c.what;
        EXPECT_TRUE(QString::fromUtf8(r.err).contains(QString::fromUtf8(c.says))) << c.what << ": " << r.err.toStdString();
        EXPECT_EQ(kvtest::readFile(up(kListFileName)), list) << c.what;
        EXPECT_EQ(kvtest::readFile(up(kSignatureFileName)), signature) << c.what;
    }
    // The folder whose name has no leading digit must not have received a signature.
    EXPECT_FALSE(QFile::exists(QDir(named).filePath(kSignatureFileName)));
}

TEST_F(SignFirmar, CommandLineMistakesShowTheUsage)
{
    // Each of these gives status 2, the usage on standard error and nothing on standard output:
    // too few arguments, too many, or an unknown command.
    const QList<QStringList> cases = {
        {},
        {QStringLiteral("firmar")},
        {QStringLiteral("firmar"), path(QStringLiteral("clave.pem"))},
        {QStringLiteral("generar")},
        {QStringLiteral("generar"), QStringLiteral("a"), QStringLiteral("b")},
        {QStringLiteral("verificar"), QStringLiteral("x")},
        {QStringLiteral("borrar"), QStringLiteral("x")},
    };
    for (const QStringList& args : cases) {
        const signtest::Run r = firmar(args);
        EXPECT_EQ(r.exitCode, 2) << args.join(u' ').toStdString();
        EXPECT_TRUE(r.err.contains("uso:")) << args.join(u' ').toStdString();
        EXPECT_TRUE(r.out.isEmpty());
    }
    // --help is not a mistake, so it gives status 0 with the usage on standard output.
    const signtest::Run help = firmar({QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.contains("tarvex-firmar firmar CLAVE CARPETA"));
    // generar with two arguments must have been refused before it wrote a key to "a".
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("a"))));
}

}  // namespace
