#include "mMain.h"

#include "dialogs.h"
#include "frmQuillon.h"
#include "ini.h"
#include "kv_log.h"
#include "program.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace quillon {

namespace {

// True when the program runs without a screen: every message then goes to the log and the
// help goes to standard output, so that nothing waits for a person.
bool g_headless = false;

const QString kInstanceMessage = QStringLiteral("ACTIVAR");

// The single-instance key: one per user and program folder, so that two installations (or
// tests side by side, each with its own folder) never see each other.
QString instanceKey(const QString& folder)
{
    const QByteArray id = QByteArray::number(::getuid()) + ':' + folder.toUtf8();
    return QStringLiteral("quillon-") + QString::fromLatin1(QCryptographicHash::hash(id, QCryptographicHash::Sha1).toHex().left(16));
}

// Asks a running instance to bring its window to the front. True when one answered.
bool activateRunningInstance(const QString& key)
{
    QLocalSocket socket;
    socket.connectToServer(key);
    if (!socket.waitForConnected(1000)) return false;
    socket.write(kInstanceMessage.toUtf8() + '\n');
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return true;
}

// Termination requests (SIGTERM, SIGINT) close the window the normal way.
int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &c, 1);
}

void closeOnSignals(QWidget* window)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
        char c;
        [[maybe_unused]] const auto n = ::read(g_signalPipe[0], &c, 1);
        window->close();
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

void logLine(const QString& text)
{
    try {
        kv::WriteLog(text, program().logPath, QString(), true);
    } catch (const kv::AppError& e) {
        std::fprintf(stderr, "quillon: %s\n", qPrintable(e.text()));
        std::fprintf(stderr, "quillon: %s\n", qPrintable(text));
    }
}

bool hasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace

Program& program()
{
    static Program p;
    return p;
}

void setProgramPaths(const QString& folder, const QString& exeName)
{
    const QString base = folder + QLatin1Char('/') + exeName;
    program().iniPath = base + QStringLiteral(".INI");
    program().logPath = base + QStringLiteral(".LOG");
    program().settingsPath = base + QStringLiteral(".Ajustes.INI");
}

QString trimBlanks(const QString& s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && s[b] == u' ') ++b;
    while (e > b && s[e - 1] == u' ') --e;
    return s.mid(b, e - b);
}

void Msg_Dsp(const QString& message, int style, const QString& title, QWidget* owner)
{
    if ((style & 0x70) == kv::MsgCritical) program().criticalReported = true;
    if (program().batch || g_headless) {
        logLine(message);
        return;
    }
    kv::dialogs().messageBox(owner, message, style, title);
}

QString Tkn_Get(QString& text, const QString& separator, bool keepBlanks, bool& isLast)
{
    if (!keepBlanks) text = trimBlanks(text);
    if (text.isEmpty()) {
        isLast = true;
        return QString();
    }
    QString token;
    const qsizetype at = separator.isEmpty() ? -1 : text.indexOf(separator);
    if (at < 0) {
        token = text;
        text.clear();
        isLast = true;
    } else {
        token = text.left(at);
        text = text.mid(at + separator.size());
        isLast = false;
    }
    if (!keepBlanks) {
        token = trimBlanks(token);
        text = trimBlanks(text);
    }
    return token;
}

bool Cfg_Exs(const QString& name)
{
    const QString wanted = trimBlanks(name).toUpper();
    for (int i = 0;; ++i) {
        const QString stored = kv::ReadIniValue(program().iniPath, QStringLiteral("Cfgs"), QStringLiteral("Cfg") + QString::number(i)).toUpper();
        if (stored.isEmpty()) return false;
        if (stored == wanted) return true;
    }
}

void readCommandLine(const QString& commandLine, Program& p)
{
    QString rest = commandLine.toUpper();
    bool isLast = false;
    for (;;) {
        const QString token = Tkn_Get(rest, QStringLiteral(" "), false, isLast);
        if (token.isEmpty()) break;
        switch (token.at(0).unicode()) {
        case u'B': {
            p.batch = true;
            const qsizetype colon = token.indexOf(u':');
            p.config = (colon < 0 ? token : token.mid(colon + 1)).toUpper();
            break;
        }
        case u'R':
            p.noRegistry = true;
            break;
        case u'?':
            p.help = true;
            break;
        default:
            break;  // any other parameter is ignored
        }
    }
}

QString helpText()
{
    return QStringLiteral("Parámetros:\r\n* B:<Cfg>  : en batch\r\n* R: No usar registro\r\n* ?: Esta ayuda");
}

int Main(int argc, char** argv)
{
    // The whole command line, as one text.
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const QString commandLine = args.join(u' ');

    // Without a screen an unattended run (and the help) uses the offscreen platform; the window
    // alone cannot work there.
    Program parsed;
    readCommandLine(commandLine, parsed);
    {
        const bool platformChosen = !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
        if (!platformChosen && !hasDisplay()) {
            if (!parsed.batch && !parsed.help) {
                std::fprintf(stderr, "quillon: no hay pantalla; para una copia desatendida use: quillon B:<Cfg>\n");
                return ExitNoDisplay;
            }
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        g_headless = qgetenv("QT_QPA_PLATFORM") == "offscreen";
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quillon"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quillon"));
    QApplication::setQuitOnLastWindowClosed(false);

    const QString folder = kv::resolveProgramFolder("QUILLON_HOME");
    kv::setProgramFolder(folder);
    kv::setIniReadBuffer(kv::kIniBufferQuillon);

    // 1. One instance per program folder: a second start brings the first to the front and ends.
    const QString key = instanceKey(folder);
    if (activateRunningInstance(key)) return ExitOk;
    QLocalServer instanceServer;
    if (!instanceServer.listen(key)) {
        QLocalServer::removeServer(key);  // left behind by an instance that ended abruptly
        instanceServer.listen(key);
    }

    // 2, 3. The paths and the start line.
    setProgramPaths(folder, QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
    logLine(QStringLiteral("--Inicio Quillon--"));

    // 4 to 6. The command line, read above.
    Program& p = program();
    p.help = parsed.help;
    p.batch = parsed.batch;
    p.noRegistry = parsed.noRegistry;
    p.config = parsed.config;

    frmQuillon window;
    QObject::connect(&instanceServer, &QLocalServer::newConnection, &window, [&instanceServer, &window] {
        while (QLocalSocket* s = instanceServer.nextPendingConnection()) {
            QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            window.showNormal();
            window.raise();
            window.activateWindow();
        }
    });
    closeOnSignals(&window);
    window.NoEsReg = p.noRegistry;

    if (p.batch) {
        if (!Cfg_Exs(p.config)) {
            Msg_Dsp(QStringLiteral("La configuración \"") + p.config + QStringLiteral("\" no existe."),
                    kv::MsgInformation, QString());
            return ExitNoConfig;
        }
        window.vcpCfg = p.config;
        window.show();
        window.Form_Load();
        bool ok = false;
        if (!window.isUnloaded()) {
            window.Conectar(window.vcpSvr);
            ok = Exe_Bakup(window);
        }
        window.close();
        return ok && !p.criticalReported ? ExitOk : ExitRunFailed;
    }

    if (p.help) {
        if (g_headless) {
            std::printf("%s\n", qPrintable(QString(helpText()).replace(QStringLiteral("\r\n"), QStringLiteral("\n"))));
            std::fflush(stdout);
        } else {
            kv::dialogs().messageBox(nullptr, helpText(), kv::MsgInformation, QStringLiteral("Parámetros"));
        }
        return ExitOk;
    }

    window.show();
    window.Form_Load();
    // The program lives as long as the window.
    QApplication::setQuitOnLastWindowClosed(true);
    if (window.isUnloaded()) return ExitOk;
    return app.exec();
}

}  // namespace quillon
