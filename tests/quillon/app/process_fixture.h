#pragma once
// quillon run as a process in its own program folder, with its own INI, log and registry file,
// and without a display.

#include "peer_process.h"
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

// quillon's unattended runs against the TDS peer on loopback, with the suite's login in the
// registry: the backup folder bak/, the copy folder copias/, and the configuration Noche.
class PeerJobTest : public ProcessTest {
protected:
    static inline const QString kLogin = QStringLiteral("sa");
    static inline const QString kPassword = QStringLiteral("Clave.9");

    void SetUp() override;

    // The program settings: only this machine is asked for servers, briefly; plus the lines given.
    void settings(const QByteArray& lines) const;
    // The peer, logging in with kLogin and kPassword, with the arguments given.
    static std::unique_ptr<kvtest::PeerProcess> peer(const QStringList& args);
    static QString server(const kvtest::PeerProcess& p) { return QStringLiteral("127.0.0.1,") + QString::number(p.port()); }
    // The configuration Noche against the peer: zip, delete, copy, no server prefix, 5 days; and the keys given.
    void job(const kvtest::PeerProcess& p, const QList<QPair<QString, QString>>& keys) const;
    RunResult runJob() const { return run({QStringLiteral("B:NOCHE")}, 120000); }
    QString log() const;
    // Waits until the peer has said the text on its standard error.
    static bool peerSaid(kvtest::PeerProcess& p, const QString& text, int timeoutMs = 20000);

    QString bak_;
    QString copias_;
};

}  // namespace apptest
