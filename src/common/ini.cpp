#include "ini.h"

#include "atomicfile.h"
#include "textcodec.h"

#include <QDebug>
#include <QFileInfo>
#include <atomic>
#include <limits>
#include <optional>

namespace kv {

namespace {

std::atomic<int> g_readBuffer{kIniBufferQuillon};

// Whitespace as the profile-string service trims it around names and values.
bool isBlank(QChar c) { return c == u' ' || c == u'\t'; }

QString trimmedBlanks(QStringView s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return s.sliced(b, e - b).toString();
}

// One physical line of the file, kept as its original bytes so that lines the service does
// not touch are written back unchanged.
struct Line {
    QByteArray raw;
    QByteArray eol;  // the line end it has in the file; empty for a last line without one
    enum Kind { Other, Section, Entry } kind = Other;
    QString name;   // section name, or key of an entry
    QString value;  // value of an entry
};

Line parseLine(const QByteArray& raw)
{
    Line line;
    line.raw = raw;
    const QString text = bytesToText(raw);
    qsizetype i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i >= text.size())
        return line;
    const QChar first = text[i];
    if (first == u';' || first == u'#')
        return line;  // comment
    if (first == u'[') {
        const qsizetype close = text.lastIndexOf(u']');
        if (close > i) {
            line.kind = Line::Section;
            line.name = trimmedBlanks(QStringView(text).sliced(i + 1, close - i - 1));
        }
        return line;  // a "[" without "]" is a line the service does not understand
    }
    const qsizetype eq = text.indexOf(u'=', i);
    if (eq < 0)
        return line;  // not a key: kept, never matched
    line.kind = Line::Entry;
    line.name = trimmedBlanks(QStringView(text).sliced(i, eq - i));
    line.value = trimmedBlanks(QStringView(text).sliced(eq + 1));
    if (line.name.isEmpty())
        line.kind = Line::Other;
    return line;
}

struct IniDoc {
    QList<Line> lines;
    QByteArray eol = "\r\n";  // for new lines: the file's first line end, CR LF in a new file
    bool hadBom = false;

    static IniDoc parse(const QByteArray& bytes)
    {
        IniDoc doc;
        QByteArray body = bytes;
        if (body.startsWith("\xEF\xBB\xBF"))
            body.remove(0, 3);  // kept out of the parse; written back below
        doc.hadBom = bytes.startsWith("\xEF\xBB\xBF");
        // Every line keeps its own line end, so a file with mixed line ends is written back as
        // it was; new lines take the first line end of the file.
        bool sawEnd = false;
        for (const FileLine& fl : splitLinesWithEnds(body)) {
            Line line = parseLine(fl.text);
            line.eol = fl.end;
            if (!sawEnd && !fl.end.isEmpty()) {
                doc.eol = fl.end;
                sawEnd = true;
            }
            doc.lines.append(line);
        }
        return doc;
    }

    Line newLine(const QString& text) const
    {
        Line line = parseLine(textToBytes(text));
        line.eol = eol;
        return line;
    }

    // Index of the first section of that name, or -1.
    qsizetype findSection(const QString& section) const
    {
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines[i].kind == Line::Section && lines[i].name.compare(section, Qt::CaseInsensitive) == 0)
                return i;
        return -1;
    }

    // End (exclusive) of the section that starts at the header index.
    qsizetype sectionEnd(qsizetype header) const
    {
        qsizetype i = header + 1;
        while (i < lines.size() && lines[i].kind != Line::Section) ++i;
        return i;
    }

    std::optional<qsizetype> findKey(qsizetype header, const QString& key) const
    {
        const qsizetype end = sectionEnd(header);
        for (qsizetype i = header + 1; i < end; ++i)
            if (lines[i].kind == Line::Entry && lines[i].name.compare(key, Qt::CaseInsensitive) == 0)
                return i;
        return std::nullopt;
    }

    QByteArray serialize() const
    {
        QByteArray out;
        if (hadBom) out += "\xEF\xBB\xBF";
        for (qsizetype i = 0; i < lines.size(); ++i) {
            out += lines[i].raw;
            // A line that had no end (the last one of the file) gets one when lines follow it.
            out += !lines[i].eol.isEmpty() || i + 1 == lines.size() ? lines[i].eol : eol;
        }
        return out;
    }
};

// A name or value cannot span lines in the file: line breaks become blanks so that a value
// can never add keys or sections of its own.
QString oneLine(QString s)
{
    s.replace(u'\r', u' ').replace(u'\n', u' ');
    return s;
}

// Section and key names as a call gives them to the names they have in the file. Reads and
// writes use the same form, so a value is always read back under the names it was written with.
QString nameOf(const QString& s)
{
    return oneLine(s).trimmed();
}

QString readValue(const QString& file, const QString& section, const QString& key, const QString& def,
                  int buffer = -1)
{
    QString result = def;
    QByteArray bytes;
    if (QFileInfo(file).isFile() && readWholeFile(file, &bytes)) {
        const IniDoc doc = IniDoc::parse(bytes);
        const qsizetype header = doc.findSection(nameOf(section));
        if (header >= 0) {
            if (auto at = doc.findKey(header, nameOf(key)))
                result = doc.lines[*at].value;
        }
    }
    // The buffer holds at most (size - 1) characters and the caller takes it up to its first NUL.
    result.truncate(qMax(0, (buffer < 0 ? g_readBuffer.load() : buffer) - 1));
    const qsizetype nul = result.indexOf(QChar(u'\0'));
    if (nul >= 0) result.truncate(nul);
    // Only the space character is trimmed here.
    qsizetype b = 0, e = result.size();
    while (b < e && result[b] == u' ') ++b;
    while (e > b && result[e - 1] == u' ') --e;
    return result.mid(b, e - b);
}

}  // namespace

void setIniReadBuffer(int chars) { g_readBuffer = qMax(1, chars); }
int iniReadBuffer() { return g_readBuffer; }

QString ReadIniValue(const QString& file, const QString& section, const QString& key, const QString& defaultValue)
{
    return readValue(file, section, key, defaultValue);
}

QString ReadIniValueWhole(const QString& file, const QString& section, const QString& key, const QString& defaultValue)
{
    return readValue(file, section, key, defaultValue, std::numeric_limits<int>::max());
}

QString ReadIniValue(const QString& file, const QString& section, const QString& key, bool defaultValue)
{
    return readValue(file, section, key, boolText(defaultValue));
}

QString ReadIniValue(const QString& file, const QString& section, const QString& key, int defaultValue)
{
    return readValue(file, section, key, QString::number(defaultValue));
}

QString ReadIniValue(const QString& file, const QString& section, const QString& key, const char* defaultValue)
{
    return readValue(file, section, key, QString::fromUtf8(defaultValue));
}

qint16 WriteIniValue(const QString& file, const QString& section, const QString& key, const QString& value)
{
    if (file.isEmpty() || section.trimmed().isEmpty() || key.trimmed().isEmpty())
        return 0;
    QByteArray bytes;
    const bool exists = QFileInfo::exists(file);
    if (exists && !readWholeFile(file, &bytes)) {
        qWarning().noquote() << "INI file" << file << "cannot be read; it is left as it is";
        return 0;
    }
    IniDoc doc = IniDoc::parse(bytes);
    const QString sec = nameOf(section);
    const QString k = nameOf(key);
    const QString v = oneLine(value);

    qsizetype header = doc.findSection(sec);
    if (header < 0) {
        // A new section goes at the end, after a blank line when the file has content.
        if (!doc.lines.isEmpty() && !bytesToText(doc.lines.last().raw).trimmed().isEmpty())
            doc.lines.append(doc.newLine(QString()));
        doc.lines.append(doc.newLine(QLatin1Char('[') + sec + QLatin1Char(']')));
        doc.lines.append(doc.newLine(k + QLatin1Char('=') + v));
    } else if (auto at = doc.findKey(header, k)) {
        // Keep the key as the file spells it and the line end the line had; replace the line.
        const QByteArray lineEnd = doc.lines[*at].eol;
        doc.lines[*at] = doc.newLine(doc.lines[*at].name + QLatin1Char('=') + v);
        doc.lines[*at].eol = lineEnd;
    } else {
        // A new key goes after the last non-blank line of the section.
        qsizetype pos = doc.sectionEnd(header);
        while (pos > header + 1 && bytesToText(doc.lines[pos - 1].raw).trimmed().isEmpty()) --pos;
        doc.lines.insert(pos, doc.newLine(k + QLatin1Char('=') + v));
    }

    QString error;
    // INI files hold stored passwords: a new one is the user's alone.
    if (!writeFileAtomically(file, doc.serialize(), &error, NewFileAccess::OwnerOnly)) {
        qWarning().noquote() << "INI file" << file << "cannot be written:" << error;
        return 0;
    }
    return 1;
}

}  // namespace kv
