#pragma once
// quillon run as a process in its own program folder, with its own INI, log and registry file,
// and without a display.

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include "qt_print.h"

#include <gtest/gtest.h>
#include <functional>
#include <memory>

namespace apptest {

struct RunResult {
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;
};

// A virtual X server (Xvfb) for the length of a test, and what its windows look like as the
// X server sees them: the titles exactly as Qt set them, and their stacking.
class XServer {
public:
    XServer();   // starts Xvfb on a free display; ok() tells whether it answered
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool ok() const { return !display_.isEmpty(); }
    QString display() const { return display_; }   // ":<n>"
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

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override;

    // The environment of a server without a screen: no DISPLAY, no platform chosen; the
    // temporary folder is <home>/tmp.
    QProcessEnvironment environment() const;
    RunResult run(const QStringList& args, int timeoutMs = 60000) const;
    // Starts quillon without waiting for it.
    std::unique_ptr<QProcess> start(const QStringList& args, const QProcessEnvironment& env) const;

    QString home() const { return home_.path(); }
    QString iniPath() const { return home_.path() + QStringLiteral("/quillon.INI"); }
    QString logPath() const { return home_.path() + QStringLiteral("/quillon.LOG"); }
    QString registryPath() const { return home_.path() + QStringLiteral("/registry.reg"); }
    // The log's lines without their time stamps (every line must carry one).
    QStringList logMessages() const;
    void writeIni(const QString& section, const QString& key, const QString& value) const;
    QString readIni(const QString& section, const QString& key) const;
    // Waits until the log holds the line.
    bool waitForLogLine(const QString& line, int timeoutMs) const;
    // Waits until a log line starts with the text.
    bool waitForLogStart(const QString& start, int timeoutMs) const;
    // The suite's login in the registry file, encrypted with the suite's key.
    void writeRegistryLogin(const QString& user, const QString& password) const;
    // The named configuration with the given keys (listed in "Cfgs" as its only entry).
    void writeConfiguration(const QString& name, const QList<QPair<QString, QString>>& keys) const;
    // True when the lines appear in the log in this order (other lines may come between).
    ::testing::AssertionResult logInOrder(const QStringList& expected) const;
    // The names of the files directly in a folder, sorted.
    static QStringList filesIn(const QString& folder);

    QTemporaryDir home_;
};

}  // namespace apptest
