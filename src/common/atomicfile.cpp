#include "atomicfile.h"

#include <QFile>
#include <QSaveFile>

namespace kv {

bool writeFileAtomically(const QString& path, const QByteArray& contents, QString* error)
{
    // QSaveFile writes to a temporary file in the same folder, syncs it and renames it over
    // the target on commit; on any failure it removes the temporary file.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) {
        if (error) *error = out.errorString();
        return false;
    }
    if (out.write(contents) != contents.size()) {
        if (error) *error = out.errorString();
        out.cancelWriting();
        return false;
    }
    if (!out.commit()) {
        if (error) *error = out.errorString();
        return false;
    }
    return true;
}

bool readWholeFile(const QString& path, QByteArray* contents, QString* error)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        if (error) *error = in.errorString();
        return false;
    }
    *contents = in.readAll();
    if (in.error() != QFileDevice::NoError) {
        if (error) *error = in.errorString();
        return false;
    }
    return true;
}

QList<QByteArray> splitLines(const QByteArray& bytes, bool* crlf)
{
    QList<QByteArray> lines;
    bool sawEnd = false;
    bool useCrlf = true;
    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype nl = bytes.indexOf('\n', start);
        if (nl < 0) {
            lines.append(bytes.mid(start));
            break;
        }
        qsizetype end = nl;
        const bool cr = end > start && bytes[end - 1] == '\r';
        if (cr) --end;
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

}  // namespace kv
