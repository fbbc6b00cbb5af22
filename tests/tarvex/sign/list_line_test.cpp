// The list line: the version every program reads from it, the hash field, the line the
// publisher's tool writes, and the names it accepts.

#include "list_line.h"
#include "qt_print.h"

#include <gtest/gtest.h>

#include <optional>

using namespace tarvex::sign;

namespace {

// A lowercase SHA-256 hex digest used as the hash in every line. Comparing against it shows that
// uppercase input comes back lowercase.
const QString kHex = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");

// The version of a list line as the program reads it: the text after the first "|".
std::optional<qint32> versionOfLine(const QString& line)
{
    // Takes the text after the first "|" of the trimmed line. With no "|", indexOf gives -1, so
    // the whole line is read as the version.
    const QStringView t = trimLine(line);
    return listVersion(t.sliced(t.indexOf(u'|') + 1));
}

TEST(SignListVersion, LinesWithAndWithoutHashesReadTheSameVersion)
{
    struct Case {
        QString text;  // the version as written after "|"
        std::optional<qint32> version;
    };
    // The version is the leading number, with an optional sign and fraction, rounded to the
    // nearest integer with halves going to the even neighbour. Text after the number is ignored,
    // and no number at all reads as 0. A value that rounds outside qint32 gives no version:
    // 2147483647.5 rounds to 2147483648, one past the maximum. -2147483648.5 rounds to the even
    // -2147483648, which fits.
    const Case cases[] = {
        {QStringLiteral("13"), 13},
        {QStringLiteral("13abc"), 13},
        {QStringLiteral(""), 0},
        {QStringLiteral("abc"), 0},
        {QStringLiteral("  \t7"), 7},
        {QStringLiteral("007"), 7},
        {QStringLiteral("+5"), 5},
        {QStringLiteral("-3"), -3},
        {QStringLiteral("-"), 0},
        {QStringLiteral("13."), 13},
        {QStringLiteral(".5"), 0},      // halves go to the even neighbour
        {QStringLiteral(".51"), 1},
        {QStringLiteral("12.5"), 12},
        {QStringLiteral("13.5"), 14},
        {QStringLiteral("12.50000000000000000001"), 13},  // exactly above the half
        {QStringLiteral("12.49999999999999999999"), 12},
        {QStringLiteral("-2.5"), -2},
        {QStringLiteral("-3.5"), -4},
        {QStringLiteral("1.2.3"), 1},
        {QStringLiteral("1e5"), 1},     // no exponent
        {QStringLiteral("1,5"), 1},     // "." is the only decimal mark
        {QStringLiteral("2147483647"), 2147483647},
        {QStringLiteral("2147483646.5"), 2147483646},
        {QStringLiteral("2147483647.5"), std::nullopt},
        {QStringLiteral("2147483648"), std::nullopt},
        {QStringLiteral("99999999999999999999999"), std::nullopt},
        {QStringLiteral("-2147483648"), -2147483647 - 1},
        {QStringLiteral("-2147483648.5"), -2147483647 - 1},
        {QStringLiteral("-2147483649"), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(listVersion(c.text), c.version) << '"' << c.text.toStdString() << '"';
        // The same version from whole lines, with and without the hash and further fields.
        for (const QString& line : {QStringLiteral("PROG.EXE|") + c.text,
                                    QStringLiteral("  PROG.EXE|") + c.text + QStringLiteral("|sha256=") + kHex,
                                    QStringLiteral("PROG.EXE|") + c.text + QStringLiteral("|sha256=") + kHex.toUpper() +
                                        QStringLiteral("|otro=1"),
                                    lineWithHash(QStringLiteral("PROG.EXE|") + c.text, kHex)}) {
            EXPECT_EQ(versionOfLine(line), c.version) << line.toStdString();
        }
    }
}

TEST(SignListVersion, PackageName)
{
    EXPECT_EQ(packageFileName(QStringLiteral("PROG.EXE"), 13), QStringLiteral("PROG.EXE.13.ZIP"));
    EXPECT_EQ(packageFileName(QStringLiteral("lib.dll"), 0), QStringLiteral("lib.dll.0.ZIP"));
    // "007.5" reads as 7.5, which rounds to the even 8. The package is therefore number 8, and
    // leading zeros never reach the file name.
    EXPECT_EQ(packageFileName(QStringLiteral("PROG.EXE"), *listVersion(QStringLiteral("007.5"))),
              QStringLiteral("PROG.EXE.8.ZIP"));
}

TEST(SignListLineHash, ExpectedHashOfALine)
{
    struct Case {
        QString line;
        LineHash::State state;
    };
    // The hash is sought only in fields after the version, with name and value compared ignoring
    // case and surrounding blanks, and it must be exactly 64 hex digits. Two sha256 fields make
    // the line Malformed, even when both are valid or only one is bad, in either order.
    const Case cases[] = {
        {QStringLiteral("PROG.EXE|13"), LineHash::Absent},
        {QStringLiteral("PROG.EXE|13|"), LineHash::Absent},
        {QStringLiteral("PROG.EXE|13|otro=1"), LineHash::Absent},
        {QStringLiteral("sin barra"), LineHash::Absent},
        {QStringLiteral("PROG.EXE|sha256=") + kHex, LineHash::Absent},  // that is the version text (0)
        {QStringLiteral("PROG.EXE|13|sha256=") + kHex, LineHash::Present},
        {QStringLiteral("  PROG.EXE|13|sha256=") + kHex + QStringLiteral("  "), LineHash::Present},
        {QStringLiteral("PROG.EXE|13|SHA256=") + kHex.toUpper(), LineHash::Present},
        {QStringLiteral("PROG.EXE|13| sha256 = ") + kHex + QStringLiteral("\t"), LineHash::Present},
        {QStringLiteral("PROG.EXE|13|otro=1|sha256=") + kHex + QStringLiteral("|mas"), LineHash::Present},
        {QStringLiteral("PROG.EXE|13|sha256=") + kHex.left(63), LineHash::Malformed},
        {QStringLiteral("PROG.EXE|13|sha256=") + kHex + u'0', LineHash::Malformed},
        {QStringLiteral("PROG.EXE|13|sha256=") + kHex.left(63) + u'x', LineHash::Malformed},
        {QStringLiteral("PROG.EXE|13|sha256="), LineHash::Malformed},
        {QStringLiteral("PROG.EXE|13|sha256"), LineHash::Malformed},
        {QStringLiteral("PROG.EXE|13|sha256=") + kHex + QStringLiteral("|sha256=") + kHex, LineHash::Malformed},
        {QStringLiteral("PROG.EXE|13|sha256=") + kHex + QStringLiteral("|sha256=zz"), LineHash::Malformed},
        {QStringLiteral("PROG.EXE|13|sha256=zz|sha256=") + kHex, LineHash::Malformed},
    };
    for (const Case& c : cases) {
        const LineHash h = lineHash(c.line);
        EXPECT_EQ(h.state, c.state) << c.line.toStdString();
        // hex is set only for Present, and it comes back lowercase even from uppercase input.
        EXPECT_EQ(h.hex, c.state == LineHash::Present ? kHex : QString()) << c.line.toStdString();
    }
}

TEST(SignListLineHash, LineWrittenByTheTool)
{
    const QString h = QStringLiteral("|sha256=") + kHex;
    struct Case {
        QString line;
        QString written;
    };
    // The tool drops trailing blanks but keeps leading ones and the name and version text as
    // written. It removes every old sha256 field, whatever its case or content, puts the new hash
    // right after the version and keeps other fields in order after it.
    const Case cases[] = {
        {QStringLiteral("PROG.EXE|13"), QStringLiteral("PROG.EXE|13") + h},
        {QStringLiteral("  PROG.EXE|13   "), QStringLiteral("  PROG.EXE|13") + h},
        {QStringLiteral("PROG.EXE |13abc"), QStringLiteral("PROG.EXE |13abc") + h},
        {QStringLiteral("PROG.EXE|12.5"), QStringLiteral("PROG.EXE|12.5") + h},
        {QStringLiteral("PROG.EXE|"), QStringLiteral("PROG.EXE|") + h},
        {QStringLiteral("PROG.EXE|13|sha256=") + QString(64, u'0'), QStringLiteral("PROG.EXE|13") + h},
        {QStringLiteral("PROG.EXE|13|SHA256=malo"), QStringLiteral("PROG.EXE|13") + h},
        {QStringLiteral("PROG.EXE|13|otro=1|sha256=malo|sha256=x|mas"),
         QStringLiteral("PROG.EXE|13") + h + QStringLiteral("|otro=1|mas")},
    };
    for (const Case& c : cases) {
        // The hex is passed in uppercase, and the read-back below expects lowercase.
        EXPECT_EQ(lineWithHash(c.line, kHex.toUpper()), c.written) << c.line.toStdString();
        const LineHash back = lineHash(c.written);
        EXPECT_EQ(back.state, LineHash::Present);
        EXPECT_EQ(back.hex, kHex);
    }
}

TEST(SignListLineName, NamesThatCannotBePublished)
{
    // Accepted names have exactly one dot with text on both sides; blanks and non-ASCII letters
    // are allowed.
    for (const char* good : {"PROG.EXE", "lib.dll", "PROG.EXE ", "Año.exe", "a b.c"})
        EXPECT_TRUE(nameProblem(QString::fromUtf8(good)).isEmpty()) << good;
    // Refused here: an empty name, no extension or more than one dot, path separators or a drive
    // colon, control characters, and a dot at either end.
    for (const char* bad : {"", "PROG", "PROG.EXE.OLD", "../PROG.EXE", "SUB/PROG.EXE", "SUB\\PROG.EXE",
                            "C:PROG.EXE", "..EXE", "PROG\t.EXE", "PROG.EXE\x7f", ".", ".EXE", "PROG."})
        EXPECT_FALSE(nameProblem(QString::fromUtf8(bad)).isEmpty()) << bad;
    // The prefix of the downloads in progress, in any case, and a name too long for its package.
    for (const QString& bad : {QStringLiteral("Temp.EXE"), QStringLiteral("TEMP.DLL"), QString(197, u'P') + QStringLiteral(".EXE")})
        EXPECT_FALSE(nameProblem(bad).isEmpty()) << bad.toStdString();
    // 196 letters plus ".EXE" make 200 characters, the longest accepted; 197 letters make 201
    // characters and are refused.
    EXPECT_TRUE(nameProblem(QString(196, u'P') + QStringLiteral(".EXE")).isEmpty());
    // Only a name part equal to TEMP, in any case, is refused, not every name that begins with
    // those letters.
    EXPECT_TRUE(nameProblem(QStringLiteral("TEMPO.EXE")).isEmpty());
}

}  // namespace
