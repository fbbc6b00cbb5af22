// The install as one transaction: what the next start does with an install that a killed
// program left (by its journal, whatever point it reached), a move that fails half-way, and the
// program's own folder, which is never taken from a package, never followed through a link and
// never cleared unless it is the program's by its record.

#include "file_faults.h"
#include "install_fixture.h"
#include "journal.h"
#include "transaction.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

using namespace installtest;
using tarvex::InstallRecovery;
using tarvex::install::Journal;

namespace {

class Transaction : public InstallTest {
protected:
    QString own() const { return DirFix_ + tarvex::kInstallFolder + "/"; }
    QString staged(int n) const { return own() + "nuevos/" + QString::number(n); }
    QString aside(int n) const { return own() + "apartados/" + QString::number(n); }

    // The install's folder as a killed install leaves it, with its journal.
    void leave(const Journal& j) const
    {
        ASSERT_TRUE(QDir().mkpath(own() + "nuevos"));
        ASSERT_TRUE(QDir().mkpath(own() + "apartados"));
        kvtest::writeFile(own() + "diario", j.encode());
    }
};

}  // namespace

TEST_F(Transaction, AJournalSurvivesItsOwnRoundTripAndRefusesWhatIsNotOne)
{
    Journal j;
    j.phase = Journal::Moving;
    j.rootNew = true;
    j.folders = {"Nueva", "Nueva/Más datos"};
    j.moves = {{0, "PROG.EXE"}, {7, "Nueva/Más datos/a b%c\nd.txt"}};
    QString why;
    const auto back = Journal::decode(j.encode(), &why);
    ASSERT_TRUE(back) << why.toStdString();
    EXPECT_EQ(back->phase, Journal::Moving);
    EXPECT_TRUE(back->rootNew);
    EXPECT_EQ(back->folders, j.folders);
    ASSERT_EQ(back->moves.size(), 2);
    EXPECT_EQ(back->moves[1].n, 7);
    EXPECT_EQ(back->moves[1].path, "Nueva/Más datos/a b%c\nd.txt");
    EXPECT_FALSE(j.encode().contains("a b")) << "every path on one line of its own";

    const QByteArray good = j.encode();
    for (const QByteArray& bad : {good.left(good.size() - 4), QByteArray(good).replace("fin\n", ""),
                                  QByteArray(good).replace("PROG.EXE", "../PROG.EXE"),
                                  QByteArray(good).replace("PROG.EXE", "/etc/passwd"),
                                  QByteArray(good).replace("moviendo", "otra"), QByteArray("tarvex-instalacion 2\n")}) {
        EXPECT_FALSE(Journal::decode(bad, &why)) << bad.toStdString();
    }
}

TEST_F(Transaction, AStartUndoesAnInstallKilledWhileMovingWhateverEachFileHadReached)
{
    kvtest::writeFile(DirFix_ + "A.EXE", "old a");
    kvtest::writeFile(DirFix_ + "B.EXE", "old b");
    kvtest::writeFile(DirFix_ + "F.EXE", "old f");
    kvtest::writeFile(DirFix_ + "OTRO.DLL", "untouched");
    const auto before = snapshot(DirFix_);

    Journal j;
    j.phase = Journal::Moving;
    j.folders = {"Nueva"};
    j.moves = {{0, "A.EXE"}, {1, "B.EXE"}, {2, "C.EXE"}, {3, "D.EXE"}, {4, "Nueva/E.TXT"}, {5, "F.EXE"}};
    leave(j);
    // A: replaced (the old one kept aside). B: kept aside as a second name, not yet replaced.
    kvtest::writeFile(DirFix_ + "A.EXE", "new a");
    kvtest::writeFile(aside(0), "old a");
    ASSERT_EQ(::link(QFile::encodeName(DirFix_ + "B.EXE").constData(), QFile::encodeName(aside(1)).constData()), 0);
    kvtest::writeFile(staged(1), "new b");
    // C: added. D: not reached. E: added in a folder the install made.
    kvtest::writeFile(DirFix_ + "C.EXE", "new c");
    kvtest::writeFile(staged(3), "new d");
    ASSERT_TRUE(QDir().mkpath(DirFix_ + "Nueva"));
    kvtest::writeFile(DirFix_ + "Nueva/E.TXT", "new e");
    // F: moved aside where no second name could be made, the new one not yet in.
    ASSERT_TRUE(QFile::rename(DirFix_ + "F.EXE", aside(5)));
    kvtest::writeFile(staged(5), "new f");

    const InstallRecovery r = tarvex::recoverInstall(DirFix_);

    EXPECT_EQ(r.what, InstallRecovery::RolledBack);
    EXPECT_EQ(r.line, "Instalación interrumpida en " + DirFix_ +
                          ": se deshizo, la carpeta de fixes quedó como antes de esa ejecución (6 archivos devueltos a su "
                          "estado anterior)");
    EXPECT_EQ(snapshot(DirFix_), before) << "exactly as before, and nothing of the install left";
    EXPECT_EQ(tarvex::recoverInstall(DirFix_).what, InstallRecovery::Nothing);
}

TEST_F(Transaction, AnUndoThatIsItselfInterruptedIsFinishedByTheNextStart)
{
    kvtest::writeFile(DirFix_ + "A.EXE", "old a");
    kvtest::writeFile(DirFix_ + "C.EXE", "old c");
    const auto before = snapshot(DirFix_);
    Journal j;
    j.phase = Journal::Moving;
    j.moves = {{0, "A.EXE"}, {1, "B.EXE"}, {2, "C.EXE"}};
    leave(j);
    // A: its new file already back in staging, the old one not yet back. B: added, already
    // taken back. C: not yet undone.
    ASSERT_TRUE(QFile::rename(DirFix_ + "A.EXE", aside(0)));
    kvtest::writeFile(staged(0), "new a");
    kvtest::writeFile(staged(1), "new b");
    ASSERT_TRUE(QFile::rename(DirFix_ + "C.EXE", aside(2)));
    kvtest::writeFile(DirFix_ + "C.EXE", "new c");

    EXPECT_EQ(tarvex::recoverInstall(DirFix_).what, InstallRecovery::RolledBack);
    EXPECT_EQ(snapshot(DirFix_), before);
}

TEST_F(Transaction, AStartFinishesACommittedInstallAndClearsOneThatWasOnlyStaging)
{
    kvtest::writeFile(DirFix_ + "A.EXE", "new a");
    Journal j;
    j.phase = Journal::Committed;
    j.folders = {"Nueva"};
    j.moves = {{0, "A.EXE"}, {1, "Nueva/B.TXT"}};
    leave(j);
    kvtest::writeFile(aside(0), "old a");
    ASSERT_TRUE(QDir().mkpath(DirFix_ + "Nueva"));
    kvtest::writeFile(DirFix_ + "Nueva/B.TXT", "new b");
    const auto committed = QMap<QString, QByteArray>{{"A.EXE", "new a"}, {"Nueva/", {}}, {"Nueva/B.TXT", "new b"}};

    InstallRecovery r = tarvex::recoverInstall(DirFix_);
    EXPECT_EQ(r.what, InstallRecovery::Finished);
    EXPECT_EQ(r.line, "Instalación interrumpida en " + DirFix_ +
                          " después de confirmada: se terminó, la carpeta de fixes tiene la actualización completa");
    EXPECT_EQ(snapshot(DirFix_), committed);

    // Killed while staging: the staged files go, the fix folder was never touched. A journal
    // that says the install made the fix folder itself takes that too, when it is empty.
    j.phase = Journal::Preparing;
    j.moves.clear();
    leave(j);
    kvtest::writeFile(staged(0), "half a program");
    r = tarvex::recoverInstall(DirFix_);
    EXPECT_EQ(r.what, InstallRecovery::Discarded);
    EXPECT_EQ(snapshot(DirFix_), committed);

    const QString fresh = path("suite/Nueva/");
    ASSERT_TRUE(QDir().mkpath(fresh + tarvex::kInstallFolder + "/nuevos"));
    Journal first;
    first.rootNew = true;
    kvtest::writeFile(fresh + tarvex::kInstallFolder + "/diario", first.encode());
    kvtest::writeFile(fresh + tarvex::kInstallFolder + "/nuevos/0", "x");
    EXPECT_EQ(tarvex::recoverInstall(fresh).what, InstallRecovery::Discarded);
    EXPECT_FALSE(QFileInfo::exists(fresh));
}

TEST_F(Transaction, TheProgramsOwnFolderIsNeverFollowedNorClearedWithoutItsRecord)
{
    // What must survive whatever is planted: a folder of the fix folder and one outside it.
    QDir().mkpath(DirFix_ + "config");
    kvtest::writeFile(DirFix_ + "config/suite.ini", "keep");
    kvtest::writeFile(DirFix_ + "config/0", "keep too");
    const QString pkg = DirVrs_ + "PROG.EXE.13.ZIP";
    makeZip(pkg, {zfile("PROG.EXE", "new")});

    struct Case {
        const char* label;
        std::function<void()> plant;
    };
    const QList<Case> cases = {
        {"a link under the folder's name",
         [&] { ASSERT_TRUE(QFile::link(DirFix_ + "config", DirFix_ + tarvex::kInstallFolder)); }},
        {"a link to a folder outside under the folder's name",
         [&] { ASSERT_TRUE(QFile::link(outside_, DirFix_ + tarvex::kInstallFolder)); }},
        {"the staging folder a link, with a journal",
         [&] {
             QDir().mkpath(own());
             kvtest::writeFile(own() + "diario", Journal{}.encode());
             ASSERT_TRUE(QFile::link(DirFix_ + "config", own() + "nuevos"));
         }},
        {"a folder without a journal that holds files of someone else",
         [&] {
             QDir().mkpath(own() + "nuevos");
             kvtest::writeFile(own() + "nuevos/0", "not the program's");
         }},
        {"a journal that names a place outside",
         [&] {
             QDir().mkpath(own() + "nuevos");
             QDir().mkpath(own() + "apartados");
             kvtest::writeFile(own() + "diario",
                               "tarvex-instalacion 1\nfase moviendo\narchivo 0 ../outside/keep.txt\nfin\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.plant();
        const auto fix = snapshot(DirFix_);
        const auto out = snapshot(outside_);
        host_.log.clear();

        const InstallRecovery r = tarvex::recoverInstall(DirFix_);
        EXPECT_EQ(r.what, InstallRecovery::Failed);
        EXPECT_TRUE(r.line.startsWith("No se pudo revisar la instalación interrumpida en " + DirFix_)) << r.line.toStdString();
        // Nor does an install go through it: it refuses to start.
        EXPECT_FALSE(tarvex::Zip_Dsmp(pkg, DirVrs_, DirFix_, host_));
        EXPECT_TRUE(host_.log.join('\n').contains("quedó una instalación sin terminar")) << host_.log.join('\n').toStdString();

        EXPECT_EQ(snapshot(DirFix_), fix);
        EXPECT_EQ(snapshot(outside_), out);
        EXPECT_EQ(kvtest::readFile(DirFix_ + "config/suite.ini"), "keep");
        EXPECT_EQ(kvtest::readFile(DirFix_ + "config/0"), "keep too");
        QFile::remove(DirFix_ + tarvex::kInstallFolder);  // a link
        QDir(own()).removeRecursively();
    }

    // Staging folders of the way the program used to unpack are not its record: left alone.
    const QString old = DirFix_ + ".tarvex-desempaque-1-abc123";
    QDir().mkpath(old);
    kvtest::writeFile(old + "/0", "half a program");
    ASSERT_TRUE(QFile::link(DirFix_ + "config", DirFix_ + ".tarvex-desempaque-2-def456"));
    host_.log.clear();
    ASSERT_TRUE(tarvex::Zip_Dsmp(pkg, DirVrs_, DirFix_, host_)) << host_.log.join('\n').toStdString();
    EXPECT_EQ(kvtest::readFile(old + "/0"), "half a program");
    EXPECT_EQ(kvtest::readFile(DirFix_ + "config/suite.ini"), "keep");
    EXPECT_EQ(kvtest::readFile(DirFix_ + "PROG.EXE"), "new");
}

TEST_F(Transaction, AMoveThatFailsHalfWayPutsBackWhatWasAlreadyMoved)
{
    kvtest::writeFile(DirFix_ + "A.EXE", "old a");
    kvtest::writeFile(DirFix_ + "Z.EXE", "old z");
    QDir().mkpath(DirFix_ + "Datos");
    kvtest::writeFile(DirFix_ + "Datos/viejo.txt", "old");
    const auto before = snapshot(DirFix_);
    // Moved in the archive's order: A.EXE and Nueva/ first, then Datos/x.txt, into a folder
    // that cannot take it, then Z.EXE.
    const QString pkg = DirVrs_ + "PROG.EXE.13.ZIP";
    makeZip(pkg, {zfile("A.EXE", "new a"), zfile("Nueva/n.txt", "n"), zfile("Datos/x.txt", "x"), zfile("Z.EXE", "new z")});
    if (!kvtest::setImmutable(DirFix_ + "Datos", true)) GTEST_SKIP() << "no immutable folders on this file system";

    EXPECT_FALSE(tarvex::Zip_Dsmp(pkg, DirVrs_, DirFix_, host_));
    kvtest::setImmutable(DirFix_ + "Datos", false);

    ASSERT_EQ(host_.log.size(), 2) << host_.log.join('\n').toStdString();
    EXPECT_TRUE(host_.log[1].startsWith("No se puede poner en su lugar " + DirFix_ + "Datos/x.txt")) << host_.log[1].toStdString();
    EXPECT_TRUE(host_.log[1].endsWith("; se deshizo: la carpeta de fixes quedó como estaba")) << host_.log[1].toStdString();
    EXPECT_EQ(snapshot(DirFix_), before);
}
