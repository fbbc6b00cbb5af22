/*
 * Runs the build's programs as child processes for tests. startProgram and finishProgram are the
 * two halves that runProgram combines; the "As" variants do the same after the child drops to the
 * user from unprivilegedUser(), and giveTo must run first so that user can reach the test's
 * folders. signalChild checks ancestry through a pidfd before signalling, linesInOrder asserts
 * ordering in output, and XServer runs Xvfb and reads its windows through xwininfo. The start
 * functions wait up to ten seconds for the process to begin, never for it to end.
 */
#include "program_process.h"

#include "test_util.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <QDirIterator>
#include <unistd.h>

namespace kvtest {

QProcessEnvironment serverEnvironment(const QString& tmpDir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without these, a program that tries to open a window fails as it would under a scheduler
    // instead of reaching the tester's desktop.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.insert(QStringLiteral("TMPDIR"), tmpDir);
    return env;
}

std::unique_ptr<QProcess> startProgram(const QString& program, const QStringList& args, const QProcessEnvironment& env)
{
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env);
    p->setProgram(programPath(program));
    p->setArguments(args);
    p->start();
    p->waitForStarted(10000);
    return p;
}

RunResult finishProgram(QProcess& p, int timeoutMs)
{
    RunResult r;
    // On time-out the process is killed and finished stays false, so a caller can tell a hang from
    // a normal exit.
    r.finished = p.waitForFinished(timeoutMs);
    if (!r.finished) {
        p.kill();
        p.waitForFinished(3000);
    }
    // A crash or a kill gives CrashExit, reported as -1 rather than whatever exitCode() holds.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    // Output is read only after the end, collecting at once everything the pipes buffered while it
    // ran.
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

RunResult runProgram(const QString& program, const QStringList& args, const QProcessEnvironment& env, int timeoutMs)
{
    auto p = startProgram(program, args, env);
    return finishProgram(*p, timeoutMs);
}

std::optional<UnprivilegedUser> unprivilegedUser()
{
    // Not root: the current effective user is used as it is, with switched false, so giveTo and
    // startProgramAs change nothing.
    if (::geteuid() != 0) return UnprivilegedUser{::geteuid(), ::getegid(), false};
    const passwd* pw = ::getpwnam("nobody");
    // A nobody with uid 0 would be root again, so it counts as no user.
    if (!pw || pw->pw_uid == 0) return std::nullopt;
    return UnprivilegedUser{pw->pw_uid, pw->pw_gid, true};
}

void giveTo(const UnprivilegedUser& user, const QString& path)
{
    if (!user.switched) return;
    auto give = [&](const QString& p) {
        // lchown: a link the test planted stays the test's, and is never followed.
        if (::lchown(QFile::encodeName(p).constData(), user.uid, user.gid) != 0)
            ADD_FAILURE() << "cannot give " << p.toStdString() << " to uid " << user.uid;
    };
    give(path);
    // Subdirectories makes the iterator walk the whole tree below path, and each entry is given on
    // its own.
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) give(it.next());
    // The folders above it inside the test process's own temporary folder (made readable by its
    // owner only) let the user through: search permission, nothing more.
    const QString top = QDir(QDir::tempPath()).canonicalPath();
    // Walks upward from the folder holding path: for /tmp/t-xyz/a/b with top /tmp/t-xyz it visits
    // /tmp/t-xyz/a, then /tmp/t-xyz, and stops; a path outside top visits nothing.
    for (QString folder = QFileInfo(QFileInfo(path).absoluteFilePath()).canonicalPath();
         !top.isEmpty() && (folder == top || folder.startsWith(top + QLatin1Char('/')));
         folder = QFileInfo(folder).path()) {
        struct stat st {};
        const QByteArray name = QFile::encodeName(folder);
        // Only directories lacking the others' execute bit are changed, and only that bit is
        // added; lstat keeps a link from being followed.
        if (::lstat(name.constData(), &st) == 0 && S_ISDIR(st.st_mode) && !(st.st_mode & S_IXOTH) &&
            ::chmod(name.constData(), (st.st_mode & 07777) | S_IXOTH) != 0)
            ADD_FAILURE() << "cannot let uid " << user.uid << " through " << folder.toStdString();
        // Stopping at top leaves the folders above the temporary folder untouched.
        if (folder == top) break;
    }
}

std::unique_ptr<QProcess> startProgramAs(const UnprivilegedUser& user, const QString& program, const QStringList& args,
                                         const QProcessEnvironment& env)
{
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env);
    p->setProgram(programPath(program));
    p->setArguments(args);
    if (user.switched) {
        const uid_t uid = user.uid;
        const gid_t gid = user.gid;
        // The modifier runs in the child, so the test process keeps its identity; groups go first
        // and the uid last, because after setuid the group calls would be refused, and any failure
        // exits with 126 so the program never runs as root.
        p->setChildProcessModifier([uid, gid] {
            // Between fork and exec: only async-signal-safe calls, and no way back to root.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        });
    }
    p->start();
    p->waitForStarted(10000);
    return p;
}

RunResult runProgramAs(const UnprivilegedUser& user, const QString& program, const QStringList& args,
                       const QProcessEnvironment& env, int timeoutMs)
{
    auto p = startProgramAs(user, program, args, env);
    return finishProgram(*p, timeoutMs);
}

void stopProcess(QProcess& p)
{
    // Killed without a terminate step; a process that already ended is left alone.
    if (p.state() == QProcess::NotRunning) return;
    p.kill();
    p.waitForFinished(5000);
}

namespace {

// The parent's pid from /proc/<pid>/stat ("pid (comm) state ppid ..."; comm may hold blanks and
// parentheses, so the fields are counted from its last ")"); -1 when it cannot be read.
pid_t parentOf(pid_t pid)
{
    // For "1234 (a) b) S 99 ..." the last ')' is the one after "b", so the fields after it are
    // "S", "99", and fields[1] gives 99.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    const QByteArray text = stat.readAll();
    const qsizetype end = text.lastIndexOf(')');
    if (end < 0) return -1;
    const QList<QByteArray> fields = text.mid(end + 1).trimmed().split(' ');
    bool ok = false;
    // Fewer than two fields after the ')', or a non-number, gives -1.
    const pid_t ppid = fields.size() > 1 ? pid_t(fields[1].toInt(&ok)) : -1;
    return ok ? ppid : -1;
}

}  // namespace

::testing::AssertionResult signalChild(QProcess& p, int sig)
{
    const qint64 pid = p.processId();
    // processId() is 0 when nothing runs; pids up to 1 and the test's own pid are refused before
    // any descriptor is opened.
    if (p.state() != QProcess::Running || pid <= 1 || pid == ::getpid())
        return ::testing::AssertionFailure() << "no running child to send signal " << sig << " to (pid " << pid << ")";
    // pidfd_open and pidfd_send_signal are reached through syscall() directly, so the kernel must
    // provide both.
    const int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (fd < 0)
        return ::testing::AssertionFailure() << "pidfd_open(" << pid << "): " << std::strerror(errno);
    // The descriptor holds that very process from here on: if its parent is this test, it is the
    // child; if it ended meanwhile, the signal below fails instead of reaching another process.
    const pid_t parent = parentOf(pid_t(pid));
    if (parent != ::getpid()) {
        ::close(fd);
        return ::testing::AssertionFailure() << "pid " << pid << " is not this test's child (its parent is " << parent << ")";
    }
    const long rc = ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
    // errno is saved first because close() may overwrite it.
    const int err = errno;
    ::close(fd);
    if (rc != 0)
        return ::testing::AssertionFailure() << "signal " << sig << " to " << pid << ": " << std::strerror(err);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult linesInOrder(const QStringList& lines, const QStringList& expected)
{
    // at is the first index still allowed, so expected lines match distinct, rising positions:
    // expected {a, a} needs two separate "a" lines.
    qsizetype at = 0;
    for (const QString& e : expected) {
        const qsizetype found = lines.indexOf(e, at);
        if (found < 0)
            return ::testing::AssertionFailure() << "missing or out of order: \"" << e.toStdString() << "\"\nlines:\n"
                                                 << lines.join(QLatin1Char('\n')).toStdString();
        at = found + 1;
    }
    return ::testing::AssertionSuccess();
}

XServer::XServer()
{
    // Xvfb picks a free display and writes its number to standard output.
    xvfb_.setProgram(QStringLiteral("Xvfb"));
    // -nolisten tcp keeps the server to local connections; the one screen is 1024x768 at depth 24.
    xvfb_.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("1024x768x24")});
    xvfb_.start();
    if (!xvfb_.waitForStarted(10000)) {
        error_ = QStringLiteral("Xvfb does not start: ") + xvfb_.errorString();
        return;
    }
    QDeadlineTimer deadline(30000);
    QByteArray out;
    // Reads until a whole line has come, Xvfb exits, or thirty seconds pass; output "99\n" gives
    // display ":99".
    while (!out.contains('\n') && !deadline.hasExpired() && xvfb_.state() == QProcess::Running) {
        xvfb_.waitForReadyRead(200);
        out += xvfb_.readAllStandardOutput();
    }
    bool number = false;
    const int n = out.trimmed().toInt(&number);
    // No number leaves display_ empty, so ok() reports false and error() says why.
    if (!number) {
        error_ = QStringLiteral("Xvfb gave no display: ") + QString::fromLocal8Bit(xvfb_.readAllStandardError());
        return;
    }
    display_ = QLatin1Char(':') + QString::number(n);
}

XServer::~XServer()
{
    if (xvfb_.state() == QProcess::NotRunning) return;
    xvfb_.terminate();
    // Ten seconds to end after terminate, then a kill.
    if (!xvfb_.waitForFinished(10000)) {
        xvfb_.kill();
        xvfb_.waitForFinished(5000);
    }
}

QString XServer::run(const QStringList& args) const
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xwininfo"), args);
    // A hung xwininfo yields an empty string, which windows() reads as no windows.
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(2000);
        return QString();
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

QList<XServer::Window> XServer::windows() const
{
    // "     0x200006 "Parámetros": ("quillon" "quillon")  204x114+400+287  +400+287"
    static const QRegularExpression line(QStringLiteral("^\\s+(0x[0-9a-f]+) (?:\"(.*)\"|\\(has no name\\)):"));
    QList<Window> out;
    const QStringList lines = run({QStringLiteral("-root"), QStringLiteral("-children")}).split(u'\n');
    for (const QString& l : lines) {
        const auto m = line.match(l);
        if (!m.hasMatch()) continue;
        Window w;
        w.id = m.captured(1);
        w.name = m.captured(2);
        // The map state needs one more xwininfo run per window, so a listing costs one process per
        // child window plus one.
        w.viewable = run({QStringLiteral("-id"), w.id}).contains(QStringLiteral("Map State: IsViewable"));
        out << w;
    }
    return out;
}

bool XServer::waitFor(const std::function<bool(const QList<Window>&)>& condition, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // The list is read afresh each round, 100 ms apart, so the condition never sees a stale
        // one.
        if (condition(windows())) return true;
        QThread::msleep(100);
    }
    return false;
}

QList<XServer::Window> XServer::viewable(const QList<Window>& all, const QString& name)
{
    QList<Window> out;
    for (const Window& w : all)
        if (w.viewable && w.name == name) out << w;
    return out;
}

}  // namespace kvtest
