// The install as one transaction: what the next start does with an install that a killed
// program left (by its journal, whatever point it reached), a move that fails half-way, and the
// program's own folder, which is never taken from a package, never followed through a link and
// never cleared unless it is the program's by its record.

#include "error.h"
#include "file_faults.h"
#include "install_fixture.h"
#include "journal.h"
#include "transaction.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

using namespace installtest;
using tarvex::InstallRecovery;
using tarvex::install::Journal;

namespace {

// Fixture for the install's transaction: on top of InstallTest it builds paths inside the
// install's own folder under DirFix_, where a start looks for what a killed install left.
class Transaction : public InstallTest {
protected:
    // Ends in "/" so names can be appended directly. With the trailing slash a path resolves
    // through a link at the folder's name, which the cleanup at the end of the link test has to
    // reckon with.
    QString own() const { return DirFix_ + tarvex::kInstallFolder + "/"; }
    // File number n of the journal waits here before it is moved in. It is named by its index in
    // the journal, not by its path, so two files with one name in different folders never meet.
    QString staged(int n) const { return own() + "nuevos/" + QString::number(n); }
    // While file number n is being replaced, its old copy is kept here under the same index, so an
    // undo can bring it back.
    QString aside(int n) const { return own() + "apartados/" + QString::number(n); }

    // The install's folder as a killed install leaves it, with its journal (once the files are
    // where the kill left them).
    void leave(const Journal& j) const { leaveJournal(DirFix_, j); }
};

}  // namespace

// Checks that decode reads back what encode wrote, including the extreme values, and that damaged,
// forged or duplicated text is refused with a reason naming the line.
TEST_F(Transaction, AJournalSurvivesItsOwnRoundTripAndRefusesWhatIsNotOne)
{
    Journal j;
    j.phase = Journal::Moving;
    j.rootNew = true;
    j.folders = {"Nueva", "Nueva/Más datos"};
    // The second inode is the largest 64-bit value, so the round trip also shows the number is
    // written in full and not narrowed.
    j.moves = {{0, "PROG.EXE", 12}, {7, "Nueva/Más datos/a b%c~d.txt", 18446744073709551615ULL}};
    QString why;
    // decode returns an empty result on refusal and writes the reason into why, which the
    // assertion prints.
    const auto back = Journal::decode(j.encode(), &why);
    ASSERT_TRUE(back) << why.toStdString();
    EXPECT_EQ(back->phase, Journal::Moving);
    EXPECT_TRUE(back->rootNew);
    EXPECT_EQ(back->folders, j.folders);
    ASSERT_EQ(back->moves.size(), 2);
    EXPECT_EQ(back->moves[0].ino, 12u);
    EXPECT_EQ(back->moves[1].n, 7);
    EXPECT_EQ(back->moves[1].ino, 18446744073709551615ULL);
    EXPECT_EQ(back->moves[1].path, "Nueva/Más datos/a b%c~d.txt");
    // Paths are written percent-encoded (space as %20, % as %25, as the replacements below show),
    // so fields on a line split on spaces and a name can never break a line.
    EXPECT_FALSE(j.encode().contains("a b")) << "every path on one line of its own";

    // Forged or damaged: refused whole, with the line and the reason.
    const QByteArray good = j.encode();
    // Each case copies the good text and replaces every occurrence of from, so good itself stays
    // intact for the next case.
    const auto with = [&](const char* from, const char* to) { return QByteArray(good).replace(from, to); };
    // A bare header and phase line, for short journals built from nothing.
    const QByteArray first = "tarvex-instalacion 2\nfase moviendo\n";
    struct Case {
        QByteArray text;
        QString why;
    };
    const QList<Case> cases = {
        {good.left(good.size() - 4), "el diario está incompleto"},
        {with("fin\n", ""), "el diario está incompleto"},
        {with("fin\n", "fin"), "el diario está incompleto"},
        {good + "fin\n", "hay algo después de \"fin\""},
        {with("moviendo", "otra"), "línea 2 del diario: fase desconocida"},
        {"tarvex-instalacion 1\nfase moviendo\narchivo 0 PROG.EXE\nfin\n", "el diario no es de esta versión de tarvex"},
        {"", "el diario está vacío"},
        // Paths that leave the fix folder or name nothing, also once decoded.
        {with("PROG.EXE", "../PROG.EXE"), "ruta no válida (tiene \"..\")"},
        {with("PROG.EXE", "..%00/..%00/outside/keep.txt"), "ruta no válida (tiene un carácter NUL)"},
        {with("PROG.EXE", "%2E%2E/PROG.EXE"), "ruta no válida (tiene \"..\")"},
        {with("PROG.EXE", "%2E/PROG.EXE"), "ruta no válida (tiene \".\")"},
        {with("PROG.EXE", "%2Fetc/passwd"), "ruta no válida (tiene una ruta absoluta)"},
        {with("PROG.EXE", "/etc/passwd"), "ruta no válida (tiene una ruta absoluta)"},
        {with("PROG.EXE", "Ayuda//PROG.EXE"), "ruta no válida (tiene una parte vacía)"},
        {with("PROG.EXE", "Ayuda/"), "ruta no válida (tiene una parte vacía)"},
        {with("carpeta Nueva\n", "carpeta \n"), "ruta no válida (tiene una ruta vacía)"},
        {with("PROG.EXE", "PROG%0A.EXE"), "ruta no válida (tiene un carácter de control)"},
        {with("PROG.EXE", "PROG%1B%5B2J.EXE"), "ruta no válida (tiene un carácter de control)"},
        {with("PROG.EXE", "PROG%7F.EXE"), "ruta no válida (tiene un carácter de control)"},
        {with("PROG.EXE", "PROG%FF.EXE"), "ruta no válida (tiene bytes que no son texto del sistema)"},
        {with("PROG.EXE", ".tarvex-instalacion/diario"), "ruta no válida (tiene un nombre de los archivos de tarvex)"},
        {with("carpeta Nueva\n", "carpeta ..%00\n"), "ruta no válida (tiene un carácter NUL)"},
        {with("PROG.EXE", "PROG EXE"), "ruta mal escrita"},
        {with("PROG.EXE", "PROG%2.EXE"), "ruta mal escrita"},
        {with("PROG.EXE", "PROG%"), "ruta mal escrita"},
        // Lines that are not the program's.
        {with("archivo 0 12", "archivo +0 12"), "línea 6 del diario: línea no válida"},
        {with("archivo 0 12", "archivo 00 12"), "línea no válida"},
        {with("archivo 0 12", "archivo 0 0"), "línea no válida"},
        {with("archivo 0 12", "archivo 0 -12"), "línea no válida"},
        {with("archivo 0 12 ", "archivo 0 "), "línea no válida"},
        {with("archivo 0 12", "archivo 99999999999 12"), "línea no válida"},
        {with("archivo 7 ", "archivo 0 "), "el archivo 0 dos veces"},
        {with("Nueva/M%C3%A1s%20datos/a%20b%25c~d.txt", "PROG.EXE"), "la ruta PROG.EXE dos veces"},
        {with("carpeta Nueva/", "carpeta Nueva\ncarpeta Nueva/"), "la carpeta Nueva dos veces"},
        {with("raiz-nueva\n", "raiz-nueva\nraiz-nueva\n"), "línea 4 del diario: línea no válida"},
        {with("moviendo", "preparando"), "una carpeta en la fase de preparación"},
        {first + "fin\nfin\n", "hay algo después de \"fin\""},
        {first + "borrar /etc\nfin\n", "línea 3 del diario: línea no válida"},
    };
    // SCOPED_TRACE prints the offending text when a case fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // Cleared so a reason left over from the previous case cannot satisfy the check.
        why.clear();
        EXPECT_FALSE(Journal::decode(c.text, &why));
        // decode must refuse the whole text and give a reason; a partly read journal would hand
        // the undo only some of the moves.
        EXPECT_TRUE(why.contains(c.why)) << why.toStdString();
    }
}

// A kill during the moving phase leaves each file at its own step; one start must put every file
// back, whatever step it reached.
TEST_F(Transaction, AStartUndoesAnInstallKilledWhileMovingWhateverEachFileHadReached)
{
    kvtest::writeFile(DirFix_ + "A.EXE", "old a");
    kvtest::writeFile(DirFix_ + "B.EXE", "old b");
    kvtest::writeFile(DirFix_ + "F.EXE", "old f");
    kvtest::writeFile(DirFix_ + "OTRO.DLL", "untouched");
    // Taken before any install state exists, so the undo must reproduce exactly this, with no
    // staging folder left over.
    const auto before = snapshot(DirFix_);

    Journal j;
    j.phase = Journal::Moving;
    j.folders = {"Nueva"};
    j.moves = {{0, "A.EXE"}, {1, "B.EXE"}, {2, "C.EXE"}, {3, "D.EXE"}, {4, "Nueva/E.TXT"}, {5, "F.EXE"}};
    // A: replaced (the old one kept aside). B: kept aside as a second name, not yet replaced.
    kvtest::writeFile(DirFix_ + "A.EXE", "new a");
    kvtest::writeFile(aside(0), "old a");
    // A hard link gives B's old file a second name at aside(1). B.EXE still holds the old content,
    // and the new copy waits in staged(1).
    ASSERT_EQ(::link(QFile::encodeName(DirFix_ + "B.EXE").constData(), QFile::encodeName(aside(1)).constData()), 0);
    kvtest::writeFile(staged(1), "new b");
    // C: added. D: not reached. E: added in a folder the install made.
    kvtest::writeFile(DirFix_ + "C.EXE", "new c");
    kvtest::writeFile(staged(3), "new d");
    // Nueva is listed in j.folders as made by the install, so it must be gone after the undo.
    ASSERT_TRUE(QDir().mkpath(DirFix_ + "Nueva"));
    kvtest::writeFile(DirFix_ + "Nueva/E.TXT", "new e");
    // F: moved aside where no second name could be made, the new one not yet in.
    ASSERT_TRUE(QFile::rename(DirFix_ + "F.EXE", aside(5)));
    kvtest::writeFile(staged(5), "new f");
    // The journal is written last, after the files are placed as the kill left them.
    leave(j);

    const InstallRecovery r = tarvex::recoverInstall(DirFix_);

    EXPECT_EQ(r.what, InstallRecovery::RolledBack);
    // The count is 6 because each of the six moves is returned, whatever step it had reached.
    EXPECT_EQ(r.line, "Instalación interrumpida en " + DirFix_ +
                          ": se deshizo, la carpeta de fixes quedó como antes de esa ejecución (6 archivos devueltos a su "
                          "estado anterior)");
    EXPECT_EQ(snapshot(DirFix_), before) << "exactly as before, and nothing of the install left";
    // A second start finds nothing, so recovery removes its journal and folder once it has undone
    // the install.
    EXPECT_EQ(tarvex::recoverInstall(DirFix_).what, InstallRecovery::Nothing);
}

// The undo itself can be killed part way. The next start reads the same journal and must finish
// from wherever the undo stopped.
TEST_F(Transaction, AnUndoThatIsItselfInterruptedIsFinishedByTheNextStart)
{
    kvtest::writeFile(DirFix_ + "A.EXE", "old a");
    kvtest::writeFile(DirFix_ + "C.EXE", "old c");
    const auto before = snapshot(DirFix_);
    Journal j;
    j.phase = Journal::Moving;
    j.moves = {{0, "A.EXE"}, {1, "B.EXE"}, {2, "C.EXE"}};
    // A: its new file already back in staging, the old one not yet back. B: added, already
    // taken back. C: not yet undone.
    ASSERT_TRUE(QDir().mkpath(own() + "apartados"));
    // A's new copy is already back in staging, and its old copy is still aside, not yet returned.
    ASSERT_TRUE(QFile::rename(DirFix_ + "A.EXE", aside(0)));
    kvtest::writeFile(staged(0), "new a");
    // B was added and already taken back, so only its staged copy remains.
    kvtest::writeFile(staged(1), "new b");
    // C is untouched by the undo: the old copy is aside and the new one is in place.
    ASSERT_TRUE(QFile::rename(DirFix_ + "C.EXE", aside(2)));
    kvtest::writeFile(DirFix_ + "C.EXE", "new c");
    leave(j);

    EXPECT_EQ(tarvex::recoverInstall(DirFix_).what, InstallRecovery::RolledBack);
    EXPECT_EQ(snapshot(DirFix_), before);
}

// The phase recorded in the journal decides the outcome. Committed is finished forward, keeping
// the new files; Preparing is discarded, because DirFix_ was never changed.
TEST_F(Transaction, AStartFinishesACommittedInstallAndClearsOneThatWasOnlyStaging)
{
    kvtest::writeFile(DirFix_ + "A.EXE", "new a");
    Journal j;
    j.phase = Journal::Committed;
    j.folders = {"Nueva"};
    j.moves = {{0, "A.EXE"}, {1, "Nueva/B.TXT"}};
    kvtest::writeFile(aside(0), "old a");
    ASSERT_TRUE(QDir().mkpath(DirFix_ + "Nueva"));
    kvtest::writeFile(DirFix_ + "Nueva/B.TXT", "new b");
    leave(j);
    // Snapshot keys give folders a trailing slash and empty content. These are the files the
    // committed install leaves once its aside copies are gone.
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
    j.folders.clear();
    kvtest::writeFile(staged(0), "half a program");
    leave(j);
    r = tarvex::recoverInstall(DirFix_);
    EXPECT_EQ(r.what, InstallRecovery::Discarded);
    // Discarding changes nothing in DirFix_: it still matches the committed state left by the
    // first half.
    EXPECT_EQ(snapshot(DirFix_), committed);

    // A fresh target whose journal has rootNew set, so the install itself had created this folder.
    const QString fresh = path("suite/Nueva/");
    Journal first;
    first.rootNew = true;
    kvtest::writeFile(fresh + tarvex::kInstallFolder + "/nuevos/0", "x");
    leaveJournal(fresh, first);
    EXPECT_EQ(tarvex::recoverInstall(fresh).what, InstallRecovery::Discarded);
    // With the staging gone the folder is empty, and since the journal says the install made it,
    // the folder is removed too.
    EXPECT_FALSE(QFileInfo::exists(fresh));
}

// The install's folder at its fixed name is trusted only when it is really the program's. A link
// there, or content without a valid journal, must stop both recovery and a new install. Meanwhile,
// staging folders from the older unpacking scheme are not treated as records.
TEST_F(Transaction, TheProgramsOwnFolderIsNeverFollowedNorClearedWithoutItsRecord)
{
    // What must survive whatever is planted: a folder of the fix folder and one outside it.
    QDir().mkpath(DirFix_ + "config");
    kvtest::writeFile(DirFix_ + "config/suite.ini", "keep");
    // A file named "0" matches a staged file's name. If nuevos were followed to config, this file
    // would look staged and be removed.
    kvtest::writeFile(DirFix_ + "config/0", "keep too");
    const QString pkg = DirVrs_ + "PROG.EXE.13.ZIP";
    // A real package, so each case can also try an install through Zip_Dsmp.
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
             // The journal itself is sound; only nuevos, a link into config, betrays the folder.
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
             // The journal's only move points outside DirFix_ through "..".
             kvtest::writeFile(own() + "diario",
                               "tarvex-instalacion 2\nfase moviendo\narchivo 0 1 ../outside/keep.txt\nfin\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.plant();
        // The snapshots are taken after planting, so they measure only what recovery and the
        // install attempt change.
        const auto fix = snapshot(DirFix_);
        const auto out = snapshot(outside_);
        // Cleared so the check on the log reads only this case's messages.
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
        // The link is removed first. own() ends in "/", so removeRecursively on it would otherwise
        // go through the link and empty config or outside_.
        QFile::remove(DirFix_ + tarvex::kInstallFolder);  // a link
        QDir(own()).removeRecursively();
    }

    // Staging folders of the way the program used to unpack are not its record: left alone.
    const QString old = DirFix_ + ".tarvex-desempaque-1-abc123";
    QDir().mkpath(old);
    kvtest::writeFile(old + "/0", "half a program");
    // A link under the older staging name; the install must neither follow it nor remove its
    // target.
    ASSERT_TRUE(QFile::link(DirFix_ + "config", DirFix_ + ".tarvex-desempaque-2-def456"));
    host_.log.clear();
    // The install succeeds despite these names, so they are neither read as a record nor cleared.
    ASSERT_TRUE(tarvex::Zip_Dsmp(pkg, DirVrs_, DirFix_, host_)) << host_.log.join('\n').toStdString();
    EXPECT_EQ(kvtest::readFile(old + "/0"), "half a program");
    EXPECT_EQ(kvtest::readFile(DirFix_ + "config/suite.ini"), "keep");
    EXPECT_EQ(kvtest::readFile(DirFix_ + "PROG.EXE"), "new");
}

// A forged journal (or anything else in the install's folder that is not wholly the program's)
// is refused whole before anything is changed, by the dry run's look as by the undo: nothing
// outside the fix folder is reached, no file of the user's is taken for the install's, and not
// even the moves that could be undone are.
TEST_F(Transaction, AForgedJournalIsRefusedWholeAndChangesNothing)
{
    // A user's file beside PROG.EXE, plus a file and an empty folder outside DirFix_. Forged lines
    // aim at all three.
    kvtest::writeFile(DirFix_ + "USER.DAT", "datos del usuario");
    kvtest::writeFile(outside_ + "/keep.txt", "keep");
    ASSERT_TRUE(QDir().mkpath(outside_ + "/vacia"));
    // lstat gives a link's own inode, not its target's. The number is returned as the decimal text
    // a journal holds. If lstat fails, st stays zeroed and the text is "0", which decode refuses.
    const auto ino = [](const QString& p) {
        struct stat st {};
        ::lstat(QFile::encodeName(p).constData(), &st);
        return QByteArray::number(quint64(st.st_ino));
    };
    // lchown to another uid and gid, the uid the expected lines quote, so ownership becomes the
    // reason for refusal.
    const auto chown = [](const QString& p) { ASSERT_EQ(::lchown(QFile::encodeName(p).constData(), 65534, 65534), 0); };
    const auto chmod = [](const QString& p, mode_t m) { ASSERT_EQ(::chmod(QFile::encodeName(p).constData(), m), 0); };
    // The journal of an install killed while moving in, that had replaced PROG.EXE (undoable by
    // itself), with the forged lines added.
    const auto journal = [&](const QByteArray& folders, const QByteArray& moves) {
        return "tarvex-instalacion 2\nfase moviendo\n" + folders + "archivo 0 " + ino(DirFix_ + "PROG.EXE") +
               " PROG.EXE\n" + moves + "fin\n";
    };
    struct Case {
        const char* label;
        // Plant returns either the journal text or one of the keywords the loop turns into a
        // special journal; an empty result means no journal at all.
        std::function<QByteArray()> plant;  // plants what it needs; the text of the journal
        QString why;                        // the end of the line
    };
    const QList<Case> cases = {
        {"a path out of the fix folder through \"..\" and a NUL, with a file planted aside",
         [&] {
             kvtest::writeFile(aside(1), "planted");
             // The move passes the line check up to its path; once decoded, the NUL would let
             // "../" segments reach outside.
             return journal({}, "archivo 1 " + ino(aside(1)) + " ..%00/..%00/..%00/outside/keep.txt\n");
         },
         "línea 4 del diario: ruta no válida (tiene un carácter NUL)"},
        {"an empty folder out of the fix folder",
         [&] { return journal("carpeta ..%00/..%00/..%00/outside/vacia\n", {}); },
         "línea 3 del diario: ruta no válida (tiene un carácter NUL)"},
        {"a user's file named as one the install added",
         [&] { return journal({}, "archivo 1 " + ino(DirFix_ + "PROG.EXE") + " USER.DAT\n"); },
         "no se pudo deshacer (USER.DAT no es el archivo que puso la instalación; no se toca)"},
        {"a user's file named as one the install replaced, a planted file kept aside",
         [&] {
             kvtest::writeFile(aside(1), "planted");
             kvtest::writeFile(staged(1), "x");
             // The recorded inode is that of staged(1), not USER.DAT's, so the user's file does
             // not match what the install put and is left alone.
             return journal({}, "archivo 1 " + ino(staged(1)) + " USER.DAT\n");
         },
         "no se pudo deshacer (USER.DAT no es el archivo que puso la instalación; no se toca)"},
        {"the install's folder made by another user, naming the user's file by its own identity",
         [&] {
             // Here the inode matches USER.DAT, so only the folder's owner shows that the journal
             // is not the program's.
             const QByteArray text = journal({}, "archivo 1 " + ino(DirFix_ + "USER.DAT") + " USER.DAT\n");
             QDir().mkpath(own());
             chown(own());
             return text;
         },
         ".tarvex-instalacion no es una carpeta de tarvex (es de otro usuario (uid 65534)); no se toca"},
        {"the staging folder of another user",
         [&] {
             QDir().mkpath(own() + "nuevos");
             chown(own() + "nuevos");
             return journal({}, {});
         },
         ".tarvex-instalacion/nuevos no es una carpeta de tarvex (es de otro usuario (uid 65534)); no se toca"},
        {"the install's folder writable by others",
         [&] {
             QDir().mkpath(own());
             // Overrides the 0700 the loop gives every folder, so the mode alone is the reason.
             chmod(own(), 0777);
             return journal({}, {});
         },
         ".tarvex-instalacion no es una carpeta de tarvex (otros usuarios pueden escribirlo (permisos 0777)); no se toca"},
        {"a journal of another user", [&] { return QByteArray("chown"); },
         "el diario no es un archivo de tarvex: es de otro usuario (uid 65534)"},
        {"a journal writable by others", [&] { return QByteArray("chmod"); },
         "el diario no es un archivo de tarvex: otros usuarios pueden escribirlo (permisos 0666)"},
        {"a journal that is a second name of another file",
         [&] {
             // aside(5) holds a valid journal. The loop then hard-links diario to it, giving a
             // link count of 2.
             kvtest::writeFile(aside(5), journal({}, {}));
             return QByteArray("hardlink");
         },
         "el diario no es un archivo de tarvex: tiene otros nombres (enlaces duros: 2)"},
        {"a link at the journal's name", [&] { return QByteArray("symlink"); },
         "el diario no es un archivo de tarvex: es un enlace simbólico"},
        {"a FIFO at the journal's name", [&] { return QByteArray("fifo"); },
         "el diario no es un archivo de tarvex: es una tubería (FIFO)"},
        {"a journal far beyond any install (255 MiB)", [&] { return QByteArray("huge"); },
         "el diario no es un archivo de tarvex: mide más que el límite de 8 MiB"},
        {"a file of someone else beside the journal",
         [&] {
             kvtest::writeFile(own() + "otro.txt", "not the program's");
             return journal({}, {});
         },
         ".tarvex-instalacion contiene archivos que tarvex no registró; no se toca"},
        {"a named file of someone else among the staged ones",
         [&] {
             // A name that no index accounts for, among the staged files.
             kvtest::writeFile(staged(0) + ".bak", "not the program's");
             return journal({}, {});
         },
         ".tarvex-instalacion/nuevos contiene archivos que tarvex no registró; no se toca"},
        {"a journal being written, without a journal, that is not the first one an install writes",
         [&] {
             // Only the journal being written is present, and it already carries a second move.
             // Removing aside(0) makes everything else look like an install that had just begun.
             kvtest::writeFile(own() + "diario.nuevo", journal({}, "archivo 1 " + ino(DirFix_ + "USER.DAT") + " USER.DAT\n"));
             QFile::remove(aside(0));  // nothing staged or kept aside yet
             return QByteArray();
         },
         ".tarvex-instalacion/diario.nuevo no es el diario que una instalación escribe al empezar; no se toca"},
        {"a journal being written, without a journal, of another user",
         [&] {
             // Only the header line, but owned by another uid, so ownership is checked as well as
             // content.
             kvtest::writeFile(own() + "diario.nuevo", "tarvex-instalacion 2\n");
             chown(own() + "diario.nuevo");
             QFile::remove(aside(0));
             return QByteArray();
         },
         ".tarvex-instalacion/diario.nuevo no es un archivo de tarvex (es de otro usuario (uid 65534)); no se toca"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the previous case's install folder, leaving PROG.EXE's replaced state to be
        // rebuilt below.
        QDir(own()).removeRecursively();
        // PROG.EXE replaced: the new one in place, the old one kept aside.
        QFile::remove(DirFix_ + "PROG.EXE");
        kvtest::writeFile(DirFix_ + "PROG.EXE", "prog 13");
        kvtest::writeFile(aside(0), "prog 12");
        // Each folder gets 0700, so a folder the program would have made differs from a planted
        // one only in what the case plants.
        for (const QString& f : {own(), own() + "nuevos", own() + "apartados"}) {
            QDir().mkpath(f);
            ::chmod(QFile::encodeName(f).constData(), 0700);
        }
        const QByteArray text = c.plant();
        const QString diario = own() + "diario";
        if (text == "chown" || text == "chmod") {
            kvtest::writeFile(diario, journal({}, {}));
            if (text == "chown") chown(diario);
            else chmod(diario, 0666);
        } else if (text == "hardlink") {
            ASSERT_EQ(::link(QFile::encodeName(aside(5)).constData(), QFile::encodeName(diario).constData()), 0);
        } else if (text == "symlink") {
            kvtest::writeFile(outside_ + "/diario", journal({}, {}));
            ASSERT_TRUE(QFile::link(outside_ + "/diario", diario));
        } else if (text == "fifo") {
            ASSERT_EQ(::mkfifo(QFile::encodeName(diario).constData(), 0600), 0);
        } else if (text == "huge") {
            // Drops "fin" and then extends the file to 255 << 20 bytes (267,386,880). Size alone
            // must cause the refusal, before any reading to the end.
            kvtest::writeFile(diario, journal({}, {}).replace("fin\n", ""));
            ASSERT_EQ(::truncate(QFile::encodeName(diario).constData(), 255 << 20), 0);
        } else if (!text.isEmpty()) {
            kvtest::writeFile(diario, text);
            ::chmod(QFile::encodeName(diario).constData(), 0600);
        }
        const auto fix = snapshot(DirFix_);
        const auto out = snapshot(outside_);
        const QString line = "No se pudo revisar la instalación interrumpida en " + DirFix_ + ": " + c.why;

        // The dry run must give the same outcome and line as the real run that follows it.
        const InstallRecovery look = tarvex::recoverInstall(DirFix_, tarvex::RecoveryMode::Inspect);
        EXPECT_EQ(look.what, InstallRecovery::Failed);
        EXPECT_EQ(look.line, line) << "the dry run says what the run will do";
        const InstallRecovery r = tarvex::recoverInstall(DirFix_);
        EXPECT_EQ(r.what, InstallRecovery::Failed);
        EXPECT_EQ(r.line, line);

        // Even the undoable PROG.EXE move is left alone: refusal covers the whole journal, not
        // just its bad lines.
        EXPECT_EQ(snapshot(DirFix_), fix) << "nothing changed, PROG.EXE not undone either";
        EXPECT_EQ(snapshot(outside_), out);
        EXPECT_EQ(kvtest::readFile(DirFix_ + "USER.DAT"), "datos del usuario");
        EXPECT_EQ(kvtest::readFile(outside_ + "/keep.txt"), "keep");
    }

    // The same install without the forged line is the program's own: undone.
    QDir(own()).removeRecursively();
    QFile::remove(DirFix_ + "PROG.EXE");
    kvtest::writeFile(DirFix_ + "PROG.EXE", "prog 13");
    kvtest::writeFile(aside(0), "prog 12");
    Journal j;
    j.phase = Journal::Moving;
    j.moves = {{0, "PROG.EXE"}};
    leave(j);
    // Inspect reports RolledBack but must leave the journal in place, since the real run after it
    // still finds the install to undo.
    EXPECT_EQ(tarvex::recoverInstall(DirFix_, tarvex::RecoveryMode::Inspect).what, InstallRecovery::RolledBack);
    EXPECT_EQ(tarvex::recoverInstall(DirFix_).what, InstallRecovery::RolledBack);
    EXPECT_EQ(kvtest::readFile(DirFix_ + "PROG.EXE"), "prog 12");
    EXPECT_EQ(kvtest::readFile(DirFix_ + "USER.DAT"), "datos del usuario");
    // After a successful undo the install's own folder is gone.
    EXPECT_FALSE(QFileInfo::exists(own()));
}

// The journal a start reads back is bounded; an install whose journal would pass that bound is
// refused before anything is written, rather than left where a kill would make it unreadable.
TEST_F(Transaction, AnInstallWhoseJournalWouldPassItsBoundIsRefusedBeforeAnythingIsWritten)
{
    // Names of long folders of "ñ" (six bytes each once encoded): about 2.3 KB a line, 3,700
    // files make more than 8 MiB.
    const QString deep = QString(127, u'ñ') + '/' + QString(127, u'ñ') + '/' + QString(127, u'ñ') + '/';
    // Each name is 381 "ñ" at six encoded bytes each, about 2,290 bytes a line. 3,700 lines come
    // to roughly 8.47 MB, above the 8,388,608 bytes of 8 MiB.
    QList<Entry> entries;
    for (int i = 0; i < 3700; ++i) entries << zfile(deep + QString::number(i), {});
    const QString pkg = DirVrs_ + "PROG.EXE.13.ZIP";
    makeZip(pkg, entries);
    const auto before = snapshot(DirFix_);
    tarvex::FixTransaction t(DirFix_);
    // plan only reads the package. The bound on the journal's size is enforced by checkSpace,
    // before anything is staged.
    t.plan(pkg);
    try {
        t.checkSpace();
        ADD_FAILURE() << "not refused";
    } catch (const kv::AppError& e) {
        EXPECT_EQ(e.description(), "Los paquetes traen demasiados archivos para una instalación: su diario pasaría el límite de "
                                   "8 MiB; no se instala nada");
    }
    // The refusal left DirFix_ exactly as it was, with no install folder either.
    EXPECT_EQ(snapshot(DirFix_), before);
}

// A move that fails during a live install is undone on the spot, without waiting for the next
// start.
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
    // Files are moved in archive order. A.EXE and Nueva/n.txt go in before Datos/x.txt fails, and
    // Z.EXE is never reached.
    makeZip(pkg, {zfile("A.EXE", "new a"), zfile("Nueva/n.txt", "n"), zfile("Datos/x.txt", "x"), zfile("Z.EXE", "new z")});
    // An immutable Datos makes the move into it fail. The test is skipped where the file system
    // cannot set that.
    if (!kvtest::setImmutable(DirFix_ + "Datos", true)) GTEST_SKIP() << "no immutable folders on this file system";

    EXPECT_FALSE(tarvex::Zip_Dsmp(pkg, DirVrs_, DirFix_, host_));
    // Cleared right away so the snapshot and the fixture's teardown can read and remove Datos.
    kvtest::setImmutable(DirFix_ + "Datos", false);

    // Two log lines are expected, and the second reports the failure.
    ASSERT_EQ(host_.log.size(), 2) << host_.log.join('\n').toStdString();
    EXPECT_TRUE(host_.log[1].startsWith("No se puede poner en su lugar " + DirFix_ + "Datos/x.txt")) << host_.log[1].toStdString();
    EXPECT_TRUE(host_.log[1].endsWith("; se deshizo: la carpeta de fixes quedó como estaba")) << host_.log[1].toStdString();
    // Equality shows A.EXE is old again, Nueva is removed and Z.EXE is untouched.
    EXPECT_EQ(snapshot(DirFix_), before);
}
