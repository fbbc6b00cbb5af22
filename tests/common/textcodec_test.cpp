#include "qt_print.h"
#include "textcodec.h"

#include <gtest/gtest.h>

using namespace kv;

TEST(TextCodec, Utf8AndWindows1252)
{
    // Valid UTF-8 is read as UTF-8.
    EXPECT_EQ(bytesToText("A\xC3\xB1os"), QStringLiteral("Años"));
    // The same word written by a Windows program in its code page.
    EXPECT_EQ(bytesToText("A\xF1os"), QStringLiteral("Años"));
    // Bytes 0x80..0x9F are the Windows-1252 letters, not C1 controls.
    EXPECT_EQ(bytesToText("\x80 \x93x\x94"), QStringLiteral("€ “x”"));
    // A UTF-8 byte-order mark is dropped.
    EXPECT_EQ(bytesToText("\xEF\xBB\xBFok"), QStringLiteral("ok"));
    // Round trip through the bytes written to files.
    EXPECT_EQ(bytesToText(textToBytes(QStringLiteral("Configurarción ñ €"))), QStringLiteral("Configurarción ñ €"));
}

TEST(TextCodec, RejectsMalformedUtf8)
{
    struct Case { QByteArray bytes; bool valid; } cases[] = {
        {"plain", true},
        {"\xC3\xB1", true},
        {"\xC3", false},               // truncated
        {"\xC0\xAF", false},           // overlong
        {"\xED\xA0\x80", false},       // surrogate
        {"\xF4\x90\x80\x80", false},   // past U+10FFFF
        {"\xF0\x9F\x98\x80", true},    // 4-byte sequence
        {QByteArray("a\0b", 3), true}, // NUL is a character
        {"\xE2\x82", false},           // three-byte sequence cut after two
        {"\xE2\x82\xAC", true},
        {"\xE0\x80\x80", false},       // overlong three-byte form
        {"\x80", false},               // continuation byte without a lead
        {"\xF5\x80\x80\x80", false},   // lead byte past U+10FFFF
        {"\xFF\xFE", false},
        {"", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes.toHex().constData();
}

TEST(TextCodec, Windows1252HasNoHoles)
{
    // Every byte gives one character; the five positions Windows leaves undefined give the C1
    // control of the same value, and the bytes from 0xA0 are Latin-1.
    QByteArray all;
    for (int b = 0; b < 256; ++b) all.append(char(b));
    const QString text = fromWindows1252(all);
    ASSERT_EQ(text.size(), 256);
    for (int b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) EXPECT_EQ(text.at(b).unicode(), b);
    for (int b = 0xA0; b < 256; ++b) EXPECT_EQ(text.at(b).unicode(), b);
    EXPECT_EQ(text.at(0x9F), QChar(0x0178));
    // Written back as UTF-8, read again: nothing changes.
    EXPECT_EQ(bytesToText(textToBytes(text)), text);
}

TEST(TextCodec, PrintableKeepsServerTextOnOneHarmlessLine)
{
    struct Case { QString in; QString out; } cases[] = {
        {QStringLiteral("PROG.EXE|13"), QStringLiteral("PROG.EXE|13")},
        {QStringLiteral("Año ñ € 😀"), QStringLiteral("Año ñ € 😀")},                      // letters and pictographs stay
        {QStringLiteral("a\rb\nc\td"), QStringLiteral("a\\x0db\\x0ac\\x09d")},          // line breaks and tabs
        {QStringLiteral("\x1b[2Jx\x7f"), QStringLiteral("\\x1b[2Jx\\x7f")},             // a terminal's escape, DEL
        {QString(QChar(0x85)) + u'x', QStringLiteral("\\x85x")},                         // C1 control
        {QStringLiteral("EXE.\u202eTXT"), QStringLiteral("EXE.\\u{202e}TXT")},           // right-to-left override
        {QStringLiteral("a\u2028b"), QStringLiteral("a\\u{2028}b")},                     // line separator
        {QString(QChar(0xd800)) + u'x', QStringLiteral("\\u{d800}x")},                   // lone surrogate
        {QString(QChar(0xdb40)) + QChar(0xdc01), QStringLiteral("\\u{e0001}")},          // a tag character (format)
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in.toStdString();
    // A text too long is cut, with its length.
    EXPECT_EQ(printable(QString(300, u'x'), 200), QString(200, u'x') + QStringLiteral("… (300 caracteres)"));
    EXPECT_EQ(printable(QString(200, u'x'), 200), QString(200, u'x'));
}
