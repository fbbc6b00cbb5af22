#include "process_fixture.h"

#include "cipher/kv_eptbf.h"
#include "ini.h"
#include "test_util.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QRegularExpression>
#include <QThread>

namespace apptest {

XServer::XServer()
{
    // Xvfb picks a free display and writes its number to standard output.
    xvfb_.setProgram(QStringLiteral("Xvfb"));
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
    while (!out.contains('\n') && !deadline.hasExpired() && xvfb_.state() == QProcess::Running) {
        xvfb_.waitForReadyRead(200);
        out += xvfb_.readAllStandardOutput();
    }
    bool number = false;
    const int n = out.trimmed().toInt(&number);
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
        w.viewable = run({QStringLiteral("-id"), w.id}).contains(QStringLiteral("Map State: IsViewable"));
        out << w;
    }
    return out;
}

bool XServer::waitFor(const std::function<bool(const QList<Window>&)>& condition, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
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

void ProcessTest::SetUp()
{
    ASSERT_TRUE(home_.isValid());
    ASSERT_TRUE(QDir(home_.path()).mkpath(QStringLiteral("tmp")));
}

QProcessEnvironment ProcessTest::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("QUILLON_HOME"), home_.path());
    // A temporary folder of the test's own (the single-instance folder goes there).
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.insert(QStringLiteral("TMPDIR"), home_.path() + QStringLiteral("/tmp"));
    env.insert(QStringLiteral("KV_REGISTRY_FILE"), registryPath());
    return env;
}

std::unique_ptr<QProcess> ProcessTest::start(const QStringList& args, const QProcessEnvironment& env) const
{
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env);
    p->setProgram(kvtest::programPath(QStringLiteral("quillon")));
    p->setArguments(args);
    p->start();
    p->waitForStarted(10000);
    return p;
}

RunResult ProcessTest::run(const QStringList& args, int timeoutMs) const
{
    auto p = start(args, environment());
    RunResult r;
    r.finished = p->waitForFinished(timeoutMs);
    if (!r.finished) {
        p->kill();
        p->waitForFinished(3000);
    }
    r.exitCode = p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
    r.out = QString::fromUtf8(p->readAllStandardOutput());
    r.err = QString::fromUtf8(p->readAllStandardError());
    return r;
}

QStringList ProcessTest::logMessages() const
{
    const QString text = QString::fromUtf8(kvtest::readFile(logPath()));
    QStringList out;
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}:"));
    QStringList lines = text.split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    for (QString line : lines) {
        EXPECT_TRUE(stamp.match(line).hasMatch()) << "line without time stamp: " << line.toStdString();
        line.remove(stamp);
        out << line;
    }
    return out;
}

void ProcessTest::writeIni(const QString& section, const QString& key, const QString& value) const
{
    kv::WriteIniValue(iniPath(), section, key, value);
}

QString ProcessTest::readIni(const QString& section, const QString& key) const
{
    return kv::ReadIniValue(iniPath(), section, key, QStringLiteral("<missing>"));
}

bool ProcessTest::waitForLogLine(const QString& line, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        const QString text = QString::fromUtf8(kvtest::readFile(logPath()));
        if (text.contains(QLatin1Char(':') + line + QStringLiteral("\r\n"))) return true;
        QThread::msleep(50);
    }
    return false;
}

bool ProcessTest::waitForLogStart(const QString& start, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        const QString text = QString::fromUtf8(kvtest::readFile(logPath()));
        if (text.contains(QStringLiteral(":") + start)) return true;
        QThread::msleep(50);
    }
    return false;
}

void ProcessTest::writeRegistryLogin(const QString& user, const QString& password) const
{
    kvtest::writeFile(registryPath(),
                      "Windows Registry Editor Version 5.00\r\n\r\n"
                      "[HKEY_LOCAL_MACHINE\\Software\\Norvane\\Orbelix Pro]\r\n\"UsrBd\"=\"" +
                          quillon::EncryptString(user, quillon::builtInSuiteKey()).toUtf8() + "\"\r\n\"PswBd\"=\"" +
                          quillon::EncryptString(password, quillon::builtInSuiteKey()).toUtf8() + "\"\r\n");
}

void ProcessTest::writeConfiguration(const QString& name, const QList<QPair<QString, QString>>& keys) const
{
    writeIni(QStringLiteral("Cfgs"), QStringLiteral("Cfg0"), name);
    for (const auto& [k, v] : keys) writeIni(name, k, v);
}

::testing::AssertionResult ProcessTest::logInOrder(const QStringList& expected) const
{
    const QStringList log = logMessages();
    qsizetype at = 0;
    for (const QString& e : expected) {
        const qsizetype found = log.indexOf(e, at);
        if (found < 0)
            return ::testing::AssertionFailure() << "missing or out of order: \"" << e.toStdString() << "\"\nlog:\n"
                                                 << log.join(QLatin1Char('\n')).toStdString();
        at = found + 1;
    }
    return ::testing::AssertionSuccess();
}

QStringList ProcessTest::filesIn(const QString& folder) { return QDir(folder).entryList(QDir::Files, QDir::Name); }

}  // namespace apptest
