#include "mMain.h"

#include "KV_Tarvex.h"
#include "app_start.h"
#include "body_file.h"
#include "dialogs.h"
#include "qt_dialogs.h"
#include "ini.h"
#include "kv_log.h"
#include "names.h"
#include "ownfile.h"
#include "program.h"
#include "signal_watch.h"
#include "single_instance.h"
#include "stop.h"
#include "sysfile.h"

#include <QApplication>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <memory>

namespace tarvex {

namespace {

// After a termination signal, the time the program has to end by itself before it is ended.
constexpr int kStopGraceSecs = 8;

}  // namespace

int Main(int argc, char** argv)
{
    // A run may hold a proxy's password (Proxy, ClaveProxy): a crash never writes it into a core
    // file. Off for the whole run, before anything is read.
    const bool coreDumpsOff = kv::disableCoreDumps();
    const int coreDumpsErrno = errno;

    // The command line, as one text: "/S" (blanks around it and case do not matter) is the
    // unattended run, "/P" the unattended dry run; nothing else has a meaning.
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const bool dryRun = isDryRunSwitch(args.join(u' '));
    const bool autoRun = dryRun || isAutoSwitch(args.join(u' '));

    // Without a screen the unattended run uses the offscreen platform; the window alone cannot
    // work there.
    if (kv::chooseScreen(autoRun) == kv::Screen::Missing) {
        kv::printError("tarvex", QStringLiteral("no hay pantalla; para una actualización desatendida use: tarvex /S"));
        return ExitNoDisplay;
    }
    kv::dropPlatformNoise();
    keepTransferBuffersInHeap();

    QApplication app(argc, argv);
    kv::installQtDialogs();
    QApplication::setApplicationName(QStringLiteral("tarvex"));
    kv::installToolkitTranslations();
    // Boxes without a title of their own show the program's name. It is not set as the
    // application's display name, which would be appended to the window's caption on X11.
    kv::setDefaultTitle(QStringLiteral("Tarvex"));
    QApplication::setQuitOnLastWindowClosed(false);

    const QString folder = kv::resolveProgramFolder("TARVEX_HOME", QStringLiteral("tarvex"));
    kv::setProgramFolder(folder);

    // One window per user and program folder: a second interactive start brings the first to
    // the front and ends. Unattended runs do not take part; the lock of the working folder keeps
    // their runs apart.
    std::unique_ptr<kv::SingleInstance> instance;
    if (!autoRun) {
        instance = std::make_unique<kv::SingleInstance>(QStringLiteral("tarvex"), folder);
        if (instance->state() == kv::SingleInstance::State::Running) {
            instance->activateRunning();
            return ExitOk;
        }
    }

    KV_Tarvex window;
    window.Auto = autoRun;
    window.Prueba = dryRun;
    if (instance) {
        QObject::connect(instance.get(), &kv::SingleInstance::activationRequested, &window, [&window] {
            window.showNormal();
            window.raise();
            window.activateWindow();
        });
    }

    // A termination request ends a run promptly with its line, or closes the window; a blocking
    // read is interrupted (no SA_RESTART) so that a copy from a slow source lets it in at once.
    // A program that has not ended within kStopGraceSecs is ended with 128 + the signal.
    kv::SignalWatch::Options signalOptions;
    signalOptions.restartCalls = false;
    signalOptions.graceSecs = kStopGraceSecs;
    // GrdLog as start-up read it, for the watcher thread.
    std::atomic<bool> grdLog{false};
    kv::SignalWatch watch(
        signalOptions, {}, [&window](int sig) { window.onSignal(sig); },
        [&grdLog](int sig) {
            const QString line = QStringLiteral("tarvex no terminó en ") + QString::number(kStopGraceSecs) +
                                 QStringLiteral(" segundos tras la señal ") + kv::signalName(sig) +
                                 QStringLiteral(": se termina el proceso");
            kv::printError("tarvex", line);
            if (grdLog) {
                try {
                    kv::WriteLog(line, QString(), true);
                } catch (const kv::AppError&) {
                }
            }
            return int(ExitSignalBase) + sig;
        });

    window.show();
    window.Form_Load();
    grdLog = window.cfg.GrdLog;
    if (window.startupFailed() && autoRun) return window.exitStatus();
    if (!coreDumpsOff)
        window.Log_Msg(QStringLiteral("No se pudieron desactivar los volcados de memoria (core) del proceso: ") +
                       kv::errnoText(coreDumpsErrno));
    if (instance && instance->state() == kv::SingleInstance::State::Unchecked)
        window.Log_Msg(QStringLiteral("No se puede comprobar si tarvex ya está en marcha (") + instance->problem() +
                       QStringLiteral("); se sigue sin comprobarlo"));
    if (!window.ending()) QApplication::setQuitOnLastWindowClosed(true);
    app.exec();
    return window.exitStatus();
}

}  // namespace tarvex
