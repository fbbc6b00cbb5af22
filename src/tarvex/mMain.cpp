#include "mMain.h"

#include "KV_Tarvex.h"
#include "ini.h"
#include "names.h"
#include "program.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvex {

namespace {

const QByteArray kInstanceMessage = "ACTIVAR\n";

// The single-instance key: one per user and program folder, so that two installations (or
// tests side by side, each with its own folder) never see each other.
QString instanceKey(const QString& folder)
{
    const QByteArray id = QByteArray::number(::getuid()) + ':' + folder.toUtf8();
    return QStringLiteral("tarvex-") +
           QString::fromLatin1(QCryptographicHash::hash(id, QCryptographicHash::Sha1).toHex().left(16));
}

// Asks a running window to come to the front. True when one answered.
bool activateRunningInstance(const QString& key)
{
    QLocalSocket socket;
    socket.connectToServer(key);
    if (!socket.waitForConnected(1000)) return false;
    socket.write(kInstanceMessage);
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return true;
}

// Termination requests (SIGTERM, SIGINT) reach the window through its event loop.
int g_signalPipe[2] = {-1, -1};

void onSignal(int signo)
{
    const char c = char(signo);
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &c, 1);
}

void deliverSignals(KV_Tarvex* window)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
        char c = 0;
        if (::read(g_signalPipe[0], &c, 1) == 1) window->onSignal(int(c));
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART: a read that waits on a slow source returns, so that the run can end.
    sa.sa_flags = 0;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

bool hasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace

int Main(int argc, char** argv)
{
    // The command line, as one text: "/S" (blanks around it and case do not matter) is the
    // unattended run; nothing else has a meaning.
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const bool autoRun = isAutoSwitch(args.join(u' '));

    // Without a screen the unattended run uses the offscreen platform; the window alone cannot
    // work there.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !hasDisplay()) {
        if (!autoRun) {
            std::fprintf(stderr, "tarvex: no hay pantalla; para una actualización desatendida use: tarvex /S\n");
            return ExitNoDisplay;
        }
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tarvex"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tarvex"));
    QApplication::setQuitOnLastWindowClosed(false);

    const QString folder = kv::resolveProgramFolder("TARVEX_HOME");
    kv::setProgramFolder(folder);
    kv::setIniReadBuffer(kv::kIniBufferTarvex);

    // One window per program folder: a second interactive start brings the first to the front.
    // Unattended runs do not take part; the lock of the working folder keeps their runs apart.
    QLocalServer instanceServer;
    if (!autoRun) {
        const QString key = instanceKey(folder);
        if (activateRunningInstance(key)) return ExitOk;
        if (!instanceServer.listen(key)) {
            QLocalServer::removeServer(key);  // left behind by an instance that ended abruptly
            instanceServer.listen(key);
        }
    }

    KV_Tarvex window;
    window.Auto = autoRun;
    QObject::connect(&instanceServer, &QLocalServer::newConnection, &window, [&instanceServer, &window] {
        while (QLocalSocket* s = instanceServer.nextPendingConnection()) {
            QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            window.showNormal();
            window.raise();
            window.activateWindow();
        }
    });
    deliverSignals(&window);

    window.show();
    window.Form_Load();
    if (window.startupFailed() && autoRun) return window.exitStatus();
    if (!window.ending()) QApplication::setQuitOnLastWindowClosed(true);
    app.exec();
    return window.exitStatus();
}

}  // namespace tarvex
