// The entry of tarvex: the command line, the shared start-up, then either the window or, for
// "/S" and "/P", the unattended run (no widget, no display needed); termination signals; the
// exit status.

#include "KV_Tarvex.h"
#include "app_start.h"
#include "body_file.h"
#include "error.h"
#include "exit_status.h"
#include "kv_log.h"
#include "names.h"
#include "ownfile.h"
#include "program_start.h"
#include "signal_watch.h"
#include "single_instance.h"
#include "stop.h"
#include "sysfile.h"
#include "unattended.h"

#include <QApplication>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>

namespace {

using namespace tarvex;

// Core dumps are turned off first thing; a failure is reported once the log can take the line.
struct CoreDumps {
    bool off = false;
    int error = 0;
    // The line for the log when they could not be turned off; empty when they are off.
    QString line() const
    {
        return off ? QString() : QStringLiteral("No se pudieron desactivar los volcados de memoria (core) del proceso: ") +
                                     kv::errnoText(error);
    }
};

// A termination request ends a run promptly with its line, or closes the window; a blocking read
// is interrupted (no SA_RESTART) so that a copy from a slow source lets it in at once. A program
// that has not ended within the grace time is ended with 128 + the signal; the line saying so
// goes to standard error and, when GrdLog was on, to the daily log.
std::unique_ptr<kv::SignalWatch> watchSignals(std::function<void(int)> end, const std::atomic<bool>& grdLog)
{
    kv::SignalWatch::Options options;
    options.restartCalls = false;
    return std::make_unique<kv::SignalWatch>(options, nullptr, std::move(end), [&grdLog, grace = options.graceSecs](int sig) {
        const QString line = kv::overdueLine(QStringLiteral("tarvex"), grace, sig);
        kv::printError("tarvex", line);
        if (grdLog) {
            try {
                kv::WriteLog(line, QString(), true);
            } catch (const kv::AppError&) {
            }
        }
        return int(kv::ExitSignalBase) + sig;
    });
}

// "/S" and "/P": one run, then the program ends with its status.
int runUnattended(bool dryRun, const CoreDumps& coreDumps)
{
    Unattended run(dryRun);
    // GrdLog as start-up read it, for the watcher thread.
    std::atomic<bool> grdLog{false};
    const auto watch = watchSignals([&run](int sig) { run.onSignal(sig); }, grdLog);
    run.start();
    grdLog = run.state().cfg.GrdLog;
    if (run.startupFailed()) return run.exitStatus();
    if (const QString line = coreDumps.line(); !line.isEmpty()) run.Log_Msg(line);
    QCoreApplication::exec();
    return run.exitStatus();
}

// The window: one per user and program folder; a second start brings the first to the front and
// ends.
int runWindow(const QString& folder, const CoreDumps& coreDumps)
{
    kv::SingleInstance instance(QStringLiteral("tarvex"), folder);
    if (instance.state() == kv::SingleInstance::State::Running) {
        instance.activateRunning();
        return kv::ExitOk;
    }
    KV_Tarvex window;
    QObject::connect(&instance, &kv::SingleInstance::activationRequested, &window, [&window] {
        window.showNormal();
        window.raise();
        window.activateWindow();
    });
    std::atomic<bool> grdLog{false};
    const auto watch = watchSignals([&window](int sig) { window.onSignal(sig); }, grdLog);
    window.show();
    window.Form_Load();
    grdLog = window.state().cfg.GrdLog;
    if (const QString line = coreDumps.line(); !line.isEmpty()) window.Log_Msg(line);
    if (instance.state() == kv::SingleInstance::State::Unchecked)
        window.Log_Msg(QStringLiteral("No se puede comprobar si tarvex ya está en marcha (") + instance.problem() +
                       QStringLiteral("); se sigue sin comprobarlo"));
    if (!window.ending()) QApplication::setQuitOnLastWindowClosed(true);
    QCoreApplication::exec();
    return window.exitStatus();
}

}  // namespace

int main(int argc, char** argv)
{
    // A run may hold a proxy's password (Proxy, ClaveProxy): a crash never writes it into a core
    // file. Off for the whole run, before anything is read.
    CoreDumps coreDumps;
    coreDumps.off = kv::disableCoreDumps();
    coreDumps.error = errno;

    // The command line, as one text: "/S" (blanks around it and case do not matter) is the
    // unattended run, "/P" the unattended dry run; nothing else has a meaning.
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const bool dryRun = isDryRunSwitch(args.join(u' '));
    const bool autoRun = dryRun || isAutoSwitch(args.join(u' '));

    // Before any thread is started.
    keepTransferBuffersInHeap();
    kv::ProgramStart start;
    start.name = "tarvex";
    start.homeVariable = "TARVEX_HOME";
    start.title = QStringLiteral("Tarvex");
    start.needs = autoRun ? kv::ProgramStart::Needs::NoWindow : kv::ProgramStart::Needs::Window;
    const kv::Started started = kv::startProgram(argc, argv, start);
    if (!started.app) {
        kv::printError("tarvex", QStringLiteral("no hay pantalla; para una actualización desatendida use: tarvex /S"));
        return kv::ExitNoDisplay;
    }
    return autoRun ? runUnattended(dryRun, coreDumps) : runWindow(started.folder, coreDumps);
}
