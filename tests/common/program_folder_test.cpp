// Where a program keeps its settings and logs: the environment variable, else the state folder
// for a program run from its installed folder, else the executable's own folder.

#include "program.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(ProgramFolder, EnvironmentThenInstalledFolderThenExecutableFolder)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString root = tmp.path();
    // A merged system: /bin is a link to /usr/bin. A build tree and a copy of the program
    // in a folder of its own beside it.
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("usr/bin")));
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("work/build/bin")));
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("opt/orbelix/quillon")));
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/usr/bin"), root + QStringLiteral("/bin")));
    const QString installedBin = root + QStringLiteral("/usr/bin");
    const QString state = root + QStringLiteral("/var/lib");

    struct Case {
        const char* what;
        QString env, exeDir, installedBin, expected;
    } cases[] = {
        {"installed, no variable", "", root + "/usr/bin", installedBin, state + "/quillon"},
        {"installed, reached through the /bin link", "", root + "/bin", installedBin, state + "/quillon"},
        {"installed, a closing separator", "", root + "/usr/bin/", installedBin, state + "/quillon"},
        {"installed, the variable wins", "/srv/respaldos/", root + "/usr/bin", installedBin, "/srv/respaldos"},
        {"build tree", "", root + "/work/build/bin", installedBin, root + "/work/build/bin"},
        {"build tree, the variable wins", "/tmp/prueba", root + "/work/build/bin", installedBin, "/tmp/prueba"},
        {"a copy in a folder of its own", "", root + "/opt/orbelix/quillon", installedBin, root + "/opt/orbelix/quillon"},
        // A prefix that was never installed (its bin folder missing) never matches.
        {"installed folder missing", "", root + "/work/build/bin", root + "/nada/bin", root + "/work/build/bin"},
        {"no installed folder known", "", root + "/usr/bin", "", root + "/usr/bin"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kv::programFolderFor(c.env, c.exeDir, c.installedBin, state, QStringLiteral("quillon")), c.expected)
            << c.what;
}

}  // namespace
