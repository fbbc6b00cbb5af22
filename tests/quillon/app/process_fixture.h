#pragma once
// quillon run as a process in its own program folder, with its own INI, log and registry file,
// and without a display.

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include "qt_print.h"

#include <gtest/gtest.h>

namespace apptest {

struct RunResult {
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;
};

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override;

    // The environment of a server without a screen: no DISPLAY, no platform chosen.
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

    QTemporaryDir home_;
};

}  // namespace apptest
