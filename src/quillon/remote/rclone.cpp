/*
 * Runs rclone as a child process and turns how it ended into an RcloneResult. Rclone::run first
 * resolves the executable with program, checks the configuration path with checkConfig, and builds
 * the command line with arguments. It then starts the child in its own process group and polls it
 * every 50 ms. Standard output goes to the caller's sink or into a capped buffer, and standard
 * error goes to LogReader. A refused output, a stop request or a passed deadline makes endProcess
 * end the group. The exit status and LogReader's text then decide the end kind and a reason in
 * Spanish, worded by describe after scrub masks credentials.
 */
#include "rclone.h"

#include "ownfile.h"
#include "stop.h"
#include "sysfile.h"
#include "textcodec.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <optional>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace quillon {

namespace {

// How often the wait looks at the deadline and the stop request, and lets the window's events run.
constexpr int kPollMs = 50;
// A line of rclone's log longer than this is cut (its statistics take a few hundred bytes).
constexpr qsizetype kMaxLogLine = 64 * 1024;

// Forces at least one second and adds the unit: 30 gives "30s", while 0 or a negative value gives
// "1s".
QString seconds(int s) { return QString::number(std::max(1, s)) + QLatin1Char('s'); }

// rclone's log on its standard error: JSON lines (--use-json-log), and the plain lines that
// rclone writes on its way out ("Failed to copyto: …") or for a command line it refuses.
class LogReader {
public:
    // progress may be empty; statistics lines are then parsed but not reported.
    explicit LogReader(const std::function<void(qint64, qint64)>& progress) : progress_(progress) {}

    // Bytes arrive in arbitrary chunks, so a line is only handled at its '\n'; any partial line
    // waits in pending_ for the next call.
    void feed(const QByteArray& bytes)
    {
        for (const char c : bytes) {
            if (c == '\n') {
                // An overlong line was already handed on when it passed the limit, so its
                // remainder up to the newline is dropped.
                if (!skipping_) line(pending_);
                pending_.clear();
                skipping_ = false;
            } else if (!skipping_) {
                pending_.append(c);
                // The first kMaxLogLine + 1 bytes of a long line are handed on once; skipping_
                // then discards the rest of that line.
                if (pending_.size() > kMaxLogLine) {
                    line(pending_);
                    pending_.clear();
                    skipping_ = true;
                }
            }
        }
    }
    // Handles a final line that rclone ended without a newline.
    void finish()
    {
        if (!pending_.isEmpty() && !skipping_) line(pending_);
        pending_.clear();
    }

    // rclone's own words for what went wrong: its summary when it wrote one, else its last error.
    QString text() const { return summary_.isEmpty() ? lastError_ : summary_; }

private:
    // A line is read as JSON only when it starts with '{' and parses to a non-empty object;
    // anything else, including broken JSON, goes to plain.
    void line(const QByteArray& raw)
    {
        const QByteArray bytes = raw.trimmed();
        if (bytes.isEmpty()) return;
        if (bytes.startsWith('{')) {
            const QJsonObject o = QJsonDocument::fromJson(bytes).object();
            if (!o.isEmpty()) {
                json(o);
                return;
            }
        }
        plain(kv::bytesToText(bytes));
    }

    void json(const QJsonObject& o)
    {
        const QJsonObject stats = o.value(QLatin1String("stats")).toObject();
        if (!stats.isEmpty() && progress_) {
            // JSON numbers arrive as doubles, and a missing field counts as 0.
            const qint64 done = qint64(stats.value(QLatin1String("bytes")).toDouble());
            const qint64 total = qint64(stats.value(QLatin1String("totalBytes")).toDouble());
            progress_(done, total);
        }
        const QString level = o.value(QLatin1String("level")).toString();
        // Only error, critical and fatal entries are kept; each one replaces the previous, so
        // lastError_ holds the last.
        if (level != QLatin1String("error") && level != QLatin1String("critical") && level != QLatin1String("fatal")) return;
        QString msg = o.value(QLatin1String("msg")).toString().trimmed();
        // rclone's note that it will not try again says nothing of the reason.
        if (msg.isEmpty() || msg.startsWith(QLatin1String("Fatal error received"))) return;
        // Strips rclone's retry prefix: "Attempt 3/3 failed with 1 errors and: couldn't connect"
        // becomes "couldn't connect".
        static const QRegularExpression attempt(QStringLiteral("^Attempt \\d+/\\d+ failed with \\d+ errors? and: "));
        msg.remove(attempt);
        const QString object = o.value(QLatin1String("object")).toString();
        // The object the error concerns, when given, is prefixed, as in "a.zip: msg".
        lastError_ = object.isEmpty() ? msg : object + QStringLiteral(": ") + msg;
    }

    void plain(QString text)
    {
        // Removes a leading "YYYY/MM/DD HH:MM:SS[.fraction] " stamp before the prefixes are
        // checked.
        static const QRegularExpression stamp(QStringLiteral("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d(?:\\.\\d+)? "));
        text.remove(stamp);
        text = text.trimmed();
        // Summary lines take priority in text() over the last error, and a later summary replaces
        // an earlier one.
        if (text.startsWith(QLatin1String("Failed to ")) || text.startsWith(QLatin1String("Error: ")) ||
            text.startsWith(QLatin1String("Fatal error: "))) {
            summary_ = text;
        } else if (text.startsWith(QLatin1String("ERROR : ")) || text.startsWith(QLatin1String("CRITICAL: "))) {
            // Keeps the text after the first colon: "ERROR : a.zip: failed" gives "a.zip: failed".
            lastError_ = text.mid(text.indexOf(QLatin1Char(':')) + 1).trimmed();
        }
    }

    std::function<void(qint64, qint64)> progress_;
    // pending_ holds the current unfinished line; skipping_ is true while the rest of an overlong
    // line is being discarded.
    QByteArray pending_;
    bool skipping_ = false;
    QString summary_;
    QString lastError_;
};

// Ends rclone and whatever it started: SIGTERM to its process group, SIGKILL after the grace.
void endProcess(QProcess& p)
{
    const qint64 pid = p.processId();
    // A process that never started, or has no pid, is left alone.
    if (pid <= 0) return;
    auto signal = [pid](int sig) {
        // The negative pid signals the whole group that the child created with setpgid. If that
        // fails, only the process itself is signalled.
        if (::kill(-pid_t(pid), sig) != 0) ::kill(pid_t(pid), sig);
    };
    signal(SIGTERM);
    // After SIGTERM, rclone has kGraceMs to exit before SIGKILL; the second wait's result is not
    // used.
    if (p.waitForFinished(Rclone::kGraceMs)) return;
    signal(SIGKILL);
    p.waitForFinished(Rclone::kGraceMs);
}

}  // namespace

// Resolution order: an empty setting searches PATH for "rclone"; a name without "/" searches PATH
// for that name; a path with "/" must be absolute. On failure, fail fills why when it is given and
// returns an empty string.
QString Rclone::program(QString* why) const
{
    auto fail = [why](const QString& text) {
        if (why) *why = text;
        return QString();
    };
    const QString setting = settings_.executable.trimmed();
    if (kv::hasControlChars(setting)) return fail(QStringLiteral("El ajuste Rclone tiene caracteres de control: valor dañado"));
    QString path;
    if (setting.isEmpty()) {
        path = QStandardPaths::findExecutable(QStringLiteral("rclone"));
        if (path.isEmpty()) return fail(QStringLiteral("No se encuentra rclone en el PATH: instálelo o indique su ruta en el ajuste Rclone"));
    } else if (!setting.contains(QLatin1Char('/'))) {
        path = QStandardPaths::findExecutable(setting);
        if (path.isEmpty()) return fail(QStringLiteral("No se encuentra «%1» (ajuste Rclone) en el PATH").arg(kv::printable(setting)));
    } else if (!QDir::isAbsolutePath(setting)) {
        return fail(QStringLiteral("La ruta de rclone «%1» (ajuste Rclone) debe ser absoluta").arg(kv::shownPath(setting)));
    } else {
        path = setting;
    }
    // The program a person named may be a link (a packaged rclone often is); what it reaches
    // must be a program.
    const QFileInfo fi(path);
    // QFileInfo follows links, so a link to an executable passes; the absolute path of the named
    // file is returned.
    if (!fi.exists()) return fail(QStringLiteral("No existe rclone en %1 (ajuste Rclone)").arg(kv::shownPath(path)));
    if (!fi.isFile() || !fi.isExecutable())
        return fail(QStringLiteral("%1 (ajuste Rclone) no es un programa ejecutable").arg(kv::shownPath(path)));
    return fi.absoluteFilePath();
}

// An empty setting is accepted, and arguments then passes no --config. The result is empty when
// the setting is usable, otherwise the reason.
QString Rclone::checkConfig() const
{
    const QString config = settings_.config.trimmed();
    if (config.isEmpty()) return {};
    if (kv::hasControlChars(config)) return QStringLiteral("El ajuste RcloneConf tiene caracteres de control: valor dañado");
    if (!QDir::isAbsolutePath(config))
        return QStringLiteral("La ruta de la configuración de rclone «%1» (ajuste RcloneConf) debe ser absoluta").arg(kv::shownPath(config));
    const QFileInfo fi(config);
    if (!fi.exists())
        return QStringLiteral("No existe la configuración de rclone %1 (ajuste RcloneConf)").arg(kv::shownPath(config));
    if (!fi.isFile())
        return QStringLiteral("La configuración de rclone %1 (ajuste RcloneConf) no es un archivo").arg(kv::shownPath(config));
    return {};
}

QStringList Rclone::arguments(const RcloneCall& call) const
{
    // Order: command, the caller's flags, the config, the fixed flags, then "--" and the operands,
    // so an operand starting with "-" is not read as a flag.
    QStringList args{call.command};
    args << call.flags;
    const QString config = settings_.config.trimmed();
    if (!config.isEmpty()) args << QStringLiteral("--config") << config;
    // Never a question on a terminal: an encrypted configuration without its password fails.
    args << QStringLiteral("--ask-password=false") << QStringLiteral("--use-json-log") << QStringLiteral("--log-level")
         << QStringLiteral("NOTICE");
    // Every timeout and retry count is at least 1: a retries setting of 0 is passed as "1".
    args << QStringLiteral("--contimeout") << seconds(settings_.connectTimeoutSecs) << QStringLiteral("--timeout")
         << seconds(settings_.idleTimeoutSecs) << QStringLiteral("--low-level-retries")
         << QString::number(std::max(1, settings_.lowLevelRetries)) << QStringLiteral("--retries")
         << QString::number(std::max(1, settings_.retries));
    // Statistics every 500 ms, logged at NOTICE, reach the JSON log that LogReader reads progress
    // from.
    if (call.progress)
        args << QStringLiteral("--stats") << QStringLiteral("500ms") << QStringLiteral("--stats-log-level") << QStringLiteral("NOTICE");
    args << QStringLiteral("--") << call.operands;
    return args;
}

RcloneResult Rclone::run(const RcloneCall& call) const
{
    RcloneResult r;
    QString why;
    const QString exe = program(&why);
    if (exe.isEmpty()) {
        r.reason = why;
        return r;
    }
    if (const QString bad = checkConfig(); !bad.isEmpty()) {
        r.reason = bad;
        return r;
    }
    // A run already stopped or out of time starts nothing.
    if (kv::stopRequested() || call.deadline.hasExpired()) {
        r.end = kv::stopRequested() ? RcloneEnd::Stopped : RcloneEnd::TimedOut;
        r.reason = r.end == RcloneEnd::Stopped ? QStringLiteral("No se inició rclone: se pidió detener el trabajo")
                                               : QStringLiteral("No se inició rclone: se agotó el tiempo máximo");
        return r;
    }
    QProcess p;
    p.setProgram(exe);
    p.setArguments(arguments(call));
    // Without input, standard input is the null device, so a read from it sees end of file.
    // Otherwise the input is written after start and the channel is closed.
    if (call.input.isEmpty()) p.setStandardInputFile(QProcess::nullDevice());
    const pid_t parent = ::getpid();
    // Runs in the child before exec. Its own process group lets endProcess signal rclone and
    // everything it starts.
    p.setChildProcessModifier([parent] {
        ::setpgid(0, 0);
        // rclone does not outlive the program: a program killed outright takes it along.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, the child exits with 127 instead of running
        // without a parent.
        if (::getppid() != parent) ::_exit(127);
        kv::closeInheritedDescriptorsOnExec();
    });
    p.start();
    if (!p.waitForStarted(10000)) {
        r.reason = QStringLiteral("No se pudo iniciar rclone (%1): %2").arg(kv::shownPath(exe), p.errorString());
        return r;
    }
    if (!call.input.isEmpty()) {
        p.write(call.input);
        p.closeWriteChannel();
    }

    LogReader log(call.progress);
    QString refused;  // why the output was not taken
    // The first refusal stops any further output from being taken, while standard error is still
    // read. With outputLimit 1000, 900 bytes held and 200 arriving, the output is refused and the
    // buffer keeps its 900.
    auto drain = [&] {
        const QByteArray out = p.readAllStandardOutput();
        if (!out.isEmpty() && refused.isEmpty()) {
            if (call.output) {
                if (!call.output(out)) refused = QStringLiteral("se dejó de leer lo que enviaba rclone");
            } else if (r.output.size() + out.size() > call.outputLimit) {
                refused = QStringLiteral("rclone respondió con más de %1").arg(kv::sizeLimitText(call.outputLimit));
            } else {
                r.output += out;
            }
        }
        log.feed(p.readAllStandardError());
    };

    QElapsedTimer sinceEvents;
    sinceEvents.start();
    std::optional<RcloneEnd> ended;  // when the program ended rclone
    for (;;) {
        // Events are processed at most once every kPollMs, and only when an application object
        // exists.
        if (QCoreApplication::instance() && sinceEvents.elapsed() >= kPollMs) {
            QCoreApplication::processEvents();
            sinceEvents.restart();
        }
        if (p.state() == QProcess::NotRunning) break;
        // (A deadline that never passes has no remaining time: -1.)
        const qint64 left = call.deadline.isForever() ? kPollMs : std::clamp<qint64>(call.deadline.remainingTime(), 0, kPollMs);
        p.waitForReadyRead(int(left));
        drain();
        // Precedence is refused output, then a stop request, then the deadline.
        if (!refused.isEmpty()) ended = RcloneEnd::Failed;
        else if (kv::stopRequested()) ended = RcloneEnd::Stopped;
        else if (call.deadline.hasExpired()) ended = RcloneEnd::TimedOut;
        if (ended) {
            endProcess(p);
            break;
        }
    }
    // A zero wait collects the exit status, and the final drain picks up bytes left after the
    // loop.
    p.waitForFinished(0);
    drain();
    log.finish();
    // -1 when rclone crashed or is still running after endProcess.
    r.exitCode = p.exitStatus() == QProcess::NormalExit && p.state() == QProcess::NotRunning ? p.exitCode() : -1;
    r.rcloneText = scrub(log.text());
    const QString own = r.rcloneText.isEmpty() ? QString() : QStringLiteral(" (rclone: %1)").arg(r.rcloneText);
    if (!ended) {
        // Without an ending forced by the program, the exit code alone decides Ok or Failed.
        r.end = r.exitCode == 0 ? RcloneEnd::Ok : RcloneEnd::Failed;
        if (!r.ok()) r.reason = describe(r.exitCode, r.rcloneText);
    } else {
        r.end = *ended;
        switch (*ended) {
        case RcloneEnd::Stopped: {
            const QString signal = kv::stopSignalName();
            r.reason = (signal.isEmpty() ? QStringLiteral("Se detuvo rclone a petición del usuario")
                                         : QStringLiteral("Se detuvo rclone al recibir %1").arg(signal)) + own;
            break;
        }
        case RcloneEnd::TimedOut:
            r.reason = QStringLiteral("El remoto no terminó en el tiempo máximo: se detuvo rclone") + own;
            break;
        default:
            r.reason = QStringLiteral("Se detuvo rclone: %1").arg(refused) + own;
            break;
        }
    }
    // A result that counts as ok reports exit code 0.
    if (r.ok()) r.exitCode = 0;
    return r;
}

// Groups are tested in order and the first match wins: a text with both "quota" and "timeout" is
// reported as a space problem. Matching is on the lower-cased text.
QString Rclone::describe(int exitCode, const QString& rcloneText)
{
    const QString t = rcloneText.toLower();
    auto has = [&t](std::initializer_list<const char*> words) {
        return std::any_of(words.begin(), words.end(), [&t](const char* w) { return t.contains(QLatin1String(w)); });
    };
    QString what;
    // rclone's status 8: the transfer limit (--max-transfer) was reached.
    if (exitCode == 8 || has({"max transfer limit", "quota", "no space left", "insufficient storage", "disk full",
                              "storage full", "entitytoolarge", "insufficient space"}))
        what = QStringLiteral("El remoto no tiene espacio o se superó su cuota");
    else if (has({"unable to authenticate", "authentication failed", "auth fail", "login incorrect", "invalidaccesskeyid",
                  "signaturedoesnotmatch", "access denied", "accessdenied", "unauthorized", "invalid_grant",
                  "invalid credentials", "530 login"}))
        what = QStringLiteral("El remoto rechazó las credenciales de la configuración de rclone");
    else if (has({"didn't find section in config file", "not found in config file", "config file not found"}))
        what = QStringLiteral("El remoto no está en la configuración de rclone (rclone config)");
    else if (has({"couldn't decrypt config", "unable to decrypt configuration", "configuration password"}))
        what = QStringLiteral("La configuración de rclone está cifrada y no se dio su contraseña");
    else if (has({"connection refused"}))
        what = QStringLiteral("El servidor del remoto rechazó la conexión");
    else if (has({"no such host", "name resolution", "temporary failure in name"}))
        what = QStringLiteral("No se encuentra el servidor del remoto");
    else if (has({"i/o timeout", "deadline exceeded", "timed out", "timeout"}))
        what = QStringLiteral("El remoto no respondió a tiempo");
    else if (has({"connection reset", "broken pipe", "unexpected eof", "connection lost", "eof", "closed network connection"}))
        what = QStringLiteral("Se cortó la conexión con el remoto");
    else if (has({"corrupted on transfer", "hash differ", "sizes differ", "md5 differ", "checksum"}))
        what = QStringLiteral("El archivo llegó dañado al remoto");
    else if (has({"permission denied", "forbidden", "read-only", "read only"}))
        what = QStringLiteral("El remoto no da permiso para la operación");
    else if (exitCode == 3 || exitCode == 4 || has({"not found", "doesn't exist", "does not exist", "no such file"}))
        what = QStringLiteral("No existe en el remoto");
    else if (exitCode == 1 && has({"unknown flag", "unknown command", "usage", "invalid argument"}))
        what = QStringLiteral("rclone no aceptó la orden (¿versión de rclone demasiado antigua?)");
    else if (exitCode < 0)
        what = QStringLiteral("rclone terminó de forma anormal");
    else
        what = QStringLiteral("rclone terminó con error (código %1)").arg(exitCode);
    // The words get rclone's own text, or the exit code when rclone wrote nothing.
    return rcloneText.isEmpty() ? what + QStringLiteral(" (rclone terminó con el código %1)").arg(exitCode)
                                : what + QStringLiteral(" (rclone: %1)").arg(rcloneText);
}

QString Rclone::scrub(const QString& text)
{
    static const QRegularExpression userInfo(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://)[^/@\\s]+@"));
    // Masks the value of any name containing pass, secret, token, key, credential or sas:
    // "access_key_id=ABC" becomes "access_key_id=***".
    static const QRegularExpression secret(
        QStringLiteral("\\b([A-Za-z_]*(?:pass|secret|token|key|credential|sas)[A-Za-z_]*)\\s*=\\s*(?:\"[^\"]*\"|'[^']*'|[^\\s,;&:]+)"),
        QRegularExpression::CaseInsensitiveOption);
    QString t = text;
    t.replace(userInfo, QStringLiteral("\\1***@"));
    t.replace(secret, QStringLiteral("\\1=***"));
    // Whitespace is collapsed to single spaces before the text is made printable and limited to
    // 1000.
    return kv::printable(t.simplified(), 1000);
}

}  // namespace quillon
