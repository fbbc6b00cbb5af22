#pragma once
// Small helpers for the code that works on files through the system's calls: a descriptor that
// closes itself, a path as the system takes it and as the user reads it, and the text of an
// errno value.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include "textcodec.h"

#include <cerrno>
#include <unistd.h>

namespace kv {

// The system's text for an errno value, in the system's language and encoding.
QString errnoText(int err);

// A path as the system calls take it.
inline QByteArray nativePath(const QString& path) { return QFile::encodeName(path); }
// A path as the user reads it in a message: a name from a server or a package may hold a line
// break or a terminal's escape, which are written out (as printable() does) so that no path can
// add a line of its own to a log.
inline QString shownPath(const QString& path) { return printable(QDir::toNativeSeparators(path), kPrintablePath); }

// A file descriptor, closed when it goes out of scope. `fd` is -1 when there is none.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes now and gives the error close() reports (0 when none): some file systems report a
    // failed write only there.
    int closeNow()
    {
        if (fd < 0) return 0;
        const int r = ::close(fd);
        fd = -1;
        return r == 0 ? 0 : errno;
    }
};

}  // namespace kv
