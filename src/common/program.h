#pragma once
// Process-wide facts that both programs fix at start-up: the program folder and the clock.

#include "clock.h"

#include <QString>

namespace kv {

// The program folder, no closing separator:
//   - the environment variable (QUILLON_HOME, TARVEX_HOME) when it is set and not empty;
//   - for a program run from the folder it is installed into (/usr/bin for the package), the
//     folder named after the program in the installed state folder (/var/lib/quillon), since
//     settings and logs have no place among the system's executables;
//   - else the executable's folder (a build tree, or a copy of the program in a folder of its own).
// quillon-cifrar shares quillon's folder: programName names the folder, not the executable.
QString resolveProgramFolder(const char* envVar, const QString& programName);

// The rule above with every fact given, for tests. Folders are compared as the file system
// resolves them (/bin and /usr/bin are one folder on a merged system).
QString programFolderFor(const QString& envValue, const QString& executableDir, const QString& installedBinDir,
                         const QString& installedStateDir, const QString& programName);

void setProgramFolder(const QString& folder);
QString programFolder();

// The clock every time stamp, name and limit is read from. Tests set their own.
const Clock& clock();
void setClock(const Clock* c);  // nullptr restores the system clock

}  // namespace kv
