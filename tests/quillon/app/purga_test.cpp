// What the purge may delete, decided from the names and the history: only the job's own files,
// never one of the run itself, of the future, of another configuration, a link, or an archive
// that Conservar keeps; files known by what they are, whatever path reached them; a line of the
// history that cannot be read protects what it could name.

#include "purga.h"
#include "qt_print.h"
#include "test_util.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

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
        // The whole name, to its very end: a final line feed is another name.
        {"Ventas20261206_180512.zip\n", 0}, {"Ventas20261206_180512\n", 0}, {"SRV1.Ventas20261206_180512.zip\n", 0},
        {"Ventas20261206_180512.r07\n", 0},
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
        {"OTRO.Ventas20261206_180512.zip", 0}, {"SRV1.Ventas20261206_180512.zip.1", 0}, {"SRV1.Ventas20261206_180512.zip\n", 0},
    };
    for (const CopyCase& c : copies)
        EXPECT_EQ(Prg_Tipo(QString::fromUtf8(c.name), QStringLiteral("Ventas"), QStringLiteral("SRV1"), true), c.kind) << c.name;
    EXPECT_EQ(Prg_Raiz(QStringLiteral("/c/SRV1.Ventas20261206_180512.part2.rar")), QStringLiteral("/c/SRV1.Ventas20261206_180512"));
    EXPECT_EQ(Prg_Raiz(QStringLiteral("/c/Ventas20261206_180512.R07")), QStringLiteral("/c/Ventas20261206_180512"));
    EXPECT_EQ(Prg_Raiz(QStringLiteral("/c/Ventas20261206_180512")), QStringLiteral("/c/Ventas20261206_180512"));
    EXPECT_EQ(Prg_Raiz(QStringLiteral("/c/Ventas20261206_180512.zip\n")), QStringLiteral("/c/Ventas20261206_180512.zip\n"));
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
    // A line as an older version wrote it (paths only), or with what the files are (`identified`).
    void record(const QString& cfg, const QString& archivo, int daysAgo, bool ok, const QString& copia = {},
                bool identified = false) const
    {
        Registro r;
        r.cfg = cfg;
        r.base = QStringLiteral("Ventas");
        r.inicio = r.fin = now.addDays(-daysAgo);
        r.ok = ok;
        r.archivo = archivo;
        r.copia = copia;
        if (identified) r.identify();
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
    file(QStringLiteral("Ventas20261101_040000.zip\n"), 40);  // not a name the program gives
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

// Two jobs share the folder, one through a link to it: a file is the history's when its name and
// its identity are the ones recorded, however either path was spelled; Conservar counts a
// proven archive recorded under another spelling of the folder; a line of an older version
// (paths only) is resolved now; a line whose file can no longer be found as recorded stands for
// every file of that name.
TEST_F(PurgaFolder, FilesAreKnownByWhatTheyAreNotByHowAPathIsSpelled)
{
    ASSERT_TRUE(QFile::link(dir.path(), dir.filePath(QStringLiteral("enlace"))));
    const QString linked = dir.filePath(QStringLiteral("enlace")) + QLatin1Char('/');
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("otra")));
    auto through = [&](const QString& path) { return linked + QFileInfo(path).fileName(); };

    const QString theirs = file(QStringLiteral("Ventas20261101_020000.zip"), 40);
    const QString theirsOld = file(QStringLiteral("Ventas20261102_020000.zip"), 39);
    const QString moved = file(QStringLiteral("Ventas20261103_020000.zip"), 38);
    const QString copiedBack = file(QStringLiteral("Ventas20261104_020000.zip"), 37);
    const QString sameName = file(QStringLiteral("Ventas20261105_020000.zip"), 36);
    const QString mine = file(QStringLiteral("Ventas20261106_020000.zip"), 35);
    const QString mineOlder = file(QStringLiteral("Ventas20261100_020000.zip"), 45);
    // The other job, through the link; one line written as an older version wrote it.
    record(QStringLiteral("Otra"), through(theirs), 40, true, {}, true);
    record(QStringLiteral("Otra"), through(theirsOld), 39, true);
    // A line whose file was moved away (it is no longer where the line says), and one whose file
    // was copied back in place (a file of that name, but another identity).
    record(QStringLiteral("Otra"), dir.filePath(QStringLiteral("se-fue/Ventas20261103_020000.zip")), 38, true);
    record(QStringLiteral("Otra"), through(copiedBack), 37, true, {}, true);
    QFile::remove(copiedBack);
    file(QStringLiteral("Ventas20261104_020000.zip"), 37);
    // A file of the other job's folder with the name of one of ours: another file.
    kvtest::writeFile(dir.filePath(QStringLiteral("otra/Ventas20261105_020000.zip")), "otra");
    record(QStringLiteral("Otra"), dir.filePath(QStringLiteral("otra/Ventas20261105_020000.zip")), 36, true, {}, true);
    // Ours, proven, recorded through the link (the job's folder was spelled so then).
    record(QStringLiteral("Diaria"), through(mineOlder), 45, true, {}, true);
    record(QStringLiteral("Diaria"), through(mine), 35, true, {}, true);

    PurgeJob job = this->job(QStringLiteral("Diaria"));
    EXPECT_EQ(Prg_Plan(job, history).doomed, (QStringList{mineOlder, sameName}))
        << "the other job's files stay, by identity or by name; ours go but the newest proven one";
    job.keepProven = 0;
    EXPECT_EQ(Prg_Plan(job, history).doomed, (QStringList{mineOlder, sameName, mine}));
    // The same through the link: the same files, as the other spelling names them.
    job.folder = linked;
    job.keepProven = 1;
    EXPECT_EQ(Prg_Plan(job, history).doomed, (QStringList{through(mineOlder), through(sameName)}));
    // The other job, either way, never takes ours.
    job = this->job(QStringLiteral("Otra"));
    job.keepProven = 0;
    const QStringList doomed = Prg_Plan(job, history).doomed;
    EXPECT_FALSE(doomed.contains(mine));
    EXPECT_FALSE(doomed.contains(mineOlder));
    EXPECT_TRUE(doomed.contains(theirs));
    EXPECT_TRUE(doomed.contains(copiedBack));
    Q_UNUSED(theirsOld);
    Q_UNUSED(moved);
}

// A line that cannot be read protects, it never frees: a record cut short still names its file,
// which stays (and the plan says which line keeps it); a record cut before it named a whole file
// could name any, and nothing is deleted; a history that cannot be read whole deletes nothing.
TEST_F(PurgaFolder, ALineThatCannotBeReadProtectsAndNeverFrees)
{
    const QString named = file(QStringLiteral("Ventas20261101_020000.zip"), 40);
    const QString volume = file(QStringLiteral("Ventas20261101_020000.r00"), 40);
    const QString unknown = file(QStringLiteral("Ventas20261102_020000.zip"), 39);
    QFile f(history.path());
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("{\"archivo\":\"/otra/carpeta/Ventas20261101_020000.zip\",\"archivo_id\":\"1:2\",\"base\":\"Ventas\",\"bytes\":12,\"cfg\":\"Ot\n");
    f.close();
    PurgePlan plan = Prg_Plan(job(QStringLiteral("Diaria")), history);
    EXPECT_TRUE(plan.blocked.isEmpty()) << plan.blocked.toStdString();
    EXPECT_EQ(plan.doomed, QStringList{unknown});
    const QString line = QStringLiteral("la línea 1 de ") + history.path();
    EXPECT_EQ(plan.spared, (QList<QPair<QString, QString>>{{volume, line}, {named, line}}));

    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("{\"archivo\":\"/otra/carpeta/Ventas2026\n");
    f.close();
    plan = Prg_Plan(job(QStringLiteral("Diaria")), history);
    EXPECT_TRUE(plan.doomed.isEmpty()) << (plan.doomed.join(u' ')).toStdString();
    EXPECT_EQ(plan.blocked, QStringLiteral("la línea 2 de ") + history.path() +
                                QStringLiteral(" no se puede leer y no llega a nombrar un archivo entero: podría nombrar cualquiera"));

    // The rotated file is a FIFO: nothing waits, nothing goes.
    QFile::remove(history.path());
    ASSERT_EQ(::mkfifo(QFile::encodeName(history.rotatedPath()).constData(), 0600), 0);
    QElapsedTimer took;
    took.start();
    plan = Prg_Plan(job(QStringLiteral("Diaria")), history);
    EXPECT_LT(took.elapsed(), 5000);
    EXPECT_TRUE(plan.doomed.isEmpty());
    EXPECT_EQ(plan.blocked, QStringLiteral("no se puede leer el historial entero: ") + history.rotatedPath() +
                                QStringLiteral(" es una tubería (FIFO)"));

    // A line longer than any the program writes is not looked at whole: it could name any file.
    ASSERT_TRUE(QFile::remove(history.rotatedPath()));
    kvtest::writeFile(history.path(), QByteArray(Historial::kMaxLineBytes + 10, 'x') + '\n');
    plan = Prg_Plan(job(QStringLiteral("Diaria")), history);
    EXPECT_TRUE(plan.doomed.isEmpty());
    EXPECT_EQ(plan.blocked, QStringLiteral("la línea 1 de ") + history.path() +
                                QStringLiteral(" no se puede leer y es más larga que cualquiera que escriba el programa: podría nombrar "
                                               "cualquier archivo"));
}
