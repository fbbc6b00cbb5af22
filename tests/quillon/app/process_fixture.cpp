/*
 * Gives each test a temporary program folder holding quillon's INI, log, registry file and tmp
 * folder, and runs quillon as a child process whose environment points there. Tests write settings
 * and a login through the helpers, call run or start, and then read the log back through
 * logMessages or the wait helpers; TearDown checks whatever log the runs left. PeerJobTest adds
 * the bak and copias folders, the program settings file, and the configuration Noche aimed at a
 * TDS peer process through its port in Svr.
 */
#include "process_fixture.h"

#include "kv_eptbf.h"
#include "ini.h"
#include "test_util.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

namespace apptest {

void ProcessTest::SetUp()
{
    ASSERT_TRUE(home_.isValid());
    // The tmp folder must exist before any run, because environment() hands it to the program as
    // its temporary folder.
    ASSERT_TRUE(QDir(home_.path()).mkpath(QStringLiteral("tmp")));
}

void ProcessTest::TearDown()
{
    // A test that never ran quillon leaves no log, so there is nothing to check.
    if (!QFileInfo::exists(logPath())) return;
    // Within one run (from its start line on) no line comes twice: an error is told once. The
    // database list is loaded with the configuration and again once connected.
    const QStringList lines = logMessages();
    QSet<QString> run;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        EXPECT_FALSE(line.trimmed().isEmpty()) << "an empty line in the log, after: " << lines.value(i - 1).toStdString();
        // The start line resets the set, so a line repeated in a later run of the same log is not
        // a failure.
        if (line == QStringLiteral("--Inicio Quillon--")) run.clear();
        if (line == QStringLiteral("Cargando Bases de datos...")) continue;
        EXPECT_FALSE(run.contains(line)) << "a line said twice in one run: " << line.toStdString();
        run.insert(line);
    }
}

QProcessEnvironment ProcessTest::environment() const
{
    // A temporary folder of the test's own (the single-instance folder goes there).
    QProcessEnvironment env = kvtest::serverEnvironment(home_.path() + QStringLiteral("/tmp"));
    // QUILLON_HOME points the program at the test's folder, and KV_REGISTRY_FILE points it at the
    // file that writeRegistryLogin fills.
    env.insert(QStringLiteral("QUILLON_HOME"), home_.path());
    env.insert(QStringLiteral("KV_REGISTRY_FILE"), registryPath());
    return env;
}

std::unique_ptr<QProcess> ProcessTest::start(const QStringList& args, const QProcessEnvironment& env) const
{
    if (rootStandIn_) return rootStandIn_->start(QStringLiteral("quillon"), args, env);
    return kvtest::startProgram(QStringLiteral("quillon"), args, env);
}

RunResult ProcessTest::run(const QStringList& args, int timeoutMs) const
{
    auto p = start(args, environment());
    return kvtest::finishProgram(*p, timeoutMs);
}

QStringList ProcessTest::logMessages() const
{
    const QString text = QString::fromUtf8(kvtest::readFile(logPath()));
    QStringList out;
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}:"));
    // Lines end in CRLF, so "a\r\nb\r\n" splits into "a", "b", "" and the empty last piece is
    // dropped on the next line, which keeps it from being reported as a line without a stamp.
    QStringList lines = text.split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    for (QString line : lines) {
        EXPECT_TRUE(stamp.match(line).hasMatch()) << "line without time stamp: " << line.toStdString();
        // The stamp is removed together with its trailing colon, so "<date> <time>:--Inicio
        // Quillon--" becomes "--Inicio Quillon--".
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
    // Returns "<missing>" when the key is absent, so a test can tell an absent key from an empty
    // value.
    return kv::ReadIniValue(iniPath(), section, key, QStringLiteral("<missing>"));
}

bool ProcessTest::waitForLogLine(const QString& line, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        const QString text = QString::fromUtf8(kvtest::readFile(logPath()));
        // The stamp's colon before the text and the CRLF after it bound the match, so only a whole
        // message equal to the line counts, not one that merely contains it.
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
        // Only a colon is required before the text and nothing after it, so a message that begins
        // with the text is enough.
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
                          kv::EncryptString(user, kv::builtInSuiteKey()).toUtf8() + "\"\r\n\"PswBd\"=\"" +
                          kv::EncryptString(password, kv::builtInSuiteKey()).toUtf8() + "\"\r\n");
}

void ProcessTest::writeConfiguration(const QString& name, const QList<QPair<QString, QString>>& keys) const
{
    // Only Cfg0 is written under Cfgs; any other entry already present in the INI stays.
    writeIni(QStringLiteral("Cfgs"), QStringLiteral("Cfg0"), name);
    for (const auto& [k, v] : keys) writeIni(name, k, v);
}

::testing::AssertionResult ProcessTest::logInOrder(const QStringList& expected) const
{
    return kvtest::linesInOrder(logMessages(), expected);
}

QString ProcessTest::oldFile(const QString& path, int daysAgo)
{
    kvtest::writeFile(path, "viejo");
    kvtest::setModified(path, QDateTime::currentDateTime().addDays(-daysAgo));
    return path;
}

QStringList ProcessTest::filesIn(const QString& folder) { return QDir(folder).entryList(QDir::Files, QDir::Name); }

void PeerJobTest::SetUp()
{
    ProcessTest::SetUp();
    bak_ = home() + QStringLiteral("/bak/");
    copias_ = home() + QStringLiteral("/copias/");
    QDir(home()).mkpath(QStringLiteral("bak"));
    // Writes the settings file with no extra lines, so a job test has program settings even if it
    // never calls settings.
    settings({});
    writeRegistryLogin(kLogin, kPassword);
}

void PeerJobTest::settings(const QByteArray& lines) const
{
    kvtest::writeFile(home() + QStringLiteral("/quillon.Ajustes.INI"),
                      "[Ajustes]\r\nServidoresBuscar=127.0.0.1\r\nEsperaBusqueda=100\r\n" + lines);
}

std::unique_ptr<kvtest::PeerProcess> PeerJobTest::peer(const QStringList& args)
{
    return kvtest::PeerProcess::python(QStringLiteral("tds_peer.py"),
                                       QStringList{QStringLiteral("--login"), kLogin + QLatin1Char(':') + kPassword} + args);
}

void PeerJobTest::job(const kvtest::PeerProcess& p, const QList<QPair<QString, QString>>& keys) const
{
    const QList<QPair<QString, QString>> all{{QStringLiteral("Svr"), server(p)},
                                             {QStringLiteral("PthBak"), bak_},
                                             {QStringLiteral("CopA"), copias_},
                                             {QStringLiteral("PrfSvr"), QStringLiteral("0")},
                                             {QStringLiteral("Ds"), QStringLiteral("5")}};
    // The test's keys are written after the defaults, so a test can name a default key again and
    // its value is written last.
    writeConfiguration(QStringLiteral("Noche"), all + keys);
}

QString PeerJobTest::log() const { return QString::fromUtf8(kvtest::readFile(logPath())); }

bool PeerJobTest::peerSaid(kvtest::PeerProcess& p, const QString& text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // The loop checks for the text before checking the deadline, so text already said returns true
    // even when the deadline has expired. Between checks it runs the event loop for up to 50 ms
    // and then sleeps 20 ms.
    while (!p.errors().contains(text)) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    return true;
}

}  // namespace apptest
