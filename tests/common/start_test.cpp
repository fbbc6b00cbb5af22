// What both programs' start-ups share: Qt's platform chatter kept off standard error (and only
// that), and the watch on termination signals: the request recorded, the program told through
// its event loop, and a program that does not end by itself ended after the grace time.

#include "app_start.h"
#include "signal_watch.h"
#include "stop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

TEST(PlatformNoise, OnlyTheKnownHarmlessWarningsAreDropped)
{
    struct Case {
        const char* category;
        const char* message;
        bool dropped;
    } cases[] = {
        {"default", "QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-root'", true},
        {"default", "This plugin does not support propagateSizeHints()", true},
        // Alike, but something to act on, or somebody else's.
        {"default", "QStandardPaths: runtime directory '/run/user/0' is not owned by UID 1000, but a directory permissions 0755 owned by UID 0 GID 0", false},
        {"default", "QStandardPaths: wrong permissions on runtime directory /run/user/0, 0755 instead of 0700", false},
        {"default", "This plugin does not support propagateSizeHints() for window 1", false},
        {"qt.qpa.xcb", "This plugin does not support propagateSizeHints()", false},
        {"default", "INI file /x/Tarvex.ini cannot be written: No space left on device", false},
        {"default", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kv::isPlatformNoise(QString::fromLatin1(c.category), QString::fromUtf8(c.message)), c.dropped) << c.message;
}

bool waitFor(const std::function<bool()>& done)
{
    QDeadlineTimer deadline(30000);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

TEST(SignalWatch, TheRequestIsRecordedLoggedAndDeliveredThroughTheEventLoopOnce)
{
    kv::clearStop();
    std::atomic<int> received{0};
    QList<int> ended;
    kv::SignalWatch::Options options;
    options.graceSecs = 60;
    {
        kv::SignalWatch watch(options, [&](int sig) { received = sig; }, [&](int sig) { ended << sig; },
                              [](int) { return 99; });
        ::raise(SIGINT);
        EXPECT_TRUE(kv::stopRequested()) << "the handler records the request at once";
        EXPECT_EQ(kv::stopSignalName(), QStringLiteral("SIGINT"));
        ASSERT_TRUE(waitFor([&] { return !ended.isEmpty() && received != 0; }));
        ::raise(SIGTERM);
        QCoreApplication::processEvents();
        QThread::msleep(100);
        QCoreApplication::processEvents();
        EXPECT_EQ(ended, QList<int>{SIGINT}) << "the program is told once";
        EXPECT_EQ(received.load(), SIGINT);
    }
    // The watch ended with the program: no grace time runs out.
    QThread::msleep(100);
    kv::clearStop();
}

// The user's cancel and a termination signal are one request: the steps stop alike. A signal
// that comes after a cancel takes it over (the program must end, not only the run), and only the
// program's own request is withdrawn when the run it stopped has ended.
TEST(StopRequest, TheUsersCancelGivesWayToASignalAndIsWithdrawnAfterTheRun)
{
    kv::clearStop();
    EXPECT_FALSE(kv::withdrawStop()) << "nothing to withdraw";
    kv::requestStop(0);
    EXPECT_TRUE(kv::stopRequested());
    EXPECT_TRUE(kv::stopRequestedByProgram());
    EXPECT_EQ(kv::stopSignalName(), QString());
    kv::requestStop(0);
    EXPECT_TRUE(kv::withdrawStop());
    EXPECT_FALSE(kv::stopRequested());

    kv::requestStop(0);
    kv::requestStop(SIGTERM);
    EXPECT_FALSE(kv::stopRequestedByProgram());
    EXPECT_EQ(kv::stopSignalName(), QStringLiteral("SIGTERM"));
    kv::requestStop(0);
    kv::requestStop(SIGINT);
    EXPECT_EQ(kv::stopSignalName(), QStringLiteral("SIGTERM")) << "the first signal counts";
    EXPECT_FALSE(kv::withdrawStop()) << "a signal's request stays";
    EXPECT_TRUE(kv::stopRequested());
    kv::clearStop();
}

TEST(SignalWatchDeathTest, AProgramThatDoesNotEndIsEndedAfterTheGraceTime)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kv::SignalWatch::Options options;
            options.graceSecs = 1;
            kv::SignalWatch watch(options, {}, [](int) {},  // asked to end, the program goes on
                                  [](int sig) {
                                      std::fprintf(stderr, "%s\n", qPrintable(kv::overdueLine(QStringLiteral("Quillon"), 1, sig)));
                                      return 128 + sig;
                                  });
            ::raise(SIGTERM);
            for (;;) {
                QCoreApplication::processEvents();
                QThread::msleep(10);
            }
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "Quillon no termin.+ en 1 segundos tras la se.+al SIGTERM: se termina el proceso");
}

}  // namespace
