#include "atomicfile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace kv {

bool writeFileAtomically(const QString& path, const QByteArray& contents, QString* error, NewFileAccess access)
{
    // QSaveFile writes to a temporary file in the same folder, syncs it and renames it over
    // the target on commit; on any failure it removes the temporary file. It gives the
    // temporary file the mode of an existing target.
    const bool existed = QFileInfo::exists(path);
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) {
        if (error) *error = out.errorString();
        return false;
    }
#ifdef Q_OS_UNIX
    if (!existed && access == NewFileAccess::OwnerOnly && ::fchmod(out.handle(), S_IRUSR | S_IWUSR) != 0) {
        if (error) *error = qt_error_string(errno);
        out.cancelWriting();
        return false;
    }
#else
    (void)existed;
    (void)access;
#endif
    // The contents must be on disk before the rename. QSaveFile::commit() renames even when
    // its final flush wrote only part of the buffer (a disk that fills up during the write),
    // so the flush is done and checked here, and the size of what landed is compared too.
    errno = 0;
    if (out.write(contents) != contents.size() || !out.flush() || out.error() != QFileDevice::NoError ||
        out.size() != contents.size()) {
        const int cause = errno;
        if (error) *error = cause != 0 ? qt_error_string(cause) : QStringLiteral("the file was not written whole");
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
        lines.append({bytes.mid(start, end - start), cr ? QByteArray("\r\n") : QByteArray("\n")});
        start = nl + 1;
    }
    return lines;
}

}  // namespace kv
