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
bool copyFile(const QString& source, const QString& destination, Durability durability,
              const ProgressFn& progress, QString* error);

// Moves source to destination: a rename on the same file system, otherwise a synced copy
// followed by the removal of the source. *sourceLeft is set when the destination is complete
// but the source could not be removed.
bool moveFile(const QString& source, const QString& destination, const ProgressFn& progress,
              QString* error, bool* sourceLeft);

// A new unique name beside `path` for a file being written ("<path>.<random>.part"); the
// file is created empty, exclusively. Returns an empty text with *error on failure.
QString createPartFile(const QString& path, QString* error);

// Flushes a file's data to disk. Returns false with the reason.
bool syncFile(const QString& path, QString* error);
// Flushes a folder's entries (after a rename) to disk. Best effort.
void syncFolder(const QString& folder);
// Renames `from` over `to` (atomic replacement) and flushes the folder entry.
bool renameOver(const QString& from, const QString& to, QString* error);

}  // namespace quillon::fileio
