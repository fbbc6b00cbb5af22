// The log file of both programs: line format, file names, appending, and failures that must
// leave the file as it was.

#include "error.h"
#include "file_faults.h"
#include "kv_log.h"
#include "program.h"
#include "qt_print.h"
#include "test_util.h"

#include <QLocale>
#include <QQueue>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kv;
using kvtest::readFile;
using kvtest::writeFile;

namespace {

// A clock that gives the next of its times on each reading (the last one once they run out).
class SteppingClock : public Clock {
public:
    explicit SteppingClock(QList<QDateTime> times) : times_(std::move(times)) {}
    QDateTime now() const override { return times_.size() > 1 ? times_.takeFirst() : times_.first(); }

private:
    mutable QList<QDateTime> times_;
};

const QDateTime kMoment(QDate(2026, 12, 6), QTime(18, 5, 4));

class Log : public ::testing::Test {
protected:
    void SetUp() override
    {
        setClock(&fixed);
        setProgramFolder(dir.path());
    }
    void TearDown() override
    {
        setClock(nullptr);
        setProgramFolder(QString());
    }
    QString path(const QString& name) const { return dir.filePath(name); }

    QTemporaryDir dir;
    FixedClock fixed{kMoment};
};

TEST_F(Log, BackupProgramLines)
{
    const QString file = path("quillon.LOG");
    writeFile(file, "2026/12/05 10:00:00:--Inicio Quillon--\r\n");
    WriteLog("abc", file, QString(), true);
    WriteLog("sin hora", file, QString(), false);
    WriteLog(QString(), file, QString(), true);
    WriteLog(QString(), file, QString(), false);
    WriteLog("dos\r\nlíneas", file, QString(), true);
    EXPECT_EQ(readFile(file), "2026/12/05 10:00:00:--Inicio Quillon--\r\n"
                              "2026/12/06 18:05:04:abc\r\n"
                              "sin hora\r\n"
                              "2026/12/06 18:05:04:\r\n"
                              "\r\n"
                              "2026/12/06 18:05:04:dos\r\nl\xC3\xADneas\r\n");
    // A new file is created; morning hours keep two digits.
    fixed.set(QDateTime(QDate(2027, 1, 2), QTime(3, 4, 5)));
    WriteLog("nuevo", path("otro.LOG"), QString(), true);
    EXPECT_EQ(readFile(path("otro.LOG")), "2027/01/02 03:04:05:nuevo\r\n");
}

TEST_F(Log, EmptyNameMeansTheDatedFileOfTheProgramFolder)
{
    WriteLog("a", QString(), "Q", false);
    EXPECT_EQ(readFile(path("Q20261206.log")), "a\r\n");
    EXPECT_EQ(datedLogName(QString()), path("20261206.log"));
}

TEST_F(Log, UpdaterWritesOneFilePerDay)
{
    const QLocale system = QLocale::system();
    auto stamp = [&](const QDateTime& t) {
        return system.toString(t.date(), QLocale::ShortFormat) + ' ' + system.toString(t.time(), QLocale::LongFormat) + ':';
    };
    WriteLog("Inicio", QString(), true);
    WriteLog("Fin", QString(), false);
    fixed.advanceSecs(24 * 3600);
    WriteLog("Otro día", QString(), true);
    EXPECT_EQ(QString::fromUtf8(readFile(path("20261206.log"))), stamp(kMoment) + "Inicio\r\nFin\r\n");
    EXPECT_EQ(QString::fromUtf8(readFile(path("20261207.log"))), stamp(kMoment.addDays(1)) + "Otro día\r\n");

    // Across midnight: the name comes from the first reading of the clock, the time stamp from
    // the second, so a line of the new day can land in the old day's file.
    const QDateTime before(QDate(2026, 12, 31), QTime(23, 59, 59, 999));
    const QDateTime after(QDate(2027, 1, 1), QTime(0, 0, 0));
    SteppingClock stepping({before, after});
    setClock(&stepping);
    WriteLog("medianoche", QString(), true);
    EXPECT_EQ(QString::fromUtf8(readFile(path("20261231.log"))), stamp(after) + "medianoche\r\n");
    EXPECT_FALSE(QFile::exists(path("20270101.log")));
}

TEST_F(Log, FailuresRaiseAndWriteNothing)
{
    writeFile(path("plain"), "x");
    ASSERT_TRUE(QDir(dir.path()).mkdir("carpeta.LOG"));
    const QString unwritable[] = {path("nada/quillon.LOG"), path("plain/quillon.LOG"), path("carpeta.LOG")};
    for (const QString& file : unwritable) {
        try {
            WriteLog("abc", file, QString(), true);
            ADD_FAILURE() << "no error for " << file.toStdString();
        } catch (const AppError& e) {
            EXPECT_TRUE(e.description().contains(QDir::toNativeSeparators(file))) << e.description().toStdString();
        }
    }
    // The updater's dated file in a program folder that cannot hold it.
    setProgramFolder(path("plain"));
    EXPECT_THROW(WriteLog("abc", QString(), true), AppError);
    EXPECT_EQ(kvtest::entriesOf(dir.path()), QStringList({"carpeta.LOG", "plain"}));
    EXPECT_EQ(readFile(path("plain")), "x");
}

TEST_F(Log, DiskFullInTheMiddleOfALineLeavesTheEarlierLinesOnly)
{
    const QString file = path("quillon.LOG");
    const QByteArray before = "2026/12/05 10:00:00:--Inicio Quillon--\r\n";
    writeFile(file, before);
    bool raised = false;
    {
        // Room for a few more bytes: the line starts to go in and cannot end.
        kvtest::FileSizeLimit limit(before.size() + 10);
        try {
            WriteLog("Respaldando la base de datos CONTABILIDAD", file, QString(), true);
        } catch (const AppError&) {
            raised = true;
        }
    }
    EXPECT_TRUE(raised);
    EXPECT_EQ(readFile(file), before);
    // The next line, with room again, follows the earlier ones directly.
    WriteLog("sigue", file, QString(), false);
    EXPECT_EQ(readFile(file), before + "sigue\r\n");
}

}  // namespace
