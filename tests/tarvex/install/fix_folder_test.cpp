// Which folders may take the packages of an update: the root and the system's folders are refused
// on the real path, however they are spelled or linked. Only names are resolved here; nothing is
// written outside the test's folder.

#include "fix_folder.h"
#include "qt_print.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(FixFolder, TheRootAndTheSystemFoldersAreRefusedHoweverSpelled)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString tmp = QFileInfo(dir.path()).canonicalFilePath();
    ASSERT_TRUE(QFile::link(QStringLiteral("/"), tmp + QStringLiteral("/raiz")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc"), tmp + QStringLiteral("/conf")));
    ASSERT_TRUE(QFile::link(QStringLiteral("raiz/usr"), tmp + QStringLiteral("/relativo")));
    struct Case {
        QString folder;
        QString problem;   // the start of the reason; empty when the folder may take packages
    } cases[] = {
        {QStringLiteral("/"), QStringLiteral("es la raíz")},
        {QStringLiteral("//"), QStringLiteral("es la raíz")},
        {QStringLiteral("/./"), QStringLiteral("es la raíz")},
        {QStringLiteral("/var/.."), QStringLiteral("es la raíz")},
        {QStringLiteral("/no/existe/../../"), QStringLiteral("es la raíz")},
        {tmp + QStringLiteral("/raiz/"), QStringLiteral("es la raíz")},
        {tmp + QStringLiteral("/raiz/etc/../"), QStringLiteral("es la raíz")},
        {QStringLiteral("/usr"), QStringLiteral("es la carpeta del sistema /usr")},
        {QStringLiteral("/usr/lib/nuevo/"), QStringLiteral("está dentro de la carpeta del sistema /usr")},
        {tmp + QStringLiteral("/conf/"), QStringLiteral("es la carpeta del sistema /etc")},
        {tmp + QStringLiteral("/relativo/bin"), QStringLiteral("está dentro de la carpeta del sistema /usr")},
        {QStringLiteral("/opt/"), QStringLiteral("es la carpeta del sistema /opt")},
        {QStringLiteral("/var/lib"), QStringLiteral("es la carpeta del sistema /var/lib")},
        {QStringLiteral("/opt/orbelix/fix/"), QString()},
        {QStringLiteral("/var/lib/tarvex/fix"), QString()},
        {tmp + QStringLiteral("/fix/"), QString()},
        {tmp + QStringLiteral("/raiz") + tmp + QStringLiteral("/fix"), QString()},
    };
    for (const auto& c : cases) {
        const QString why = tarvex::fixFolderProblem(c.folder);
        if (c.problem.isEmpty())
            EXPECT_EQ(why, QString()) << c.folder.toStdString();
        else
            EXPECT_TRUE(why.startsWith(c.problem)) << c.folder.toStdString() << ": " << why.toStdString();
    }
    EXPECT_EQ(tarvex::realFolder(tmp + QStringLiteral("/raiz/usr/./x/../y")), QStringLiteral("/usr/y"));
}

}  // namespace
