// HilosZip in quillon.Ajustes.INI: the cap on the zip step's threads, and what a missing,
// empty or unusable value gives (0: every processor).

#include "ajustes.h"
#include "qt_print.h"
#include "test_util.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(HilosZip, ReadFromTheProgramSettings)
{
    QTemporaryDir dir;
    const QString ini = dir.path() + QStringLiteral("/quillon.Ajustes.INI");
    EXPECT_EQ(quillon::readAjustes(ini).zipThreads, 0);  // no file at all
    const QList<QPair<QByteArray, int>> cases = {
        {"", 0}, {"HilosZip=\r\n", 0}, {"HilosZip=0\r\n", 0}, {"HilosZip=1\r\n", 1},
        {"hiloszip = 3 \r\n", 3}, {"HilosZip=-2\r\n", 0}, {"HilosZip=dos\r\n", 0},
    };
    for (const auto& [line, expected] : cases) {
        kvtest::writeFile(ini, "[Ajustes]\r\n" + line);
        EXPECT_EQ(quillon::readAjustes(ini).zipThreads, expected) << line.toStdString();
    }
}
