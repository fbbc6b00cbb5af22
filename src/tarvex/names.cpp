/*
 * Small text helpers: folder and address completion with a trailing "/", a percent-encoded HTTP
 * file address, exact matching of the /S and /P switches, and reading and rounding decimal
 * numbers. decimalNumber and leadingNumber share scanNumber, which takes a sign, digits and an
 * optional "." fraction and never skips blanks itself. decimalNumber requires the whole
 * blank-trimmed text to be one number. leadingNumber takes what leads the text and gives 0
 * otherwise.
 */
#include "names.h"

#include "blanks.h"

#include <QUrl>

#include <cmath>
#include <limits>

namespace tarvex {

QString Dir_Cmpl(const QString& path)
{
    QString p = kv::trimBlanks(path);
    if (!p.endsWith(u'/')) p += u'/';
    return p;
}

QString Url_Cmpl(const QString& text)
{
    QString p = kv::trimBlanks(text);
    if (!p.endsWith(u'/')) p += u'/';
    return p;
}

QString httpFileAddress(const QString& scheme, const QString& server, const QString& Sfj, const QString& versionFolder,
                        const QString& file)
{
    const auto encoded = [](const QString& part, const QByteArray& kept = {}) {
        return QString::fromLatin1(QUrl::toPercentEncoding(part, kept));
    };
    // Url_Cmpl supplies the "/" after the server. Only Sfj keeps "/" unencoded, so its segments
    // stay separate, while a "/" in the version folder or file name is encoded: Sfj "a b/c"
    // becomes "a%20b/c".
    return scheme + QStringLiteral("://") + Url_Cmpl(server) + encoded(Sfj, "/") + u'/' + encoded(versionFolder) + u'/' +
           encoded(file);
}

QString Pth_Cmpl(const QString& path)
{
    // Unlike Dir_Cmpl, nothing is trimmed here, and an empty path gives "/".
    return path.endsWith(u'/') ? path : path + u'/';
}

bool isAutoSwitch(const QString& commandLine)
{
    return kv::trimBlanks(commandLine).toUpper() == QStringLiteral("/S");
}

bool isDryRunSwitch(const QString& commandLine)
{
    return kv::trimBlanks(commandLine).toUpper() == QStringLiteral("/P");
}

namespace {

bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// Reads sign, digits and fraction from position i; returns the number of characters taken
// (0 when there is no digit).
qsizetype scanNumber(QStringView t, qsizetype i, double* value)
{
    const qsizetype start = i;
    bool negative = false;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) {
        negative = t[i] == u'-';
        ++i;
    }
    QString digits;
    bool any = false;
    while (i < t.size() && isDigit(t[i])) {
        digits += t[i++];
        any = true;
    }
    // A "." is taken only with a digit on one side of it. "5." reads 5 and takes two characters,
    // ".5" reads 0.5, and a lone "." is left unread.
    if (i < t.size() && t[i] == u'.') {
        qsizetype j = i + 1;
        QString frac;
        while (j < t.size() && isDigit(t[j])) frac += t[j++];
        if (!frac.isEmpty() || any) {
            digits += u'.' + frac;
            any = any || !frac.isEmpty();
            i = j;
        }
    }
    // A sign with no digit counts as no number, so leadingNumber("-x") gives 0.
    if (!any) return 0;
    // QString::toDouble reads as the C locale does, whatever the process's locale: "." is the
    // only decimal mark.
    const double v = digits.toDouble();
    *value = negative ? -v : v;
    return i - start;
}

}  // namespace

std::optional<double> decimalNumber(QStringView text)
{
    qsizetype b = 0, e = text.size();
    while (b < e && (text[b] == u' ' || text[b] == u'\t')) ++b;
    while (e > b && (text[e - 1] == u' ' || text[e - 1] == u'\t')) --e;
    const QStringView t = text.sliced(b, e - b);
    double v = 0;
    const qsizetype n = scanNumber(t, 0, &v);
    // Anything left after the number refuses the text: "1.5x" takes 3 of its 4 characters, so
    // nothing is returned.
    if (n == 0 || n != t.size()) return std::nullopt;
    return v;
}

double leadingNumber(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
    double v = 0;
    // A blank after the sign stops the scan: "- 3" gives 0.
    return scanNumber(text, i, &v) > 0 ? v : 0.0;
}

std::optional<qint32> roundToInt32(double value)
{
    // NaN and the infinities give nothing before any rounding.
    if (!std::isfinite(value)) return std::nullopt;
    // nearbyint rounds in the default mode: to nearest, ties to even.
    const double r = std::nearbyint(value);
    // The range is checked after rounding: 2147483647.4 gives 2147483647, but 2147483647.5 rounds
    // to the even 2147483648 and gives nothing.
    if (r < double(std::numeric_limits<qint32>::min()) || r > double(std::numeric_limits<qint32>::max()))
        return std::nullopt;
    return qint32(r);
}

}  // namespace tarvex
