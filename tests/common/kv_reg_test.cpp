// KV_Reg over the registry file: every member, the error numbers, sources and descriptions,
// and what a write does to the rest of the file when things go right and when they go wrong.

#include "file_faults.h"
#include "kv_reg.h"
#include "qt_print.h"
#include "test_util.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

using namespace kv;
using kvtest::readFile;
using kvtest::writeFile;

namespace {

// The suite key as the programs spell it, with a closing backslash, so the tests can append a
// subkey name such as "PROG" straight onto it.
const QString kSuite = QStringLiteral("Software\\Norvane\\Orbelix Pro\\");
// Built into the expected error descriptions, which give the root as this number rather than as a
// name.
const QString kHklm = QString::number(HKEY_LOCAL_MACHINE);  // "-2147483646"

// Builds a registry file image: the two-byte FF FE mark, then the QString's 16-bit units in host
// byte order, two bytes each, so "A" becomes FF FE 41 00 on a little-endian machine.
QByteArray utf16(const QString& text)
{
    return QByteArray("\xFF\xFE", 2) + QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

// Registry data of a text as the registry editor writes it after hex(2): or hex(7):.
QString hexOfUtf16(const QString& textWithNuls)
{
    // Each character gives two comma-separated lowercase hex bytes, low byte first, with no
    // spaces: "A" gives "41,00" and "€" (U+20AC) gives "ac,20". An embedded NUL gives "00,00".
    QStringList items;
    for (QChar c : textWithNuls) {
        items << QStringLiteral("%1").arg(c.unicode() & 0xFF, 2, 16, QLatin1Char('0'));
        items << QStringLiteral("%1").arg(c.unicode() >> 8, 2, 16, QLatin1Char('0'));
    }
    return items.join(u',');
}

// The explicit length keeps embedded NULs. withNuls(u"\\bin\0", 5) keeps the closing NUL as its
// fifth character. A plain literal would stop at the first NUL.
QString withNuls(const char16_t* s, qsizetype n) { return QString::fromUtf16(s, n); }

// Collects the warnings of the registry file while alive.
class WarningLog {
public:
    // active is set before the handler is installed, so every warning from then on reaches this
    // object. There is one static pointer, so only one WarningLog can collect at a time.
    WarningLog() { active = this; previous_ = qInstallMessageHandler(&WarningLog::handler); }
    ~WarningLog()
    {
        // Puts back the handler that was there before, then clears active so a late message finds
        // no object.
        qInstallMessageHandler(previous_);
        active = nullptr;
    }
    QStringList lines;

private:
    // Keeps only Qt warnings, and only while an object is alive. Other message types are dropped
    // here; they are not passed on to the previous handler.
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& msg)
    {
        if (active && type == QtWarningMsg) active->lines << msg;
    }
    // qInstallMessageHandler takes a plain function with no user data, so the static handler
    // reaches the collecting object through this pointer.
    static inline WarningLog* active = nullptr;
    QtMessageHandler previous_ = nullptr;
};

// Each test gets its own temporary folder, and KV_REGISTRY_FILE points at registry.reg inside it.
// KVTEST_DIR and KVD are set to "/srv/kv" for the expansion cases, and KVTEST_NOT_SET is removed
// so it can stand for an unknown reference.
class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saved before setFile overwrites it, so TearDown can put back the caller's value.
        savedEnv_ = qgetenv("KV_REGISTRY_FILE");
        setFile(dir.filePath("registry.reg"));
        qputenv("KVTEST_DIR", "/srv/kv");
        qputenv("KVD", "/srv/kv");
        qunsetenv("KVTEST_NOT_SET");
    }
    void TearDown() override
    {
        qputenv("KV_REGISTRY_FILE", savedEnv_);
        qunsetenv("KVTEST_DIR");
        qunsetenv("KVD");
    }
    void setFile(const QString& path)
    {
        // Kept for readFile and writeFile. Tests call setFile again partway through to move the
        // registry file somewhere it cannot be written.
        file = path;
        qputenv("KV_REGISTRY_FILE", QFile::encodeName(path));
    }
    // A cursor on a key of HKEY_LOCAL_MACHINE.
    static std::unique_ptr<KV_Reg> at(const QString& section, const QString& value = QString())
    {
        // A fresh object on each call, so no state is carried over from earlier calls. An empty
        // value name addresses the key's default value, which the file writes as @.
        auto reg = std::make_unique<KV_Reg>();
        reg->setClassKey(HKEY_LOCAL_MACHINE);
        reg->setSectionKey(section);
        reg->setValueKey(value);
        return reg;
    }
    // Runs the call, which must raise; returns the error.
    static AppError raised(const std::function<void()>& call)
    {
        // Only AppError is caught; any other exception passes out to gtest.
        try {
            call();
        } catch (const AppError& e) {
            return e;
        }
        // If nothing was raised, the test is marked failed but keeps running. The empty AppError
        // it returns makes the caller's own checks on number and text fail too.
        ADD_FAILURE() << "no error raised";
        return AppError(0, QString());
    }

    QTemporaryDir dir;
    QString file;

private:
    QByteArray savedEnv_;
};

// A key as the registry editor exports it, every type of value included.
QString exportedSuiteKey()
{
    // The .arg call fills %1 to %3 with hex of UTF-16 text. The "Dir" data is split over a
    // backslash continuation line. "Lista" ends in two NULs, and both "Dir" and "Lista" carry a
    // closing NUL.
    return QStringLiteral(
               "Windows Registry Editor Version 5.00\r\n"
               "\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Orbelix Pro]\r\n"
               "@=\"por defecto\"\r\n"
               "\"UsrBd\"=\"A1B2C3\"\r\n"
               "\"PswBd\"=\"  D4E5  \"\r\n"
               "\"Vacio\"=\"\"\r\n"
               "\"Ruta\"=\"C:\\\\Program Files\\\\Orbelix \\\"Pro\\\"\"\r\n"
               "\"Cuenta\"=dword:0000002a\r\n"
               "\"Grande\"=hex(5):00,00,01,00\r\n"
               "\"Dir\"=hex(2):%1,\\\r\n"
               "  %2\r\n"
               "\"Lista\"=hex(7):%3\r\n"
               "\"Datos\"=hex:01,02,ff\r\n"
               "\"Otro\"=hex(b):01,02,03,04,05,06,07,08\r\n"
               "\"Sz\"=hex(1):41,00,00,00\r\n"
               "\"Año\"=\"€\"\r\n"
               "\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Orbelix Pro\\PROG]\r\n"
               "\"Vrs\"=\"13\"\r\n")
        .arg(hexOfUtf16(QStringLiteral("%KVTEST_DIR%")), hexOfUtf16(withNuls(u"\\bin\0", 5)),
             hexOfUtf16(withNuls(u"a\0bc\0\0", 6)));
}

// Every value is read from three encodings of the same export. setValueType(99) beforehand shows
// that Value() replaces the type with the one the file holds. "Lista" shows that one of its two
// closing NULs goes, and "Sz" shows that hex(1) data loses its closing NUL.
TEST_F(Registry, ReadsEveryTypeFromUtf16AndUtf8Files)
{
    struct Case {
        const char* name;
        QVariant expected;
        qint32 type;
    } cases[] = {
        {"", QStringLiteral("por defecto"), 1},
        {"UsrBd", QStringLiteral("A1B2C3"), 1},
        {"usrbd", QStringLiteral("A1B2C3"), 1},            // names match without regard to case
        {"PswBd", QStringLiteral("  D4E5  "), 1},          // the class itself trims nothing
        {"Vacio", QString(""), 1},
        {"Ruta", QStringLiteral("C:\\Program Files\\Orbelix \"Pro\""), 1},
        {"Cuenta", 42, 4},
        {"Grande", 256, 5},                               // 00 00 01 00 big-endian
        {"Dir", QStringLiteral("/srv/kv\\bin"), 2},       // environment reference expanded
        {"Lista", withNuls(u"a\0bc\0", 5), 7},            // the separating NULs stay
        {"Datos", QByteArray("\x01\x02\xFF"), 3},
        {"Otro", QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08"), 11},
        {"Sz", QStringLiteral("A"), 1},
        {"Año", QStringLiteral("€"), 1},
    };
    // The second image also turns the continuation "\\\r\n" into "\\\n", so a continuation line is
    // tested with both line ends.
    const QString text = exportedSuiteKey();
    const struct {
        const char* what;
        QByteArray bytes;
    } files[] = {
        {"UTF-16LE, CR LF", utf16(text)},
        {"UTF-8, LF", text.toUtf8().replace("\r\n", "\n")},
        {"UTF-8 with BOM", "\xEF\xBB\xBF" + text.toUtf8()},
    };
    for (const auto& f : files) {
        writeFile(file, f.bytes);
        for (const Case& c : cases) {
            // The section as the programs write it: other case, closing backslash.
            auto reg = at(QStringLiteral("software\\NORVANE\\Orbelix Pro\\"), c.name);
            reg->setValueType(99);
            EXPECT_EQ(reg->Value(), c.expected) << f.what << ": " << c.name;
            EXPECT_EQ(reg->ValueType(), c.type) << f.what << ": " << c.name;
        }
        // readMachineValue is expected to trim "  D4E5  " down to "D4E5", while Value() keeps the
        // spaces (see the PswBd case).
        EXPECT_EQ(readMachineValue(kSuite, "PswBd"), "D4E5") << f.what;
        EXPECT_EQ(readMachineValue(kSuite + "PROG", "Vrs"), "13") << f.what;
    }
}

// Step 0 runs with no registry file at all, and step 1 with the full export. Both steps must give
// the same defaults.
TEST_F(Registry, WhatCannotBeReadGivesTheDefault)
{
    // No file at all, then a missing value, a missing key and another root.
    for (int step = 0; step < 2; ++step) {
        if (step == 1) writeFile(file, utf16(exportedSuiteKey()));
        // A missing value in an existing key, then an existing value name in a missing key.
        for (const auto& [section, value] : {std::pair{kSuite, "Nada"}, std::pair{QString("Software\\Nada"), "UsrBd"}}) {
            auto reg = at(section, value);
            reg->setValueType(7);
            // With no default set, a failed read gives an invalid QVariant rather than an empty
            // string.
            EXPECT_FALSE(reg->Value().isValid());
            reg->setDefault(QStringLiteral("def"));
            EXPECT_EQ(reg->Value(), QStringLiteral("def"));
            EXPECT_EQ(reg->ValueType(), 7);  // unchanged by a failed read
        }
        // The value exists under HKEY_LOCAL_MACHINE only, so the same path under HKEY_CLASSES_ROOT
        // finds nothing and falls back to the default 0.
        auto other = at(kSuite, "UsrBd");
        other->setClassKey(HKEY_CLASSES_ROOT);
        other->setDefault(0);
        EXPECT_EQ(other->Value(), 0);
        // For a missing value, readMachineValue gives an empty string, not an error.
        EXPECT_EQ(readMachineValue(kSuite, "Nada"), "");
    }
}

TEST_F(Registry, ExpandableTextKeepsUnknownReferences)
{
    // The key exists but holds no values yet, so each case writes V into it.
    writeFile(file, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n");
    struct Case {
        QString stored;
        QString read;
    } cases[] = {
        {"%KVTEST_DIR%/a/%KVTEST_DIR%", "/srv/kv/a//srv/kv"},
        {"%KVTEST_NOT_SET%/a", "%KVTEST_NOT_SET%/a"},
        {"x %KVTEST_NOT_SET% %KVTEST_DIR%", "x %KVTEST_NOT_SET% /srv/kv"},
    };
    // Each stored text is written as type 2 and read back. A reference used twice is expanded at
    // both places; an unset variable stays as written, percent signs included; a mix expands only
    // the known part. The type stays 2.
    for (const Case& c : cases) {
        auto reg = at("Software\\T", "V");
        reg->setValueType(2);
        reg->setValue(c.stored);
        EXPECT_EQ(reg->Value(), c.read) << c.stored.toStdString();
        EXPECT_EQ(reg->ValueType(), 2);
    }
}

// The hex(2) and hex(7) bytes below are checked only through what the reads expect, not through
// their layout.
TEST_F(Registry, Regedit4FileHoldsTextsInTheCodePage)
{
    // The older export format keeps the bytes of texts inside hex(2) and hex(7) data as they
    // are, without UTF-16.
    writeFile(file, "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n"
                    "\"E\"=hex(2):25,4b,56,54,45,53,54,5f,44,49,52,25,00\r\n"
                    "\"M\"=hex(7):61,00,62,00,00\r\n");
    // hex(2) data in a REGEDIT4 file is expanded just as in the newer format.
    EXPECT_EQ(at("Software\\T", "E")->Value(), "/srv/kv");
    EXPECT_EQ(at("Software\\T", "M")->Value(), withNuls(u"a\0b\0", 4));
    auto reg = at("Software\\T", "N");
    reg->setValueType(2);
    reg->setValue(QStringLiteral("%KVTEST_DIR%\\ñ"));
    // A value written into a REGEDIT4 file is expected to follow that file's byte form and not be
    // turned into UTF-16 pairs. It still reads back expanded.
    EXPECT_TRUE(readFile(file).endsWith("\"N\"=hex(2):25,4b,56,54,45,53,54,5f,44,49,52,25,5c,c3,b1,00\r\n"));
    EXPECT_EQ(reg->Value(), "/srv/kv\\ñ");
}

TEST_F(Registry, WritesEveryTypeAndReadsItBack)
{
    // Cases whose type is 2 and whose text holds no %name% reference, including a lone percent
    // sign or an empty %% pair, are stored as plain type-1 text. Type-1 text with a %KVD%
    // reference becomes hex(2). A qint16 of -1 is sign-extended to ffffffff, and an empty
    // QByteArray gives "hex:" with nothing after it.
    struct Case {
        qint32 valueType;
        QVariant value;
        QString line;  // as the file holds it
        QVariant readBack;
        qint32 storedType;
    } cases[] = {
        {1, QStringLiteral("texto"), "\"V\"=\"texto\"", QStringLiteral("texto"), 1},
        {2, QStringLiteral("sin referencias"), "\"V\"=\"sin referencias\"", QStringLiteral("sin referencias"), 1},
        {2, QStringLiteral("50% seguro"), "\"V\"=\"50% seguro\"", QStringLiteral("50% seguro"), 1},
        {2, QStringLiteral("100%%"), "\"V\"=\"100%%\"", QStringLiteral("100%%"), 1},
        {2, QStringLiteral("%KVD%"), "\"V\"=hex(2):" + hexOfUtf16(withNuls(u"%KVD%\0", 6)), QStringLiteral("/srv/kv"), 2},
        {1, QStringLiteral("%KVD%"), "\"V\"=hex(2):" + hexOfUtf16(withNuls(u"%KVD%\0", 6)), QStringLiteral("/srv/kv"), 2},
        {1, QStringLiteral("C:\\a \"b\""), "\"V\"=\"C:\\\\a \\\"b\\\"\"", QStringLiteral("C:\\a \"b\""), 1},
        {4, 42, "\"V\"=dword:0000002a", 42, 4},
        {4, QVariant::fromValue<qint16>(-1), "\"V\"=dword:ffffffff", -1, 4},
        {5, 256, "\"V\"=dword:00000100", 256, 4},  // stored as a plain DWORD, never swapped
        {3, QByteArray("\x00\x01\xFE", 3), "\"V\"=hex:00,01,fe", QByteArray("\x00\x01\xFE", 3), 3},
        {3, QByteArray(), "\"V\"=hex:", QByteArray(), 3},
    };
    for (const Case& c : cases) {
        // Each case starts from no file, so the file holds exactly the header, the key line in the
        // section's own spelling and one value line.
        QFile::remove(file);
        auto reg = at("Software\\T", "V");
        reg->setValueType(c.valueType);
        reg->setValue(c.value);
        EXPECT_EQ(readFile(file), "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\T]\r\n" +
                                      c.line.toUtf8() + "\r\n")
            << c.line.toStdString();
        // Set to 0 first, so the check that follows sees only the type that the read reports.
        reg->setValueType(0);
        EXPECT_EQ(reg->Value(), c.readBack) << c.line.toStdString();
        EXPECT_EQ(reg->ValueType(), c.storedType) << c.line.toStdString();
    }
}

TEST_F(Registry, WrittenTextNeverBreaksTheFile)
{
    // Line breaks, quotes, backslashes and a long text come back as they went in, and add no
    // key or value of their own.
    const QString texts[] = {
        QStringLiteral("a\"\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Evil]\r\n\"x\"=\"y"),
        QStringLiteral("termina en \\"),
        QString(5000, u'ñ'),
    };
    // The file is not reset between texts, so V is overwritten each time and T must keep exactly
    // one value name.
    for (const QString& t : texts) {
        auto reg = at("Software\\T", "V");
        reg->setValueType(1);
        reg->setValue(t);
        EXPECT_EQ(reg->Value(), t);
        EXPECT_FALSE(at("Software\\Evil")->KeyExists());
        QStringList names;
        qint32 count = -1;
        EXPECT_TRUE(at("Software\\T")->EnumerateValues(names, count));
        EXPECT_EQ(names, QStringList{"V"});
    }
}

TEST_F(Registry, WritesThatStoreNothing)
{
    // The file before every attempt: one DWORD value V set to 1.
    writeFile(file, "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n\"V\"=dword:00000001\r\n");
    const QByteArray before = readFile(file);
    // A DWORD takes only a 16- or 32-bit integer; anything else stores nothing and raises nothing.
    for (const QVariant& v : {QVariant(QStringLiteral("123")), QVariant(qint64(5)), QVariant(1.0), QVariant()}) {
        auto reg = at("Software\\T", "V");
        reg->setValueType(4);
        // The type id goes into the failure message, so the failing case can be identified.
        EXPECT_NO_THROW(reg->setValue(v)) << v.typeId();
        EXPECT_EQ(readFile(file), before);
    }
    // Binary takes only bytes.
    auto reg = at("Software\\T", "V");
    reg->setValueType(3);
    // A string given for binary data raises error 26001 with the test program's class as its
    // source.
    AppError e = raised([&] { reg->setValue(QStringLiteral("01,02")); });
    EXPECT_EQ(e.number(), 26001);
    EXPECT_EQ(e.source(), "common_tests.cRegistry");
    // A type the class does not write.
    reg->setValueType(7);
    e = raised([&] { reg->setValue(QStringLiteral("x")); });
    // The number is compared as unsigned, so the hex constant matches whatever sign number()
    // carries.
    EXPECT_EQ(quint32(e.number()), 0x800469A9u);
    EXPECT_EQ(e.description(), "Failed to set registry value Key: '" + kHklm + "',Section: 'Software\\T',Key: 'V' to value: 'x'");
    EXPECT_EQ(e.source(), "common_tests.cRegistry");
    // Neither failed write changed a byte of the file.
    EXPECT_EQ(readFile(file), before);
}

TEST_F(Registry, WriteChangesOnlyWhatItWrites)
{
    // A UTF-16 export with comments and lines the class does not understand keeps all of them,
    // its encoding, its byte-order mark and its line ends.
    const QString text = QStringLiteral("Windows Registry Editor Version 5.00\r\n"
                                        "\r\n"
                                        "; puesto a mano\r\n"
                                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Orbelix Pro]\r\n"
                                        "\"UsrBd\"=\"viejo\"\r\n"
                                        "cosa rara\r\n"
                                        "\"VrsSis\" = \"13\"\r\n"
                                        "\r\n"
                                        "[HKEY_CURRENT_USER\\Software\\Otro]\r\n"
                                        "\"x\"=hex:01,\\\r\n"
                                        "    02\r\n");
    // Written as UTF-16 with the FF FE mark, so the rewrite must keep that encoding, the comment,
    // the unparsable "cosa rara" line, the spaced "VrsSis" line and the continuation line.
    writeFile(file, utf16(text));
    // The name is given in capitals and still matches "UsrBd".
    auto reg = at(kSuite, "USRBD");
    reg->setValueType(1);
    reg->setValue(QStringLiteral("nuevo"));
    QString expected = text;
    expected.replace("\"UsrBd\"=\"viejo\"", "\"UsrBd\"=\"nuevo\"");  // the name keeps its spelling
    EXPECT_EQ(readFile(file), utf16(expected));

    // A new value goes at the end of its key, before the blank line.
    reg->setValueKey("Nuevo");
    reg->setValue(QStringLiteral("n"));
    expected.replace("\"VrsSis\" = \"13\"\r\n", "\"VrsSis\" = \"13\"\r\n\"Nuevo\"=\"n\"\r\n");
    EXPECT_EQ(readFile(file), utf16(expected));

    // A new key goes at the end of the file.
    auto other = at("Software\\Nueva", "v");
    other->setValueType(4);
    other->setValue(7);
    expected += "\r\n[HKEY_LOCAL_MACHINE\\Software\\Nueva]\r\n\"v\"=dword:00000007\r\n";
    EXPECT_EQ(readFile(file), utf16(expected));
}

TEST_F(Registry, MixedEncodingsAndLineEndsSurviveAWrite)
{
    // A UTF-8 file edited by hand in a Windows editor: one line in the code page, one line end
    // without CR, no final line end. The UTF-8 texts stay right and the other lines keep their
    // bytes.
    const QByteArray before = "Windows Registry Editor Version 5.00\r\n"
                              "\r\n"
                              "; a\xF1" "adido a mano\n"
                              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n"
                              "\"Nombre\"=\"Espa\xC3\xB1" "a\"\r\n"
                              "\"Viejo\"=\"Espa\xF1" "a\"";
    // "Nombre" holds UTF-8 bytes and "Viejo" holds one single-byte code-page byte. The file has no
    // final line end.
    writeFile(file, before);
    EXPECT_EQ(at("Software\\T", "Nombre")->Value(), "España");
    // The non-UTF-8 line is expected to be read in the code page, so both values read as the same
    // text.
    EXPECT_EQ(at("Software\\T", "Viejo")->Value(), "España");
    auto reg = at("Software\\T", "Otro");
    reg->setValueType(1);
    reg->setValue(QStringLiteral("año"));
    // The missing final line end is added first, then the new line is added in UTF-8 with CR LF.
    // Every earlier byte stays as it was.
    EXPECT_EQ(readFile(file), before + "\r\n\"Otro\"=\"a\xC3\xB1o\"\r\n");
    EXPECT_EQ(at("Software\\T", "Nombre")->Value(), "España");
}

TEST_F(Registry, MalformedLinesAreSkippedWithAWarning)
{
    // A 1 MiB value, so the test can check that long values are read whole.
    const QByteArray longValue(1 << 20, 'L');
    const QByteArray before = "Windows Registry Editor Version 5.00\r\n"
                              "\r\n"
                              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n"
                              "\"SinIgual\"\r\n"                              // 4
                              "\"Bueno1\"=\"a\"\r\n"
                              "\"Malo\"=dword:xyz\r\n"                        // 6
                              "\"Roto\"=\"sin cierre\r\n"                     // 7
                              "\"Hex\"=hex:0g,1\r\n"                          // 8
                              "\"Nul\"=\"a" + QByteArray(1, '\0') + "b\"\r\n"
                              "\"Largo\"=\"" + longValue + "\"\r\n"
                              "\"Borrar\"=-\r\n"                              // 11
                              "[HKEY_NOWHERE\\X]\r\n"                         // 12
                              "\"EnNada\"=\"x\"\r\n"                          // 13
                              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T\r\n"          // 14
                              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n"
                              "\"Bueno2\"=dword:00000002";
    writeFile(file, before);
    // Created after the file is written and before the first read, so the warnings from parsing
    // the file are collected.
    WarningLog log;
    EXPECT_EQ(at("Software\\T", "Bueno1")->Value(), "a");
    EXPECT_EQ(at("Software\\T", "Bueno2")->Value(), 2);
    // A NUL byte inside a quoted string is kept in the text that is read.
    EXPECT_EQ(at("Software\\T", "Nul")->Value(), withNuls(u"a\0b", 3));
    EXPECT_EQ(at("Software\\T", "Largo")->Value(), QString::fromLatin1(longValue));
    // Values on bad lines, a deletion line, a value under an unknown root and the lines after a
    // header with no closing bracket all read as missing. "Bueno2" after the repeated good header
    // is found again.
    for (const char* bad : {"SinIgual", "Malo", "Roto", "Hex", "Borrar", "EnNada"})
        EXPECT_FALSE(at("Software\\T", bad)->Value().isValid()) << bad;
    const QString name = QDir::toNativeSeparators(file);
    for (int line : {4, 6, 7, 8, 11, 12, 13, 14}) {
        const QString prefix = QStringLiteral("registry file %1, line %2:").arg(name).arg(line);
        EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [&](const QString& l) { return l.startsWith(prefix); }))
            << "no warning for line " << line;
    }

    // A write keeps every one of those lines.
    auto reg = at("Software\\T", "Bueno1");
    reg->setValueType(1);
    reg->setValue(QStringLiteral("b"));
    QByteArray expected = before;
    expected.replace("\"Bueno1\"=\"a\"", "\"Bueno1\"=\"b\"");
    EXPECT_EQ(readFile(file), expected);
}

TEST_F(Registry, DuplicateKeysAndValues)
{
    // A key that appears twice is one key; of a value that appears twice the last one counts,
    // as when the registry editor imports the file.
    writeFile(file, "Windows Registry Editor Version 5.00\r\n\r\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n\"a\"=\"1\"\r\n\"b\"=\"1\"\r\n\r\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\t]\r\n\"a\"=\"2\"\r\n\"c\"=\"2\"\r\n");
    // The second header differs only in case and names the same key. The later "a" wins, and "b"
    // from the first block still counts.
    EXPECT_EQ(at("Software\\T", "a")->Value(), "2");
    EXPECT_EQ(at("Software\\T", "b")->Value(), "1");
    QStringList names;
    qint32 count = 0;
    // Names come in order of first appearance, each once, so the duplicate "a" does not add to the
    // count of 3.
    EXPECT_TRUE(at("Software\\T")->EnumerateValues(names, count));
    EXPECT_EQ(names, QStringList({"a", "b", "c"}));
    EXPECT_EQ(count, 3);
    auto reg = at("Software\\T", "a");
    reg->setValueType(1);
    reg->setValue(QStringLiteral("3"));
    EXPECT_EQ(reg->Value(), "3");
    // Both copies of "a" are removed, and "b" is untouched.
    reg->DeleteValue();
    EXPECT_FALSE(reg->Value().isValid());  // every copy goes
    EXPECT_EQ(at("Software\\T", "b")->Value(), "1");
}

TEST_F(Registry, KeyOperations)
{
    writeFile(file, "Windows Registry Editor Version 5.00\r\n\r\n"
                    "; la rama de la suite\r\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Orbelix Pro\\PROG]\r\n\"Vrs\"=\"1\"\r\n\r\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Orbelix Pro\\ZETA]\r\n\r\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Orbelix Pro\\alfa\\dentro]\r\n\r\n"
                    "[HKEY_CLASSES_ROOT\\.qbk]\r\n@=\"x\"\r\n");
    // Keys that exist, also when only their subkeys are written down.
    EXPECT_TRUE(at(kSuite)->KeyExists());
    // This key is never written as a header; it exists because keys below it are.
    EXPECT_TRUE(at("software\\norvane")->KeyExists());
    EXPECT_TRUE(at(kSuite + "prog")->KeyExists());
    // "PRO" is only a prefix of "PROG". Matching is by whole path parts.
    EXPECT_FALSE(at(kSuite + "PRO")->KeyExists());
    EXPECT_FALSE(at(".qbk")->KeyExists());  // under the other root

    // Pre-filled with "stale" to show that the call replaces the list rather than adding to it.
    QStringList names{"stale"};
    qint32 count = -1;
    EXPECT_TRUE(at(kSuite)->EnumerateSections(names, count));
    // The file order is PROG, ZETA, alfa, so the result is sorted without regard to case. "alfa"
    // is listed although it appears only as part of "alfa\\dentro".
    EXPECT_EQ(names, QStringList({"alfa", "PROG", "ZETA"}));
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(at(kSuite + "ZETA")->EnumerateSections(names, count));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(names.isEmpty());
    // A key that does not exist still gives success, with zero entries and an empty list.
    EXPECT_TRUE(at("Software\\Nada")->EnumerateSections(names, count));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(at("Software\\Nada")->EnumerateValues(names, count));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(names.isEmpty());

    // CreateKey: an existing key leaves the file alone; a new one is written down.
    const QByteArray before = readFile(file);
    // "alfa" is implied by "alfa\\dentro", so creating it writes nothing.
    EXPECT_TRUE(at(kSuite + "alfa")->CreateKey());
    EXPECT_EQ(readFile(file), before);
    // The closing backslash is dropped from the header, and a blank line separates the new header
    // from the previous last line.
    EXPECT_TRUE(at(kSuite + "Nueva\\")->CreateKey());
    EXPECT_TRUE(readFile(file).endsWith("\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Norvane\\Orbelix Pro\\Nueva]\r\n"));
    EXPECT_TRUE(at(kSuite + "Nueva")->KeyExists());

    // DeleteKey: a key with subkeys is refused; one without goes with its values.
    AppError e = raised([&] { at(kSuite + "alfa")->DeleteKey(); });
    EXPECT_EQ(e.number(), 26001);
    EXPECT_EQ(e.description(), "Failed to delete registry Key: '" + kHklm + "',Section: '" + kSuite + "alfa");
    EXPECT_EQ(e.source(), "common_tests.cRegistry");
    // PROG goes with its value and its trailing blank line, so the comment above it now sits
    // directly on the ZETA header.
    EXPECT_TRUE(at(kSuite + "PROG")->DeleteKey());
    EXPECT_FALSE(at(kSuite + "PROG")->KeyExists());
    EXPECT_FALSE(at(kSuite + "PROG", "Vrs")->Value().isValid());
    EXPECT_TRUE(readFile(file).contains("; la rama de la suite\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Orbelix Pro\\ZETA]"));
    e = raised([&] { at(kSuite + "PROG")->DeleteKey(); });
    EXPECT_EQ(e.number(), 26001);

    // DeleteValue.
    KV_Reg cls;
    cls.setClassKey(HKEY_CLASSES_ROOT);
    cls.setSectionKey(".qbk");
    EXPECT_TRUE(cls.DeleteValue());  // the default value
    EXPECT_FALSE(cls.Value().isValid());
    // The default value is already gone, so a second delete raises, and the description ends with
    // the empty value name.
    e = raised([&] { cls.DeleteValue(); });
    EXPECT_EQ(e.number(), 26001);
    EXPECT_EQ(e.description(), "Failed to delete registry Key: '" + QString::number(HKEY_CLASSES_ROOT) +
                                   "',Section: '.qbk',Key: '");
    // A missing key gives a different description from a missing value.
    e = raised([&] { at("Software\\Nada", "x")->DeleteValue(); });
    EXPECT_EQ(e.number(), 26001);
    EXPECT_EQ(e.description(), "Failed to open key '" + kHklm + "',Section: 'Software\\Nada' for delete access");
}

TEST_F(Registry, FileThatCannotBeWrittenRaisesAndKeepsEverything)
{
    // The registry file below a regular file: nothing can be created.
    writeFile(dir.filePath("plain"), "x");
    setFile(dir.filePath("plain/registry.reg"));
    AppError e = raised([&] { at("Software\\T")->CreateKey(); });
    EXPECT_EQ(e.number(), 26001);
    EXPECT_EQ(e.description(), "Failed to create registry Key: 'Software\\T");
    auto reg = at("Software\\T", "V");
    reg->setValueType(1);
    e = raised([&] { reg->setValue(QStringLiteral("x")); });
    EXPECT_EQ(e.number(), 26001);
    EXPECT_EQ(e.description(), "Failed to set registry value Key: '" + kHklm + "',Section: 'Software\\T',Key: 'V' to value: 'x'");
    EXPECT_FALSE(reg->Value().isValid());

    // A folder where the file should be: nothing to read, and nothing takes its place.
    setFile(dir.filePath("carpeta.reg"));
    ASSERT_TRUE(QDir(dir.path()).mkdir("carpeta.reg"));
    EXPECT_FALSE(at(kSuite, "UsrBd")->Value().isValid());
    EXPECT_FALSE(at(kSuite)->KeyExists());
    EXPECT_EQ(raised([&] { at(kSuite)->CreateKey(); }).number(), 26001);
    EXPECT_TRUE(QFileInfo(file).isDir());

    // A disk that fills up during the write: the old file stays whole, nothing is left behind.
    setFile(dir.filePath("sub/registry.reg"));
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    const QByteArray before = utf16(exportedSuiteKey());
    writeFile(file, before);
    // Each optional records whether, and with what, its call raised. None of the three stops the
    // others.
    std::optional<AppError> setError, deleteError, keyError;
    {
        // The limit lives only inside this block, so the reads and checks after it run without it.
        // 64 bytes is less than the existing file.
        kvtest::FileSizeLimit limit(64);
        auto w = at(kSuite, "UsrBd");
        w->setValueType(1);
        try { w->setValue(QStringLiteral("nuevo")); } catch (const AppError& x) { setError = x; }
        // The set before it failed, so this delete still finds the original UsrBd.
        try { w->DeleteValue(); } catch (const AppError& x) { deleteError = x; }
        try { at(kSuite + "PROG")->DeleteKey(); } catch (const AppError& x) { keyError = x; }
    }
    ASSERT_TRUE(setError && deleteError && keyError);
    // A failed value write gives this number, while failed deletes give 26001.
    EXPECT_EQ(quint32(setError->number()), 0x800469A9u);
    EXPECT_EQ(deleteError->number(), 26001);
    EXPECT_EQ(keyError->number(), 26001);
    // The old file is unchanged, nothing else is left in sub, and the old value still reads back.
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(kvtest::entriesOf(dir.filePath("sub")), QStringList{"registry.reg"});
    EXPECT_EQ(at(kSuite, "UsrBd")->Value(), "A1B2C3");
}

TEST_F(Registry, WriteKeepsThePermissionsOfTheFile)
{
    writeFile(file, "Windows Registry Editor Version 5.00\r\n");
    // Owner read and write, and read for group and others.
    ASSERT_TRUE(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ReadGroup | QFileDevice::ReadOther));
    auto reg = at("Software\\T", "V");
    reg->setValueType(1);
    reg->setValue(QStringLiteral("x"));
    // After the rewrite, read for others is still set and group write has not been added.
    EXPECT_TRUE(QFile::permissions(file).testFlag(QFileDevice::ReadOther));
    EXPECT_FALSE(QFile::permissions(file).testFlag(QFileDevice::WriteGroup));
}

TEST_F(Registry, CreateExeAssociationWritesBothClassRoots)
{
    KV_Reg reg;
    reg.setClassKey(HKEY_LOCAL_MACHINE);
    // The program path has spaces around it, and the print, install and new verbs are all asked
    // for with their own default texts. The final 0 leads to the ",0" after the program in
    // DefaultIcon.
    reg.CreateEXEAssociation("  /opt/kv/quillon ", "Quillon.Copia", "Copia de Quillon", "qbk", QString(), true,
                             QString(), true, QString(), true, QString(), 0);
    // The call writes under both roots, but the object's root afterwards is the one it had before.
    EXPECT_EQ(reg.ClassKey(), HKEY_LOCAL_MACHINE);
    // The path comes out trimmed and wrapped in quotes.
    const QString program = QStringLiteral("\"/opt/kv/quillon\"");
    const std::pair<QString, QString> expected[] = {
        {".qbk", "Quillon.Copia"},
        {"Quillon.Copia", "Copia de Quillon"},
        {"Quillon.Copia\\shell\\open", "&Open"},
        {"Quillon.Copia\\shell\\open\\command", program + " \"%1\""},
        {"Quillon.Copia\\shell\\print", "&Print"},
        {"Quillon.Copia\\shell\\print\\command", program + " /p \"%1\""},
        {"Quillon.Copia\\shell\\add", "&Install qbk"},
        {"Quillon.Copia\\shell\\add\\command", program + " /a \"%1\""},
        {"Quillon.Copia\\shell\\new", "&New"},
        {"Quillon.Copia\\shell\\new\\command", program + " /n \"%1\""},
        {"Quillon.Copia\\DefaultIcon", program + ",0"},
    };
    QStringList order;
    // Collects the HKEY_CLASSES_ROOT section headers in file order. mid(19) drops
    // "[HKEY_CLASSES_ROOT\\", which is 1 + 17 + 1 characters, and chopped(1) drops the "]".
    for (const QString& line : QString::fromUtf8(readFile(file)).split("\r\n"))
        if (line.startsWith("[HKEY_CLASSES_ROOT\\")) order << line.mid(19).chopped(1);
    QStringList wanted;
    for (const auto& [key, text] : expected) {
        wanted << key;
        // Every key must read the same as type-1 text, directly under HKEY_CLASSES_ROOT and under
        // SOFTWARE\\Classes of HKEY_LOCAL_MACHINE.
        for (qint32 root : {HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE}) {
            KV_Reg r;
            r.setClassKey(root);
            r.setSectionKey(root == HKEY_CLASSES_ROOT ? key : "SOFTWARE\\Classes\\" + key);
            EXPECT_EQ(r.Value(), text) << key.toStdString() << " under " << root;
            EXPECT_EQ(r.ValueType(), 1);
        }
    }
    EXPECT_EQ(order, wanted);  // print, install, new: in that order

    // Own menu texts, a quoted path, no optional verbs and no icon.
    QFile::remove(file);
    // A path already in quotes is kept as it is, and "&Abrir" replaces the open text. The three
    // optional verbs are off, so their "x" texts are never used, and -1 asks for no icon.
    reg.CreateEXEAssociation("\"/opt/kv dir/q\"", "Q.Doc", "Doc", "qd", "&Abrir", false, "x", false, "x", false, "x", -1);
    EXPECT_EQ(at("SOFTWARE\\Classes\\Q.Doc\\shell\\open")->Value(), "&Abrir");
    EXPECT_EQ(at("SOFTWARE\\Classes\\Q.Doc\\shell\\open\\command")->Value(), "\"/opt/kv dir/q\" \"%1\"");
    QStringList sections;
    qint32 count = 0;
    // Reading through HKEY_CLASSES_ROOT shows that "open" is the only verb key.
    reg.setClassKey(HKEY_CLASSES_ROOT);
    reg.setSectionKey("Q.Doc\\shell");
    reg.EnumerateSections(sections, count);
    EXPECT_EQ(sections, QStringList{"open"});
    EXPECT_FALSE(at("SOFTWARE\\Classes\\Q.Doc\\DefaultIcon")->KeyExists());
}

TEST_F(Registry, AdditionalAssociations)
{
    KV_Reg reg;
    reg.setClassKey(HKEY_CLASSES_ROOT);
    // Items not in groups of three: recorded, not raised, nothing written.
    reg.CreateAdditionalEXEAssociations("Q.Doc", {"ver", "&Ver", "cmd", "sobra"});
    ASSERT_TRUE(reg.lastError().has_value());
    EXPECT_EQ(quint32(reg.lastError()->number()), 0x800469ACu);
    EXPECT_EQ(reg.lastError()->description(),
              "Invalid parameter list passed to CreateAdditionalEXEAssociations - expected Name/Text/Command");
    EXPECT_EQ(reg.lastError()->source(), "common_tests.cRegistry");
    EXPECT_FALSE(QFile::exists(file));
    // The class must exist first.
    reg.CreateAdditionalEXEAssociations("Q.Doc", {"ver", "&Ver", "cmd"});
    ASSERT_TRUE(reg.lastError().has_value());
    EXPECT_EQ(quint32(reg.lastError()->number()), 0x800469ADu);
    EXPECT_EQ(reg.lastError()->description(), "Error - attempt to create additional associations before class defined.");
    EXPECT_FALSE(QFile::exists(file));

    // Only the four required arguments are given. The root is set again on the next line before
    // the additional verbs are added.
    reg.CreateEXEAssociation("/opt/q", "Q.Doc", "Doc", "qd");
    reg.setClassKey(HKEY_CLASSES_ROOT);
    reg.CreateAdditionalEXEAssociations("Q.Doc", {"ver", "&Ver", "/opt/q /v \"%1\"", "zip", "&Zip", "/opt/z"});
    // A successful call leaves no stored error.
    EXPECT_FALSE(reg.lastError().has_value());
    EXPECT_EQ(at("SOFTWARE\\Classes\\Q.Doc\\shell\\ver")->Value(), "&Ver");
    EXPECT_EQ(at("SOFTWARE\\Classes\\Q.Doc\\shell\\ver\\command")->Value(), "/opt/q /v \"%1\"");
    // The command key's default value is read through HKEY_CLASSES_ROOT, while "ver" is read
    // through HKEY_LOCAL_MACHINE.
    KV_Reg r;
    r.setClassKey(HKEY_CLASSES_ROOT);
    r.setSectionKey("Q.Doc\\shell\\zip\\command");
    EXPECT_EQ(r.Value(), "/opt/z");
}

TEST(RegistryPath, ComesFromTheEnvironment)
{
    // This test has no fixture, so it saves and restores the variable itself.
    const QByteArray saved = qgetenv("KV_REGISTRY_FILE");
    qunsetenv("KV_REGISTRY_FILE");
    // With the variable unset, the path falls back to a fixed location.
    EXPECT_EQ(defaultRegistryFilePath(), "/etc/norvane/registry.reg");
    qputenv("KV_REGISTRY_FILE", "/tmp/otro.reg");
    EXPECT_EQ(defaultRegistryFilePath(), "/tmp/otro.reg");
    qputenv("KV_REGISTRY_FILE", saved);
}

}  // namespace
