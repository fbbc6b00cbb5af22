#pragma once
// Start-up of quillon: single instance, the INI and log paths, the command line, and the
// choice between the window, an unattended run of one named configuration, and the help box.
// Also the message routine every part of the program reports problems through.

#include "sinks.h"

#include <QString>
#include <QStringList>

class QWidget;

namespace quillon {

// Exit status of the process, so that a scheduler can tell what happened.
enum ExitStatus : int {
    ExitOk = 0,            // interactive end, help, or an unattended run that did its whole job
    ExitRunFailed = 1,     // unattended run: not connected, a database or a step failed, the
                           // final command could not start, or a signal stopped it
    ExitNoConfig = 2,      // unattended run: the configuration does not exist
    ExitNoDisplay = 3,     // the window was asked for on a machine without a display
    ExitAlreadyRunning = 4,// unattended run: Quillon already runs for this user and program folder
};

// After a termination signal, the time the program has to end by itself before it is ended.
constexpr int kStopGraceSecs = 8;

// Program-wide state, alive for the whole process.
struct Program {
    bool help = false;
    bool batch = false;
    bool noRegistry = false;
    QString config;        // name after "B:", upper case
    QString iniPath;       // <program folder>/<executable>.INI
    QString logPath;       // <program folder>/<executable>.LOG
    QString settingsPath;  // <program folder>/<executable>.Ajustes.INI (program-level settings)
    QString tempJournalPath;  // <program folder>/<executable>.TMP (temporary files being written)
    QString scratchJournalPath;  // <program folder>/<executable>.TMPBD (scratch databases of a restore drill)
    QString historyPath;      // <program folder>/<executable>.Historial.jsonl (the run history)
    bool criticalReported = false;  // a critical message was reported during the run
    int basesOk = 0;      // databases of the last run that were done and proven
    int basesTotal = 0;   // databases of the last run's job
};

Program& program();

// Fixes the paths from the program folder and the executable's name.
void setProgramPaths(const QString& folder, const QString& exeName);

// True in an unattended run (B:<Cfg>) or without a screen: nobody is there to answer or to see.
bool isUnattended();

// Shows a message box interactively; in an unattended run writes the text to the log instead.
void Msg_Dsp(const QString& message, int style, const QString& title, QWidget* owner = nullptr);

// The message routine as a sink, for the work that reports through one.
class MsgDspSink : public kv::MessageSink {
public:
    explicit MsgDspSink(QWidget* owner = nullptr) : owner_(owner) {}
    void Msg_Dsp(const QString& message, int style, const QString& title) override
    {
        quillon::Msg_Dsp(message, style, title, owner_);
    }

private:
    QWidget* owner_;
};

// Takes the next token off the front of the text (which it shortens).
QString Tkn_Get(QString& text, const QString& separator, bool keepBlanks, bool& isLast);

// Whether a named configuration of that name is in the list (upper-case comparison). False, with
// the reason in *problem, when the file is there but cannot be read.
bool Cfg_Exs(const QString& name, QString* problem = nullptr);

// Reads the command line (already joined by blanks) into the flags of p.
void readCommandLine(const QString& commandLine, Program& p = program());

// The help text of the "?" parameter.
QString helpText();

// The entry: runs the whole program and returns the process's exit status.
int Main(int argc, char** argv);

// A text as one line of the log: its line breaks (a server's text of several lines, a message
// with CR LF) become one blank each run.
QString logText(const QString& text);

// Blanks (spaces only) trimmed from both ends, as the programs' own Trim does.
QString trimBlanks(const QString& s);

}  // namespace quillon
