#pragma once
// Unpacking update packages into the fix folder: what the install's parts share (error numbers,
// the names the program keeps for itself in the fix folder), and the install of one package.
//
// Packages are installed whole or not at all (transaction.h): every package is checked and
// written into a staging folder inside the fix folder first, and only then are its files moved
// into place by renames, with the files they replace kept aside until everything is in place.

#include "error.h"

#include <QString>
#include <QStringView>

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

// The folder that the program keeps inside the fix folder while an install is in progress: the
// staged files, the files kept aside and the journal.
inline const QString kInstallFolder = QStringLiteral(".tarvex-instalacion");

// Whether one component of a path is a name that the program keeps for its own files in the fix
// folder (".tarvex-" at its start, in any case): no package may name one, so that nothing of a
// package can stand in for them or lead the program's clean-up astray.
bool isOwnName(QStringView component);

// Called between the files of a long unpack, so that a window can repaint. It may throw to
// abandon the unpack: it is only called before anything is moved into place, so then nothing of
// the packages is.
using UnpackTick = std::function<void()>;

// Installs one package into `destination`, as a transaction of its own: every named entry of the
// zip file, replacing existing files and recreating the archive's subfolders. The destination
// is created (one level) when it does not exist. Entry names may use "\" between folders.
//
// Files keep the archive's modification time; their permission bits come from the archive when
// it was made on a Unix system (set-user-ID, set-group-ID and sticky bits dropped), else from the
// file they replace, else the defaults of a new file. Symbolic links of the package are created
// when they stay inside the destination.
//
// Throws kv::AppError with a description that names the package and the reason; the destination
// is then as it was.
void unpackPackage(const QString& package, const QString& destination, const UnpackTick& tick = {});

}  // namespace tarvex
