#pragma once
// Everything that waits for a person goes through this service: message boxes, questions,
// the folder picker, the open-file dialog and the shell's "open". The programs use the Qt
// implementation; tests script the answers, so no test ever waits for a person.

#include <QString>

class QWidget;

namespace kv {

class Dialogs {
public:
    virtual ~Dialogs() = default;

    // A modal message box with an OK button. Style: 16 critical, 64 information, 0 no icon.
    virtual void messageBox(QWidget* owner, const QString& text, int style, const QString& title) = 0;
    // A Yes/No question; true for Yes.
    virtual bool question(QWidget* owner, const QString& text, const QString& title) = 0;
    // The folder chooser: a full path, or the empty text when cancelled. Flags as the programs
    // pass them (1: file-system folders only; 4: status line).
    virtual QString pickFolder(QWidget* owner, const QString& title, int flags) = 0;
    // The open-file dialog. The filter is given as "Text|patterns|Text|patterns".
    // Returns the chosen file's full path, or the empty text when cancelled.
    virtual QString openFile(QWidget* owner, const QString& title, const QString& filter,
                             const QString& initialFile) = 0;
    // A long text that must stay readable, selectable and copyable whatever its length.
    virtual void showText(QWidget* owner, const QString& text, const QString& title) = 0;
    // Opens a document or folder with the desktop's default application. Does not wait.
    virtual bool shellOpen(QWidget* owner, const QString& target, const QString& workingFolder) = 0;
};

// The dialogs of the running program: the service a test installed, else the program's own (the
// Qt implementation, installed by a program that shows windows: installQtDialogs() in
// qt_dialogs.h), else nobody's: a run without windows asks nobody (a question is answered No,
// a box or text is shown to nobody, nothing is picked, nothing is opened).
Dialogs& dialogs();
void setDialogs(Dialogs* d);         // a test's service; nullptr removes it
void setProgramDialogs(Dialogs* d);  // the program's own service

// The title of a box called with an empty one: the program's name ("Quillon"); unset, the
// application's name. A program that sets it here rather than as the display name
// keeps its boxes' titles exactly as given: Qt appends the display name to every window
// title on X11 (" — Quillon").
void setDefaultTitle(const QString& title);
QString defaultTitle();

}  // namespace kv
