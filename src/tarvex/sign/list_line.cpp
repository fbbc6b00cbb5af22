#include "list_line.h"

#include "file_hash.h"

#include <QStringList>

#include <limits>

namespace tarvex::sign {

namespace {

bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }

QStringView trimBlanksAndTabs(QStringView s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t')) ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t')) --e;
    return s.sliced(b, e - b);
}

// A further field (after the version) that is the hash field: its name, up to "=", is sha256.
bool isHashField(QStringView field, QStringView* value)
{
    const QStringView f = trimBlanksAndTabs(field);
    const qsizetype eq = f.indexOf(u'=');
    const QStringView key = trimBlanksAndTabs(eq < 0 ? f : f.first(eq));
    if (key.compare(QStringLiteral("sha256"), Qt::CaseInsensitive) != 0) return false;
    *value = eq < 0 ? QStringView() : trimBlanksAndTabs(f.sliced(eq + 1));
    return true;
}

}  // namespace

QStringView trimLine(QStringView line)
{
    qsizetype b = 0, e = line.size();
    while (b < e && line[b] == u' ') ++b;
    while (e > b && line[e - 1] == u' ') --e;
    return line.sliced(b, e - b);
}

std::optional<qint32> listVersion(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // The whole part, exactly; beyond 2^31 + 1 it cannot fit whatever the fraction says.
    constexpr quint64 kCap = quint64(std::numeric_limits<qint32>::max()) + 2;
    quint64 whole = 0;
    bool wholeDigits = false;
    while (i < text.size() && isDigit(text[i])) {
        whole = std::min(kCap, whole * 10 + quint64(text[i].unicode() - u'0'));
        wholeDigits = true;
        ++i;
    }
    // The fraction decides the rounding: its first digit, and whether any later digit is not 0.
    int first = 0;
    bool restNonZero = false;
    bool fractionDigits = false;
    if (i < text.size() && text[i] == u'.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) {
            const int d = text[i].unicode() - u'0';
            if (!fractionDigits) first = d;
            else if (d != 0) restNonZero = true;
            fractionDigits = true;
            ++i;
        }
    }
    if (!wholeDigits && !fractionDigits) return 0;
    // Halves to the even neighbour; rounding the magnitude does the same for negative numbers.
    if (first > 5 || (first == 5 && (restNonZero || whole % 2 == 1))) whole = std::min(kCap, whole + 1);
    const qint64 value = negative ? -qint64(whole) : qint64(whole);
    if (value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<qint32>::max()) return std::nullopt;
    return qint32(value);
}

QString packageFileName(const QString& name, qint32 version)
{
    return name + u'.' + QString::number(version) + QStringLiteral(".ZIP");
}

LineHash lineHash(QStringView line)
{
    LineHash result;
    const QStringView t = trimLine(line);
    const qsizetype bar = t.indexOf(u'|');
    if (bar < 0) return result;
    const QList<QStringView> fields = t.sliced(bar + 1).split(u'|');
    int found = 0;
    for (qsizetype k = 1; k < fields.size(); ++k) {
        QStringView value;
        if (!isHashField(fields[k], &value)) continue;
        ++found;
        if (isSha256Hex(value)) {
            result.state = LineHash::Present;
            result.hex = value.toString().toLower();
        } else {
            result.state = LineHash::Malformed;
        }
    }
    if (found > 1 || result.state == LineHash::Malformed) {
        // Two hashes for one package: no way to tell which one the publisher meant.
        result.state = LineHash::Malformed;
        result.hex.clear();
    }
    return result;
}

QString lineWithHash(QStringView line, QStringView hex)
{
    qsizetype lead = 0;
    while (lead < line.size() && line[lead] == u' ') ++lead;
    const QStringView t = trimLine(line);
    const qsizetype bar = t.indexOf(u'|');
    if (bar < 0) return line.toString();
    const QList<QStringView> fields = t.sliced(bar + 1).split(u'|');
    QString out = line.first(lead).toString() + t.first(bar + 1).toString() + fields[0].toString() +
                  QStringLiteral("|sha256=") + hex.toString().toLower();
    for (qsizetype k = 1; k < fields.size(); ++k) {
        QStringView value;
        if (isHashField(fields[k], &value)) continue;
        out += u'|';
        out += fields[k];
    }
    return out;
}

QString nameSafetyProblem(QStringView name)
{
    if (name.contains(u'/') || name.contains(u'\\'))
        return QStringLiteral("el nombre del componente contiene un separador de carpetas");
    if (name.contains(QStringLiteral(".."))) return QStringLiteral("el nombre del componente contiene \"..\"");
    if (name.contains(u':')) return QStringLiteral("el nombre del componente contiene \":\"");
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control)
            return QStringLiteral("el nombre del componente contiene un carácter de control");
    if (name.count(u'.') > 1) return QStringLiteral("el nombre del componente tiene más de un \".\"");
    if (name.startsWith(QStringLiteral("Temp."), Qt::CaseInsensitive))
        return QStringLiteral("el nombre del componente empieza por \"Temp.\", como las descargas en curso");
    if (name.toUtf8().size() > kMaxComponentName)
        return QStringLiteral("el nombre del componente tiene más de ") + QString::number(kMaxComponentName) +
               QStringLiteral(" bytes");
    return {};
}

QString nameProblem(QStringView name)
{
    if (name.isEmpty()) return QStringLiteral("el nombre del componente está vacío");
    if (QString why = nameSafetyProblem(name); !why.isEmpty()) return why;
    const qsizetype dot = name.indexOf(u'.');
    if (dot <= 0 || dot == name.size() - 1)
        return QStringLiteral("el nombre del componente debe ser un nombre, un \".\" y una extensión, como PROG.EXE");
    return {};
}

}  // namespace tarvex::sign
