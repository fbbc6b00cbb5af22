#include "mMain.h"

#include "dialogs.h"
#include "files/filecopy.h"
#include "frmQuillon.h"
#include "ini.h"
#include "kv_log.h"
#include "program.h"
#include "single_instance.h"
#include "stop.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace quillon {

namespace {

// True when the program runs without a screen: every message then goes to the log and the
// help goes to standard output, so that nothing waits for a person.
bool g_headless = false;

void logLine(const QString& text);

// Termination requests (SIGTERM, SIGINT, SIGHUP). The handler records the request (the long
// steps see it and end, cleaning up after themselves) and wakes a watcher thread, which logs it
// at once, has `end` run on the main thread (closing the window, or the help box), and ends the
// process with status 1 when the program has not ended by itself within kStopGraceSecs.
class SignalWatch {
public:
    SignalWatch(QObject* context, std::function<void()> end) : context_(context), end_(std::move(end))
    {
        if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
        s_pipe = pipe_[1];
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
        thread_ = std::thread([this] { watch(); });
    }

    // The program is ending by itself: the watcher goes.
    ~SignalWatch()
    {
        if (!thread_.joinable()) return;
        const char done = 0;
        [[maybe_unused]] const auto n = ::write(pipe_[1], &done, 1);
        thread_.join();
    }

private:
    static void onSignal(int sig)
    {
        kv::requestStop(sig);
        const char c = 1;
        [[maybe_unused]] const auto n = ::write(s_pipe, &c, 1);
    }

    // Reads one byte; false when the program ends (or the pipe fails).
    bool next(int timeoutMs)
    {
        pollfd p{pipe_[0], POLLIN, 0};
        for (;;) {
            const int r = ::poll(&p, 1, timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) return true;  // timed out: the caller decides
            char c = 0;
            if (r < 0 || ::read(pipe_[0], &c, 1) != 1 || c == 0) return false;
            return true;
        }
    }

    void watch()
    {
        if (!next(-1)) return;
        logLine(QStringLiteral("Recibida la señal ") + kv::stopSignalName() + QStringLiteral(": Quillon se detiene"));
        QMetaObject::invokeMethod(context_, end_, Qt::QueuedConnection);
        QDeadlineTimer deadline(kStopGraceSecs * 1000);
        while (!deadline.hasExpired()) {
            if (!next(int(qMax<qint64>(1, deadline.remainingTime())))) return;  // ended by itself
        }
        logLine(QStringLiteral("Quillon no terminó en %1 segundos tras la señal %2: se termina el proceso")
                    .arg(QString::number(kStopGraceSecs), kv::stopSignalName()));
        ::_exit(ExitRunFailed);
    }

    static inline int s_pipe = -1;
    QObject* context_;  // outlives the watch
    std::function<void()> end_;
    int pipe_[2] = {-1, -1};
    std::thread thread_;
};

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
    program().tempJournalPath = base + QStringLiteral(".TMP");
}

QString trimBlanks(const QString& s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && s[b] == u' ') ++b;
    while (e > b && s[e - 1] == u' ') --e;
    return s.mid(b, e - b);
}

bool isUnattended() { return program().batch || g_headless; }

void Msg_Dsp(const QString& message, int style, const QString& title, QWidget* owner)
{
    if ((style & 0x70) == kv::MsgCritical) program().criticalReported = true;
    if (isUnattended()) {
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
    // Boxes without a title of their own show the program's name. It is not set as the
    // application's display name, which would be appended to every window title on X11.
    kv::setDefaultTitle(QStringLiteral("Quillon"));
    QApplication::setQuitOnLastWindowClosed(false);

    const QString folder = kv::resolveProgramFolder("QUILLON_HOME");
    kv::setProgramFolder(folder);
    kv::setIniReadBuffer(kv::kIniBufferQuillon);
    setProgramPaths(folder, QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());

    // 1. One copy per user and program folder. A later start brings the running window to the
    // front and ends; an unattended run cannot do its job now, and says so.
    kv::SingleInstance instance(QStringLiteral("quillon"), folder);
    if (instance.state() == kv::SingleInstance::State::Running) {
        if (parsed.batch) {
            logLine(QStringLiteral("No se ejecuta la copia desatendida de \"") + parsed.config +
                    QStringLiteral("\": Quillon ya está en marcha para este usuario en la carpeta ") + folder);
            return ExitAlreadyRunning;
        }
        instance.activateRunning();
        return ExitOk;
    }

    // 2, 3. The start line.
    logLine(QStringLiteral("--Inicio Quillon--"));
    if (instance.state() == kv::SingleInstance::State::Unchecked)
        logLine(QStringLiteral("No se puede comprobar si Quillon ya está en marcha (") + instance.problem() +
                QStringLiteral("); se sigue sin comprobarlo"));
    else
        // Only the one copy at work in this folder may take away what an earlier one left.
        fileio::setPartJournal(program().tempJournalPath);

    // 4 to 6. The command line, read above.
    Program& p = program();
    p.help = parsed.help;
    p.batch = parsed.batch;
    p.noRegistry = parsed.noRegistry;
    p.config = parsed.config;

    frmQuillon window;
    // The help shows a box and never the window: a later start brings the box to the front,
    // and a termination request closes it, which ends the process. Otherwise both act on the
    // window: the front, and closing it the normal way.
    const bool helpOnly = p.help && !p.batch;
    QObject::connect(&instance, &kv::SingleInstance::activationRequested, &window, [&window, helpOnly] {
        QWidget* front = helpOnly ? QApplication::activeModalWidget() : &window;
        if (!front) return;
        if (!helpOnly) window.showNormal();
        front->raise();
        front->activateWindow();
    });
    SignalWatch watch(&window, [&window, helpOnly] {
        if (helpOnly)
            QCoreApplication::exit(0);  // leaves the box's loop too
        else
            window.close();
    });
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
            if (!kv::stopRequested()) window.Conectar(window.vcpSvr);
            ok = Exe_Bakup(window);
        }
        window.close();
        return ok && !p.criticalReported && !kv::stopRequested() ? ExitOk : ExitRunFailed;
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
