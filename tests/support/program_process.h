#pragma once
// The programs run as processes, as a scheduler runs them on a server without a screen, and a
// virtual X server for the tests that need a real display.

#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace kvtest {

struct RunResult {
    bool finished = false;  // ended by itself within the time given
    int exitCode = -1;      // -1 when it did not end normally
    QString out;
    QString err;
};

// The environment of a scheduled job on a server: no display, no platform chosen, no
// XDG_RUNTIME_DIR (cron sets none), and `tmpDir` as the temporary folder.
QProcessEnvironment serverEnvironment(const QString& tmpDir);

// Starts <build>/bin/<program> without waiting for it.
std::unique_ptr<QProcess> startProgram(const QString& program, const QStringList& args, const QProcessEnvironment& env);
// Waits for the end (the process is killed after the time-out) and collects what it said.
RunResult finishProgram(QProcess& p, int timeoutMs);
// Both at once.
RunResult runProgram(const QString& program, const QStringList& args, const QProcessEnvironment& env, int timeoutMs);
// Stops a process the test started, whatever state it is in.
void stopProcess(QProcess& p);

// A user who is not root, for the tests where root would hide a fault: root ignores permission
// bits, so a file of another user, a read-only folder or a 0600 file stops nothing it does.
// When the tests run as root this is "nobody" and the program is started as that user; when they
// do not, the tests' own user already is such a user and nothing is switched.
struct UnprivilegedUser {
    uid_t uid = 0;
    gid_t gid = 0;
    bool switched = false;  // whether a program started as this user changes its identity
};
// std::nullopt when root has no "nobody" to switch to (the test must skip then).
std::optional<UnprivilegedUser> unprivilegedUser();
// Gives `path`, and everything below it, to the user (as root; nothing to do otherwise), so that a
// program started as that user can work in a test's folders. The folders above it inside the test
// process's own temporary folder (TMPDIR) are given search permission for others, so that the user
// gets through to it; the folders above that let anybody through (/tmp).
void giveTo(const UnprivilegedUser& user, const QString& path);
// startProgram / runProgram as that user: supplementary groups dropped, then the group and the
// user set in the child before the program starts.
std::unique_ptr<QProcess> startProgramAs(const UnprivilegedUser& user, const QString& program, const QStringList& args,
                                         const QProcessEnvironment& env);
RunResult runProgramAs(const UnprivilegedUser& user, const QString& program, const QStringList& args,
                       const QProcessEnvironment& env, int timeoutMs);

// Sends the signal to the test's own child `p`, and to nothing else: the child must still be
// running, with a pid of its own (never 0 or -1, which would reach the whole process group or
// every process), and be this test's child. The check and the signal go through a pidfd, so a
// pid that ended and was given to another process in between cannot be hit.
::testing::AssertionResult signalChild(QProcess& p, int sig);

// True when the lines hold the expected ones in this order (other lines may come between).
::testing::AssertionResult linesInOrder(const QStringList& lines, const QStringList& expected);

// A virtual X server (Xvfb) for the length of a test, and what its windows look like as the
// X server sees them: the titles exactly as Qt set them, and their stacking.
class XServer {
public:
    XServer();  // starts Xvfb on a free display; ok() tells whether it answered
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool ok() const { return !display_.isEmpty(); }
    QString display() const { return display_; }  // ":<n>"
    QString error() const { return error_; }

    struct Window {
        QString id;
        QString name;
        bool viewable = false;
    };
    // The children of the root window, top-most first.
    QList<Window> windows() const;
    // Waits until the windows satisfy the condition; false after the time-out.
    bool waitFor(const std::function<bool(const QList<Window>&)>& condition, int timeoutMs) const;
    // The viewable windows named exactly so.
    static QList<Window> viewable(const QList<Window>& all, const QString& name);

private:
    QString run(const QStringList& args) const;
    QProcess xvfb_;
    QString display_;
    QString error_;
};

}  // namespace kvtest
