/*
 * Holds two process-wide settings, the program folder and the clock. programFolderFor picks the
 * folder from facts it is given, and resolveProgramFolder supplies those facts: the environment
 * variable, the executable's folder and the install folders fixed at build time. setProgramFolder
 * stores the result. The clock is kept in an atomic pointer so that a test can swap its own clock
 * in.
 */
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

QString programFolderFor(const QString& envValue, const QString& executableDir, const QString& installedBinDir,
                         const QString& installedStateDir, const QString& programName)
{
    const auto clean = [](const QString& folder) { return QDir::cleanPath(QFileInfo(folder).absoluteFilePath()); };
    if (!envValue.isEmpty()) return clean(envValue);
    // canonicalFilePath() is empty for a folder that does not exist: never equal then.
    const QString exe = QFileInfo(executableDir).canonicalFilePath();
    if (!exe.isEmpty() && !installedBinDir.isEmpty() && exe == QFileInfo(installedBinDir).canonicalFilePath())
        return clean(installedStateDir + u'/' + programName);
    return clean(executableDir);
}

QString resolveProgramFolder(const char* envVar, const QString& programName)
{
    return programFolderFor(qEnvironmentVariable(envVar), QCoreApplication::applicationDirPath(),
                            QStringLiteral(KV_INSTALL_BINDIR), QStringLiteral(KV_INSTALL_STATEDIR), programName);
}

void setProgramFolder(const QString& folder) { g_programFolder = folder; }

QString programFolder()
{
    // Until setProgramFolder stores a folder, the executable's folder stands in while a
    // QCoreApplication exists; with no application the empty string is returned.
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
