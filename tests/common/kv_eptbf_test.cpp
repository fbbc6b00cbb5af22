// The password cipher: the Blowfish block cipher against the published test vectors, and the
// stored format around it (padding, hexadecimal digits, lenient reading, keys).

#include "kv_eptbf.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace kv;

namespace {

QByteArray hex(const char* digits) { return QByteArray::fromHex(digits); }

// Eric Young's ECB test data as published with the cipher (key, clear, cipher), including
// the all-zero and all-FF blocks, and his key-length set: prefixes of one key, one block.
TEST(Blowfish, MatchesThePublishedTestVectors)
{
    const char* ecb[][3] = {
        {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
        {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
        {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
        {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
        {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
        {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
        {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
        {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
        {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
        {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
        {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    };
    for (const auto& v : ecb) {
        EXPECT_EQ(blowfishEcb(hex(v[0]), hex(v[1]), true).toHex().toUpper(), v[2]) << v[0];
        EXPECT_EQ(blowfishEcb(hex(v[0]), hex(v[2]), false), hex(v[1])) << v[0];
    }
    const QByteArray longKey = hex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
    const std::pair<int, const char*> byLength[] = {
        {1, "F9AD597C49DB005E"},  {2, "E91D21C1D961A6D6"},  {8, "E87A244E2CC85E82"},
        {16, "93142887EE3BE15C"}, {20, "10851C0E3858DA9F"}, {24, "05044B62FA52D080"},
    };
    for (const auto& [length, cipher] : byLength)
        EXPECT_EQ(blowfishEcb(longKey.left(length), hex("FEDCBA9876543210"), true).toHex().toUpper(), cipher)
            << length << " key bytes";
}

TEST(Blowfish, EcbWorksBlockByBlockAndDropsAPartialBlock)
{
    const QByteArray key = hex("0123456789ABCDEF");
    const QByteArray one = blowfishEcb(key, hex("1111111111111111"), true);
    // Equal blocks give equal blocks; the 3 bytes after the second block are dropped.
    EXPECT_EQ(blowfishEcb(key, hex("1111111111111111111111111111111101020304"), true), one + one);
    EXPECT_EQ(blowfishEcb(key, hex("01020304"), true), QByteArray());
    // The empty key is the single byte 0, which the key schedule repeats: all-zero key.
    EXPECT_EQ(blowfishEcb(QByteArray(), QByteArray(8, '\0'), true).toHex().toUpper(), "4EF997456198DD78");
}

TEST(Keys, ProgramAndSuiteKeys)
{
    EXPECT_EQ(builtInProgramKey(), "qnlvrdtkzmbwhapxsjcf");
    const QString suite = builtInSuiteKey();
    ASSERT_EQ(suite.size(), 20);
    for (int i = 1; i <= 20; ++i)
        EXPECT_EQ(suite.at(i - 1).unicode(), 33 + (78 + 7 * i * i + 3 * i) % 94) << "position " << i;
    EXPECT_EQ(builtInSuiteKey(), suite);  // the same on every call
}

// The stored form must never drift: values written by earlier versions (and by the suite,
// under its key) must keep decrypting.
TEST(StoredForm, KnownAnswers)
{
    struct Case {
        QString text;
        QString key;
        const char* stored;
    } cases[] = {
        {"abc", builtInProgramKey(), "BF2DFCF9316C5A8F"},
        {"abc", builtInSuiteKey(), "32B6A3C35465E9B3"},
        {"sa", builtInSuiteKey(), "A6ABDFAC8A7C2349"},
        {"12345678", builtInProgramKey(), "5750760622F8E077611CC8F937BED92B"},  // a whole padding block
        {"Año", builtInProgramKey(), "7D6943C5B84831AE"},                      // UTF-8 bytes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EncryptString(c.text, c.key), c.stored) << c.stored;
        EXPECT_EQ(DecryptString(c.stored, c.key), c.text) << c.stored;
    }
    // Encrypted on Windows from the code-page bytes of "Año" (41 F1 6F): not UTF-8, so read as
    // Windows-1252.
    EXPECT_EQ(DecryptString("73511E4319FFDA37", builtInProgramKey()), "Año");
}

TEST(StoredForm, LengthAndDigits)
{
    const QString key = builtInProgramKey();
    EXPECT_EQ(EncryptString(QString(), key), QString());
    EXPECT_EQ(DecryptString(QString(), key), QString());
    // k bytes give 16 * (k / 8 + 1) digits; bytes, not characters, count.
    const std::pair<QString, int> lengths[] = {
        {"a", 16}, {"1234567", 16}, {"12345678", 32}, {QString(15, u'x'), 32}, {QString(16, u'x'), 48},
        {"ñññ", 16} /* 6 bytes */, {"ññññ", 32} /* 8 bytes */,
    };
    for (const auto& [text, digits] : lengths)
        EXPECT_EQ(EncryptString(text, key).size(), digits) << text.toStdString();

    // The same password gives the same digits; two equal 8-byte halves give two equal
    // 16-digit groups, then the padding block.
    const QString twice = EncryptString("abcdefghabcdefgh", key);
    ASSERT_EQ(twice.size(), 48);
    EXPECT_EQ(twice.left(16), twice.mid(16, 16));
    EXPECT_NE(twice.mid(32), twice.left(16));
    EXPECT_EQ(EncryptString("abcdefghabcdefgh", key), twice);
    EXPECT_NE(EncryptString("abcdefghabcdefgh", builtInSuiteKey()), twice);
}

TEST(StoredForm, RoundTripsEveryLength)
{
    // 1 to 200 characters of the Windows code page and beyond, under both keys and others.
    const QString alphabet = QStringLiteral("abcXYZ019 .,;:!?\"'\\/%&|áéíóúñÑüÜ¿¡€ªº·©®±");
    QRandomGenerator rng(20261206);
    const QString keys[] = {builtInProgramKey(), builtInSuiteKey(), "k", "clave con ñ", QString(100, u'K'), ""};
    const QRegularExpression upperHex(QStringLiteral("^([0-9A-F]{16})+$"));
    for (int length = 1; length <= 200; ++length) {
        QString text;
        for (int i = 0; i < length; ++i) text += alphabet.at(rng.bounded(int(alphabet.size())));
        const QString& key = keys[length % std::size(keys)];
        const QString stored = EncryptString(text, key);
        EXPECT_TRUE(upperHex.match(stored).hasMatch()) << stored.toStdString();
        EXPECT_EQ(DecryptString(stored, key), text) << length;
    }
    // Characters outside the code page survive too (UTF-8 inside).
    for (const QString& text : {QStringLiteral("日本語"), QStringLiteral("emoji \U0001F600"), QStringLiteral("tab\tcr\rlf\n")})
        EXPECT_EQ(DecryptString(EncryptString(text, "x"), "x"), text);
}

TEST(StoredForm, EmptyKeyIsTheZeroByte)
{
    const QString stored = EncryptString("secreto", QString());
    EXPECT_EQ(stored, EncryptString("secreto", QString(QChar(u'\0'))));
    EXPECT_EQ(DecryptString(stored, QString()), "secreto");
}

TEST(Decrypt, ReadsHandEditedValuesLeniently)
{
    const QString key = builtInProgramKey();
    const QString stored = EncryptString("contraseña", key);  // 11 bytes: 32 digits
    // Lower-case digits read like upper-case ones.
    EXPECT_EQ(DecryptString(stored.toLower(), key), "contraseña");
    // Digits after the last whole block are dropped.
    EXPECT_EQ(DecryptString(stored + "ABCD", key), "contraseña");
    EXPECT_EQ(DecryptString(stored + "F", key), "contraseña");  // odd: "F0", still no block

    // The pair rules, seen through the bytes.
    EXPECT_EQ(hexToBytesLenient("0aFf"), hex("0AFF"));
    EXPECT_EQ(hexToBytesLenient("ABC"), hex("ABC0"));     // odd length: "0" appended
    EXPECT_EQ(hexToBytesLenient("AG"), hex("0A"));        // leading digit alone
    EXPECT_EQ(hexToBytesLenient("GA"), hex("00"));        // starts with a non-digit
    EXPECT_EQ(hexToBytesLenient("1x1- 1"), hex("010100"));
    EXPECT_EQ(hexToBytesLenient(QStringLiteral("٣٣ＡＡ")), hex("0000"));  // only ASCII digits count
}

TEST(Decrypt, PaddingIsRemovedLeniently)
{
    const QByteArray key = "k";
    auto stored = [&](const QByteArray& plainBlocks) {
        return QString::fromLatin1(blowfishEcb(key, plainBlocks, true).toHex().toUpper());
    };
    struct Case {
        QByteArray plain;  // whole blocks, as they come out of decryption
        QString text;
    } cases[] = {
        {"abcdefg\x01", "abcdefg"},
        {"abc\x05\x05\x05\x05\x05", "abc"},
        {"abc\x01\x02\x03\x04\x05", "abc"},              // removed bytes are not checked
        {"abcdefg\x09", "abcdefg\x09"},                  // last byte above 8: everything stays
        {"abcdefgh", "abcdefgh"},
        {QByteArray("abcdefg\0", 8), QString::fromUtf8("abcdefg\0", 8)},  // 0 removes nothing
        {QByteArray(8, '\x08'), ""},                     // only padding
        {"abcdefghijklmn\x08\x08", "abcdefgh"},         // p bytes go, whatever they hold
        {"\x08\x08\x08\x08\x08\x08\x08\x08\x08\x08\x08\x08\x08\x08\x08\x08", "\x08\x08\x08\x08\x08\x08\x08\x08"},
        {"Espa\xF1" "a\x02\x02", "España"},              // bytes that are not UTF-8: Windows-1252
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecryptString(stored(c.plain), "k"), c.text) << c.plain.toHex().constData();
}

TEST(Decrypt, NeverFailsOnAnyStoredText)
{
    const QString key = builtInProgramKey();
    // Less than one block, garbage and a huge value give some text, never a crash.
    for (const QString& bad : {QStringLiteral("A"), QStringLiteral("0123456789ABCDE"), QStringLiteral("zz"),
                               QStringLiteral("no es hexadecimal!!"), QStringLiteral("ñ€\U0001F600")}) {
        const QString text = DecryptString(bad, key);
        EXPECT_LE(text.size(), 8) << bad.toStdString();
    }
    EXPECT_EQ(DecryptString("0123456789ABC", key), QString());  // 13 digits: no whole block
    const QString huge(4 << 20, u'7');
    EXPECT_LE(DecryptString(huge, key).size(), huge.size() / 2);
}

}  // namespace

// The strict reading takes exactly what EncryptString makes, and tells a wrong key, a cut or
// hand-damaged value apart from the text.
TEST(Decrypt, StrictlyOnlyWhatEncryptStringMakes)
{
    const QString key = builtInSuiteKey();
    const QString stored = EncryptString("S3creta:con@signos", key);
    EXPECT_EQ(DecryptStrict(stored, key), QStringLiteral("S3creta:con@signos"));
    EXPECT_EQ(DecryptStrict(stored.toLower(), key), QStringLiteral("S3creta:con@signos"));
    EXPECT_EQ(DecryptStrict(QString(), key), QString());
    const QString bad[] = {
        stored.left(stored.size() - 16),  // a block short: its padding is gone
        stored + "AB",                    // not whole blocks
        stored.left(15) + "G" + stored.mid(16),
        QString(32, u'0'),
        QStringLiteral("S3creta"),
        stored.left(stored.size() - 2) + "00",
    };
    for (const QString& b : bad) EXPECT_FALSE(DecryptStrict(b, key)) << b.toStdString();
    // Another key: the padding it decrypts to is not intact (checked on many texts, so that a
    // lucky one in 256 does not hide a reading that takes anything).
    int taken = 0;
    for (int i = 0; i < 200; ++i)
        if (DecryptStrict(EncryptString(QStringLiteral("clave %1").arg(i), key), builtInProgramKey())) ++taken;
    EXPECT_LE(taken, 5);
}
