#pragma once
// What the tarvex tests share: a program folder of its own (Tarvex.ini, registry file, daily
// logs), a shared update folder in Directorio mode, the window on the offscreen platform with
// scripted dialogs and a clock set by the test.

#include "KV_Tarvex.h"
#include "clock.h"
#include "program_process.h"
#include "qt_print.h"
#include "root_stand_in.h"
#include "scripted_dialogs.h"

#include <QDateTime>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace tvtest {

// A program folder with its settings, registry file and daily logs.
class Home {
public:
    Home();
    QString path() const { return dir_.path(); }
    QString file(const QString& name) const { return dir_.filePath(name); }
    QString ini() const { return file(QStringLiteral("Tarvex.ini")); }
    QString registry() const { return file(QStringLiteral("registry.reg")); }
    void writeIni(const QString& key, const QString& value) const;
    // The stored value, "<missing>" when there is none.
    QString readIni(const QString& key) const;
    // The suite's branch with these values ("VrsSis", one per component).
    void writeRegistry(const QMap<QString, QString>& values) const;
    // A folder inside the program folder (created).
    QString folder(const QString& name) const;
    // The lines of the daily log of that day, each with its time stamp removed; the stamp must be
    // that of a moment between from and to.
    QStringList dailyLog(const QDate& day, const QDateTime& from, const QDateTime& to) const;
    QString dailyLogPath(const QDate& day) const;

private:
    QTemporaryDir dir_;
};

// The time stamp the updater puts before a log line.
QString stamp(const QDateTime& t);

// The bytes of a package (a zip) holding one file, LEAME.TXT, with this content: the same bytes
// for the same content.
QByteArray package(const QByteArray& content);

// The names of the files of a folder, sorted, hidden ones left out.
QStringList filesIn(const QString& folder);

// Everything below a folder as the file system holds it: kind, permission bits, modification
// time of files (to the nanosecond) and contents (or link target). Equal before and after means
// the folder holds what it held (a folder's own time changes with any name added to it and
// removed again, so it is left out).
QMap<QString, QString> folderState(const QString& folder);

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the window as start-up does: show, load.
    std::unique_ptr<tarvex::KV_Tarvex> open(tarvex::TransportFactory factory = {});
    static QStringList logBox(const tarvex::KV_Tarvex& w);

    Home home_;
    kvtest::ScriptedDialogs dialogs_;
    kv::FixedClock clock_{QDateTime(QDate(2026, 12, 6), QTime(18, 5, 4))};
};

// A Directorio set-up: a source folder (the shared update folder) and a working folder root.
class DirectorioTest : public WindowTest {
protected:
    void SetUp() override;

    QString source() const { return source_; }
    QString work() const { return work_; }
    // The working folder of the run: work + VrsSis + "/".
    QString dirVrs() const { return work_ + QStringLiteral("5.0/"); }
    void writeList(const QByteArray& text) const;
    void writePackage(const QString& name, const QByteArray& content) const;
    // Opens the window, clicks "Descargar", and waits for the run to end; the log box's lines.
    QStringList runOnce(tarvex::TransportFactory factory = {});

    QString source_;
    QString work_;
    std::unique_ptr<tarvex::KV_Tarvex> window_;
};

// tarvex as a scheduler runs it: a process in the program folder `home`, on a server without a
// screen (see kvtest::serverEnvironment), with the registry file of home.
class ProcessTest : public ::testing::Test {
protected:
    QProcessEnvironment environment() const;
    // Starts tarvex without waiting for it; today's daily log is removed first, so that log()
    // holds this run's lines alone.
    std::unique_ptr<QProcess> start(const QStringList& args = {QStringLiteral("/S")});
    kvtest::RunResult finish(QProcess& p, int timeoutMs = 120000);
    kvtest::RunResult run(const QStringList& args = {QStringLiteral("/S")}, int timeoutMs = 120000);
    // The lines of the daily log of the last run, without their time stamps.
    QStringList log() const { return home.dailyLog(from.date(), from, to); }

    Home home;
    QDateTime from, to;
    // When set, the runs see this folder as "/" (for the tests about the root).
    const kvtest::RootStandIn* rootStandIn = nullptr;
    // Variables added to the runs' environment.
    QMap<QString, QString> extraEnvironment;
};

// A process test of an installation of system version 5.0 with PROG.EXE 5.0.12 and LIB.DLL 5.0.3:
// the working folder trabajo/ (DirTbj), a source folder fuente/ (not yet the setting), and the
// log also in the daily file.
class InstallationTest : public ProcessTest {
protected:
    void SetUp() override;
    // Directorio from the source folder.
    void fromSourceFolder() const;

    QString source, work;
};

}  // namespace tvtest
