#pragma once
// Process-wide facts that both programs fix at start-up: the program folder and the clock.

#include "clock.h"

#include <QString>

namespace kv {

// The program folder: the environment variable (QUILLON_HOME, TARVEX_HOME) when it is set and
// not empty, else the executable's folder. No closing separator.
QString resolveProgramFolder(const char* envVar);

void setProgramFolder(const QString& folder);
QString programFolder();

// The clock every time stamp, name and limit is read from. Tests set their own.
const Clock& clock();
void setClock(const Clock* c);  // nullptr restores the system clock

}  // namespace kv
