/*
 * Splits a file's bytes into lines without their endings. splitLines reports whether the first
 * line ending was CRLF; splitLinesWithEnds keeps each line's own ending.
 */
#include "atomicfile.h"


namespace kv {

QList<QByteArray> splitLines(const QByteArray& bytes, bool* crlf)
{
    QList<QByteArray> lines;
    bool sawEnd = false;
    // With no newline at all, CRLF is reported.
    bool useCrlf = true;
    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype nl = bytes.indexOf('\n', start);
        if (nl < 0) {
            // A last line without a newline is kept; a trailing newline adds no empty line.
            // "a\r\nb\n" gives "a", "b" and CRLF.
            lines.append(bytes.mid(start));
            break;
        }
        qsizetype end = nl;
        const bool cr = end > start && bytes[end - 1] == '\r';
        if (cr) --end;
        // Only the first ending decides; mixed endings later are not reported.
        if (!sawEnd) {
            useCrlf = cr;
            sawEnd = true;
        }
        lines.append(bytes.mid(start, end - start));
        start = nl + 1;
    }
    if (crlf) *crlf = useCrlf;
    return lines;
}

QList<FileLine> splitLinesWithEnds(const QByteArray& bytes)
{
    QList<FileLine> lines;
    qsizetype start = 0;
    while (start < bytes.size()) {
        const qsizetype nl = bytes.indexOf('\n', start);
        if (nl < 0) {
            lines.append({bytes.mid(start), QByteArray()});
            break;
        }
        const bool cr = nl > start && bytes[nl - 1] == '\r';
        const qsizetype end = cr ? nl - 1 : nl;
        // An unterminated last line gets an empty ending.
        lines.append({bytes.mid(start, end - start), cr ? QByteArray("\r\n") : QByteArray("\n")});
        start = nl + 1;
    }
    return lines;
}

}  // namespace kv
