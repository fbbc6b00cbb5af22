#include "program.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <atomic>

namespace kv {

namespace {
QString g_programFolder;
std::atomic<const Clock*> g_clock{nullptr};
}  // namespace

QString resolveProgramFolder(const char* envVar)
{
    const QString fromEnv = qEnvironmentVariable(envVar);
    QString folder = !fromEnv.isEmpty() ? fromEnv : QCoreApplication::applicationDirPath();
    folder = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    return folder;
}

void setProgramFolder(const QString& folder) { g_programFolder = folder; }

QString programFolder()
{
    if (g_programFolder.isEmpty() && QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return g_programFolder;
}

const Clock& clock()
{
    const Clock* c = g_clock.load();
    return c ? *c : Clock::system();
}

void setClock(const Clock* c) { g_clock = c; }

}  // namespace kv
