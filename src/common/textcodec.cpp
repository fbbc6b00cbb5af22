/*
 * Decodes bytes read from files as UTF-8, or as Windows-1252 when they are not valid UTF-8, and
 * escapes outside text before it reaches a log line.
 */
#include "textcodec.h"


namespace kv {

namespace {
// Windows-1252 0x80..0x9F; the five undefined positions map to the C1 control of the same value,
// as Windows' own conversion does.
constexpr char16_t kHigh1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};
}  // namespace

// Walks the bytes one sequence at a time: the lead byte sets how many continuation bytes follow,
// and the code point is built from them and checked. Example: C3 A9 gives cp 3, then (3<<6)|0x29 =
// 0xE9; E0 80 80 gives 0, below 0x800, so it is overlong and rejected.
bool isValidUtf8(QByteArrayView bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) { ++i; continue; }
        int extra;
        char32_t cp;
        // C0 and C1 are left out because they could only start overlong two-byte forms; F5 and up
        // would pass U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; }
        else return false;
        // The last continuation byte would sit at i+extra, which must be below n.
        if (i + extra >= n) return false;  // truncated sequence
        for (int k = 1; k <= extra; ++k) {
            const unsigned char cc = p[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        // Moves past the lead byte and its continuation bytes.
        i += extra + 1;
    }
    return true;
}

QString fromWindows1252(QByteArrayView bytes)
{
    QString out;
    out.reserve(bytes.size());
    // Only 0x80..0x9F differ from Latin-1 and go through the table; every other byte is its own
    // code point.
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out.append(QChar(c >= 0x80 && c < 0xA0 ? kHigh1252[c - 0x80] : char16_t(c)));
    }
    return out;
}

QString bytesToText(QByteArrayView bytes)
{
    // The byte-order mark is dropped before the UTF-8 test, so a file that carries one is tested
    // on its text alone.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes = bytes.sliced(3);
    if (isValidUtf8(bytes))
        return QString::fromUtf8(bytes);
    return fromWindows1252(bytes);
}

QByteArray textToBytes(const QString& text)
{
    return text.toUtf8();
}

QString printable(const QString& text, qsizetype maxChars)
{
    QString out;
    qsizetype shown = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // maxChars counts characters shown, an escape or a surrogate pair counting as one; the
        // count in the suffix is the whole text's length in UTF-16 units, e.g. 250 for a 250-unit
        // text cut at 200.
        if (shown >= maxChars) {
            out += QStringLiteral("… (") + QString::number(text.size()) + QStringLiteral(" caracteres)");
            break;
        }
        ++shown;
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            const char32_t ucs4 = QChar::surrogateToUcs4(c, text.at(i + 1));
            // A pair that forms a formatting character is written as its code point instead.
            if (QChar::category(ucs4) != QChar::Other_Format) {
                out += c;
                out += text.at(++i);
                continue;
            }
            out += QStringLiteral("\\u{") + QString::number(ucs4, 16) + u'}';
            ++i;
            continue;
        }
        const QChar::Category cat = c.category();
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || cat == QChar::Other_Control || cat == QChar::Other_Format ||
            cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph || c.isSurrogate()) {
            out += c.unicode() < 0x100 ? QStringLiteral("\\x") + QString::number(c.unicode(), 16).rightJustified(2, u'0')
                                       : QStringLiteral("\\u{") + QString::number(c.unicode(), 16) + u'}';
            continue;
        }
        out += c;
    }
    return out;
}

bool hasControlChars(QStringView text)
{
    // Only the ASCII controls count here; printable() also escapes Unicode formatting and
    // separators.
    for (QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return true;
    return false;
}

}  // namespace kv
