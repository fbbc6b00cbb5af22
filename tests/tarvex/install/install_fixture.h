#pragma once
// Shared by the install tests: a scratch tree (working folder, fix folder, program folder, a
// folder outside them), zip packages built with libzip, a host that records what the install
// says, and a stand-in for the suite's programs.

#include "install.h"
#include "journal.h"
#include "qt_print.h"
#include "test_util.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>

namespace installtest {

// One entry of a package to build.
struct Entry {
    enum Kind { File, Dir, Link };
    QString name;
    QByteArray data;  // File: contents; Link: the link's target
    Kind kind = File;
    std::optional<int> unixMode;  // permission bits recorded as made on Unix (File)
    std::optional<QDateTime> mtime;
    bool store = false;  // no compression (so that a test can find and spoil the bytes)
};
inline Entry zfile(const QString& name, const QByteArray& data)
{
    Entry e;
    e.name = name;
    e.data = data;
    return e;
}
inline Entry zdir(const QString& name)
{
    Entry e;
    e.name = name;
    e.kind = Entry::Dir;
    return e;
}
inline Entry zlink(const QString& name, const QByteArray& target)
{
    Entry e;
    e.name = name;
    e.data = target;
    e.kind = Entry::Link;
    return e;
}

// Writes a zip file with these entries, in this order.
void makeZip(const QString& path, const QList<Entry>& entries);
// Changes the first byte of `marker` in a package (the data of a stored entry), so that the
// entry no longer matches its CRC.
void spoilCrc(const QString& path, const QByteArray& marker);

// Records the log and the message boxes.
class RecordingHost : public tarvex::InstallHost {
public:
    QStringList log;
    QStringList messages;  // "style|title|text"
    void Log_Msg(const QString& text) override { log << text; }
    void message(const QString& text, int style, const QString& title) override
    {
        messages << QStringLiteral("%1|%2|%3").arg(style).arg(title, text);
    }
};

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override;

    QTemporaryDir tmp_;
    QString root_;     // the scratch folder
    QString DirVrs_;   // <root>/tbj/5.0/
    QString DirFix_;   // <root>/suite/Fix/
    QString outside_;  // <root>/outside: what no package may touch
    QString progDir_;  // <root>/prog
    RecordingHost host_;

    QString path(const QString& rel) const { return root_ + QLatin1Char('/') + rel; }

    // Every file, folder and link below a folder with what it holds: "name" = contents,
    // "name/" for a folder, "name -> target" for a link, the size of a file past 16 MiB, and
    // "name (no es un archivo)" for a FIFO, a socket or a device. Shows that a folder did not change.
    static QMap<QString, QByteArray> snapshot(const QString& folder);

    // A shell script standing in for one of the suite's programs: when it runs it writes, to
    // <record>, its working folder, its session id, and the names in its own folder.
    QByteArray standIn(const QString& record) const;
    // Waits (generously) for the stand-in's record and returns it; empty when it never came.
    static QString waitForRecord(const QString& record);
};

// Leaves in the fix folder (ending in "/") the install's folder with this journal, as an install
// makes them (private to the user), once the test has put the install's files where the kill left
// them: each move's identity is that of its new file wherever it is now (staged, or in its place),
// as the install recorded it.
void leaveJournal(const QString& fix, tarvex::install::Journal j);

// Leaves in the fix folder (ending in "/") what an install killed while moving in leaves:
// PROG.EXE already new ("prog 13", the old one kept aside), LIB.DLL not reached ("lib 4" staged).
// The folder must hold PROG.EXE.
void leaveKilledInstall(const QString& fix);

}  // namespace installtest
