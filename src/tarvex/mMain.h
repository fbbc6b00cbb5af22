#pragma once
// Start-up of tarvex: the command line, the platform (offscreen without a display in an
// unattended run), one window per program folder, termination signals, and the exit status.

#include <QString>

namespace tarvex {

// The entry: runs the whole program and returns the process's exit status.
int Main(int argc, char** argv);

}  // namespace tarvex
