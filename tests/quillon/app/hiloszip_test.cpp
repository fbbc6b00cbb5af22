// HilosZip and NivelZip in quillon.Ajustes.INI: the cap on the zip step's threads and its
// level, and what a missing, empty or unusable value gives (HilosZip 0: every processor;
// NivelZip 0: the default level; an unusable level named by the check made before a run).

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

TEST(NivelZip, ReadFromTheProgramSettings)
{
    QTemporaryDir dir;
    const QString ini = dir.path() + QStringLiteral("/quillon.Ajustes.INI");
    EXPECT_EQ(quillon::readAjustes(ini).zipLevel, 0);  // no file at all
    EXPECT_EQ(quillon::ajustesProblem(ini), QString());
    struct Case {
        QByteArray line;
        int level;
        const char* refused;
    };
    const QList<Case> cases = {
        {"", 0, ""},           {"NivelZip=\r\n", 0, ""},    {"NivelZip=  \r\n", 0, ""},
        {"NivelZip=1\r\n", 1, ""}, {"nivelzip = 9 \r\n", 9, ""}, {"NivelZip=6\r\n", 6, ""},
        {"NivelZip=0\r\n", 0, "0"}, {"NivelZip=10\r\n", 0, "10"}, {"NivelZip=-1\r\n", 0, "-1"},
        {"NivelZip=rapido\r\n", 0, "rapido"}, {"NivelZip=6.5\r\n", 0, "6.5"},
    };
    for (const auto& c : cases) {
        kvtest::writeFile(ini, "[Ajustes]\r\n" + c.line);
        const quillon::Ajustes a = quillon::readAjustes(ini);
        EXPECT_EQ(a.zipLevel, c.level) << c.line.toStdString();
        // A value that is not a level is read as the default and named before a run starts.
        const QString problem = quillon::ajustesProblem(ini);
        if (*c.refused)
            EXPECT_EQ(problem, QStringLiteral("NivelZip=\"") + QString::fromLatin1(c.refused) + QStringLiteral("\" en [Ajustes] de ") + ini +
                                   QStringLiteral(": debe ser un número entero de 1 a 9"));
        else
            EXPECT_EQ(problem, QString()) << c.line.toStdString();
    }
}
