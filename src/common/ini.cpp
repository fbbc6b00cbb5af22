#include "ini.h"

#include "atomicfile.h"
#include "textcodec.h"

#include <QDebug>
#include <QFile>
#include <QHash>
#include <QSet>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include <sys/stat.h>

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

// How the file's text is stored.
enum class Encoding {
    Bytes,     // 8-bit: each line UTF-8 when valid, else Windows-1252; maybe after a UTF-8 mark
    Utf16LE,   // after the mark FF FE
    Utf16BE,   // after the mark FE FF
};

QByteArray encodeUtf16(QStringView text, Encoding enc)
{
    QByteArray out;
    out.reserve(text.size() * 2);
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const char lo = char(u & 0xFF), hi = char(u >> 8);
        if (enc == Encoding::Utf16LE) {
            out.append(lo);
            out.append(hi);
        } else {
            out.append(hi);
            out.append(lo);
        }
    }
    return out;
}

QString decodeUtf16(QByteArrayView bytes, Encoding enc)
{
    QString out;
    out.reserve(bytes.size() / 2);
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
        const auto a = uchar(bytes[i]), b = uchar(bytes[i + 1]);
        out.append(QChar(enc == Encoding::Utf16LE ? char16_t(a | (b << 8)) : char16_t((a << 8) | b)));
    }
    return out;
}

// One physical line of the file: its bytes as they are in the file (so that lines the service
// does not touch are written back unchanged) and what the service reads in it.
struct Line {
    QByteArray raw;  // without its line end
    QByteArray eol;  // the line end it has in the file; empty for a last line without one
    enum Kind { Other, Section, Entry } kind = Other;
    QString name;    // section name, or key of an entry
    QString value;   // value of an entry
};

void parseLine(Line& line, const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i >= text.size()) return;
    const QChar first = text[i];
    if (first == u';' || first == u'#') return;  // comment
    if (first == u'[') {
        const qsizetype close = text.lastIndexOf(u']');
        if (close > i) {
            line.kind = Line::Section;
            line.name = trimmedBlanks(QStringView(text).sliced(i + 1, close - i - 1));
        }
        return;  // a "[" without "]" is a line the service does not understand
    }
    const qsizetype eq = text.indexOf(u'=', i);
    if (eq < 0) return;  // not a key: kept, never matched
    line.name = trimmedBlanks(QStringView(text).sliced(i, eq - i));
    if (line.name.isEmpty()) return;
    line.kind = Line::Entry;
    line.value = trimmedBlanks(QStringView(text).sliced(eq + 1));
}

// A name or value cannot span lines in the file: line breaks become blanks so that a value
// can never add keys or sections of its own.
QString oneLine(QString s)
{
    s.replace(u'\r', u' ').replace(u'\n', u' ');
    return s;
}

// Section and key names as a call gives them to the names they have in the file. Reads and
// writes use the same form, so a value is always read back under the names it was written with.
QString nameOf(const QString& s) { return oneLine(s).trimmed(); }

QString keyOf(const QString& name) { return name.toCaseFolded(); }

// The value as a caller gets it: up to its first NUL (where the service's buffer ends).
QString upToNul(const QString& value)
{
    const qsizetype nul = value.indexOf(QChar(u'\0'));
    return nul < 0 ? value : value.left(nul);
}

}  // namespace

struct IniFile::Doc {
    QString path;
    State state = State::Missing;
    QString error;
    Encoding encoding = Encoding::Bytes;
    QByteArray mark;          // the byte-order mark the file begins with
    QByteArray trailing;      // an odd last byte of a UTF-16 file, kept as it is
    QByteArray eol = "\r\n";  // for new lines: the file's first line end, CR LF in a new file
    QList<Line> lines;

    // First section of each name: its header line, and the first entry of each key in it.
    struct SectionIndex {
        qsizetype header = -1;
        QHash<QString, qsizetype> keys;
    };
    mutable QHash<QString, SectionIndex> index;
    mutable bool indexed = false;

    QString textOf(const Line& line) const
    {
        return encoding == Encoding::Bytes ? bytesToText(line.raw) : decodeUtf16(line.raw, encoding);
    }
    QByteArray bytesOf(const QString& text) const
    {
        return encoding == Encoding::Bytes ? textToBytes(text) : encodeUtf16(text, encoding);
    }

    void parse(const QByteArray& bytes)
    {
        QByteArrayView body(bytes);
        if (body.startsWith("\xFF\xFE")) {
            encoding = Encoding::Utf16LE;
        } else if (body.startsWith("\xFE\xFF")) {
            encoding = Encoding::Utf16BE;
        }
        if (encoding != Encoding::Bytes) {
            mark = bytes.left(2);
            body = body.sliced(2);
            if (body.size() % 2) {
                trailing = body.last(1).toByteArray();
                body.chop(1);
            }
            splitText(decodeUtf16(body, encoding));
        } else {
            if (body.startsWith("\xEF\xBB\xBF")) {
                mark = bytes.left(3);
                body = body.sliced(3);
            }
            splitBytes(body);
        }
        for (Line& line : lines) parseLine(line, textOf(line));
    }

    // Lines end at CR LF, LF, or CR alone.
    template <typename Text, typename Add>
    static void split(const Text& text, Add add)
    {
        qsizetype start = 0;
        const qsizetype n = text.size();
        while (start < n) {
            qsizetype end = start;
            while (end < n && text[end] != '\r' && text[end] != '\n') ++end;
            if (end == n) {
                add(start, end, 0);
                break;
            }
            const qsizetype endLen = text[end] == '\r' && end + 1 < n && text[end + 1] == '\n' ? 2 : 1;
            add(start, end, endLen);
            start = end + endLen;
        }
    }

    void splitBytes(QByteArrayView body)
    {
        split(body, [&](qsizetype start, qsizetype end, qsizetype endLen) {
            Line line;
            line.raw = body.sliced(start, end - start).toByteArray();
            line.eol = body.sliced(end, endLen).toByteArray();
            addLine(std::move(line));
        });
    }

    void splitText(const QString& text)
    {
        split(text, [&](qsizetype start, qsizetype end, qsizetype endLen) {
            Line line;
            line.raw = encodeUtf16(QStringView(text).sliced(start, end - start), encoding);
            line.eol = encodeUtf16(QStringView(text).sliced(end, endLen), encoding);
            addLine(std::move(line));
        });
    }

    void addLine(Line&& line)
    {
        // Every line keeps its own line end, so a file with mixed line ends is written back as
        // it was; new lines take the first line end of the file.
        if (!sawEnd && !line.eol.isEmpty()) {
            eol = line.eol;
            sawEnd = true;
        }
        lines.append(std::move(line));
    }
    bool sawEnd = false;

    Line newLine(const QString& text) const
    {
        Line line;
        line.raw = bytesOf(text);
        line.eol = eol;
        parseLine(line, text);
        return line;
    }

    bool blank(const Line& line) const { return textOf(line).trimmed().isEmpty(); }

    void buildIndex() const
    {
        if (indexed) return;
        index.clear();
        SectionIndex* current = nullptr;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const Line& line = lines[i];
            if (line.kind == Line::Section) {
                const QString k = keyOf(line.name);
                const auto it = index.find(k);
                // A later section of a name that was seen already does not count.
                current = it == index.end() ? &index.insert(k, SectionIndex{i, {}}).value() : nullptr;
            } else if (line.kind == Line::Entry && current) {
                const QString k = keyOf(line.name);
                if (!current->keys.contains(k)) current->keys.insert(k, i);
            }
        }
        indexed = true;
    }

    const SectionIndex* section(const QString& name) const
    {
        buildIndex();
        const auto it = index.constFind(keyOf(nameOf(name)));
        return it == index.constEnd() ? nullptr : &it.value();
    }

    // End (exclusive) of the section that starts at the header index.
    qsizetype sectionEnd(qsizetype header) const
    {
        qsizetype i = header + 1;
        while (i < lines.size() && lines[i].kind != Line::Section) ++i;
        return i;
    }

    QByteArray serialize() const
    {
        QByteArray out = mark;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            out += lines[i].raw;
            // A line that had no end (the last one of the file) gets one when lines follow it.
            out += !lines[i].eol.isEmpty() || i + 1 == lines.size() ? lines[i].eol : eol;
        }
        out += trailing;
        return out;
    }
};

IniFile::IniFile() : d_(std::make_unique<Doc>()) {}
IniFile::~IniFile() = default;
IniFile::IniFile(const IniFile& o) : d_(std::make_unique<Doc>(*o.d_)) {}
IniFile& IniFile::operator=(const IniFile& o)
{
    if (this != &o) d_ = std::make_unique<Doc>(*o.d_);
    return *this;
}
IniFile::IniFile(IniFile&&) noexcept = default;
IniFile& IniFile::operator=(IniFile&&) noexcept = default;

IniFile IniFile::load(const QString& path)
{
    IniFile f;
    Doc& d = *f.d_;
    d.path = path;
    if (path.isEmpty()) return f;
    QByteArray bytes;
    QString why;
    switch (readOwnFile(path, kMaxIniBytes, &bytes, &why)) {
    case ReadStatus::Missing:
        return f;  // no file under that name
    case ReadStatus::Ok:
        break;
    default:
        d.state = State::Unreadable;
        d.error = why;
        return f;
    }
    d.state = State::Loaded;
    d.parse(bytes);
    return f;
}

IniFile::State IniFile::state() const { return d_->state; }
const QString& IniFile::path() const { return d_->path; }
const QString& IniFile::error() const { return d_->error; }

std::optional<QString> IniFile::value(const QString& section, const QString& key) const
{
    const Doc::SectionIndex* s = d_->section(section);
    if (!s) return std::nullopt;
    const auto at = s->keys.constFind(keyOf(nameOf(key)));
    if (at == s->keys.constEnd()) return std::nullopt;
    return d_->lines[*at].value;
}

QStringList IniFile::sections() const
{
    QStringList out;
    QSet<QString> seen;
    for (const Line& line : d_->lines)
        if (line.kind == Line::Section && !seen.contains(keyOf(line.name))) {
            seen.insert(keyOf(line.name));
            out << line.name;
        }
    return out;
}

QStringList IniFile::keys(const QString& section) const
{
    QStringList out;
    const Doc::SectionIndex* s = d_->section(section);
    if (!s) return out;
    QList<qsizetype> at = s->keys.values();
    std::sort(at.begin(), at.end());
    for (qsizetype i : at) out << d_->lines[i].name;
    return out;
}

void IniFile::setValue(const QString& section, const QString& key, const QString& value)
{
    Doc& d = *d_;
    const QString sec = nameOf(section);
    const QString k = nameOf(key);
    const QString v = oneLine(value);
    const Doc::SectionIndex* s = d.section(sec);
    if (!s) {
        // A new section goes at the end, after a blank line when the file has content.
        if (!d.lines.isEmpty() && !d.blank(d.lines.last())) d.lines.append(d.newLine(QString()));
        d.lines.append(d.newLine(QLatin1Char('[') + sec + QLatin1Char(']')));
        d.lines.append(d.newLine(k + QLatin1Char('=') + v));
    } else if (const auto at = s->keys.constFind(keyOf(k)); at != s->keys.constEnd()) {
        // Keep the key as the file spells it and the line end the line had; replace the line.
        const qsizetype i = *at;
        const QByteArray lineEnd = d.lines[i].eol;
        d.lines[i] = d.newLine(d.lines[i].name + QLatin1Char('=') + v);
        d.lines[i].eol = lineEnd;
        // The same key on the same line: the index holds as it is (a save of many values of a
        // large file reads it once).
        return;
    } else {
        // A new key goes after the last non-blank line of the section.
        const qsizetype header = s->header;
        qsizetype pos = d.sectionEnd(header);
        while (pos > header + 1 && d.blank(d.lines[pos - 1])) --pos;
        d.lines.insert(pos, d.newLine(k + QLatin1Char('=') + v));
    }
    d.indexed = false;
}

bool IniFile::save(QString* error) const
{
    const Doc& d = *d_;
    if (d.state == State::Unreadable) {
        if (error) *error = d.error;
        return false;
    }
    // INI files hold stored passwords: a new one is the user's alone.
    return writeFileAtomically(d.path, d.serialize(), error, NewFileAccess::OwnerOnly);
}

namespace {

QString readValue(const QString& file, const QString& section, const QString& key, const QString& def,
                  int buffer = -1)
{
    const IniFile ini = IniFile::load(file);
    QString result = def;
    if (ini.state() == IniFile::State::Loaded)
        if (auto v = ini.value(section, key)) result = *v;
    // The buffer holds at most (size - 1) characters and the caller takes it up to its first NUL.
    result.truncate(qMax(0, (buffer < 0 ? g_readBuffer.load() : buffer) - 1));
    result = upToNul(result);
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
    if (file.isEmpty() || section.trimmed().isEmpty() || key.trimmed().isEmpty()) return 0;
    IniFile ini = IniFile::load(file);
    if (ini.state() == IniFile::State::Unreadable) {
        qWarning().noquote() << "INI file" << file << "cannot be read (" << ini.error() << "); it is left as it is";
        return 0;
    }
    ini.setValue(section, key, value);
    QString error;
    if (!ini.save(&error)) {
        qWarning().noquote() << "INI file" << file << "cannot be written:" << error;
        return 0;
    }
    return 1;
}

}  // namespace kv
