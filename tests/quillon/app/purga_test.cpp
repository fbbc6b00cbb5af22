// What the purge may delete, decided from the names and the history: only the job's own files,
// never one of the run itself, of the future, of another configuration, a link, or an archive
// that Conservar keeps.

#include "purga.h"
#include "qt_print.h"
#include "test_util.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quillon;

TEST(QuillonPurga, NamesTheProgramGivesItsFiles)
{
    struct Case {
        const char* name;
        int kind;
    } cases[] = {
        {"Ventas20261206_1805", 1},        {"Ventas20261206_180512", 1},       {"Ventas20261206_180512.zip", 2},
        {"SRV1.Ventas20261206_180512.zip", 2}, {"Ventas20261206_180512.ZIP", 2}, {"Ventas20261206_180512.rar", 2},
        {"Ventas20261206_180512.r07", 2},  {"Ventas20261206_180512.part3.rar", 2}, {"Ventas2020", 0},
        {"Ventas.zip", 0},                 {"Ventas220261206_1805", 0},         {"OTRO.Ventas20261206_1805.zip", 0},
        {"SRV1.Ventas20261206_1805.rar", 0}, {"Ventas20261206_1805.zip.txt", 0}, {"ventas20261206_1805", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Prg_Tipo(QString::fromUtf8(c.name), QStringLiteral("Ventas"), QStringLiteral("SRV1")), c.kind) << c.name;
    // The copy folder's dated copies (CopHist): the copy's name with the stamp, any ending the
    // copy takes; the backup folder's names without prefix are copies too (PrfSvr off).
    struct CopyCase {
        const char* name;
        int kind;
    } copies[] = {
        {"SRV1.Ventas20261206_180512.zip", 2}, {"Ventas20261206_180512.zip", 2}, {"SRV1.Ventas20261206_180512.bak", 2},
        {"SRV1.Ventas20261206_180512.rar", 2}, {"SRV1.Ventas20261206_180512.r00", 2}, {"SRV1.Ventas20261206_180512.part2.rar", 2},
        {"SRV1.Ventas.zip", 0},                {"Ventas.zip", 0},                   {"Ventas20261206_180512", 0},
        {"OTRO.Ventas20261206_180512.zip", 0}, {"SRV1.Ventas20261206_180512.zip.1", 0},
    };
    for (const CopyCase& c : copies)
        EXPECT_EQ(Prg_Tipo(QString::fromUtf8(c.name), QStringLiteral("Ventas"), QStringLiteral("SRV1"), true), c.kind) << c.name;
    EXPECT_EQ(Prg_Raiz(QStringLiteral("/c/SRV1.Ventas20261206_180512.part2.rar")), QStringLiteral("/c/SRV1.Ventas20261206_180512"));
    EXPECT_EQ(Prg_Raiz(QStringLiteral("/c/Ventas20261206_180512.R07")), QStringLiteral("/c/Ventas20261206_180512"));
    EXPECT_EQ(Prg_Raiz(QStringLiteral("/c/Ventas20261206_180512")), QStringLiteral("/c/Ventas20261206_180512"));
    EXPECT_EQ(Prg_Tipo(QStringLiteral("a.b[1]20261206_1805.zip"), QStringLiteral("a.b[1]"), QString()), 2);
    EXPECT_EQ(Prg_Tipo(QStringLiteral("axb[1]20261206_1805.zip"), QStringLiteral("a.b[1]"), QString()), 0);
}

namespace {

// A backup folder of files with given ages, its history, and a purge of "Ventas" at five days.
class PurgaFolder : public ::testing::Test {
protected:
    QString file(const QString& name, int daysAgo) const
    {
        kvtest::writeFile(folder + name, "x");
        kvtest::setModified(folder + name, now.addDays(-daysAgo));
        return folder + name;
    }
    void record(const QString& cfg, const QString& archivo, int daysAgo, bool ok, const QString& copia = {}) const
    {
        Registro r;
        r.cfg = cfg;
        r.base = QStringLiteral("Ventas");
        r.inicio = r.fin = now.addDays(-daysAgo);
        r.ok = ok;
        r.archivo = archivo;
        r.copia = copia;
        history.append(r);
    }
    PurgeJob job(const QString& cfg) const
    {
        PurgeJob j;
        j.folder = folder;
        j.cfg = cfg;
        j.databases = {QStringLiteral("Ventas")};
        j.limit = now.addDays(-5);
        j.now = now;
        j.keepProven = 1;
        return j;
    }

    QTemporaryDir dir;
    const QString folder = dir.path() + QLatin1Char('/');
    const QDateTime now = QDateTime::currentDateTime();
    const Historial history{dir.filePath(QStringLiteral("quillon.Historial.jsonl"))};
};

}  // namespace

TEST_F(PurgaFolder, OnlyTheJobsOwnOldFilesAndConservarKeepsTheProvenOnes)
{
    const QString oldest = file(QStringLiteral("Ventas20261101_020000.zip"), 40);
    const QString older = file(QStringLiteral("Ventas20261102_020000.zip"), 39);
    const QString monthly = file(QStringLiteral("Ventas20261103_020000.zip"), 38);
    const QString leftover = file(QStringLiteral("Ventas20261101_020000"), 41);
    const QString unknown = file(QStringLiteral("Ventas20200101_0000.zip"), 400);
    const QString mine = file(QStringLiteral("Ventas20261210_020000.zip"), 0);
    const QString future = file(QStringLiteral("Ventas20301210_020000.zip"), -100);
    const QString other = file(QStringLiteral("Compras20261101_020000.zip"), 40);
    QFile::link(oldest, folder + QStringLiteral("Ventas20261101_030000.zip"));
    record(QStringLiteral("Diaria"), oldest, 40, true);
    record(QStringLiteral("Diaria"), older, 39, true);
    record(QStringLiteral("Mensual"), monthly, 38, true);

    PurgeJob job = this->job(QStringLiteral("DIARIA"));
    job.thisRun = {mine};
    EXPECT_EQ(Prg_Plan(job, history).doomed, (QStringList{unknown, leftover, oldest}))
        << "the newest proven archive stays, the other job's too, and what is not old, ours or a file";

    job.keepProven = 0;
    EXPECT_EQ(Prg_Plan(job, history).doomed, (QStringList{unknown, leftover, oldest, older}));
    job.keepProven = 2;
    EXPECT_EQ(Prg_Plan(job, history).doomed, (QStringList{unknown, leftover}));
    job.archives = false;  // BrrZipFch off: leftover backup files only
    EXPECT_EQ(Prg_Plan(job, history).doomed, QStringList{leftover});
    Q_UNUSED(future);
    Q_UNUSED(other);
}

// The volumes of one archive belong to the configuration that made the set, though the history
// names only the first; Conservar keeps every volume of a proven set.
TEST_F(PurgaFolder, EveryVolumeOfASetGoesWithItsFirst)
{
    auto record = [&](const QString& cfg, const QStringList& volumes, bool ok) {
        this->record(cfg, volumes.first(), 20, ok, folder + QStringLiteral("copia.rar"));
    };
    const QStringList other{file(QStringLiteral("Ventas20261101_020000.rar"), 30), file(QStringLiteral("Ventas20261101_020000.r00"), 30)};
    const QStringList proven{file(QStringLiteral("Ventas20261102_020000.part1.rar"), 29),
                             file(QStringLiteral("Ventas20261102_020000.part2.rar"), 29)};
    const QStringList failed{file(QStringLiteral("Ventas20261103_020000.r00"), 28), file(QStringLiteral("Ventas20261103_020000.rar"), 28)};
    record(QStringLiteral("Mensual"), other, true);
    record(QStringLiteral("Noche"), proven, true);
    record(QStringLiteral("Noche"), failed, false);

    PurgeJob job = this->job(QStringLiteral("Noche"));
    EXPECT_EQ(Prg_Plan(job, history).doomed, failed) << "the other job's set and the proven one stay whole";
    job.keepProven = 0;
    EXPECT_EQ(Prg_Plan(job, history).doomed, proven + failed);
}
