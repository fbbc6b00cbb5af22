#pragma once
// quillon run as a process in its own program folder, with its own INI, log and registry file,
// and without a display.

#include "program_process.h"
#include "qt_print.h"
#include "root_stand_in.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <memory>

namespace apptest {

using kvtest::RunResult;

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Every run's log is one a person can read: no empty line, nothing said twice.
    void TearDown() override;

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
    // Writes a file last modified some days ago (a candidate for the purge); its path.
    static QString oldFile(const QString& path, int daysAgo);

    QTemporaryDir home_;
    // When set, the runs see this folder as "/" (for the tests about the root).
    const kvtest::RootStandIn* rootStandIn_ = nullptr;
};

}  // namespace apptest
