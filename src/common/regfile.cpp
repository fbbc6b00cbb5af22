/*
 * Keeps a registry in a text file in the export format and carries out the RegistryFile operations
 * on it. Each operation loads the whole file into a RegDoc, which holds one entry per line or per
 * continued value. It then queries or edits the entries, and for a change writes the whole
 * document back atomically; nothing is cached between calls. Entries read from the file keep their
 * raw bytes, so unchanged lines go back byte for byte with the file's encoding, BOM and line ends.
 * Keys and value names are compared without regard to case.
 */
#include "regfile.h"

#include "atomicfile.h"
#include "textcodec.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QtEndian>

namespace kv {

namespace {

const QString kHeaderV5 = QStringLiteral("Windows Registry Editor Version 5.00");
const QString kHeaderV4 = QStringLiteral("REGEDIT4");

struct RootName {
    qint32 root;
    const char* name;
    const char* shortName;
};
// Both the long and the short spelling of a root are accepted when reading, but rootName gives
// only the long one. For a root not in this table rootName is empty, and the write operations take
// that as an invalid root.
constexpr RootName kRoots[] = {
    {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT", "HKCR"},
    {HKEY_CURRENT_USER, "HKEY_CURRENT_USER", "HKCU"},
    {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "HKLM"},
    {HKEY_USERS, "HKEY_USERS", "HKU"},
    {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG", "HKCC"},
};

std::optional<qint32> rootOf(QStringView name)
{
    for (const auto& r : kRoots)
        if (name.compare(QLatin1String(r.name), Qt::CaseInsensitive) == 0 ||
            name.compare(QLatin1String(r.shortName), Qt::CaseInsensitive) == 0)
            return r.root;
    return std::nullopt;
}

QString rootName(qint32 root)
{
    for (const auto& r : kRoots)
        if (r.root == root) return QLatin1String(r.name);
    return QString();
}

// A key path without leading, trailing or doubled separators.
QString normalizePath(const QString& path)
{
    // Example: `\Software\\App\` becomes `Software\App`; a path made only of separators gives the
    // empty key, which is the root itself.
    QStringList parts = path.split(u'\\', Qt::SkipEmptyParts);
    return parts.join(u'\\');
}

bool samePath(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// True when `inner` lies strictly below `outer`.
bool isBelow(const QString& inner, const QString& outer)
{
    if (outer.isEmpty()) return !inner.isEmpty();
    // The separator check stops a longer sibling from counting as a child: for outer `A\B`, inner
    // `A\BC` fails because position 3 holds C, not a backslash.
    return inner.size() > outer.size() + 1 && inner.at(outer.size()) == u'\\' &&
           inner.startsWith(outer, Qt::CaseInsensitive);
}

enum class Encoding { Utf8, Utf8Bom, Utf16le };

// One unit of the document: a single line, or a value together with its continuation lines. Header
// and Value entries carry root and key. Other covers the version line, blanks, comments and
// skipped lines, all of which are kept so that a save writes them back.
struct Entry {
    enum Kind { Other, Header, Value } kind = Other;
    QStringList lines;  // the physical lines of the entry, as text
    // The entry's bytes exactly as read from the file, line ends included. Entries made or
    // changed here have none and are written from their lines; the others are written back
    // byte for byte, so a write never re-encodes what it does not change.
    QByteArray raw;
    qint32 root = 0;
    QString key;        // normalized path below the root (headers and values)
    QString name;       // value name; empty for the default value
    RegValue value;
};

// The message includes the file and line, so a file reloaded on every call warns once per distinct
// bad line for the life of the process; the mutex guards the static set across threads.
void warnOnce(const QString& file, int lineNo, const QString& why)
{
    static QMutex mutex;
    static QSet<QString> seen;
    const QString msg = QStringLiteral("registry file %1, line %2: %3; the line is skipped")
                            .arg(QDir::toNativeSeparators(file), QString::number(lineNo), why);
    QMutexLocker lock(&mutex);
    if (seen.contains(msg)) return;
    seen.insert(msg);
    qWarning().noquote() << msg;
}

// Reads a quoted string starting at s[i] == '"'; handles \\ and \". Returns the end index
// (just past the closing quote) or -1.
qsizetype readQuoted(QStringView s, qsizetype i, QString* out)
{
    out->clear();
    for (++i; i < s.size(); ++i) {
        const QChar c = s[i];
        // Only `\\` and `\"` are escapes; a backslash before any other character is kept, so
        // `a\nb` reads as four characters.
        if (c == u'\\' && i + 1 < s.size() && (s[i + 1] == u'\\' || s[i + 1] == u'"')) {
            out->append(s[++i]);
        } else if (c == u'"') {
            return i + 1;
        } else {
            out->append(c);
        }
    }
    return -1;
}

// Escapes exactly the two characters that readQuoted unescapes, so reading back what this writes
// gives the original text.
QString quoted(const QString& s)
{
    QString out = QStringLiteral("\"");
    for (QChar c : s) {
        if (c == u'\\' || c == u'"') out.append(u'\\');
        out.append(c);
    }
    out.append(u'"');
    return out;
}

bool parseHexBytes(QStringView s, QByteArray* out)
{
    out->clear();
    const QStringList items = s.toString().split(u',');
    for (const QString& item : items) {
        const QString t = item.trimmed();
        if (t.isEmpty()) {
            // An empty item is accepted only as the sole item, that is `hex:` with no data; a
            // trailing comma as in `01,02,` leaves an empty last item and fails.
            if (items.size() == 1) return true;  // "hex:" with no data
            return false;
        }
        bool ok = false;
        const uint b = t.toUInt(&ok, 16);
        // Each item must be at most two hex digits: `100` parses as a number but is rejected.
        if (!ok || t.size() > 2 || b > 0xFF) return false;
        out->append(char(b));
    }
    return true;
}

// Texts inside hex(1)/hex(2)/hex(7) data are UTF-16LE in version 5 files and ANSI in REGEDIT4 files.
bool isTextType(quint32 type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Text data in a REGEDIT4 file is 8-bit with a terminating zero byte. That byte is dropped before
// decoding, and regText adds a UTF-16 terminator back.
QByteArray ansiToUtf16(const QByteArray& ansi) { return regText(bytesToText(ansi.endsWith('\0') ? ansi.chopped(1) : ansi)); }

// The reverse, for writing a REGEDIT4 file: one trailing UTF-16 NUL is dropped and a single zero
// byte is appended after the 8-bit text.
QByteArray utf16ToAnsi(const QByteArray& utf16)
{
    QString text = regTextOf(utf16);
    if (text.endsWith(QChar(u'\0'))) text.chop(1);
    return textToBytes(text) + '\0';
}

// The parsed file together with what is needed to write it back the same way: its encoding, the
// line end used for new lines, and whether it is a REGEDIT4 file whose text data is 8-bit.
struct RegDoc {
    QString file;
    QList<Entry> entries;
    Encoding encoding = Encoding::Utf8;
    bool crlf = true;
    bool v4 = false;

    // One physical line: its text without the line end, and its bytes with it.
    struct Physical {
        QString text;
        QByteArray raw;
    };

    // A missing file loads as an empty, readable document, so the first write creates it. readable
    // is false only when a file exists but cannot be read within kMaxRegistryFileBytes; every
    // caller then refuses both reads and writes, so an unreadable file is never overwritten.
    static RegDoc load(const QString& file, bool* readable)
    {
        RegDoc doc;
        doc.file = file;
        QByteArray bytes;
        *readable = true;
        if (!QFileInfo::exists(file)) return doc;
        if (!readWholeFile(file, kMaxRegistryFileBytes, &bytes, nullptr, LinkAtName::Followed)) {
            *readable = false;
            return doc;
        }
        QList<Physical> physical;
        bool sawEnd = false;
        if (bytes.startsWith("\xFF\xFE")) {
            doc.encoding = Encoding::Utf16le;
            const QByteArray body = bytes.mid(2);
            // Lines end at the code unit 000A; the byte pairs are taken from the start of the body.
            qsizetype start = 0;
            while (start < body.size()) {
                qsizetype lf = start;
                while (lf + 1 < body.size() && !(body[lf] == '\n' && body[lf + 1] == '\0')) lf += 2;
                const bool hasEnd = lf + 1 < body.size();
                const qsizetype next = hasEnd ? lf + 2 : body.size();
                const QByteArray units = body.mid(start, (hasEnd ? lf : body.size()) - start);
                // An odd final byte is left out of the text by the division but stays in the raw
                // bytes.
                QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(units.constData()), units.size() / 2);
                const bool cr = hasEnd && text.endsWith(u'\r');
                if (cr) text.chop(1);
                // The first line end found sets the style for new and changed lines; a file with
                // no line end at all keeps the default CRLF.
                if (hasEnd && !sawEnd) {
                    doc.crlf = cr;
                    sawEnd = true;
                }
                physical.append({text, body.mid(start, next - start)});
                start = next;
            }
        } else {
            const bool bom = bytes.startsWith("\xEF\xBB\xBF");
            doc.encoding = bom ? Encoding::Utf8Bom : Encoding::Utf8;
            // Each line is decoded by itself: a file written in UTF-8 and edited in a Windows
            // editor has lines of both kinds, and a line in the code page must not turn the
            // UTF-8 of the others into garbage.
            for (const FileLine& line : splitLinesWithEnds(bom ? bytes.mid(3) : bytes)) {
                if (!line.end.isEmpty() && !sawEnd) {
                    doc.crlf = line.end == "\r\n";
                    sawEnd = true;
                }
                physical.append({bytesToText(line.text), line.text + line.end});
            }
        }
        doc.parse(physical);
        return doc;
    }

    // Walks the lines, keeping the current root and key from the last good header. Every line
    // becomes an entry whether it parsed or not, so skipped lines survive a save. A bad header
    // clears inKey, so the values under it are skipped rather than filed under the previous key.
    void parse(const QList<Physical>& physical)
    {
        qint32 curRoot = 0;
        QString curKey;
        bool inKey = false;
        for (int i = 0; i < physical.size(); ++i) {
            Entry e;
            e.lines << physical[i].text;
            e.raw = physical[i].raw;
            const int lineNo = i + 1;
            const QString t = physical[i].text.trimmed();
            // The version line is recognised only as the first line, and it decides whether hex
            // text data is 8-bit (REGEDIT4) or UTF-16LE.
            if (i == 0 && (t == kHeaderV5 || t == kHeaderV4)) {
                v4 = t == kHeaderV4;
            } else if (t.isEmpty() || t.startsWith(u';')) {
                // blank or comment
            } else if (t.startsWith(u'[')) {
                if (!t.endsWith(u']') || t.startsWith(QLatin1String("[-"))) {
                    warnOnce(file, lineNo, t.startsWith(QLatin1String("[-")) ? QStringLiteral("key deletions are not kept in this file")
                                                                             : QStringLiteral("key line without \"]\""));
                    inKey = false;
                } else {
                    const QString full = t.mid(1, t.size() - 2);
                    // Example: `[HKLM\Software\App]` takes its root from the text before the first
                    // backslash, HKEY_LOCAL_MACHINE, and has the key `Software\App`; `[HKCU]`
                    // alone gives the empty key.
                    const qsizetype sep = full.indexOf(u'\\');
                    const auto root = rootOf(QStringView(full).left(sep < 0 ? full.size() : sep));
                    if (!root) {
                        warnOnce(file, lineNo, QStringLiteral("unknown root key"));
                        inKey = false;
                    } else {
                        e.kind = Entry::Header;
                        e.root = curRoot = *root;
                        e.key = curKey = normalizePath(sep < 0 ? QString() : full.mid(sep + 1));
                        inKey = true;
                    }
                }
            } else if (t.startsWith(u'"') || t.startsWith(u'@')) {
                // A value; hex data may continue on the following lines after a closing "\".
                QString logical = t;
                // While the joined text ends in a backslash and a line follows, the backslash is
                // dropped and the trimmed next line is appended; that line's text and raw bytes
                // join this entry.
                while (logical.endsWith(u'\\') && i + 1 < physical.size()) {
                    logical.chop(1);
                    ++i;
                    e.lines << physical[i].text;
                    e.raw += physical[i].raw;
                    logical += physical[i].text.trimmed();
                }
                QString why;
                // A value outside any key, or one that fails to parse, stays an Other entry: it is
                // written back but never read.
                if (!inKey) {
                    warnOnce(file, lineNo, QStringLiteral("value outside of a key"));
                } else if (parseValue(logical, &e, &why)) {
                    e.kind = Entry::Value;
                    e.root = curRoot;
                    e.key = curKey;
                } else {
                    warnOnce(file, lineNo, why);
                }
            } else {
                warnOnce(file, lineNo, QStringLiteral("not a key, a value or a comment"));
            }
            entries.append(e);
        }
    }

    // Fills e->name and e->value from one logical value line. On failure it sets *why and leaves
    // kind alone, so the caller keeps the line as Other. A quoted string becomes REG_SZ, `dword:`
    // a little-endian REG_DWORD, `hex:` REG_BINARY and `hex(n):` the type n.
    bool parseValue(const QString& logical, Entry* e, QString* why) const
    {
        qsizetype i = 0;
        if (logical.startsWith(u'@')) {
            e->name.clear();
            i = 1;
        } else {
            i = readQuoted(logical, 0, &e->name);
            if (i < 0) { *why = QStringLiteral("value name without closing quote"); return false; }
        }
        while (i < logical.size() && logical[i].isSpace()) ++i;
        if (i >= logical.size() || logical[i] != u'=') { *why = QStringLiteral("\"=\" missing after the value name"); return false; }
        ++i;
        while (i < logical.size() && logical[i].isSpace()) ++i;
        const QStringView data = QStringView(logical).sliced(i);
        if (data.startsWith(u'"')) {
            QString text;
            const qsizetype end = readQuoted(data, 0, &text);
            if (end < 0 || !data.sliced(end).trimmed().isEmpty()) { *why = QStringLiteral("text value without closing quote"); return false; }
            e->value = {REG_SZ, regText(text)};
            return true;
        }
        if (data.startsWith(QLatin1String("dword:"), Qt::CaseInsensitive)) {
            const QString hex = data.sliced(6).trimmed().toString();
            bool ok = false;
            const quint32 v = hex.toUInt(&ok, 16);
            // Up to eight hex digits: `dword:1` is stored as the bytes 01 00 00 00.
            if (!ok || hex.size() > 8) { *why = QStringLiteral("bad dword value"); return false; }
            QByteArray bytes(4, '\0');
            qToLittleEndian(v, bytes.data());
            e->value = {REG_DWORD, bytes};
            return true;
        }
        quint32 type = REG_BINARY;
        QStringView hexPart;
        if (data.startsWith(QLatin1String("hex:"), Qt::CaseInsensitive)) {
            hexPart = data.sliced(4);
        } else if (data.startsWith(QLatin1String("hex("), Qt::CaseInsensitive)) {
            const qsizetype close = data.indexOf(QLatin1String("):"));
            bool ok = false;
            // The type between the parentheses is read as hexadecimal: `hex(2):` is type 2 and
            // `hex(b):` is type 11. Without `):` after it, the line is rejected.
            if (close > 4) type = data.sliced(4, close - 4).toString().toUInt(&ok, 16);
            if (!ok) { *why = QStringLiteral("bad hex type"); return false; }
            hexPart = data.sliced(close + 2);
        } else {
            *why = data == u'-' ? QStringLiteral("value deletions are not kept in this file")
                                : QStringLiteral("unknown value data");
            return false;
        }
        QByteArray bytes;
        if (!parseHexBytes(hexPart, &bytes)) { *why = QStringLiteral("bad hexadecimal data"); return false; }
        // The 8-bit text of a REGEDIT4 file is converted, so every stored text is UTF-16LE
        // whichever header the file has.
        if (v4 && isTextType(type)) bytes = ansiToUtf16(bytes);
        e->value = {type, bytes};
        return true;
    }

    // Builds the lines for a value in export-format spelling. A REG_SZ whose UTF-16 data ends in
    // one NUL and holds no other NUL and no line break becomes a quoted string. A four-byte
    // REG_DWORD becomes dword with eight digits, and everything else becomes hex bytes.
    QStringList valueLines(const QString& name, const RegValue& v) const
    {
        const QString head = (name.isEmpty() ? QStringLiteral("@") : quoted(name)) + QLatin1Char('=');
        if (v.type == REG_SZ && v.data.size() % 2 == 0 && v.data.endsWith(QByteArray(2, '\0'))) {
            const QString text = regTextOf(v.data).chopped(1);
            if (!text.contains(QChar(u'\0')) && !text.contains(u'\n') && !text.contains(u'\r'))
                return {head + quoted(text)};
        }
        // Example: the data 2A 00 00 00 is written as `dword:0000002a`.
        if (v.type == REG_DWORD && v.data.size() == 4)
            return {head + QStringLiteral("dword:%1").arg(qFromLittleEndian<quint32>(v.data.constData()), 8, 16, QLatin1Char('0'))};
        const QByteArray bytes = (v4 && isTextType(v.type)) ? utf16ToAnsi(v.data) : v.data;
        // REG_BINARY uses plain `hex:`; any other type uses `hex(type):` with the type in
        // lowercase hexadecimal.
        QString first = head + (v.type == REG_BINARY ? QStringLiteral("hex:") : QStringLiteral("hex(%1):").arg(v.type, 0, 16));
        // Lines wrapped near 80 columns, as the registry editor writes them.
        QStringList out;
        QString cur = first;
        for (qsizetype k = 0; k < bytes.size(); ++k) {
            const QString item = QStringLiteral("%1").arg(uchar(bytes[k]), 2, 16, QLatin1Char('0')) +
                                 (k + 1 < bytes.size() ? QStringLiteral(",") : QString());
            // The line is broken before an item that would take it past 77 characters, leaving
            // room for the backslash, and never before the last item; continuation lines start
            // with two spaces, which the reader trims.
            if (cur.size() + item.size() > 77 && k + 1 < bytes.size()) {
                out << cur + QLatin1Char('\\');
                cur = QStringLiteral("  ");
            }
            cur += item;
        }
        out << cur;
        return out;
    }

    // Index of the last header of the key, or -1.
    qsizetype lastHeader(qint32 root, const QString& key) const
    {
        // Searches from the end, so a key split over several blocks gets its last header, where
        // setValue adds new values.
        for (qsizetype i = entries.size() - 1; i >= 0; --i)
            if (entries[i].kind == Entry::Header && entries[i].root == root && samePath(entries[i].key, key)) return i;
        return -1;
    }

    bool hasKey(qint32 root, const QString& key) const
    {
        // An unknown root has no keys, and the empty key is the root itself. Any other key exists
        // when it or a key below it has a header, so `A` exists when only `[HKCU\A\B]` is in the
        // file.
        if (rootName(root).isEmpty()) return false;
        if (key.isEmpty()) return true;
        for (const Entry& e : entries)
            if (e.kind == Entry::Header && e.root == root && (samePath(e.key, key) || isBelow(e.key, key))) return true;
        return false;
    }

    bool hasSubkeys(qint32 root, const QString& key) const
    {
        for (const Entry& e : entries)
            if (e.kind == Entry::Header && e.root == root && isBelow(e.key, key)) return true;
        return false;
    }

    // The last copy wins: when a value appears twice, reads return the later copy and setValue
    // replaces it.
    qsizetype lastValue(qint32 root, const QString& key, const QString& name) const
    {
        for (qsizetype i = entries.size() - 1; i >= 0; --i) {
            const Entry& e = entries[i];
            if (e.kind == Entry::Value && e.root == root && samePath(e.key, key) &&
                e.name.compare(name, Qt::CaseInsensitive) == 0)
                return i;
        }
        return -1;
    }

    // Only Other entries made of whitespace count as blank; comments and skipped lines do not.
    static bool isBlankEntry(const Entry& e) { return e.kind == Entry::Other && e.lines.join(QString()).trimmed().isEmpty(); }

    // Appends a new block at the end of the document. The version line comes first when the
    // document is empty, then one blank separator unless the last entry is already blank, then the
    // header. Returns the header's index.
    qsizetype addHeader(qint32 root, const QString& key)
    {
        if (entries.isEmpty()) {
            Entry head;
            head.lines << (v4 ? kHeaderV4 : kHeaderV5);
            entries << head;
        }
        if (!isBlankEntry(entries.last())) {
            Entry blank;
            blank.lines << QString();
            entries << blank;
        }
        Entry h;
        h.kind = Entry::Header;
        h.root = root;
        h.key = key;
        h.lines << QLatin1Char('[') + rootName(root) + (key.isEmpty() ? QString() : QLatin1Char('\\') + key) + QLatin1Char(']');
        entries << h;
        return entries.size() - 1;
    }

    // Entries with raw bytes are copied unchanged. Every other line is encoded as UTF-16LE in a
    // UTF-16 file and by textToBytes otherwise, each followed by the document's line end.
    bool save(QString* error) const
    {
        const QString eol = crlf ? QStringLiteral("\r\n") : QStringLiteral("\n");
        const bool utf16 = encoding == Encoding::Utf16le;
        auto encode = [&](const QString& text) {
            return utf16 ? QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2) : textToBytes(text);
        };
        QByteArray bytes = utf16 ? QByteArray("\xFF\xFE", 2)
                                 : encoding == Encoding::Utf8Bom ? QByteArray("\xEF\xBB\xBF") : QByteArray();
        for (qsizetype i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            if (e.raw.isEmpty()) {
                for (const QString& l : e.lines) bytes += encode(l + eol);
                continue;
            }
            bytes += e.raw;
            // The last line of a file may have no line end; it gets one when lines follow.
            const bool ended = utf16 ? e.raw.endsWith(QByteArray("\n\0", 2)) : e.raw.endsWith('\n');
            // Example: when the last line `x` had no line end and setValue adds an entry after it,
            // a line end is added; left as the last line, it is still written without one.
            if (!ended && i + 1 < entries.size()) bytes += encode(eol);
        }
        const QString folder = QFileInfo(file).absolutePath();
        // The folder is created first, so a first write into a new folder succeeds.
        if (!QDir().mkpath(folder)) {
            if (error) *error = QStringLiteral("cannot create folder ") + folder;
            return false;
        }
        return writeFileAtomically(file, bytes, error);
    }
};

// Failures are logged here; the caller of the operation sees only false.
bool saveDoc(const RegDoc& doc)
{
    QString error;
    if (doc.save(&error)) return true;
    qWarning().noquote() << "registry file" << QDir::toNativeSeparators(doc.file) << "cannot be written:" << error;
    return false;
}

}  // namespace

// The registry's text form: UTF-16 code units in host byte order followed by one NUL unit. On a
// little-endian host `ab` becomes 61 00 62 00 00 00.
QByteArray regText(const QString& text)
{
    QByteArray out(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    out.append(2, '\0');
    return out;
}

// Reads whole UTF-16 units and ignores an odd final byte; a terminating NUL stays in the result
// for the caller to remove.
QString regTextOf(const QByteArray& data)
{
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(data.constData()), data.size() / 2);
}

QString defaultRegistryFilePath()
{
    const QString env = qEnvironmentVariable("KV_REGISTRY_FILE");
    return env.isEmpty() ? QStringLiteral("/etc/norvane/registry.reg") : env;
}

// Empty when the file can be read within the size limit, else a short reason. A dangling symbolic
// link counts as present, so the failed read reports on it.
QString registryFileProblem(const QString& path)
{
    const QFileInfo fi(path);
    if (!fi.exists() && !fi.isSymLink()) return QStringLiteral("No such file or directory");
    if (fi.isDir()) return QStringLiteral("Is a directory");
    QByteArray bytes;
    QString error;
    if (!readWholeFile(path, kMaxRegistryFileBytes, &bytes, &error, LinkAtName::Followed)) return error.isEmpty() ? QStringLiteral("cannot be read") : error;
    return QString();
}

bool RegistryFile::keyExists(qint32 root, const QString& path)
{
    bool readable = false;
    const RegDoc doc = RegDoc::load(path_, &readable);
    return readable && doc.hasKey(root, normalizePath(path));
}

bool RegistryFile::createKey(qint32 root, const QString& path)
{
    if (rootName(root).isEmpty()) return false;
    bool readable = false;
    RegDoc doc = RegDoc::load(path_, &readable);
    if (!readable) return false;
    const QString key = normalizePath(path);
    // A key that already exists, even only through a key below it, is a success without a write;
    // otherwise a header is appended at the end of the file.
    if (doc.hasKey(root, key)) return true;
    doc.addHeader(root, key);
    return saveDoc(doc);
}

bool RegistryFile::deleteKey(qint32 root, const QString& path)
{
    bool readable = false;
    RegDoc doc = RegDoc::load(path_, &readable);
    const QString key = normalizePath(path);
    // The key must have a header of its own and no keys below it, and the empty key, the root, is
    // never deleted.
    if (!readable || key.isEmpty() || doc.lastHeader(root, key) < 0 || doc.hasSubkeys(root, key)) return false;
    // Remove every block of the key: its header, its values and the blank lines of the block;
    // comments and lines this file does not understand stay.
    QList<Entry> kept;
    bool inBlock = false;
    for (const Entry& e : doc.entries) {
        // inBlock is reset at each header. Example: `[A]`, `"v"=1`, `;note`, a blank line, `[B]`
        // keeps only `;note` and `[B]` when A is deleted.
        if (e.kind == Entry::Header) inBlock = e.root == root && samePath(e.key, key);
        if (inBlock && (e.kind != Entry::Other || RegDoc::isBlankEntry(e))) continue;
        kept << e;
    }
    doc.entries = kept;
    return saveDoc(doc);
}

std::optional<RegValue> RegistryFile::queryValue(qint32 root, const QString& path, const QString& name)
{
    bool readable = false;
    const RegDoc doc = RegDoc::load(path_, &readable);
    const qsizetype at = doc.lastValue(root, normalizePath(path), name);
    // An unreadable file reads as no value.
    if (!readable || at < 0) return std::nullopt;
    return doc.entries[at].value;
}

bool RegistryFile::setValue(qint32 root, const QString& path, const QString& name, const RegValue& value)
{
    if (rootName(root).isEmpty()) return false;
    bool readable = false;
    RegDoc doc = RegDoc::load(path_, &readable);
    if (!readable) return false;
    const QString key = normalizePath(path);
    Entry e;
    e.kind = Entry::Value;
    e.root = root;
    e.key = key;
    e.name = name;
    e.value = value;
    e.lines = doc.valueLines(name, value);
    // An existing value is replaced in place in its last copy, keeping the file's spelling of its
    // name. A new value goes into the key's last block, and a block is created at the end of the
    // file when the key has none.
    const qsizetype existing = doc.lastValue(root, key, name);
    if (existing >= 0) {
        e.name = doc.entries[existing].name;  // keep the name as the file spells it
        e.lines = doc.valueLines(e.name, value);
        doc.entries[existing] = e;
    } else {
        qsizetype header = doc.lastHeader(root, key);
        if (header < 0) header = doc.addHeader(root, key);
        // After the last entry of the block that is not blank.
        qsizetype end = header + 1;
        while (end < doc.entries.size() && doc.entries[end].kind != Entry::Header) ++end;
        while (end > header + 1 && RegDoc::isBlankEntry(doc.entries[end - 1])) --end;
        // end was moved to the next header and back over blank lines. So in `[A]`, `"x"=1`, a
        // blank line, `[B]`, the new value goes between `"x"=1` and the blank line.
        doc.entries.insert(end, e);
    }
    return saveDoc(doc);
}

bool RegistryFile::deleteValue(qint32 root, const QString& path, const QString& name)
{
    bool readable = false;
    RegDoc doc = RegDoc::load(path_, &readable);
    const QString key = normalizePath(path);
    if (!readable || doc.lastValue(root, key, name) < 0) return false;
    // Removes every copy of the value in every block of the key, not only the last copy that was
    // checked for.
    doc.entries.removeIf([&](const Entry& e) {
        return e.kind == Entry::Value && e.root == root && samePath(e.key, key) &&
               e.name.compare(name, Qt::CaseInsensitive) == 0;
    });
    return saveDoc(doc);
}

std::optional<QStringList> RegistryFile::valueNames(qint32 root, const QString& path)
{
    bool readable = false;
    const RegDoc doc = RegDoc::load(path_, &readable);
    const QString key = normalizePath(path);
    if (!readable || !doc.hasKey(root, key)) return std::nullopt;
    // Names come in file order, one per value whatever its case, in the first spelling seen. A key
    // that exists only through a subkey gives an empty list.
    QStringList names;
    for (const Entry& e : doc.entries)
        if (e.kind == Entry::Value && e.root == root && samePath(e.key, key) &&
            !names.contains(e.name, Qt::CaseInsensitive))
            names << e.name;
    return names;
}

std::optional<QStringList> RegistryFile::subkeyNames(qint32 root, const QString& path)
{
    bool readable = false;
    const RegDoc doc = RegDoc::load(path_, &readable);
    const QString key = normalizePath(path);
    if (!readable || !doc.hasKey(root, key)) return std::nullopt;
    QStringList names;
    for (const Entry& e : doc.entries) {
        if (e.kind != Entry::Header || e.root != root || !isBelow(e.key, key)) continue;
        // Only the first part below the key is a child. For key `A`, the headers `A\B\C` and `A\b`
        // give B once, spelled as it was first seen.
        const QString rest = key.isEmpty() ? e.key : e.key.mid(key.size() + 1);
        const QString child = rest.section(u'\\', 0, 0);
        if (!names.contains(child, Qt::CaseInsensitive)) names << child;
    }
    // The registry lists subkeys in name order.
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    return names;
}

}  // namespace kv
