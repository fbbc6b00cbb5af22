// The main of every test program: widgets live on Qt's offscreen platform, and the registry
// file defaults to a path inside the test's temporary folder, so no test reads or writes the
// machine's own settings; and after each test, a check that nothing appeared outside the test's
// folders.

#include "outside_watch.h"
#include "qt_dialogs.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir scratch;
    if (qEnvironmentVariableIsEmpty("KV_REGISTRY_FILE"))
        qputenv("KV_REGISTRY_FILE", QDir(scratch.path()).filePath(QStringLiteral("registry.reg")).toLocal8Bit());
    QApplication app(argc, argv);
    kv::installQtDialogs();
    ::testing::InitGoogleTest(&argc, argv);
    kvtest::watchOutsideTheTestFolders(::testing::UnitTest::GetInstance()->listeners());
    return RUN_ALL_TESTS();
}
