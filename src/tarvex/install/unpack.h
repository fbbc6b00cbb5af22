#pragma once
// Unpacking one update package into the fix folder.
//
// A package comes from the update server, so nothing in it is trusted: before anything is
// written, every entry name is checked (no absolute name, no "..", nothing that lands outside
// the destination through a symbolic link of the package or one already in the folder) and
// every file is read in full (CRC check). The files are written under temporary names in a
// staging folder inside the destination and renamed into place only when the whole package
// has been read and written, so a refused, corrupt or interrupted package never leaves a
// half-written program file, and a refused or corrupt one leaves the folder as it was.

#include "error.h"

#include <QString>

#include <functional>

namespace tarvex {

// Error numbers of the install, as the runtime of the original program numbered them.
enum InstallError : int {
    kErrFileNotFound = 53,
    kErrPermissionDenied = 70,
    kErrPathFileAccess = 75,
    kErrPathNotFound = 76,
    kErrBadFormat = 321,
};

// Called between the entries of a long unpack, so that a window can repaint. It may throw to
// abandon the unpack: it is only called before anything is put in place, so then nothing of the
// package is.
using UnpackTick = std::function<void()>;

// Unpacks every named entry of the zip file `package` into `destination`, replacing existing
// files and recreating the archive's subfolders inside it. The destination is created (one
// level) when it does not exist. Entry names may use "\" between folders.
//
// Files keep the archive's modification time; their permission bits come from the archive when
// it was made on a Unix system (set-user-ID, set-group-ID and sticky bits dropped), else from the
// file they replace, else the defaults of a new file. Symbolic links of the package are created
// when they stay inside the destination.
//
// Throws kv::AppError with a description that names the package and the reason. Then nothing of
// the package is in place, except when the final renames themselves fail (the description says
// so).
void unpackPackage(const QString& package, const QString& destination, const UnpackTick& tick = {});

}  // namespace tarvex
