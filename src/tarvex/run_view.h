#pragma once
// What a run of the updater shows and how it ends, as the one who watches it sees it: the window
// (KV_Tarvex) for a person, the unattended run (Unattended) for the daily log, the exit status
// and the metrics. The run talks to nothing else.

#include <QString>

namespace tarvex {

// How a run ended.
enum class RunEnd {
    Fin,          // the script ran out: "Fin" was logged
    Stopped,      // a failure stopped it: "Error: " was the last line
    Refused,      // another run holds the working folder: nothing was done
    Interrupted,  // a termination signal or "Salir" ended it
};

class RunView {
public:
    virtual ~RunView() = default;
    // A line of the log (the log box and, with GrdLog, the daily file); lets pending events run.
    virtual void Log_Msg(const QString& text) = 0;
    // The transfer status label; the empty text clears it.
    virtual void setStatus(const QString& text) = 0;
    // A message box for a person; a line of the log when nobody is there.
    virtual void message(const QString& text, int style, const QString& title) = 0;
    // The "ID_Descargar" tool.
    virtual void setDownloadAvailable(bool available) = 0;
    // The run has ended (never called for "Salir").
    virtual void runEnded(RunEnd end) = 0;
    // Lets pending events run during a long step.
    virtual void processEvents() {}
};

}  // namespace tarvex
