#pragma once
// The files a program keeps for itself (its settings, logs, history, metrics, locks, journals,
// kept downloads) are opened by one set of rules, so that nothing planted at their names can
// redirect, hang or exhaust the program:
//   - never through a symbolic link at the name (O_NOFOLLOW);
//   - never blocking on the open (O_NONBLOCK: a FIFO at the name is found, not waited on);
//   - only a regular file is taken (no FIFO, device, socket or folder);
//   - where the program appends to, truncates or deletes the file, only a file with no other
//     name (st_nlink == 1: a hard link planted there would carry the write elsewhere);
//   - never inherited by a child process (O_CLOEXEC);
//   - read within a bound that the caller names for each kind of file.
// A file is replaced by writing a temporary file beside it, flushing it and renaming it over the
// name; a name that holds anything but a regular file (a link, a FIFO, a folder) is refused and
// left as it is: it is reported, never followed and never replaced.

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace kv {

// Whether a file may have other names (hard links).
enum class OtherNames {
    Allowed,  // read or replaced only: a write never goes through the file itself
    Refused   // appended to, truncated or deleted in place: st_nlink must be 1
};

// Opens `path` by the rules above. `flags` are open(2)'s access and creation flags; O_NOFOLLOW,
// O_NONBLOCK and O_CLOEXEC are added, and O_NONBLOCK is cleared again once the file is known to
// be a regular file. Returns the descriptor, or -1 with errno set (ENOENT when there is nothing
// at the name and O_CREAT was not given) and *why saying, in Spanish, what is at the name
// ("es un enlace simbólico", "es una tubería (FIFO)", ...).
int openOwnFile(const QString& path, int flags, mode_t mode = 0600, QString* why = nullptr,
                OtherNames otherNames = OtherNames::Allowed);

// As openOwnFile, for the file `name` (one name, no "/") in the folder open at `dirFd`: for the
// files a program keeps in a folder it opened itself, component by component, without following
// links, so that nothing renamed on the way can lead the open elsewhere.
int openOwnFileAt(int dirFd, const QByteArray& name, int flags, mode_t mode = 0600, QString* why = nullptr,
                  OtherNames otherNames = OtherNames::Allowed);

// What a bounded read found.
enum class ReadStatus {
    Ok,
    Missing,    // nothing at the name
    Refused,    // a link, a FIFO, a folder, a device, or a file with other names when refused
    TooLarge,   // more than the limit: nothing is read past it
    Failed      // the system refused the open or the read (permissions, I/O error)
};

// Whether the last part of a path may be a symbolic link. Only for paths that a person names in
// a setting or an environment variable, where a link is the administrator's own choice; the
// target must still be a regular file and is still read within the bound.
enum class LinkAtName { Refused, Followed };

// Reads the whole file at `path`, at most `limit` bytes. *why says what went wrong, in Spanish.
ReadStatus readOwnFile(const QString& path, qint64 limit, QByteArray* contents, QString* why = nullptr,
                       LinkAtName link = LinkAtName::Refused);

// The text of a limit for a message: "16 MiB", "64 KiB", "512 bytes".
QString sizeLimitText(qint64 bytes);

// How a file that does not exist yet is created; an existing file keeps its mode.
enum class NewFileAccess {
    Default,    // as the process's umask allows
    OwnerOnly   // readable and writable by the owner only (files that hold secrets)
};

// Replaces the file at `path` with `contents`: a temporary file beside it (created exclusively,
// never through a link), written whole, flushed to disk, and renamed over the name; the folder is
// flushed after the rename. A link, FIFO, folder or anything else that is not a regular file at
// the name is refused (false, *why says what is there) and left untouched. On any failure the old
// file is untouched and no temporary file stays behind.
bool replaceOwnFile(const QString& path, const QByteArray& contents, QString* why = nullptr,
                    NewFileAccess access = NewFileAccess::Default);

// What a delete of one of the program's own files found.
enum class RemoveStatus {
    Removed,
    Missing,   // nothing at the name
    Refused,   // a link, a FIFO, a folder, a device, or a file with other names: left as it is
    Failed     // the system refused the delete (permissions, I/O error)
};

// Deletes the file at `path` by its name when it is a regular file with no other name
// (st_nlink == 1), never through a link: anything else at the name (a link, whatever it leads
// to; a FIFO; a folder; a second name of another file) is left as it is, and *why says what it
// is ("es un enlace simbólico", "tiene otros nombres (enlaces duros: 2)"). Whether the file is the
// program's own to delete (its name, its record) is the caller's to know.
RemoveStatus removeOwnFile(const QString& path, QString* why = nullptr);

// Why the file at `path` may not be appended to, truncated or deleted in place as the program's
// own: "es un enlace simbólico", "es una tubería (FIFO)", "tiene otros nombres (enlaces duros: 2)",
// ...; empty for a regular file with no other name, and for nothing at all.
QString notOwnFileReason(const QString& path);

// What stands at a name, without following a link: "" for a regular file or nothing at all, else
// the Spanish words for it ("un enlace simbólico", "una carpeta", "una tubería (FIFO)", ...).
QString whatIsAt(const QString& path);

// Turns core dumps off for this process (the kernel's dumpable flag and RLIMIT_CORE), so that a
// crash never writes the passwords the process holds (SQL Server logins, proxy passwords) into a
// core file. A program that holds a password calls it once at start-up. Returns false when the
// system refused either step.
bool disableCoreDumps();

// For a child process between fork and exec (QProcess::setChildProcessModifier, or any forked
// child): marks every descriptor above standard error close-on-exec, so that whatever the parent
// had open (a server connection, a lock, a log) is not handed to the program started. Only
// async-signal-safe calls.
void closeInheritedDescriptorsOnExec() noexcept;

}  // namespace kv
