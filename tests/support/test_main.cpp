// The main of every test program: widgets live on Qt's offscreen platform, temporary folders
// are made in a folder of the test process's own, and the registry file defaults to a path
// inside it, so no test reads or writes the machine's own settings; and after each test, a
// check that nothing appeared outside the test's folders.

#include "outside_watch.h"
#include "qt_dialogs.h"

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Every test process gets a temporary folder of its own and makes its temporary folders
    // there (QTemporaryDir, and the programs and peers it starts, through TMPDIR), so that the
    // check after each test can watch it: a test that leaves something in the temporary folder
    // fails by name, as one that leaves something in the system's folders does. A death test's
    // child (gtest runs the test program again) works in the folder of the process that started
    // it, where that process's check sees whatever it leaves.
    bool deathTestChild = false;
    for (int i = 1; i < argc; ++i)
        if (QByteArray(argv[i]).startsWith("--gtest_internal_run_death_test")) deathTestChild = true;
    std::optional<QTemporaryDir> ownTemp;
    if (!deathTestChild) {
        ownTemp.emplace(QDir(QDir::tempPath()).filePath(QStringLiteral("kvtest-XXXXXX")));
        if (!ownTemp->isValid()) {
            std::fprintf(stderr, "cannot make the tests' temporary folder: %s\n", qPrintable(ownTemp->errorString()));
            return 2;
        }
        qputenv("TMPDIR", QFile::encodeName(ownTemp->path()));
        // The registry file's default: a folder of its own in there, made before any test runs.
        if (qEnvironmentVariableIsEmpty("KV_REGISTRY_FILE")) {
            const QString registry = QDir(ownTemp->path()).filePath(QStringLiteral("registro"));
            QDir().mkpath(registry);
            qputenv("KV_REGISTRY_FILE", QFile::encodeName(QDir(registry).filePath(QStringLiteral("registry.reg"))));
        }
    }
    QApplication app(argc, argv);
    kv::installQtDialogs();
    ::testing::InitGoogleTest(&argc, argv);
    kvtest::watchOutsideTheTestFolders(::testing::UnitTest::GetInstance()->listeners());
    return RUN_ALL_TESTS();
}
