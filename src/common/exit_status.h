#pragma once
// How both programs end: the exit status that tells a scheduler what became of an unattended run,
// and the time a program has to end by itself after a termination signal.

namespace kv {

enum ExitStatus : int {
    ExitOk = 0,            // the run did its whole job; or the window was closed, or the help shown
    ExitRunFailed = 1,     // the run did not do its whole job: a step, a download, a database, the
                           // install or the final command failed, or the run was stopped
    ExitBadSettings = 2,   // the settings the run needs are missing or do not convert: nothing was done
    ExitNoDisplay = 3,     // the window was asked for on a machine without a display
    ExitBusy = 4,          // another run holds what this one works in (the program folder, the
                           // working folder): nothing was done
    ExitSignalBase = 128,  // ended by a termination signal: 128 + its number (143 SIGTERM, 130 SIGINT)
};

// After a termination signal, the seconds a program has to end by itself before it is ended.
inline constexpr int kStopGraceSecs = 8;

}  // namespace kv
