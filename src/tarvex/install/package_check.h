#pragma once
// Whether a downloaded file is a package whole, before it is kept: a body that is an HTML page, a
// transfer cut short or a file ended by a reset must never stand for a package (the clean-up would
// delete the last good one, and every later run would skip the bad file).

#include "unpack.h"

#include <QString>

namespace tarvex {

// Reads the zip file as the install reads it: the central directory checked against the local
// headers, then every entry read to its end through its CRC check. Returns why it is not a whole
// package ("no es un archivo zip o está incompleto", "error de CRC (contenido dañado) en la entrada
// \"X\"", ...), or the empty text. `tick` runs between blocks (a window repaints, a termination
// request is seen); it may throw to abandon the check.
QString packageProblem(const QString& path, const UnpackTick& tick = {});

// Whether the name is that of a package (its extension is ZIP in any case).
bool isPackageName(const QString& name);

}  // namespace tarvex
