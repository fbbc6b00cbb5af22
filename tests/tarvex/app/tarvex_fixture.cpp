/*
 * Test helpers for tarvex: Home wraps a temporary folder standing for the program folder, with its
 * ini values under section CFG, its registry file and its daily logs, while free functions
 * snapshot folders, build zip packages and format log stamps. WindowTest points the in-process
 * program folder and clock at that home and drives the window; DirectorioTest adds source and
 * working folders to it. ProcessTest runs tarvex as a child process whose environment points at
 * the home, and records the times around each run so dailyLog can match stamps. InstallationTest
 * prepares the registry and working folder those runs use.
 */
#include "tarvex_fixture.h"

#include "ini.h"
#include "install_fixture.h"
#include "program.h"
#include "test_util.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLocale>
#include <QPlainTextEdit>
#include <stdexcept>

#include <sys/stat.h>

namespace tvtest {

Home::Home()
{
    // Throws instead of letting the test go on with a folder that was never made.
    if (!dir_.isValid()) throw std::runtime_error("no temporary folder");
}

void Home::writeIni(const QString& key, const QString& value) const
{
    kv::WriteIniValue(ini(), QStringLiteral("CFG"), key, value);
}

QString Home::readIni(const QString& key) const
{
    // "<missing>" comes back for an absent key, so a test can tell absent from empty.
    return kv::ReadIniValue(ini(), QStringLiteral("CFG"), key, QStringLiteral("<missing>"));
}

void Home::writeRegistry(const QMap<QString, QString>& values) const
{
    // Each pair becomes a "key"="value" line with CRLF under the one registry key named here, in
    // the file that KV_REGISTRY_FILE points to.
    QByteArray text = "Windows Registry Editor Version 5.00\r\n\r\n"
                      "[HKEY_LOCAL_MACHINE\\Software\\Norvane\\Orbelix Pro]\r\n";
    for (auto it = values.begin(); it != values.end(); ++it)
        text += "\"" + it.key().toUtf8() + "\"=\"" + it.value().toUtf8() + "\"\r\n";
    kvtest::writeFile(registry(), text);
}

QString Home::folder(const QString& name) const
{
    // Creates the folder with any missing parents, and returns the path whether or not it already
    // existed.
    const QString p = file(name);
    QDir().mkpath(p);
    return p;
}

QString Home::dailyLogPath(const QDate& day) const
{
    // For example, 2 January 2026 gives 20260102.log in the home folder.
    return file(day.toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".log"));
}

QStringList Home::dailyLog(const QDate& day, const QDateTime& from, const QDateTime& to) const
{
    const QString text = QString::fromUtf8(kvtest::readFile(dailyLogPath(day)));
    QStringList lines = text.split(QStringLiteral("\r\n"));
    // Lines end in CRLF, so the split leaves one empty last entry, which is dropped.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    QStringList out;
    for (const QString& line : lines) {
        QString found;
        // Tries each second from one before `from` to one after `to`, stopping at the first match.
        // From 10:00:05 to 10:00:07 it tries 10:00:04 through 10:00:08, which is five stamps.
        for (QDateTime t = from.addSecs(-1); t <= to.addSecs(1) && found.isEmpty(); t = t.addSecs(1)) {
            const QString prefix = stamp(t) + QLatin1Char(':');
            if (line.startsWith(prefix)) found = line.mid(prefix.size());
        }
        // `found` is null only when no stamp matched; a matched line with nothing after the colon
        // is empty but not null. An unmatched line is kept whole.
        EXPECT_FALSE(found.isNull()) << "line without the expected time stamp: " << line.toStdString();
        out << (found.isNull() ? line : found);
    }
    return out;
}

QString stamp(const QDateTime& t)
{
    // The prefix follows the test's system locale, using its short date and long time formats.
    const QLocale locale = QLocale::system();
    return locale.toString(t.date(), QLocale::ShortFormat) + QLatin1Char(' ') + locale.toString(t.time(), QLocale::LongFormat);
}

QMap<QString, QString> folderState(const QString& folder)
{
    QMap<QString, QString> out;
    // Lists hidden and system entries too; lstat below reports links themselves, not what they
    // lead to.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        // An entry that disappears between listing and lstat is skipped.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) continue;
        QString what = QString::number(st.st_mode, 8) + u' ';
        // Folders carry no time, so a change inside one shows only through its entries.
        if (!S_ISDIR(st.st_mode)) what += QStringLiteral("%1.%2 ").arg(st.st_mtim.tv_sec).arg(st.st_mtim.tv_nsec);
        if (S_ISLNK(st.st_mode))
            what += QFile::symLinkTarget(path);
        else if (S_ISREG(st.st_mode))
            what += QString::fromLatin1(QCryptographicHash::hash(kvtest::readFile(path), QCryptographicHash::Sha256).toHex());
        // Keys are relative paths, so two snapshots of the same folder compare entry by entry.
        out.insert(QDir(folder).relativeFilePath(path), what);
    }
    return out;
}

QByteArray package(const QByteArray& content)
{
    QTemporaryDir dir;
    if (!dir.isValid()) throw std::runtime_error("no temporary folder");
    const QString path = dir.filePath(QStringLiteral("p.zip"));
    installtest::Entry e = installtest::zfile(QStringLiteral("LEAME.TXT"), content);
    // A fixed entry time keeps the zip from depending on when the test runs.
    e.mtime = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 6));
    installtest::makeZip(path, {e});
    return kvtest::readFile(path);
}

QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

void WindowTest::SetUp()
{
    kv::setProgramFolder(home_.path());
    kv::setClock(&clock_);
    qputenv("KV_REGISTRY_FILE", home_.registry().toLocal8Bit());
    // The spaces around 5.0 are part of the value written.
    home_.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral(" 5.0 ")}});
}

void WindowTest::TearDown()
{
    // Undoes the global settings from SetUp so the next test starts without this one's folder or
    // clock.
    kv::setClock(nullptr);
    kv::setProgramFolder(QString());
}

std::unique_ptr<tarvex::KV_Tarvex> WindowTest::open(tarvex::TransportFactory factory)
{
    auto w = std::make_unique<tarvex::KV_Tarvex>(std::move(factory));
    w->show();
    w->Form_Load();
    return w;
}

QStringList WindowTest::logBox(const tarvex::KV_Tarvex& w)
{
    const QString text = w.txtLog->toPlainText();
    // An empty box gives no lines rather than one empty line.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

void DirectorioTest::SetUp()
{
    WindowTest::SetUp();
    source_ = home_.folder(QStringLiteral("fuente")) + QLatin1Char('/');
    work_ = home_.folder(QStringLiteral("trabajo")) + QLatin1Char('/');
    home_.writeIni(QStringLiteral("TipCon"), QStringLiteral("3"));
    home_.writeIni(QStringLiteral("Srv"), source_);
    home_.writeIni(QStringLiteral("DirTbj"), work_);
    home_.writeIni(QStringLiteral("DirFix"), home_.folder(QStringLiteral("fix")));
}

void DirectorioTest::writeList(const QByteArray& text) const { kvtest::writeFile(source_ + QStringLiteral("LSTCOMP.TXT"), text); }

void DirectorioTest::writePackage(const QString& name, const QByteArray& content) const { kvtest::writeFile(source_ + name, content); }

QStringList DirectorioTest::runOnce(tarvex::TransportFactory factory)
{
    // The window opens once per test and is then reused, so `factory` counts only on the first
    // call.
    if (!window_) window_ = open(std::move(factory));
    // Only lines added by this run are returned.
    const int before = logBox(*window_).size();
    window_->atbPro_ToolClick(QStringLiteral("ID_Descargar"));
    // Handles events in 50 ms slices for up to 30 s so the run can finish.
    QDeadlineTimer deadline(30000);
    while (window_->run().running() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_FALSE(window_->run().running()) << "the run did not end";
    return logBox(*window_).mid(before);
}

QProcessEnvironment ProcessTest::environment() const
{
    QProcessEnvironment env = kvtest::serverEnvironment(home.folder(QStringLiteral("tmp")));
    env.insert(QStringLiteral("TARVEX_HOME"), home.path());
    env.insert(QStringLiteral("KV_REGISTRY_FILE"), home.registry());
    // Inserted last, so a test's extra values override the ones above.
    for (auto it = extraEnvironment.cbegin(); it != extraEnvironment.cend(); ++it) env.insert(it.key(), it.value());
    return env;
}

std::unique_ptr<QProcess> ProcessTest::start(const QStringList& args)
{
    // Today's log is removed so dailyLog sees only this run's lines; `from` is taken just before
    // the start.
    QFile::remove(home.dailyLogPath(QDate::currentDate()));
    from = QDateTime::currentDateTime();
    if (rootStandIn) return rootStandIn->start(QStringLiteral("tarvex"), args, environment());
    return kvtest::startProgram(QStringLiteral("tarvex"), args, environment());
}

kvtest::RunResult ProcessTest::finish(QProcess& p, int timeoutMs)
{
    const kvtest::RunResult r = kvtest::finishProgram(p, timeoutMs);
    // Taken after the process ends or the wait gives up, closing the stamp window.
    to = QDateTime::currentDateTime();
    return r;
}

kvtest::RunResult ProcessTest::run(const QStringList& args, int timeoutMs)
{
    auto p = start(args);
    return finish(*p, timeoutMs);
}

void InstallationTest::SetUp()
{
    source = home.folder(QStringLiteral("fuente")) + u'/';
    work = home.folder(QStringLiteral("trabajo")) + u'/';
    home.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0")},
                        {QStringLiteral("PROG.EXE"), QStringLiteral("5.0.12")},
                        {QStringLiteral("LIB.DLL"), QStringLiteral("5.0.3")}});
    home.writeIni(QStringLiteral("DirTbj"), work);
    home.writeIni(QStringLiteral("GrdLog"), QStringLiteral("True"));
}

void InstallationTest::fromSourceFolder() const
{
    // TipCon 3 with Srv set to the source folder.
    home.writeIni(QStringLiteral("TipCon"), QStringLiteral("3"));
    home.writeIni(QStringLiteral("Srv"), source);
}

}  // namespace tvtest
