// The external archiver: started with an argument vector, waited for, its exit code and
// its archive checked. A shell script stands in for the archiver.

#include "compress.h"
#include "files_fixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

using namespace quillon;
using filestest::ScratchTest;

namespace {

// Writes each argument on a line of $FAKE_RAR_LOG, then acts as $FAKE_RAR_MODE says; by
// default it copies the last argument (the backup file) to the one before (the archive).
// Its test command ("t <archive>") passes when the archive is there and not empty.
const QByteArray kFakeArchiver =
    "#!/bin/sh\n"
    "[ \"$1\" = t ] && exec test -s \"$2\"\n"
    "printf '%s\\n' \"$@\" > \"$FAKE_RAR_LOG\"\n"
    "case \"$FAKE_RAR_MODE\" in\n"
    "  fail) exit 3 ;;\n"
    "  hang) exec sleep 60 ;;\n"
    "  nothing) exit 0 ;;\n"
    "esac\n"
    "for a; do archive=$last; last=$a; done\n"
    "cp -- \"$last\" \"$archive\"\n";

}  // namespace

// Fixture with a shell script standing in for the archiver. Its path, its parameters and the
// backup name are all chosen to break any code that splits or quotes by hand.
class FilesRar : public ScratchTest {
protected:
    kvtest::RecordingSinks sinks_;
    CompressContext ctx_;
    QString backup_;
    QString log_;
    void SetUp() override
    {
        QDir().mkpath(path(QStringLiteral("Win RAR")));
        filestest::writeScript(path(QStringLiteral("Win RAR/rar stand-in.sh")), kFakeArchiver);
        // The path is padded with blanks and wrapped in double quotes, inside a folder with a
        // blank in its name. Exe_RARDB has to strip both to find the program.
        ctx_.winRarPath = QStringLiteral("  \"%1\"  ").arg(path(QStringLiteral("Win RAR/rar stand-in.sh")));
        // A doubled blank and a quoted group with blanks: Prm_Split must yield three arguments,
        // the last one "-pclave con blancos".
        ctx_.winRarParams = QStringLiteral("a  -vn700M \"-pclave con blancos\"");
        ctx_.status = &sinks_;
        ctx_.messages = &sinks_;
        log_ = path(QStringLiteral("args.log"));
        // The child inherits these variables. TearDown removes them so that later tests do not see
        // them.
        qputenv("FAKE_RAR_LOG", QFile::encodeName(log_));
        qputenv("FAKE_RAR_MODE", "");
        // A database name with blanks and shell characters must arrive as one argument.
        backup_ = path(QStringLiteral("bak/Ven tas;$(touch pwned)&`id`'\"20261206_1805"));
        QDir().mkpath(path(QStringLiteral("bak")));
        kvtest::writeFile(backup_, "backup data");
    }
    void TearDown() override
    {
        qunsetenv("FAKE_RAR_LOG");
        qunsetenv("FAKE_RAR_MODE");
    }
    QStringList arguments() const
    {
        // The log holds one argument per line and ends with a newline. chop drops that newline so
        // that split adds no empty last entry.
        QString text = QString::fromUtf8(kvtest::readFile(log_));
        text.chop(1);
        return text.split(QLatin1Char('\n'));
    }
};

// Blanks separate arguments, and runs of blanks at either end are ignored. Quotes group text and
// are removed even mid-word, so "-ap\"x y\"z" becomes "-apx yz". A pair of quotes gives one empty
// argument, while an empty text gives none.
TEST(FilesPrmSplit, BlanksSeparateQuotesGroup)
{
    struct Case { const char* in; QStringList out; };
    for (const Case& c : {Case{"a -vn700M", {"a", "-vn700M"}}, Case{"  a   -m5  ", {"a", "-m5"}},
                          Case{"a \"-pmy pass\" -y", {"a", "-pmy pass", "-y"}},
                          Case{"-ap\"x y\"z", {"-apx yz"}}, Case{"\"\"", {""}}, Case{"", {}}})
        EXPECT_EQ(Prm_Split(QString::fromUtf8(c.in)), c.out) << c.in;
}

TEST_F(FilesRar, SuccessPassesEachNameAsOneArgument)
{
    QString archive;
    bool ok = true;
    // The padded name is trimmed, and the archive is the backup name plus ".rar". The archiver
    // receives the parameters, then the archive, then the backup, each as one argument. The fake
    // copies the last argument to the one before it, so the archive reads "backup data".
    Exe_RARDB(QStringLiteral(" ") + backup_ + QStringLiteral(" "), archive, ok, ctx_);
    EXPECT_TRUE(ok);
    EXPECT_EQ(archive, backup_ + QStringLiteral(".rar"));
    EXPECT_EQ(arguments(), (QStringList{"a", "-vn700M", "-pclave con blancos", backup_ + ".rar", backup_}));
    EXPECT_EQ(kvtest::readFile(archive), QByteArray("backup data"));
    // "pwned" is checked both in the scratch folder and in the working folder. No shell expanded
    // the name, so neither holds the file.
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("pwned"))));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("pwned")));
    EXPECT_TRUE(sinks_.messages.isEmpty());
}

TEST_F(FilesRar, FailuresKeepTheBackupFile)
{
    struct Case {
        const char* mode;
        bool message;   // an "Exe_RARDB: " message
        const char* text;
    };
    // "fail" exits with code 3, and "nothing" exits cleanly without writing an archive. Each
    // message carries its code in parentheses.
    for (const Case& c : {Case{"fail", true, "El compresor terminó con error (3)"},
                          Case{"nothing", true, "El compresor no creó el archivo (53)"}}) {
        qputenv("FAKE_RAR_MODE", c.mode);
        sinks_.messages.clear();
        QString archive;
        bool ok = true;
        Exe_RARDB(backup_, archive, ok, ctx_);
        EXPECT_FALSE(ok) << c.mode;
        ASSERT_EQ(sinks_.messages.size(), 1) << c.mode;
        // The reason, the backup path and the archive path come on three lines joined by CRLF, and
        // the backup file is never changed.
        EXPECT_EQ(sinks_.messages[0], QStringLiteral("Exe_RARDB: %1\r\nArchivo Bak: %2\r\nArchivo RAR: %3")
                                          .arg(QString::fromUtf8(c.text), backup_, backup_ + QStringLiteral(".rar")));
        EXPECT_EQ(kvtest::readFile(backup_), QByteArray("backup data"));
    }

    // A program that does not exist: a false flag, and the reason reported.
    sinks_.messages.clear();
    // With a missing program, the message's first line comes from the system and varies, so only
    // its start and the "(53)" before the file lines are checked.
    ctx_.winRarPath = path(QStringLiteral("no/WinRAR.exe"));
    QString archive;
    bool ok = true;
    Exe_RARDB(backup_, archive, ok, ctx_);
    EXPECT_FALSE(ok);
    ASSERT_EQ(sinks_.messages.size(), 1);
    EXPECT_TRUE(sinks_.messages[0].startsWith(QStringLiteral("Exe_RARDB: "))) << sinks_.messages[0].toStdString();
    EXPECT_TRUE(sinks_.messages[0].contains(QStringLiteral("(53)\r\nArchivo Bak: "))) << sinks_.messages[0].toStdString();
    EXPECT_EQ(kvtest::readFile(backup_), QByteArray("backup data"));
}

TEST_F(FilesRar, TimeOutStopsTheWaitAndTheProgram)
{
    qputenv("FAKE_RAR_MODE", "hang");
    // The fake sleeps 60 s but the limit is 300 ms. A return in under 5 s shows that the wait was
    // cut short.
    ctx_.rarTimeoutMs = 300;
    QElapsedTimer t;
    t.start();
    QString archive;
    bool ok = true;
    Exe_RARDB(backup_, archive, ok, ctx_);
    EXPECT_FALSE(ok);
    EXPECT_LT(t.elapsed(), 5000);
    ASSERT_EQ(sinks_.messages.size(), 1);
    EXPECT_TRUE(sinks_.messages[0].startsWith(QStringLiteral("Exe_RARDB: The process has timed out. (0)\r\n")))
        << sinks_.messages[0].toStdString();

    QString message;
    int code = 0;
    // Shell_Esp takes an argument vector and a wait in milliseconds. It returns false when the
    // wait runs out and leaves the timeout text in message.
    EXPECT_FALSE(Shell_Esp({QStringLiteral("sleep"), QStringLiteral("30")}, 1, message, 200, &code));
    EXPECT_EQ(message, QStringLiteral("The process has timed out."));
}

TEST_F(FilesRar, ShellEspReportsStartFailureAndExitCode)
{
    QString message;
    int code = 0;
    // A program that cannot start gives false and a non-empty message. A program that runs gives
    // true even with a nonzero exit, and reports that exit through code.
    EXPECT_FALSE(Shell_Esp({path(QStringLiteral("missing program"))}, 1, message, 5000, &code));
    EXPECT_FALSE(message.isEmpty());

    message.clear();
    EXPECT_TRUE(Shell_Esp({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("exit 7")}, 1, message, 5000, &code));
    EXPECT_EQ(code, 7);
    EXPECT_TRUE(message.isEmpty());
}

TEST_F(FilesRar, ShellEspHandsTheArchiverNoDescriptorOfTheProgram)
{
    // A descriptor the program holds open without close-on-exec (a connection, a lock, a log).
    const int held = ::open(QFile::encodeName(backup_).constData(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_GE(::dup2(held, 77), 0);
    ::close(held);
    const QString fds = path(QStringLiteral("fds.txt"));
    QString message;
    int code = -1;
    // With sh -c, the first argument after the script becomes "$0", so the listing lands in fds
    // without being spliced into the script text.
    const bool ran = Shell_Esp({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("ls /proc/$$/fd > \"$0\""), fds}, 1, message,
                               5000, &code);
    ::close(77);
    ASSERT_TRUE(ran) << qPrintable(message);
    EXPECT_EQ(code, 0);
    const QStringList open = QString::fromUtf8(kvtest::readFile(fds)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_FALSE(open.isEmpty());
    EXPECT_FALSE(open.contains(QStringLiteral("77"))) << qPrintable(open.join(QLatin1Char(' ')));
}
