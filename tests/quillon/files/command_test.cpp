// The final command: a program started detached in its own folder, anything else opened
// through the desktop (the dialogs service).

#include "files_fixture.h"
#include "mArchFunc.h"
#include "program.h"
#include "scripted_dialogs.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <fcntl.h>
#include <unistd.h>

using namespace quillon;
using filestest::ScratchTest;
using FilesCommand = filestest::ScratchTest;

namespace {

// Waits for a file a detached program writes.
QByteArray waitForFile(const QString& file, int ms = 10000)
{
    // Polls every 20 ms until the file has some bytes or the time runs out. It then waits another
    // 50 ms so that a script still appending can finish. On a timeout it returns an empty array,
    // which fails the comparison instead of hanging.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (QFileInfo(file).size() > 0) {
            QThread::msleep(50);
            return kvtest::readFile(file);
        }
        QThread::msleep(20);
    }
    return {};
}

}  // namespace

TEST_F(FilesCommand, ExecutableStartsDetachedInItsFolder)
{
    kvtest::ScriptedDialogs dialogs;
    // A folder with a blank and shell characters: the text is one program, never parsed.
    const QString folder = path(QStringLiteral("my tools;$(x)"));
    QDir().mkpath(folder);
    // The script sleeps one second before writing, so a return in under 900 ms shows that Exe_Cmd
    // did not wait. The marker records the working folder and "$#", which must be 0 because no
    // arguments are passed.
    filestest::writeScript(folder + QStringLiteral("/after backup.sh"),
                           "#!/bin/sh\nsleep 1\npwd > marker\necho \"$#\" >> marker\n");
    QElapsedTimer t;
    t.start();
    Exe_Cmd(folder + QStringLiteral("/after backup.sh"), nullptr);
    EXPECT_LT(t.elapsed(), 900) << "the run must not wait for the command";
    EXPECT_EQ(waitForFile(folder + QStringLiteral("/marker")), (folder + QStringLiteral("\n0\n")).toUtf8());
    // A program is started directly and never through the dialogs' "shell" service.
    EXPECT_TRUE(dialogs.calls.isEmpty());
}

TEST_F(FilesCommand, TheCommandGetsNoDescriptorOfTheProgram)
{
    kvtest::ScriptedDialogs dialogs;
    // A descriptor the program holds open without close-on-exec (a connection, a lock, a log):
    // a command that outlives the run must not hold it.
    const int held = ::open(QFile::encodeName(path(QStringLiteral("."))).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_GE(::dup2(held, 77), 0);
    ::close(held);
    // The list is written to a temporary name and then renamed, so waitForFile never reads a
    // partial list.
    filestest::writeScript(path(QStringLiteral("after.sh")), "#!/bin/sh\nls /proc/$$/fd > fds.tmp\nmv fds.tmp fds\n");
    const bool started = Exe_Cmd(path(QStringLiteral("after.sh")), nullptr);
    ::close(77);
    ASSERT_TRUE(started);
    const QStringList open = QString::fromUtf8(waitForFile(path(QStringLiteral("fds")))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_FALSE(open.isEmpty());
    EXPECT_FALSE(open.contains(QStringLiteral("77"))) << qPrintable(open.join(QLatin1Char(' ')));
}

TEST_F(FilesCommand, DocumentsGoToTheDesktop)
{
    kvtest::ScriptedDialogs dialogs;
    kvtest::writeFile(path(QStringLiteral("report.txt")), "listo");
    Exe_Cmd(path(QStringLiteral("report.txt")), nullptr);
    // A bare name is looked for in the program folder.
    const QString before = kv::programFolder();
    kv::setProgramFolder(dir_.path());
    Exe_Cmd(QStringLiteral("report.txt"), nullptr);
    kv::setProgramFolder(before);
    Exe_Cmd(QStringLiteral("   "), nullptr);   // nothing to start

    const auto calls = dialogs.callsOf(QStringLiteral("shell"));
    // Two calls are expected because the blank command made none. Each call passes the full path
    // as its text and the file's folder, with a trailing slash, as its extra.
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].text, path(QStringLiteral("report.txt")));
    EXPECT_EQ(calls[0].extra, dir_.path() + QLatin1Char('/'));
    EXPECT_EQ(calls[1].text, path(QStringLiteral("report.txt")));
    EXPECT_EQ(calls[1].extra, dir_.path() + QLatin1Char('/'));
}

TEST_F(FilesCommand, BareProgramNameRunsInTheProgramFolder)
{
    kvtest::ScriptedDialogs dialogs;
    filestest::writeScript(path(QStringLiteral("notify")), "#!/bin/sh\npwd > marker\n");
    const QString before = kv::programFolder();
    kv::setProgramFolder(dir_.path());
    Exe_Cmd(QStringLiteral("notify"), nullptr);
    kv::setProgramFolder(before);
    EXPECT_EQ(waitForFile(path(QStringLiteral("marker"))), (dir_.path() + QStringLiteral("\n")).toUtf8());
    EXPECT_TRUE(dialogs.calls.isEmpty());
}

TEST_F(FilesCommand, WhatCannotStartSaysWhy)
{
    kvtest::ScriptedDialogs dialogs;
    kvtest::writeFile(path(QStringLiteral("report.txt")), "listo");
    filestest::writeScript(path(QStringLiteral("broken.sh")), "#!/no/such/interpreter\n");
    const QString before = kv::programFolder();
    kv::setProgramFolder(dir_.path());
    // When openDocuments is false, a document or a folder is refused with a reason. A script whose
    // interpreter is missing fails at the start. Reasons are compared by their start only, because
    // the rest carries detail from the system.
    struct Case {
        QString command;
        bool openDocuments;
        bool started;
        QString why;
    } cases[] = {
        {path(QStringLiteral("missing.sh")), true, false, QStringLiteral("no existe")},
        {QStringLiteral("no-such-program-anywhere"), true, false,
         QStringLiteral("no se encuentra ni en la carpeta del programa ni en el PATH")},
        {path(QStringLiteral("report.txt")), false, false, QStringLiteral("no es un programa ejecutable")},
        {dir_.path() + QLatin1Char('/'), false, false, QStringLiteral("es una carpeta, no un programa")},
        {path(QStringLiteral("broken.sh")), true, false, QStringLiteral("no se pudo iniciar: ")},
        {path(QStringLiteral("report.txt")), true, true, QString()},  // the desktop opens it
        {QStringLiteral("  "), false, true, QString()},              // nothing to start
    };
    for (const Case& c : cases) {
        QString why;
        EXPECT_EQ(Exe_Cmd(c.command, nullptr, c.openDocuments, &why), c.started) << c.command.toStdString();
        EXPECT_TRUE(c.why.isEmpty() ? why.isEmpty() : why.startsWith(c.why)) << c.command.toStdString() << ": " << why.toStdString();
    }
    kv::setProgramFolder(before);
    // Only the report.txt row with openDocuments set reached the desktop.
    EXPECT_EQ(dialogs.callsOf(QStringLiteral("shell")).size(), 1);
}
