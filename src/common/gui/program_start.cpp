#include "program_start.h"

#include "app_start.h"
#include "dialogs.h"
#include "program.h"
#include "qt_dialogs.h"

#include <QApplication>

namespace kv {

Started startProgram(int& argc, char** argv, const ProgramStart& start)
{
    Started s;
    if (start.needs == ProgramStart::Needs::NoWindow) {
        s.headless = true;
        dropPlatformNoise();
        s.app = std::make_unique<QCoreApplication>(argc, argv);
    } else {
        switch (chooseScreen(start.needs == ProgramStart::Needs::WindowOrOffscreen)) {
        case Screen::Missing: return s;
        case Screen::Offscreen: s.headless = true; break;
        case Screen::Display: break;
        }
        dropPlatformNoise();
        s.app = std::make_unique<QApplication>(argc, argv);
        installQtDialogs();
        QApplication::setQuitOnLastWindowClosed(false);
    }
    QCoreApplication::setApplicationName(QString::fromLatin1(start.name));
    installToolkitTranslations();
    // Boxes without a title of their own show the program's name. It is not set as the
    // application's display name, which would be appended to every window's caption on X11.
    setDefaultTitle(start.title);
    s.folder = resolveProgramFolder(start.homeVariable, QString::fromLatin1(start.name));
    setProgramFolder(s.folder);
    return s;
}

}  // namespace kv
