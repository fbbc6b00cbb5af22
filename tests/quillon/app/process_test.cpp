// quillon as a process: unattended runs without a display, the help, a second instance.

#include "process_fixture.h"

#include <QFile>
#include <csignal>

using apptest::ProcessTest;

TEST_F(ProcessTest, BatchWithAMissingConfigurationLogsAndFails)
{
    writeIni(QStringLiteral("Cfgs"), QStringLiteral("Cfg0"), QStringLiteral("Otra"));
    const auto r = run({QStringLiteral("b:noexiste")});
    ASSERT_TRUE(r.finished) << "nothing may wait for a person";
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(logMessages(), (QStringList{QStringLiteral("--Inicio Quillon--"),
                                          QStringLiteral("La configuración \"NOEXISTE\" no existe.")}));
    // "B:" alone names the empty configuration, which never exists.
    const auto empty = run({QStringLiteral("B:")});
    EXPECT_EQ(empty.exitCode, 2);
    EXPECT_EQ(logMessages().last(), QStringLiteral("La configuración \"\" no existe."));
}

TEST_F(ProcessTest, HelpWithoutAScreenIsPrinted)
{
    const auto r = run({QStringLiteral("?"), QStringLiteral("r")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, QStringLiteral("Parámetros:\n* B:<Cfg>  : en batch\n* R: No usar registro\n* ?: Esta ayuda\n"));
    // The window was never loaded: no end line.
    EXPECT_EQ(logMessages(), QStringList{QStringLiteral("--Inicio Quillon--")});
}

TEST_F(ProcessTest, TheWindowNeedsAScreen)
{
    const auto r = run({});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(r.err.contains(QStringLiteral("B:<Cfg>")));
}

TEST_F(ProcessTest, ASecondStartActivatesTheFirstOrRefusesToRunUnattended)
{
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    auto first = start({QStringLiteral("R")}, env);
    ASSERT_TRUE(waitForLogLine(QStringLiteral("Buscando servidores disponibles..."), 30000));

    // The window started again: the running one is brought to the front, silently.
    auto again = start({QStringLiteral("R")}, env);
    ASSERT_TRUE(again->waitForFinished(20000));
    EXPECT_EQ(again->exitCode(), 0);
    EXPECT_EQ(logMessages().count(QStringLiteral("--Inicio Quillon--")), 1) << "the second start logs nothing";

    // An unattended run cannot run while the window is open: it says so and fails.
    writeIni(QStringLiteral("Cfgs"), QStringLiteral("Cfg0"), QStringLiteral("X"));
    auto second = start({QStringLiteral("B:X")}, env);
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_EQ(second->exitCode(), 4);
    EXPECT_EQ(logMessages().count(QStringLiteral("--Inicio Quillon--")), 1);
    EXPECT_EQ(logMessages().last(), QStringLiteral("No se ejecuta la copia desatendida de \"X\": Quillon ya está en "
                                                   "marcha para este usuario en la carpeta ") + home());

    // A termination request closes the window the normal way.
    ::kill(pid_t(first->processId()), SIGTERM);
    ASSERT_TRUE(first->waitForFinished(20000));
    EXPECT_EQ(first->exitCode(), 0);
    EXPECT_EQ(logMessages().last(), QStringLiteral("--Fin Quillon--"));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("Recibida la señal SIGTERM: Quillon se detiene")));
    EXPECT_NE(readIni(QStringLiteral("Cfg"), QStringLiteral("PthBak")), QStringLiteral("<missing>"));

    // Another program folder is another installation: it starts on its own.
    QTemporaryDir other;
    env.insert(QStringLiteral("QUILLON_HOME"), other.path());
    auto third = start({QStringLiteral("B:X")}, env);
    ASSERT_TRUE(third->waitForFinished(20000));
    EXPECT_EQ(third->exitCode(), 2);
}
