#pragma once
// The start-up both programs share, up to their own first step: the platform (a window needs a
// display, or Qt's offscreen platform where the run allows it; a run without windows loads none),
// Qt's chatter about it kept off standard error, the application object, Qt's own texts in
// Spanish, the dialogs service, the program's name and the title of its boxes, and the program
// folder.

#include <QCoreApplication>
#include <QString>

#include <memory>

namespace kv {

struct ProgramStart {
    enum class Needs {
        Window,             // the window: a display, or the platform chosen in QT_QPA_PLATFORM
        WindowOrOffscreen,  // a window that may live on the offscreen platform without a display
        NoWindow,           // an unattended run: a QCoreApplication, no platform, no widget
    };
    const char* name = "";          // the application's name ("tarvex")
    const char* homeVariable = "";  // the variable that names the program folder ("TARVEX_HOME")
    QString title;                  // the title of boxes called without one ("Tarvex")
    Needs needs = Needs::Window;
};

struct Started {
    // Empty when a window was asked for and there is no display (nothing else was done then).
    std::unique_ptr<QCoreApplication> app;
    // Nobody sees the program: the offscreen platform, or no platform at all.
    bool headless = false;
    // The program folder (see resolveProgramFolder), set as the program's.
    QString folder;
};

// The shared start-up. argc must outlive the application object (Qt keeps a reference to it).
// A program with windows gets a QApplication with the Qt dialogs, which does not end when its
// last window closes; an unattended run gets a QCoreApplication, and its dialogs ask nobody.
Started startProgram(int& argc, char** argv, const ProgramStart& start);

}  // namespace kv
