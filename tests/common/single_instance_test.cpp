// One running copy per user and program folder: the lock, the activation through the socket,
// and a private folder that is checked before it is trusted.

#include "single_instance.h"
#include "test_util.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using kv::SingleInstance;

namespace {

// Points the temporary folder and XDG_RUNTIME_DIR where the test says, and back.
class SingleInstanceTest : public ::testing::Test {
protected:
    // Points TMPDIR at the scratch folder and clears XDG_RUNTIME_DIR, so each SingleInstance falls
    // back to a folder under the scratch path. The old values are saved first so TearDown can put
    // them back.
    void SetUp() override
    {
        ASSERT_TRUE(scratch_.isValid());
        oldTmp_ = qgetenv("TMPDIR");
        oldRuntime_ = qgetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", scratch_.path().toLocal8Bit());
        qunsetenv("XDG_RUNTIME_DIR");
    }
    void TearDown() override
    {
        // A saved value that was empty is treated as unset, so a variable that was set but empty
        // comes back unset.
        qputenv("TMPDIR", oldTmp_);
        if (oldRuntime_.isEmpty()) qunsetenv("XDG_RUNTIME_DIR");
        else qputenv("XDG_RUNTIME_DIR", oldRuntime_);
    }
    // The folder expected while XDG_RUNTIME_DIR is not used: the scratch path, then "/prueba-",
    // then the effective user id. For example, uid 1000 gives "<scratch>/prueba-1000".
    QString tmpFolder() const { return scratch_.path() + QStringLiteral("/prueba-") + QString::number(::geteuid()); }

    QTemporaryDir scratch_;
    QByteArray oldTmp_, oldRuntime_;
};

}  // namespace

TEST_F(SingleInstanceTest, OneCopyPerProgramFolderAndALaterStartActivatesIt)
{
    // Held by a unique_ptr so the test can destroy it part-way through and show that its lock goes
    // with it.
    auto first = std::make_unique<SingleInstance>(QStringLiteral("prueba"), QStringLiteral("/opt/a"));
    ASSERT_EQ(first->state(), SingleInstance::State::First) << first->problem().toStdString();
    EXPECT_EQ(first->folder(), tmpFolder());
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(tmpFolder()).constData(), &st), 0);
    // lstat, not stat, so a link at the name would show as a link and not as the folder it points
    // to.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    int activations = 0;
    QObject::connect(first.get(), &SingleInstance::activationRequested, [&activations] { ++activations; });
    // The closing separator still names /opt/a, so this start finds the lock held and reports
    // Running.
    SingleInstance second(QStringLiteral("prueba"), QStringLiteral("/opt/a/"));  // the same folder
    EXPECT_EQ(second.state(), SingleInstance::State::Running);
    EXPECT_TRUE(second.activateRunning());
    // The activation arrives through the event loop, so the loop is run in 50 ms slices until the
    // first activation or 10 seconds.
    QDeadlineTimer deadline(10000);
    while (activations == 0 && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(activations, 1);

    // Another installation is another copy; the lock goes with the copy that held it.
    SingleInstance other(QStringLiteral("prueba"), QStringLiteral("/opt/b"));
    EXPECT_EQ(other.state(), SingleInstance::State::First);
    // Destroying the first copy releases its lock, which is why the next start for /opt/a is First
    // again.
    first.reset();
    SingleInstance third(QStringLiteral("prueba"), QStringLiteral("/opt/a"));
    EXPECT_EQ(third.state(), SingleInstance::State::First);
}

TEST_F(SingleInstanceTest, OnlyAPrivateFolderOfTheUsersOwnIsTrusted)
{
    QString why;
    EXPECT_FALSE(SingleInstance::isPrivateFolder(scratch_.path() + QStringLiteral("/nada"), &why));
    kvtest::writeFile(scratch_.path() + QStringLiteral("/archivo"), "x");
    EXPECT_FALSE(SingleInstance::isPrivateFolder(scratch_.path() + QStringLiteral("/archivo"), &why));
    // The reason is the path followed by the text of the refusal.
    EXPECT_EQ(why, scratch_.path() + QStringLiteral("/archivo no es una carpeta"));

    // The folder the program would use, prepared by somebody else beforehand.
    struct Case {
        const char* what;
        // Builds the untrusted folder and returns whether it could. The group case calls chmod
        // after mkdir because the umask may have cleared the group bits.
        std::function<bool()> make;
    } cases[] = {
        {"open to the group", [&] { return ::mkdir(QFile::encodeName(tmpFolder()).constData(), 0750) == 0 &&
                                           ::chmod(QFile::encodeName(tmpFolder()).constData(), 0750) == 0; }},
        {"a link", [&] { return QDir().mkpath(scratch_.path() + QStringLiteral("/mia")) &&
                                ::chmod(QFile::encodeName(scratch_.path() + QStringLiteral("/mia")).constData(), 0700) == 0 &&
                                QFile::link(scratch_.path() + QStringLiteral("/mia"), tmpFolder()); }},
        {"somebody else's", [&] { return ::geteuid() == 0 && ::mkdir(QFile::encodeName(tmpFolder()).constData(), 0700) == 0 &&
                                         ::chown(QFile::encodeName(tmpFolder()).constData(), 65534, 65534) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with nothing at the name: remove takes a file or a link,
        // removeRecursively a folder.
        QFile::remove(tmpFolder());
        QDir(tmpFolder()).removeRecursively();
        // The chown case returns false unless the test runs as root, so that case is skipped for
        // other users.
        if (!c.make()) continue;  // only root can give a folder away
        SingleInstance instance(QStringLiteral("prueba"), QStringLiteral("/opt/a"));
        // An untrusted folder leaves the instance Unchecked, with a problem to report, and with no
        // running copy it could activate.
        EXPECT_EQ(instance.state(), SingleInstance::State::Unchecked);
        EXPECT_FALSE(instance.problem().isEmpty());
        EXPECT_FALSE(instance.activateRunning());
        EXPECT_FALSE(QFileInfo::exists(tmpFolder() + QLatin1Char('/') + SingleInstance::key(QStringLiteral("prueba"), QStringLiteral("/opt/a")) +
                                       QStringLiteral(".lock")))
            << "nothing is created in a folder that is not trusted";
    }
    QFile::remove(tmpFolder());
    QDir(tmpFolder()).removeRecursively();

    // XDG_RUNTIME_DIR is used when it is private, passed over when it is not.
    const QString runtime = scratch_.path() + QStringLiteral("/run");
    // A runtime folder with mode 0755 is not private, so the instance passes over it and uses the
    // temporary folder.
    ASSERT_EQ(::mkdir(QFile::encodeName(runtime).constData(), 0755), 0);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    {
        SingleInstance instance(QStringLiteral("prueba"), QStringLiteral("/opt/a"));
        EXPECT_EQ(instance.folder(), tmpFolder());
    }
    // With mode 0700 the runtime folder is trusted, and the program name is added beneath it.
    ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);
    SingleInstance instance(QStringLiteral("prueba"), QStringLiteral("/opt/a"));
    EXPECT_EQ(instance.state(), SingleInstance::State::First);
    EXPECT_EQ(instance.folder(), runtime + QStringLiteral("/prueba"));
}
