/*
 * Turns what the settings and an FTP server send into values: the server setting into host and
 * port, each listing line (MLSD, or LIST in its Unix or DOS/IIS form) into a plain-file entry, and
 * a 257 reply into a folder. Each parser returns nullopt on anything it does not recognise, and
 * parseListing simply drops such lines, so one odd line never spoils a listing. The helpers in the
 * unnamed namespace hold no state and only check text.
 */
#include "ftplisting.h"

#include "textcodec.h"

#include <QRegularExpression>

namespace tarvex {

namespace {

bool hostCharOk(QChar c)
{
    return c.isLetterOrNumber() || c == u'-' || c == u'.' || c == u'_';
}

// Digits are checked before toInt, so "+21" or " 21" fail, and "0" fails the range; *port is
// written only on success, so the caller's default of 21 stays otherwise.
bool portOk(const QString& text, int* port)
{
    if (text.isEmpty() || text.size() > 5) return false;
    for (QChar c : text)
        if (c < u'0' || c > u'9') return false;
    const int p = text.toInt();
    if (p < 1 || p > 65535) return false;
    *port = p;
    return true;
}

// Only the characters are checked (hex digits, colons, dots, at least one colon), not how the
// groups are arranged.
bool v6Ok(const QString& text)
{
    if (!text.contains(u':')) return false;
    for (QChar c : text)
        if (!(c.isDigit() || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u':' || c == u'.'))
            return false;
    return true;
}

// A number of at most 18 digits (so that it fits in 64 bits).
std::optional<qint64> sizeOf(QByteArrayView digits)
{
    // The largest 18-digit value, 10^18-1, lies below 2^63-1 (about 9.22*10^18), so v*10 + digit
    // never overflows; an empty text gives nullopt.
    if (digits.isEmpty() || digits.size() > 18) return std::nullopt;
    qint64 v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

int monthOf(QStringView name)
{
    // Returns 1 to 12 for "jan" to "dec" in any case, and 0 for anything else, which callers treat
    // as a line that does not parse.
    static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    for (int i = 0; i < 12; ++i)
        if (name.compare(QLatin1String(months[i]), Qt::CaseInsensitive) == 0) return i + 1;
    return 0;
}

// A name from a listing is a file name in the folder: nothing empty, no separator, no control
// character, not "." or "..".
bool nameOk(const QString& name)
{
    if (name.isEmpty() || name == u"." || name == u"..") return false;
    for (QChar c : name)
        if (c == u'/' || c == u'\\' || c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
    return true;
}

// Only a trailing CR or LF goes, so a name that ends in blanks keeps them.
QByteArrayView trimmedLine(QByteArrayView line)
{
    while (!line.isEmpty() && (line.back() == '\r' || line.back() == '\n')) line.chop(1);
    return line;
}

}  // namespace

QString FtpServer::authority() const
{
    // A host with a colon is an IPv6 address and gets brackets: host "::1", port 21 gives
    // "[::1]:21".
    const QString h = host.contains(u':') ? u'[' + host + u']' : host;
    return h + u':' + QString::number(port);
}

std::optional<FtpServer> parseFtpServer(const QString& text)
{
    QString t = text.trimmed();
    if (t.startsWith(QLatin1String("ftp://"), Qt::CaseInsensitive)) t = t.mid(6);
    if (t.endsWith(u'/')) t.chop(1);
    if (t.isEmpty()) return std::nullopt;

    FtpServer s;
    if (t.startsWith(u'[')) {
        const qsizetype close = t.indexOf(u']');
        if (close < 0) return std::nullopt;
        s.host = t.mid(1, close - 1);
        const QString rest = t.mid(close + 1);
        if (!v6Ok(s.host)) return std::nullopt;
        if (rest.isEmpty()) return s;
        if (!rest.startsWith(u':') || !portOk(rest.mid(1), &s.port)) return std::nullopt;
        return s;
    }
    // Two or more colons without brackets leave no way to split off a port, so the whole text is
    // the address and the port stays 21; "host:2121" has one colon and goes on below.
    if (t.count(u':') > 1) {  // a bare IPv6 address carries no port
        if (!v6Ok(t)) return std::nullopt;
        s.host = t;
        return s;
    }
    const qsizetype colon = t.indexOf(u':');
    s.host = colon < 0 ? t : t.left(colon);
    if (colon >= 0 && !portOk(t.mid(colon + 1), &s.port)) return std::nullopt;
    // hostCharOk takes any Unicode letter or digit, so a host is not limited to ASCII.
    if (s.host.isEmpty() || s.host.startsWith(u'-') || s.host.startsWith(u'.')) return std::nullopt;
    for (QChar c : s.host)
        if (!hostCharOk(c)) return std::nullopt;
    return s;
}

std::optional<FtpFileEntry> parseMlsdLine(QByteArrayView line)
{
    line = trimmedLine(line);
    // The facts end at the first "; " (a ";" followed by one blank); the rest is the name.
    const qsizetype sep = line.indexOf(QByteArrayView("; "));
    if (sep < 0) return std::nullopt;
    // The facts keep their closing ";", so split gives one empty last piece, which the eq check
    // skips: "type=file;size=10; a b" gives the facts "type=file;size=10;" and the name "a b".
    const QByteArrayView facts = line.first(sep + 1);
    FtpFileEntry e;
    e.name = kv::bytesToText(line.sliced(sep + 2));
    bool isFile = false, hasSize = false;
    for (QByteArrayView fact : QByteArray(facts.data(), facts.size()).split(';')) {
        const qsizetype eq = fact.indexOf('=');
        if (eq <= 0) continue;
        const QByteArray key = fact.first(eq).toByteArray().toLower();
        const QByteArrayView value = fact.sliced(eq + 1);
        if (key == "type") {
            isFile = value.compare(QByteArrayView("file"), Qt::CaseInsensitive) == 0;
        } else if (key == "size") {
            const auto n = sizeOf(value);
            // A size that is not a clean number refuses the whole line instead of guessing one.
            if (!n) return std::nullopt;
            e.size = *n;
            hasSize = true;
        } else if (key == "modify") {
            // YYYYMMDDHHMMSS[.sss], in UTC
            const QString v = QString::fromLatin1(value.first(qMin<qsizetype>(14, value.size())));
            const QDateTime d = QDateTime::fromString(v, QStringLiteral("yyyyMMddHHmmss"));
            if (d.isValid()) e.date = QDateTime(d.date(), d.time(), Qt::UTC);
        }
    }
    // A missing type, or any type but "file" (such as dir or cdir), gives no entry; with two type
    // facts the last one decides.
    if (!isFile || !hasSize || !nameOk(e.name)) return std::nullopt;
    return e;
}

std::optional<FtpFileEntry> parseListLine(QByteArrayView line, const QDateTime& now)
{
    const QString text = kv::bytesToText(trimmedLine(line));

    // Unix: type and permissions, links, owner and group (either may be missing), size, month,
    // day, time or year, name.
    static const QRegularExpression unixLine(QStringLiteral(
        R"(^([-dlcbps])\S{9}\S*\s+\d+\s+(?:\S+\s+)*?(\d+)\s+([A-Za-z]{3})\s+(\d{1,2})\s+(\d{1,2}:\d{2}|\d{4})\s+(.+)$)"));
    // DOS/IIS: date, time, <DIR> or size, name.
    static const QRegularExpression dosLine(QStringLiteral(
        R"(^(\d{2})-(\d{2})-(\d{2}|\d{4})\s+(\d{1,2}):(\d{2})\s*([AaPp][Mm])?\s+(<DIR>|\d+)\s+(.+)$)"));

    FtpFileEntry e;
    // The lazy group lets owner and group be missing: the size is the first number that is
    // followed by a month name, a day and a time or year.
    if (const auto m = unixLine.match(text); m.hasMatch()) {
        // Only "-" is a plain file, so directories and links ("name -> target") give no entry.
        if (m.captured(1) != u"-") return std::nullopt;
        const auto n = sizeOf(m.captured(2).toLatin1());
        const int month = monthOf(m.captured(3));
        if (!n || month == 0) return std::nullopt;
        e.size = *n;
        e.name = m.captured(6);
        const int day = m.captured(4).toInt();
        const QString when = m.captured(5);
        QDate date;
        QTime time(0, 0);
        if (!when.contains(u':')) {  // "2024": a year
            date = QDate(when.toInt(), month, day);
        } else {                     // "01:36": this year, unless that lies ahead
            time = QTime(when.section(u':', 0, 0).toInt(), when.section(u':', 1, 1).toInt());
            date = QDate(now.date().year(), month, day);
            // With now on 2024-01-05, "Dec 13 01:36" would be 2024-12-13, more than a day ahead,
            // so it becomes 2023-12-13; a date up to one day ahead stays in this year.
            if (date.isValid() && QDateTime(date, time) > now.addDays(1)) date = date.addYears(-1);
        }
        // An impossible date such as "Feb 30" keeps the entry with an invalid date.
        if (date.isValid() && time.isValid()) e.date = QDateTime(date, time);
    } else if (const auto d = dosLine.match(text); d.hasMatch()) {
        if (d.captured(7) == u"<DIR>") return std::nullopt;
        const auto n = sizeOf(d.captured(7).toLatin1());
        if (!n) return std::nullopt;
        e.size = *n;
        e.name = d.captured(8);
        int year = d.captured(3).toInt();
        // The DOS form is month-day-year; a two-digit year 00 to 69 is 20xx and 70 to 99 is 19xx,
        // so "12-13-24" is 2024-12-13.
        if (d.captured(3).size() == 2) year += year < 70 ? 2000 : 1900;
        int hour = d.captured(4).toInt();
        const QString ampm = d.captured(6).toUpper();
        // "12:05AM" becomes 00:05 and "01:36PM" becomes 13:36; without AM or PM the hour is taken
        // as it stands.
        if (ampm == u"PM" && hour < 12) hour += 12;
        if (ampm == u"AM" && hour == 12) hour = 0;
        const QDate date(year, d.captured(1).toInt(), d.captured(2).toInt());
        const QTime time(hour, d.captured(5).toInt());
        if (date.isValid() && time.isValid()) e.date = QDateTime(date, time);
    } else {
        return std::nullopt;
    }
    if (!nameOk(e.name)) return std::nullopt;
    return e;
}

QList<FtpFileEntry> parseListing(QByteArrayView body, bool mlsd, const QDateTime& now)
{
    QList<FtpFileEntry> files;
    qsizetype start = 0;
    // Lines end at LF (a CR before it is trimmed); a last line without LF is still parsed, and
    // blank lines are skipped.
    while (start < body.size()) {
        qsizetype end = body.indexOf('\n', start);
        if (end < 0) end = body.size();
        const QByteArrayView line = body.sliced(start, end - start);
        start = end + 1;
        if (trimmedLine(line).isEmpty()) continue;
        const auto e = mlsd ? parseMlsdLine(line) : parseListLine(line, now);
        if (e) files.append(*e);
    }
    return files;
}

std::optional<QString> parseDirectoryReply(QByteArrayView line)
{
    line = trimmedLine(line);
    // A reply needs the "257" code and at least five bytes; the folder is the text inside the
    // first pair of quotes.
    if (!line.startsWith(QByteArrayView("257")) || line.size() < 5) return std::nullopt;
    const qsizetype open = line.indexOf('"');
    if (open < 0) return std::nullopt;
    QByteArray path;
    for (qsizetype i = open + 1; i < line.size(); ++i) {
        if (line[i] == '"') {
            // A doubled quote inside the quotes stands for one: 257 "/a""b" gives /a"b.
            if (i + 1 < line.size() && line[i + 1] == '"') {
                path += '"';
                ++i;
                continue;
            }
            return kv::bytesToText(path);
        }
        path += line[i];
    }
    return std::nullopt;  // no closing quote
}

}  // namespace tarvex
