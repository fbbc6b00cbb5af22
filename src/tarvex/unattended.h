#pragma once
// tarvex /S and /P: one update run with nobody watching. Its lines go to the daily log (with
// GrdLog), a message that would be a box is a line of the log, and the end of the run ends the
// program with the status a scheduler reads; a real run (not the dry run /P) also leaves
// tarvex.prom for monitoring (MetricasProm). No widget is made: the run needs no display.

#include "program_state.h"
#include "run_view.h"
#include "transport_hook.h"
#include "update_run.h"

#include <QObject>
#include <QString>

namespace tarvex {

class Unattended : public RunView {
public:
    // A run, or with dryRun the dry run; the factory gives the network transports (the program's
    // own unless a test passes another).
    explicit Unattended(bool dryRun, TransportFactory factory = {});
    ~Unattended() override;

    // The start-up and the run: the settings and the installed version (a failure ends the program
    // at once with ExitBadSettings, nothing done), an install left in the fix folder, then the run,
    // which ends the program when it ends.
    void start();
    // A termination signal (SIGTERM, SIGINT): the run ends promptly with its line.
    void onSignal(int signalNumber);

    // Start-up stopped at a setting: the program ends at once, without its event loop.
    bool startupFailed() const { return startupFailed_; }
    // The program has been told to end; exitStatus() is what the process returns.
    bool ending() const { return ending_; }
    int exitStatus() const { return exitStatus_; }
    const ProgramState& state() const { return state_; }
    UpdateRun& run() { return run_; }

    // RunView.
    void Log_Msg(const QString& text) override;
    void setStatus(const QString& text) override;
    void message(const QString& text, int style, const QString& title) override;
    void setDownloadAvailable(bool available) override;
    void runEnded(RunEnd end) override;
    void processEvents() override;

private:
    void startupFailure(const QString& description);
    // Ends the program with the status once control is back in the event loop (the run may end
    // inside a transport's event, or before the event loop runs).
    void endProgram(int status);
    // Writes tarvex.prom into MetricasProm (when set) for a run that ends with this status; false,
    // with the line logged and the run failed, when it cannot.
    bool writeRunMetrics(int status);

    const bool dryRun_;
    ProgramState state_;
    UpdateRun run_;
    QObject context_;  // the end's timer goes with this object
    bool startupFailed_ = false;
    bool ending_ = false;
    int exitStatus_ = 0;
    int signalNumber_ = 0;
    QString lastLogError_;
};

}  // namespace tarvex
