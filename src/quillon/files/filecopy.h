#pragma once
// Streaming file transfer underneath Arch_Cop, Arch_Mov and the zip class: never more than
// one buffer in memory, the destination written under a temporary name beside it and
// renamed into place when complete.

#include <QString>

#include <functional>

namespace quillon::fileio {

// The reason text of an errno value.
QString reason(int err);

// Called with the bytes done and the total after every part of a transfer.
using ProgressFn = std::function<void(qint64 done, qint64 total)>;

enum class Durability {
    Cached,   // the destination may still be in the page cache when the call returns
    Synced    // the destination's data and its name are on disk when the call returns
};

// Copies source to destination. Creates missing folders, replaces an existing destination,
// keeps the source's modification time and permission bits. Returns false with the reason
// in *error; then nothing is left behind at the destination (an existing destination stays
// as it was).
// With expectedSha256 (lower-case hex) the copy is proven before it is put in place: it is
// flushed to disk, dropped from the page cache, read back and hashed; a copy that reads back
// different is removed and the call fails (the destination stays as it was).
bool copyFile(const QString& source, const QString& destination, Durability durability,
              const ProgressFn& progress, QString* error, const QString& expectedSha256 = {});

// Moves source to destination: a rename on the same file system, otherwise a synced copy
// (proven as copyFile proves it, with expectedSha256) followed by the removal of the source.
// *sourceLeft is set when the destination is complete but the source could not be removed.
bool moveFile(const QString& source, const QString& destination, const ProgressFn& progress,
              QString* error, bool* sourceLeft, const QString& expectedSha256 = {});

// A new unique name beside `path` for a file being written ("<path>.<random>.part"); the
// file is created empty, exclusively, and noted in the journal (below). Returns an empty text
// with *error on failure.
QString createPartFile(const QString& path, QString* error);

// The journal of the temporary files the program creates: one absolute path a line, appended
// as each is created. A run that is killed leaves its temporary files behind (a later purge
// never removes them); the next run removes exactly those. Set by the program when it is the
// only copy of itself working in its folders; empty (the default) keeps no journal.
void setPartJournal(const QString& journalFile);
// Removes the leftover temporary files the journal names, with the files the zip library
// wrote beside them ("<name>.XXXXXX"), then empties the journal. Regular files only; nothing
// that the journal does not name. Returns the paths removed. Call it only when no transfer or
// compression of this program is under way.
QStringList cleanPartFiles();

// Flushes a file's data to disk. Returns false with the reason.
bool syncFile(const QString& path, QString* error);
// Flushes a folder's entries (after a rename) to disk. Best effort.
void syncFolder(const QString& folder);
// Renames `from` over `to` (atomic replacement) and flushes the folder entry.
bool renameOver(const QString& from, const QString& to, QString* error);

}  // namespace quillon::fileio
