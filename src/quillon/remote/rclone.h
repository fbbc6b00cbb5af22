#pragma once
// The rclone executable run for one operation on a remote: always an argument vector (never a
// shell), rclone's own flags from quillon's settings (its configuration file, its connection and
// idle time-outs, its retries), no prompt (rclone never asks for its configuration's password),
// its log read as JSON for the transfer's statistics and its reason when it fails.
//
// A run never outlives its bounds: when the operation's deadline passes, or the program is asked
// to stop (Cancelar, SIGTERM), rclone is sent SIGTERM and, after a grace, SIGKILL; the run then
// ends as TimedOut or Stopped. rclone gets a process group of its own, no descriptor of the
// program (kv::closeInheritedDescriptorsOnExec), and SIGTERM if the program dies first.
//
// No credential goes through here: rclone's configuration file holds them, and the arguments
// name only remotes and paths. rclone's own text is kept for the log with any user information
// of an address or a secret-looking parameter blotted out.

#include <QByteArray>
#include <QByteArrayView>
#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

#include <functional>

namespace quillon {

// quillon's settings for rclone.
struct RcloneSettings {
    QString executable;            // the setting Rclone; empty: "rclone" on the PATH
    QString config;                // RcloneConf; empty: rclone's own
    int connectTimeoutSecs = 30;   // --contimeout
    int idleTimeoutSecs = 300;     // --timeout: no byte in either direction for this long
    int lowLevelRetries = 10;      // --low-level-retries
    int retries = 3;               // --retries: the whole operation, again
};

// How a run of rclone ended.
enum class RcloneEnd {
    Ok,          // rclone ended with status 0 (and its output, if any, was taken whole)
    Failed,      // rclone reported a failure, or its output was refused
    TimedOut,    // the deadline passed: rclone was ended (or not started)
    Stopped,     // the program was asked to stop: rclone was ended (or not started)
    NotStarted   // no rclone to run (not found, not a program, a configuration file that is not one)
};

struct RcloneResult {
    RcloneEnd end = RcloneEnd::NotStarted;
    int exitCode = -1;         // rclone's status; -1 when it did not end by itself
    QByteArray output;         // its standard output, when the call does not stream it
    QString rcloneText;        // rclone's own words for the failure, on one line
    QString reason;            // the failure in one Spanish line, rclone's own words at its end
    bool ok() const { return end == RcloneEnd::Ok; }
};

// One operation.
struct RcloneCall {
    QString command;                  // "copyto", "lsjson", ...
    QStringList flags;                // the command's own flags
    QStringList operands;             // paths and remotes, after "--": never taken for a flag
    QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever);
    // The transfer's statistics (bytes so far, bytes in all), about twice a second.
    std::function<void(qint64 done, qint64 total)> progress;
    // Standard output as it comes, for output of any size (a download); returning false ends
    // the run as Failed. Without it the output is kept, up to outputLimit bytes.
    std::function<bool(QByteArrayView)> output;
    qint64 outputLimit = 64LL << 20;
    QByteArray input;                 // written to its standard input (empty: none)
};

class Rclone {
public:
    // How long rclone has to end after SIGTERM before it is killed.
    static constexpr int kGraceMs = 3000;

    explicit Rclone(RcloneSettings settings) : settings_(std::move(settings)) {}
    const RcloneSettings& settings() const { return settings_; }

    // The program to run: the setting's path (absolute, or a bare name looked up on the PATH),
    // else "rclone" on the PATH. Empty, with *why saying why in Spanish, when there is none.
    QString program(QString* why) const;
    // Whether the configuration file, when the setting names one, is a regular file: "" when it
    // is, else why not in Spanish.
    QString checkConfig() const;

    // The whole argument vector of a call (the program's name apart).
    QStringList arguments(const RcloneCall& call) const;

    // Runs one operation to its end, its deadline or a stop request. Lets the application's
    // pending events run while it waits, so that a window stays alive and Cancelar is heard.
    RcloneResult run(const RcloneCall& call) const;

    // A failure of rclone in one Spanish line: what it means for the person who reads the log,
    // then rclone's own words, "(rclone: …)".
    static QString describe(int exitCode, const QString& rcloneText);
    // rclone's text made fit for the log: one line, user information in addresses and
    // secret-looking parameters ("pass=…", "secret_access_key=…") replaced with "***".
    static QString scrub(const QString& text);

private:
    RcloneSettings settings_;
};

}  // namespace quillon
