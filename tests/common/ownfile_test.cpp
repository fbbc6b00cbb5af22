// The rules for the files a program keeps for itself: what is at the name decides, a link is never
// followed, nothing blocks or is read past its bound, a replaced file is whole or untouched, and
// no descriptor reaches a child process.

#include "file_faults.h"
#include "ownfile.h"
#include "qt_print.h"
#include "sysfile.h"
#include "test_util.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kv;
using kvtest::readFile;
using kvtest::writeFile;

namespace {

class OwnFile : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }
    // A file outside the names the program uses, that a planted link points at.
    QString victim() const { return dir.filePath(QStringLiteral("victim.conf")); }
    void SetUp() override { writeFile(victim(), "secret settings\n"); }

    // Plants `kind` at `name`: "link" (to the victim), "dangling", "fifo", "folder", "device"
    // (a link to /dev/zero), "hardlink" (a second name of the victim).
    void plant(const QString& kind, const QString& name)
    {
        const QByteArray p = nativePath(path(name));
        const QByteArray target = nativePath(victim());
        int r = 0;
        if (kind == "link") r = ::symlink(target.constData(), p.constData());
        else if (kind == "dangling") r = ::symlink("nowhere/at/all", p.constData());
        else if (kind == "fifo") r = ::mkfifo(p.constData(), 0600);
        else if (kind == "folder") r = QDir().mkpath(path(name)) ? 0 : -1;
        else if (kind == "device") r = ::symlink("/dev/zero", p.constData());
        else if (kind == "hardlink") r = ::link(target.constData(), p.constData());
        ASSERT_EQ(r, 0) << kind.toStdString();
    }
};

TEST_F(OwnFile, ReadingTakesOnlyARegularFileWithinItsBound)
{
    writeFile(path("ok.ini"), "[Cfg]\nSvr=x\n");
    writeFile(path("big.ini"), QByteArray(5000, 'x'));
    struct Case {
        QString kind;  // what is at the name; "file" for a regular file written above
        QString name;
        LinkAtName link;
        ReadStatus expected;
        QString why;  // part of the reason
    };
    const QList<Case> cases = {
        {"file", "ok.ini", LinkAtName::Refused, ReadStatus::Ok, ""},
        {"none", "missing.ini", LinkAtName::Refused, ReadStatus::Missing, ""},
        {"link", "link.ini", LinkAtName::Refused, ReadStatus::Refused, "es un enlace simbólico"},
        {"dangling", "dangling.ini", LinkAtName::Refused, ReadStatus::Refused, "es un enlace simbólico"},
        {"fifo", "fifo.ini", LinkAtName::Refused, ReadStatus::Refused, "es una tubería (FIFO)"},
        {"folder", "folder.ini", LinkAtName::Refused, ReadStatus::Refused, "es una carpeta"},
        {"device", "zero.ini", LinkAtName::Refused, ReadStatus::Refused, "es un enlace simbólico"},
        {"device", "zero2.ini", LinkAtName::Followed, ReadStatus::Refused, "es un dispositivo"},
        {"fifo", "fifo2.ini", LinkAtName::Followed, ReadStatus::Refused, "es una tubería (FIFO)"},
        {"link", "link2.ini", LinkAtName::Followed, ReadStatus::Ok, ""},
        {"file", "big.ini", LinkAtName::Refused, ReadStatus::TooLarge, "más que el límite de 4 KiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        if (c.kind != "file" && c.kind != "none") plant(c.kind, c.name);
        QByteArray bytes = "left over";
        QString why;
        // A FIFO must not hang the read: with nobody at its other end an open that waited would.
        EXPECT_EQ(readOwnFile(path(c.name), 4096, &bytes, &why, c.link), c.expected) << why.toStdString();
        EXPECT_TRUE(why.contains(c.why)) << why.toStdString();
        if (c.expected != ReadStatus::Ok) {
            EXPECT_TRUE(bytes.isEmpty());
        }
    }
    QByteArray bytes;
    EXPECT_EQ(readOwnFile(path("ok.ini"), 4096, &bytes), ReadStatus::Ok);
    EXPECT_EQ(bytes, "[Cfg]\nSvr=x\n");
    EXPECT_EQ(readOwnFile(path("link2.ini"), 4096, &bytes, nullptr, LinkAtName::Followed), ReadStatus::Ok);
    EXPECT_EQ(bytes, "secret settings\n");
    // A bound exactly at the size reads the file.
    EXPECT_EQ(readOwnFile(path("big.ini"), 5000, &bytes), ReadStatus::Ok);
    EXPECT_EQ(bytes.size(), 5000);
}

TEST_F(OwnFile, AFileWithOtherNamesIsRefusedWhereTheProgramWouldWriteInPlace)
{
    plant("hardlink", "Temp.P.ZIP");
    QString why;
    // Neither an append nor a truncation reaches the file's other name: the truncation waits for
    // the check.
    for (const int flags : {O_WRONLY | O_APPEND, O_WRONLY | O_TRUNC, O_WRONLY | O_CREAT | O_TRUNC}) {
        SCOPED_TRACE(flags);
        errno = 0;
        EXPECT_LT(openOwnFile(path("Temp.P.ZIP"), flags, 0600, &why, OtherNames::Refused), 0);
        EXPECT_EQ(errno, EMLINK);
        EXPECT_EQ(why, QStringLiteral("tiene otros nombres (enlaces duros: 2)"));
        EXPECT_EQ(readFile(victim()), "secret settings\n");
    }
    const Fd fd(openOwnFile(path("Temp.P.ZIP"), O_RDONLY, 0, &why, OtherNames::Allowed));
    EXPECT_GE(fd.fd, 0) << why.toStdString();
    EXPECT_EQ(readFile(victim()), "secret settings\n");

    // A file made by the open itself has one name, is close-on-exec and does not block.
    const Fd made(openOwnFile(path("new.jsonl"), O_WRONLY | O_CREAT | O_APPEND, 0600, &why, OtherNames::Refused));
    ASSERT_GE(made.fd, 0) << why.toStdString();
    EXPECT_TRUE(::fcntl(made.fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(::fcntl(made.fd, F_GETFL) & O_NONBLOCK);
}

// A file in a folder the program opened itself: the same rules, and only a name in that folder.
TEST_F(OwnFile, AFileInAnOpenFolderIsOpenedByTheSameRules)
{
    writeFile(path("diario"), "tarvex\n");
    plant("link", "link");
    plant("fifo", "fifo");
    plant("hardlink", "hardlink");
    QDir().mkpath(path("sub"));
    writeFile(path("sub/x"), "x");
    const Fd folder(::open(nativePath(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder.fd, 0);
    struct Case {
        QByteArray name;
        int flags;
        OtherNames otherNames;
        int err;      // 0: opened
        QString why;  // part of the reason
    };
    const QList<Case> cases = {
        {"diario", O_RDONLY, OtherNames::Refused, 0, ""},
        {"link", O_RDONLY, OtherNames::Allowed, ELOOP, "es un enlace simbólico"},
        {"fifo", O_RDONLY, OtherNames::Allowed, EINVAL, "es una tubería (FIFO)"},
        {"hardlink", O_WRONLY | O_TRUNC, OtherNames::Refused, EMLINK, "tiene otros nombres"},
        {"sub/x", O_RDONLY, OtherNames::Allowed, EINVAL, "no es un nombre de archivo"},
        {"..", O_RDONLY, OtherNames::Allowed, EINVAL, "no es un nombre de archivo"},
        {QByteArray("diario\0x", 8), O_RDONLY, OtherNames::Allowed, EINVAL, "no es un nombre de archivo"},
        {"nuevo", O_WRONLY | O_CREAT | O_EXCL, OtherNames::Refused, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QString why;
        errno = 0;
        const Fd fd(openOwnFileAt(folder.fd, c.name, c.flags, 0600, &why, c.otherNames));
        if (c.err == 0) {
            EXPECT_GE(fd.fd, 0) << why.toStdString();
            EXPECT_TRUE(::fcntl(fd.fd, F_GETFD) & FD_CLOEXEC);
        } else {
            EXPECT_LT(fd.fd, 0);
            EXPECT_EQ(errno, c.err);
            EXPECT_TRUE(why.contains(c.why)) << why.toStdString();
        }
    }
    EXPECT_EQ(readFile(victim()), "secret settings\n");
}

TEST_F(OwnFile, ReplacingNeverWritesThroughWhatIsAtTheName)
{
    for (const QString kind : {"link", "dangling", "fifo", "folder", "device"}) {
        SCOPED_TRACE(kind.toStdString());
        const QString name = kind + QStringLiteral(".prom");
        plant(kind, name);
        QString why;
        EXPECT_FALSE(replaceOwnFile(path(name), "quillon_ok 1\n", &why));
        EXPECT_TRUE(why.startsWith(QStringLiteral("es "))) << why.toStdString();
        EXPECT_EQ(whatIsAt(path(name)).isEmpty(), false);
    }
    EXPECT_EQ(readFile(victim()), "secret settings\n");
    // Nothing but what was planted: no temporary file stays behind.
    EXPECT_EQ(kvtest::entriesOf(dir.path()),
              QStringList({"dangling.prom", "device.prom", "fifo.prom", "folder.prom", "link.prom", "victim.conf"}));
}

TEST_F(OwnFile, ReplacingIsWholeOrNothingAndKeepsTheMode)
{
    const QString metrics = path("quillon_NOCHE.prom");
    QString why;
    ASSERT_TRUE(replaceOwnFile(metrics, "one\n", &why, NewFileAccess::OwnerOnly)) << why.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(nativePath(metrics).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::chmod(nativePath(metrics).constData(), 0640), 0);
    ASSERT_TRUE(replaceOwnFile(metrics, "two\n", &why)) << why.toStdString();
    ASSERT_EQ(::stat(nativePath(metrics).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(metrics), "two\n");
    // A hard link to the old file keeps the old contents: the write never went through it.
    ASSERT_EQ(::link(nativePath(metrics).constData(), nativePath(path("other-name")).constData()), 0);
    ASSERT_TRUE(replaceOwnFile(metrics, "three\n", &why)) << why.toStdString();
    EXPECT_EQ(readFile(path("other-name")), "two\n");
    EXPECT_EQ(readFile(metrics), "three\n");
    {
        // A disk that fills up during the write: the old file stays, no temporary file is left.
        kvtest::FileSizeLimit full(8);
        EXPECT_FALSE(replaceOwnFile(metrics, QByteArray(100, 'x'), &why));
    }
    EXPECT_EQ(readFile(metrics), "three\n");
    EXPECT_EQ(kvtest::entriesOf(dir.path()), QStringList({"other-name", "quillon_NOCHE.prom", "victim.conf"}));
}

TEST_F(OwnFile, ADeleteTakesOnlyARegularFileWithNoOtherName)
{
    const struct {
        const char* kind;   // what is at the name: "file" for a regular file, "none" for nothing
        RemoveStatus expected;
        const char* why;
    } cases[] = {
        {"file", RemoveStatus::Removed, ""},
        {"none", RemoveStatus::Missing, ""},
        {"link", RemoveStatus::Refused, "es un enlace simbólico"},
        {"dangling", RemoveStatus::Refused, "es un enlace simbólico"},
        {"device", RemoveStatus::Refused, "es un enlace simbólico"},
        {"fifo", RemoveStatus::Refused, "es una tubería (FIFO)"},
        {"folder", RemoveStatus::Refused, "es una carpeta"},
        {"hardlink", RemoveStatus::Refused, "tiene otros nombres (enlaces duros: 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const QString name = QStringLiteral("Temp.%1.ZIP").arg(QLatin1String(c.kind));
        if (QByteArray(c.kind) == "file") writeFile(path(name), "a medias");
        else if (QByteArray(c.kind) != "none") plant(QLatin1String(c.kind), name);
        const QString before = whatIsAt(path(name));
        EXPECT_EQ(notOwnFileReason(path(name)), QString::fromUtf8(c.why));
        QString why;
        EXPECT_EQ(removeOwnFile(path(name), &why), c.expected);
        EXPECT_EQ(why, QString::fromUtf8(c.why));
        if (c.expected == RemoveStatus::Refused) {
            EXPECT_EQ(whatIsAt(path(name)), before) << "what was there stays";
            EXPECT_TRUE(QFileInfo::exists(path(name)) || QFileInfo(path(name)).isSymLink());
        } else {
            EXPECT_FALSE(QFileInfo::exists(path(name)));
        }
    }
    EXPECT_EQ(readFile(victim()), "secret settings\n");
}

TEST(OwnFileProcess, NoDescriptorReachesAChildProcess)
{
    QTemporaryDir dir;
    // A descriptor opened without close-on-exec, as a library's socket is.
    const Fd leaked(::open(nativePath(dir.path()).constData(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(leaked.fd, 3);
    const QString check = QStringLiteral("test -e /proc/$$/fd/%1 && echo inherited || echo closed").arg(leaked.fd);
    QProcess plain;
    plain.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), check});
    ASSERT_TRUE(plain.waitForFinished(10000));
    EXPECT_EQ(plain.readAllStandardOutput().trimmed(), "inherited");  // the fault this guards against
    QProcess guarded;
    guarded.setChildProcessModifier([] { closeInheritedDescriptorsOnExec(); });
    guarded.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), check});
    ASSERT_TRUE(guarded.waitForFinished(10000));
    EXPECT_EQ(guarded.readAllStandardOutput().trimmed(), "closed");
    EXPECT_EQ(guarded.exitCode(), 0);
    // Qt still learns of a program that cannot be started.
    QProcess missing;
    missing.setChildProcessModifier([] { closeInheritedDescriptorsOnExec(); });
    missing.start(dir.filePath(QStringLiteral("no-such-program")), {});
    EXPECT_FALSE(missing.waitForStarted(10000));
}

TEST(OwnFileProcess, CoreDumpsAreOff)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool ok = disableCoreDumps();
        struct rlimit lim {};
        ::getrlimit(RLIMIT_CORE, &lim);
        ::_exit(ok && ::prctl(PR_GET_DUMPABLE) == 0 && lim.rlim_cur == 0 && lim.rlim_max == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
