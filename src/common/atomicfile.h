#pragma once
// Replacing a settings file without ever leaving it half-written: the new contents go to a
// temporary file beside it, are flushed to disk, and are renamed over the old file.

#include <QByteArray>
#include <QString>

namespace kv {

// How a file that does not exist yet is created; an existing file always keeps its mode.
enum class NewFileAccess {
    Default,    // as the process's umask allows
    OwnerOnly   // readable and writable by the owner only (files that hold secrets)
};

// Writes the whole file atomically. On failure (folder missing or read-only, disk full, ...)
// the old file is untouched, no temporary file stays behind, and the reason is put in *error.
bool writeFileAtomically(const QString& path, const QByteArray& contents, QString* error = nullptr,
                         NewFileAccess access = NewFileAccess::Default);

// Reads a whole file. Returns false when it does not exist or cannot be read.
bool readWholeFile(const QString& path, QByteArray* contents, QString* error = nullptr);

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
