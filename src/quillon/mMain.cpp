#include "mMain.h"

#include "app_start.h"
#include "dialogs.h"
#include "qt_dialogs.h"
#include "files/filecopy.h"
#include "frmQuillon.h"
#include "ini.h"
#include "kv_log.h"
#include "program.h"
#include "signal_watch.h"
#include "single_instance.h"
#include "stop.h"
#include "sysfile.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quillon {

namespace {

// True when the program runs without a screen: every message then goes to the log and the
// help goes to standard output, so that nothing waits for a person.
bool g_headless = false;

void logLine(const QString& text)
{
    try {
        kv::WriteLog(logText(text), program().logPath, QString(), true);
    } catch (const kv::AppError& e) {
        kv::printError("quillon", e.text());
        kv::printError("quillon", text);
    }
}

// The lock of the program folder itself, by its real path: every run takes it, whether it was
// started from a desktop session or from cron, through a link to the folder or as another user;
// only one holds it at a time. A file <folder>/<executable>.LCK readable by all, locked with
// flock for the life of the process (the system lets it go when the process ends, however).
class FolderLock {
public:
    enum class State { Held, Busy, Unavailable };

    FolderLock(const QString& folder, const QString& exeName)
    {
        const QString real = QFileInfo(folder).canonicalFilePath();
        path_ = (real.isEmpty() ? folder : real) + QLatin1Char('/') + exeName + QStringLiteral(".LCK");
        fd_ = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd_ < 0) {
            problem_ = kv::errnoText(errno);
            return;
        }
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0)
            state_ = State::Held;
        else if (errno == EWOULDBLOCK)
            state_ = State::Busy;
        else
            problem_ = kv::errnoText(errno);
    }
    ~FolderLock()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    State state() const { return state_; }
    const QString& path() const { return path_; }
    const QString& problem() const { return problem_; }

private:
    int fd_ = -1;
    State state_ = State::Unavailable;
    QString path_;
    QString problem_;
};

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
    program().scratchJournalPath = base + QStringLiteral(".TMPBD");
    program().historyPath = base + QStringLiteral(".Historial.jsonl");
}

QString logText(const QString& text)
{
    static const QRegularExpression breaks(QStringLiteral("[\\r\\n]+"));
    QString line = text;
    return line.replace(breaks, QStringLiteral(" "));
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

bool Cfg_Exs(const QString& name, QString* problem)
{
    const QString wanted = trimBlanks(name).toUpper();
    // The file is read once, whatever the length of the list.
    const kv::IniFile ini = kv::IniFile::load(program().iniPath);
    if (ini.state() == kv::IniFile::State::Unreadable) {
        if (problem) *problem = ini.error();
        return false;
    }
    for (int i = 0;; ++i) {
        const QString stored = ini.value(QStringLiteral("Cfgs"), QStringLiteral("Cfg") + QString::number(i)).value_or(QString()).toUpper();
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
    // A file-size limit (ulimit -f) makes a write that would pass it fail with EFBIG, which the
    // run reports as it reports a full disk, instead of ending the process with SIGXFSZ in the
    // middle of a write, without its "Resultado" line.
    std::signal(SIGXFSZ, SIG_IGN);

    // The whole command line, as one text.
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const QString commandLine = args.join(u' ');

    // Without a screen an unattended run (and the help) uses the offscreen platform; the window
    // alone cannot work there.
    Program parsed;
    readCommandLine(commandLine, parsed);
    switch (kv::chooseScreen(parsed.batch || parsed.help)) {
    case kv::Screen::Missing:
        kv::printError("quillon", QStringLiteral("no hay pantalla; para una copia desatendida use: quillon B:<Cfg>"));
        return ExitNoDisplay;
    case kv::Screen::Offscreen: g_headless = true; break;
    case kv::Screen::Display: break;
    }
    kv::dropPlatformNoise();

    QApplication app(argc, argv);
    kv::installQtDialogs();
    QApplication::setApplicationName(QStringLiteral("quillon"));
    kv::installToolkitTranslations();
    // Boxes without a title of their own show the program's name. It is not set as the
    // application's display name, which would be appended to every window title on X11.
    kv::setDefaultTitle(QStringLiteral("Quillon"));
    QApplication::setQuitOnLastWindowClosed(false);

    const QString folder = kv::resolveProgramFolder("QUILLON_HOME", QStringLiteral("quillon"));
    kv::setProgramFolder(folder);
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

    // One run per program folder, whoever started it and by whatever path.
    const FolderLock folderLock(folder, QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
    if (folderLock.state() == FolderLock::State::Busy) {
        const QString why = QStringLiteral("otra ejecución de Quillon trabaja en la carpeta ") + QFileInfo(folderLock.path()).absolutePath();
        if (parsed.batch)
            logLine(QStringLiteral("No se ejecuta la copia desatendida de \"") + parsed.config + QStringLiteral("\": ") + why);
        else
            kv::printError("quillon", QStringLiteral("no se abre la ventana: ") + why);
        return ExitAlreadyRunning;
    }

    // 2, 3. The start line.
    logLine(QStringLiteral("--Inicio Quillon--"));
    if (instance.state() == kv::SingleInstance::State::Unchecked)
        logLine(QStringLiteral("No se puede comprobar si Quillon ya está en marcha (") + instance.problem() +
                QStringLiteral("); se sigue sin comprobarlo"));
    if (folderLock.state() == FolderLock::State::Held)
        // Only the one copy at work in this folder may take away what an earlier one left.
        fileio::setPartJournal(program().tempJournalPath);
    else
        logLine(QStringLiteral("No se puede tomar el bloqueo ") + folderLock.path() + QStringLiteral(" (") + folderLock.problem() +
                QStringLiteral("); no se borra nada de lo que dejaron otras ejecuciones"));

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
    // A termination request is logged at once, closes the window the normal way (or the help
    // box, which ends the process), and ends the process with status 1 when the program has not
    // ended by itself within kStopGraceSecs. A box that waits for an answer would hold the run
    // it was opened from: it is closed unanswered.
    kv::SignalWatch::Options signalOptions;
    signalOptions.graceSecs = kStopGraceSecs;
    kv::SignalWatch watch(
        signalOptions,
        [](int sig) { logLine(QStringLiteral("Recibida la señal ") + kv::signalName(sig) + QStringLiteral(": Quillon se detiene")); },
        [&window, helpOnly](int) {
            if (helpOnly) {
                QCoreApplication::exit(0);  // leaves the box's loop too
            } else {
                kv::closeModalDialogs();
                window.close();
            }
        },
        [](int sig) {
            logLine(QStringLiteral("Quillon no terminó en ") + QString::number(kStopGraceSecs) +
                    QStringLiteral(" segundos tras la señal ") + kv::signalName(sig) +
                    QStringLiteral(": se termina el proceso"));
            return int(ExitRunFailed);
        });
    window.NoEsReg = p.noRegistry;

    if (p.batch) {
        QString unreadable;
        if (!Cfg_Exs(p.config, &unreadable)) {
            if (unreadable.isEmpty())
                Msg_Dsp(QStringLiteral("La configuración \"") + p.config + QStringLiteral("\" no existe en ") +
                            QDir::toNativeSeparators(p.iniPath) + QStringLiteral("."),
                        kv::MsgInformation, QString());
            else
                Msg_Dsp(QStringLiteral("No se ejecuta la configuración \"") + p.config + QStringLiteral("\": no se puede leer ") +
                            kv::shownPath(p.iniPath) + QStringLiteral(": ") + unreadable,
                        kv::MsgCritical, QString());
            return ExitNoConfig;
        }
        window.vcpCfg = p.config;
        window.show();
        window.Form_Load();
        bool ok = false;
        // Settings that cannot work stop the run before anything is backed up.
        const QString wrong = window.isUnloaded() ? QString() : window.Cfg_Chk();
        if (!wrong.isEmpty()) {
            Msg_Dsp(wrong + QStringLiteral(": no se hace ninguna copia"), kv::MsgCritical, QString());
            window.close();
            logLine(QStringLiteral("Resultado: ninguna copia, la configuración no es válida (estado de salida 2)"));
            return ExitNoConfig;
        }
        if (!window.isUnloaded()) {
            // One connection per run: the window connects as it loads, unless the login is
            // the INI file's ("R").
            if (!kv::stopRequested() && window.NoEsReg) window.Conectar(window.vcpSvr);
            ok = Exe_Bakup(window);
        }
        window.close();
        const int status = ok && !p.criticalReported && !kv::stopRequested() ? ExitOk : ExitRunFailed;
        logLine(QStringLiteral("Resultado: %1 de %2 bases correctas (estado de salida %3)").arg(p.basesOk).arg(p.basesTotal).arg(status));
        return status;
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
