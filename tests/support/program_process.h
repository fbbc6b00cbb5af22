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
