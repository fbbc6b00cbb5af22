// quillon as a process: unattended runs without a display, the help, a second instance.

#include "process_fixture.h"

#include <QFile>
#include <csignal>
#include <utility>

using apptest::ProcessTest;

TEST_F(ProcessTest, BatchWithAMissingConfigurationLogsAndFails)
{
    writeIni(QStringLiteral("Cfgs"), QStringLiteral("Cfg0"), QStringLiteral("Otra"));
    const auto r = run({QStringLiteral("b:noexiste")});
    ASSERT_TRUE(r.finished) << "nothing may wait for a person";
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(logMessages(), (QStringList{QStringLiteral("--Inicio Quillon--"),
                                          QStringLiteral("La configuración \"NOEXISTE\" no existe en ") + iniPath() + QLatin1Char('.')}));
    // "B:" alone names the empty configuration, which never exists.
    const auto empty = run({QStringLiteral("B:")});
    EXPECT_EQ(empty.exitCode, 2);
    EXPECT_EQ(logMessages().last(), QStringLiteral("La configuración \"\" no existe en ") + iniPath() + QLatin1Char('.'));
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
    kvtest::XServer x;
    ASSERT_TRUE(x.ok()) << x.error().toStdString();
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("DISPLAY"), x.display());
    auto first = start({QStringLiteral("R")}, env);
    ASSERT_TRUE(waitForLogLine(QStringLiteral("Buscando servidores disponibles..."), 30000));
    // The window's title is exactly the program's, with nothing appended.
    ASSERT_TRUE(x.waitFor([](const auto& w) { return kvtest::XServer::viewable(w, QStringLiteral("Quillon")).size() == 1; },
                          30000));

    // Another program's window covers it.
    QProcess cover;
    cover.setProcessEnvironment(env);
    cover.start(QStringLiteral("xmessage"), {QStringLiteral("-geometry"), QStringLiteral("+0+0"), QStringLiteral("tapa")});
    ASSERT_TRUE(cover.waitForStarted(10000)) << cover.errorString().toStdString();
    const auto order = [](const QList<kvtest::XServer::Window>& w) {
        qsizetype quillon = -1, xmessage = -1;
        for (qsizetype i = 0; i < w.size(); ++i) {
            if (!w[i].viewable) continue;
            if (w[i].name == QStringLiteral("Quillon")) quillon = i;
            if (w[i].name == QStringLiteral("xmessage")) xmessage = i;
        }
        return std::pair{quillon, xmessage};
    };
    ASSERT_TRUE(x.waitFor([&](const auto& w) {
        const auto [q, m] = order(w);
        return q >= 0 && m >= 0 && m < q;  // top-most first: the cover is above
    }, 20000));

    // The window started again: the running one is brought to the front, silently.
    auto again = start({QStringLiteral("R")}, env);
    ASSERT_TRUE(again->waitForFinished(20000));
    EXPECT_EQ(again->exitCode(), 0);
    EXPECT_EQ(logMessages().count(QStringLiteral("--Inicio Quillon--")), 1) << "the second start logs nothing";
    EXPECT_TRUE(x.waitFor([&](const auto& w) {
        const auto [q, m] = order(w);
        return q >= 0 && m >= 0 && q < m;
    }, 20000)) << "the first window was not raised";
    kvtest::stopProcess(cover);

    // An unattended run cannot run while the window is open: it says so and fails.
    writeIni(QStringLiteral("Cfgs"), QStringLiteral("Cfg0"), QStringLiteral("X"));
    auto second = start({QStringLiteral("B:X")}, env);
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_EQ(second->exitCode(), 4);
    EXPECT_EQ(logMessages().count(QStringLiteral("--Inicio Quillon--")), 1);
    EXPECT_EQ(logMessages().last(), QStringLiteral("No se ejecuta la copia desatendida de \"X\": Quillon ya está en "
                                                   "marcha para este usuario en la carpeta ") + home());

    // A termination request closes the window the normal way.
    ASSERT_TRUE(kvtest::signalChild(*first, SIGTERM));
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

TEST_F(ProcessTest, TheHelpBoxHasItsOwnTitleComesToTheFrontAndEndsOnRequest)
{
    kvtest::XServer x;
    ASSERT_TRUE(x.ok()) << x.error().toStdString();
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("DISPLAY"), x.display());
    auto help = start({QStringLiteral("?")}, env);
    const QString title = QStringLiteral("Parámetros");
    ASSERT_TRUE(x.waitFor([&](const auto& w) { return kvtest::XServer::viewable(w, title).size() == 1; }, 30000))
        << "no window titled exactly \"Parámetros\"";

    // A second start brings the box to the front; the main window, never loaded, stays hidden.
    auto second = start({QStringLiteral("R")}, env);
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_EQ(second->exitCode(), 0);
    for (const auto& w : x.windows()) {
        if (!w.viewable) continue;
        EXPECT_EQ(w.name, title) << "another window is shown: " << w.name.toStdString();
    }

    // A termination request closes the box, and the process ends.
    ASSERT_TRUE(kvtest::signalChild(*help, SIGTERM));
    EXPECT_TRUE(help->waitForFinished(20000)) << "the help does not end on SIGTERM";
    EXPECT_EQ(help->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(help->exitCode(), 0);
    kvtest::stopProcess(*help);
    // The signal is logged; the window was never loaded: no end line.
    EXPECT_EQ(logMessages(), (QStringList{QStringLiteral("--Inicio Quillon--"),
                                          QStringLiteral("Recibida la señal SIGTERM: Quillon se detiene")}));
}
