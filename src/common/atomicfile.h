#pragma once
// Replacing a settings file without ever leaving it half-written: the new contents go to a
// temporary file beside it, are flushed to disk, and are renamed over the old file.

#include <QByteArray>
#include <QList>
#include <QString>

#include "ownfile.h"

namespace kv {

// Writes the whole file atomically, by the rules of replaceOwnFile (ownfile.h): never through a
// link at the name, nothing but a regular file replaced. On failure (folder missing or
// read-only, disk full, a link or FIFO at the name, ...) the old file is untouched, no temporary
// file stays behind, and the reason is put in *error.
inline bool writeFileAtomically(const QString& path, const QByteArray& contents, QString* error = nullptr,
                                NewFileAccess access = NewFileAccess::Default)
{
    return replaceOwnFile(path, contents, error, access);
}

// Reads a whole file of at most `limit` bytes, by the rules of readOwnFile (ownfile.h). Returns
// false when it does not exist, is not a regular file, is larger, or cannot be read.
inline bool readWholeFile(const QString& path, qint64 limit, QByteArray* contents, QString* error = nullptr,
                          LinkAtName link = LinkAtName::Refused)
{
    return readOwnFile(path, limit, contents, error, link) == ReadStatus::Ok;
}

// Splits file bytes into lines at LF, dropping one CR before each LF. Reports whether the
// file uses CR LF (the first line end decides; a file without line ends counts as CR LF).
QList<QByteArray> splitLines(const QByteArray& bytes, bool* crlf);

// One line of a file with the line end it had there: "\r\n", "\n", or empty for a last line
// that has none. Writing back text + end of every line gives the file byte for byte.
struct FileLine {
    QByteArray text;
    QByteArray end;
};
QList<FileLine> splitLinesWithEnds(const QByteArray& bytes);

}  // namespace kv
