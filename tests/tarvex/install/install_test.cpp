// The install procedures: LTMP, APFX with its order and its failures, the suite's programs
// started through a stand-in script, "Aplicar Kavrin", and the fix backup on a set date.

#include "file_faults.h"
#include "install_fixture.h"

#include "clock.h"
#include "program.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace installtest;

namespace {

// The session id of the stand-in, from its record.
qint64 sessionOf(const QString& record)
{
    // Takes the first "sid=" line; -1 when there is none.
    for (const QString& line : record.split('\n'))
        if (line.startsWith("sid=")) return line.mid(4).toLongLong();
    return -1;
}

// The program's clock, set for one test.
class SetClock {
public:
    // Points the program's clock at clock_ for the object's lifetime and clears it on destruction,
    // so one test's date does not carry into the next.
    explicit SetClock(const QDateTime& t) : clock_(t) { kv::setClock(&clock_); }
    ~SetClock() { kv::setClock(nullptr); }

private:
    kv::FixedClock clock_;
};

// The packages a run's list names; `required` ones were fetched by the run.
QList<tarvex::ListedPackage> listing(const QStringList& files, const QStringList& required = {})
{
    QList<tarvex::ListedPackage> out;
    // The flag is true when the name is in required, matched exactly; the third field is always
    // false here.
    for (const QString& f : files) out << tarvex::ListedPackage{f, required.contains(f), false};
    return out;
}

}  // namespace

// Temp.LIB.DLL.7.ZIP is the temporary that TmpLimp must delete, while LSTCOMP.TXT must survive it.
// The package's two entries are both new to the empty fix folder, hence "reemplazó 0 ... agregó
// 2".
TEST_F(InstallTest, ARunsPackagesAreInstalledAndKvMorvikStartedAfterThem)
{
    const QString record = path("morvik.rec");
    Entry morvik = zfile("KV_Morvik.exe", standIn(record));
    morvik.unixMode = 0755;
    makeZip(DirVrs_ + "PROG.EXE.13.ZIP", {zfile("PROG.EXE", "prog 13"), morvik});
    kvtest::writeFile(DirVrs_ + "Temp.LIB.DLL.7.ZIP", "partial");
    kvtest::writeFile(DirVrs_ + "LSTCOMP.TXT", "PROG.EXE|13\r\n");

    tarvex::TmpLimp(DirVrs_, host_);
    const tarvex::FixAplResult r = tarvex::Fix_Apl(DirVrs_, DirFix_, listing({"PROG.EXE.13.ZIP"}), host_);

    EXPECT_EQ(host_.log, QStringList({"TmpLimp", "Desempaquetar " + DirVrs_ + "PROG.EXE.13.ZIP",
                                      "PROG.EXE.13.ZIP: reemplazó 0 archivos y agregó 2 archivos",
                                      "Actualización aplicada completa en " + DirFix_ + ": 1 paquete(s)"}));
    EXPECT_FALSE(QFileInfo::exists(DirVrs_ + "Temp.LIB.DLL.7.ZIP"));
    EXPECT_TRUE(QFileInfo::exists(DirVrs_ + "LSTCOMP.TXT"));
    EXPECT_EQ(r.unpacked, QStringList{"PROG.EXE.13.ZIP"});
    EXPECT_TRUE(r.failed.isEmpty());
    EXPECT_TRUE(r.ok());

    // KV_Morvik.exe ran in the fix folder, after the unpack, in a session of its own (it does
    // not end with the updater).
    const QString rec = waitForRecord(record);
    ASSERT_FALSE(rec.isEmpty()) << "KV_Morvik.exe did not run";
    const QStringList lines = rec.split('\n', Qt::SkipEmptyParts);
    // cleanPath drops DirFix_'s trailing "/", which pwd does not print.
    EXPECT_EQ(lines.value(0), "cwd=" + QDir::cleanPath(DirFix_));
    EXPECT_TRUE(lines.contains("PROG.EXE")) << rec.toStdString();
    EXPECT_TRUE(lines.contains("KV_Morvik.exe")) << rec.toStdString();
    // getsid(0) is the test's own session; a different sid shows the program was started in a
    // session of its own.
    EXPECT_NE(sessionOf(rec), static_cast<qint64>(::getsid(0)));
}

// Names that are not zip packages by their ending (.zipx, .zip.bak, none) are neither unpacked nor
// logged as skipped. LIB.DLL.4.ZIP is listed but not required, so its absence is no failure.
TEST_F(InstallTest, OnlyThePackageThatTheListNamesForEachComponentIsInstalledInAnyCase)
{
    const QString record = path("morvik.rec");
    kvtest::writeFile(DirFix_ + "KV_Morvik.exe", standIn(record));
    QFile::setPermissions(DirFix_ + "KV_Morvik.exe", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    kvtest::writeFile(DirFix_ + "PROG.EXE", "twelve");
    // The list went back from 14 to 13: 14 stays in the folder (for LIMP) and is never installed,
    // nor is the older 9, nor a package of a component the list does not name.
    makeZip(DirVrs_ + "prog.exe.9.zip", {zfile("PROG.EXE", "nine"), zfile("COMUN.DLL", "9")});
    makeZip(DirVrs_ + "PROG.EXE.13.ZIP", {zfile("PROG.EXE", "thirteen")});
    makeZip(DirVrs_ + "PROG.EXE.14.ZIP", {zfile("PROG.EXE", "fourteen (withdrawn)")});
    makeZip(DirVrs_ + "ayuda.hlp.2.Zip", {zfile("AYUDA.HLP", "help"), zfile("Ayuda/INDICE.TXT", "i")});
    makeZip(DirVrs_ + "VIEJO.DLL.1.ZIP", {zfile("VIEJO.DLL", "x")});
    makeZip(DirVrs_ + "notas.zipx", {zfile("NOTAS", "x")});
    makeZip(DirVrs_ + "datos.zip.bak", {zfile("DATOS", "x")});
    makeZip(DirVrs_ + "LEEME", {zfile("LEEME.TXT", "x")});

    const tarvex::FixAplResult r =
        tarvex::Fix_Apl(DirVrs_, DirFix_, listing({"PROG.EXE.13.ZIP", "AYUDA.HLP.2.ZIP", "LIB.DLL.4.ZIP"}), host_);

    // Listed names match without regard to case: "AYUDA.HLP.2.ZIP" in the list unpacks
    // ayuda.hlp.2.Zip under its name on disk, and it comes before PROG in package order.
    EXPECT_EQ(r.unpacked, QStringList({"ayuda.hlp.2.Zip", "PROG.EXE.13.ZIP"}));
    // Skipped packages follow package order too: 9 before 14, as numbers.
    EXPECT_EQ(r.skipped, QStringList({"prog.exe.9.zip", "PROG.EXE.14.ZIP", "VIEJO.DLL.1.ZIP"}));
    const QString notListed = " no figura en la lista de esta ejecución, no se desempaqueta";
    EXPECT_EQ(host_.log,
              QStringList({"Paquete prog.exe.9.zip" + notListed, "Paquete PROG.EXE.14.ZIP" + notListed,
                           "Paquete VIEJO.DLL.1.ZIP" + notListed, "Desempaquetar " + DirVrs_ + "ayuda.hlp.2.Zip",
                           "Desempaquetar " + DirVrs_ + "PROG.EXE.13.ZIP",
                           "ayuda.hlp.2.Zip: reemplazó 0 archivos y agregó 2 archivos",
                           "PROG.EXE.13.ZIP: reemplazó 1 archivo y agregó 0 archivos",
                           "Actualización aplicada completa en " + DirFix_ + ": 2 paquete(s)"}));
    EXPECT_EQ(kvtest::readFile(DirFix_ + "PROG.EXE"), "thirteen");
    EXPECT_EQ(kvtest::readFile(DirFix_ + "AYUDA.HLP"), "help");
    // COMUN.DLL came only from the unlisted package 9; the others only from files that are not
    // packages.
    for (const char* absent : {"COMUN.DLL", "VIEJO.DLL", "NOTAS", "DATOS", "LEEME.TXT"})
        EXPECT_FALSE(QFileInfo::exists(DirFix_ + absent)) << absent;
    EXPECT_TRUE(QFileInfo::exists(DirVrs_ + "PROG.EXE.14.ZIP")) << "left for LIMP";
    EXPECT_TRUE(r.ok());
    // KV_Morvik.exe was already in the fix folder, so it is started after the install.
    EXPECT_FALSE(waitForRecord(record).isEmpty());
}

TEST_F(InstallTest, PackageOrder)
{
    struct Case {
        const char* a;
        const char* b;
    };
    // a comes before b.
    const Case cases[] = {
        {"PROG.EXE.9.ZIP", "PROG.EXE.13.ZIP"},
        {"PROG.EXE.13.ZIP", "PROG.EXE.13A.ZIP"},
        {"PROG.DLL.20.ZIP", "PROG.EXE.3.ZIP"},
        {"a.zip", "B.ZIP"},
        {"PROG.EXE.009.ZIP", "PROG.EXE.10.ZIP"},
        {"PROG.EXE.13.ZIP", "prog.exe.13.zip"},
        {"A.ZIP", "A.ZIP.ZIP"},
        {"X.99999999999999999999.ZIP", "X.100000000000000000000.ZIP"},
    };
    // The cases show number runs compared as numbers, even past 64 bits, and 009 as 9. A bare
    // number comes before one with a suffix. Letters decide before a later number (DLL before EXE
    // despite 20 > 3). Case is ignored first (a before B) and upper case breaks an exact tie. A
    // prefix comes before a longer name.
    for (const Case& c : cases) {
        EXPECT_TRUE(tarvex::packageOrderLess(c.a, c.b)) << c.a << " < " << c.b;
        EXPECT_FALSE(tarvex::packageOrderLess(c.b, c.a)) << c.b << " < " << c.a;
    }
    // A strict order: no name comes before itself.
    EXPECT_FALSE(tarvex::packageOrderLess("A.1.ZIP", "A.1.ZIP"));
}

TEST_F(InstallTest, WithoutPackagesKvMorvikIsStillStarted)
{
    // DirVrs_ holds no package at all; the listed one is not required.
    const QString record = path("morvik.rec");
    kvtest::writeFile(DirFix_ + "KV_Morvik.exe", standIn(record));
    QFile::setPermissions(DirFix_ + "KV_Morvik.exe", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    kvtest::writeFile(DirVrs_ + "LSTCOMP.TXT", "PROG.EXE|13\r\n");

    // PROG.EXE is up to date here: its package was never fetched.
    const tarvex::FixAplResult r = tarvex::Fix_Apl(DirVrs_, DirFix_, listing({"PROG.EXE.13.ZIP"}), host_);

    // With nothing to unpack nothing is logged, not even a summary line.
    EXPECT_TRUE(host_.log.isEmpty()) << host_.log.join('\n').toStdString();
    EXPECT_TRUE(r.unpacked.isEmpty());
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(waitForRecord(record).isEmpty());
}

TEST_F(InstallTest, APackageThatDoesNotUnpackLeavesTheFixFolderAsItWasAndStartsNothing)
{
    kvtest::writeFile(DirFix_ + "KV_Morvik.exe", standIn(path("morvik.rec")));
    QFile::setPermissions(DirFix_ + "KV_Morvik.exe", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    kvtest::writeFile(DirFix_ + "PROG.EXE", "twelve");
    kvtest::writeFile(DirFix_ + "LIB.DLL", "lib 3");
    // Taken once; every case must leave the fix folder exactly like this.
    const auto before = snapshot(DirFix_);
    Entry big = zfile("LIB.DLL", QByteArray(60000, 'l'));
    Entry last = zfile("Datos/LIB.TXT", "the last part of the package");
    // Both entries are stored so that the marker appears verbatim. The big entry comes first, so
    // the bad CRC is met only after data has already been staged.
    big.store = last.store = true;

    struct Case {
        const char* label;
        std::function<void()> prepare;
        QStringList listed;
        QStringList required;
        QString culprit;  // the package named by "Error desempaquetando", if any
        const char* reason;
    };
    const QList<Case> cases = {
        {"not a zip, first in order",
         [&] { kvtest::writeFile(DirVrs_ + "LIB.DLL.4.ZIP", "not a zip"); },
         {"LIB.DLL.4.ZIP", "PROG.EXE.13.ZIP"}, {}, "LIB.DLL.4.ZIP", "No se puede abrir el paquete"},
        {"bad CRC in the second package, found while staging",
         [&] {
             makeZip(DirVrs_ + "ZETA.DLL.2.ZIP", {big, last});
             spoilCrc(DirVrs_ + "ZETA.DLL.2.ZIP", "the last part of the package");
         },
         {"PROG.EXE.13.ZIP", "ZETA.DLL.2.ZIP"}, {}, "ZETA.DLL.2.ZIP", "CRC"},
        {"an entry named like the program's own folder",
         [&] { makeZip(DirVrs_ + "ZETA.DLL.2.ZIP", {zfile("Z.DLL", "z"), zfile(".Tarvex-instalacion/diario", "x")}); },
         {"PROG.EXE.13.ZIP", "ZETA.DLL.2.ZIP"}, {}, "ZETA.DLL.2.ZIP", "nombre reservado para los archivos de tarvex"},
        {"a package the run fetched is missing",
         [] {},
         {"PROG.EXE.13.ZIP", "LIB.DLL.4.ZIP"}, {"LIB.DLL.4.ZIP"}, {}, "Falta el paquete LIB.DLL.4.ZIP que nombra la lista"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // DirVrs_ is rebuilt for each case so that a previous case's packages do not carry over;
        // the valid PROG.EXE.13.ZIP is present each time.
        QDir(DirVrs_).removeRecursively();
        QDir().mkpath(DirVrs_);
        makeZip(DirVrs_ + "PROG.EXE.13.ZIP", {zfile("PROG.EXE", "thirteen"), zfile("Ayuda/AYUDA.HLP", "h")});
        // prepare adds the faulty package. LIB.DLL.4.ZIP sorts before PROG and ZETA after it, so
        // failures are met both before and after a good package has been staged.
        c.prepare();
        host_.log.clear();

        const tarvex::FixAplResult r = tarvex::Fix_Apl(DirVrs_, DirFix_, listing(c.listed, c.required), host_);

        EXPECT_FALSE(r.applied);
        EXPECT_FALSE(r.programStarted);
        EXPECT_FALSE(r.ok()) << "an unattended run must not report success";
        const QString log = host_.log.join('\n');
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.reason))) << log.toStdString();
        // The missing-package case blames no package, so r.failed is left unchecked.
        if (!c.culprit.isEmpty()) {
            EXPECT_EQ(r.failed, QStringList{c.culprit});
            EXPECT_TRUE(host_.log.contains("Error desempaquetando " + c.culprit)) << log.toStdString();
        }
        EXPECT_EQ(host_.log.last(), "Actualización no aplicada: la carpeta de fixes " + DirFix_ + " quedó como estaba");
        // Equality also shows that the install's own folder and its staged files are gone.
        EXPECT_EQ(snapshot(DirFix_), before) << "nothing of any package, and nothing of the install left";
    }
}

// A file that cannot be moved into place after every package was staged is no package's fault:
// the reason says what failed, and no package is named as the one that did not unpack.
TEST_F(InstallTest, AMoveThatFailsIsNotBlamedOnAPackage)
{
    kvtest::writeFile(DirFix_ + "PROG.EXE", "twelve");
    QDir().mkpath(DirFix_ + "Ayuda");
    const auto before = snapshot(DirFix_);
    makeZip(DirVrs_ + "PROG.EXE.13.ZIP", {zfile("PROG.EXE", "thirteen"), zfile("Ayuda/AYUDA.HLP", "h")});
    // Files can no longer be created in an immutable folder, so Ayuda/AYUDA.HLP cannot be moved in
    // after every package has been staged.
    if (!kvtest::setImmutable(DirFix_ + "Ayuda", true)) GTEST_SKIP() << "no immutable folders on this file system";

    const tarvex::FixAplResult r = tarvex::Fix_Apl(DirVrs_, DirFix_, listing({"PROG.EXE.13.ZIP"}), host_);
    // Cleared before the checks, so QTemporaryDir can still remove the folder.
    kvtest::setImmutable(DirFix_ + "Ayuda", false);

    EXPECT_FALSE(r.applied);
    EXPECT_TRUE(r.reason.startsWith("No se puede poner en su lugar " + DirFix_ + "Ayuda/AYUDA.HLP")) << r.reason.toStdString();
    EXPECT_TRUE(host_.log.filter("Error desempaquetando").isEmpty()) << host_.log.join('\n').toStdString();
    EXPECT_FALSE(r.failed.contains("PROG.EXE.13.ZIP"));
    // PROG.EXE still reads "twelve": whatever had been moved into place is put back.
    EXPECT_EQ(snapshot(DirFix_), before);
}

TEST_F(InstallTest, AMissingOrUnstartableKvMorvikIsLoggedAndTheRunGoesOn)
{
    // The fix folder has no KV_Morvik.exe yet.
    makeZip(DirVrs_ + "PROG.EXE.13.ZIP", {zfile("PROG.EXE", "thirteen")});
    tarvex::FixAplResult r = tarvex::Fix_Apl(DirVrs_, DirFix_, listing({"PROG.EXE.13.ZIP"}), host_);
    EXPECT_EQ(host_.log, QStringList({"Desempaquetar " + DirVrs_ + "PROG.EXE.13.ZIP",
                                      "PROG.EXE.13.ZIP: reemplazó 0 archivos y agregó 1 archivo",
                                      "Actualización aplicada completa en " + DirFix_ + ": 1 paquete(s)",
                                      "Error ejecutando " + DirFix_ + "KV_Morvik.exe :No se encontró el archivo"}));
    // The packages were applied, but a program that cannot start still makes the result not ok.
    EXPECT_FALSE(r.programStarted);
    EXPECT_FALSE(r.ok());

    // A package made on Windows gives no permission to run: the start fails, with its reason.
    makeZip(DirVrs_ + "PROG.EXE.13.ZIP", {zfile("KV_Morvik.exe", "MZ")});
    // The rewritten package holds only a KV_Morvik.exe made as on Windows, with no Unix bits.
    // PROG.EXE from the first run stays in the fix folder.
    host_.log.clear();
    r = tarvex::Fix_Apl(DirVrs_, DirFix_, listing({"PROG.EXE.13.ZIP"}), host_);
    ASSERT_EQ(host_.log.size(), 4);
    EXPECT_TRUE(host_.log[3].startsWith("Error ejecutando " + DirFix_ + "KV_Morvik.exe :"))
        << host_.log[3].toStdString();
    // The text after the colon, the start's reason, must not be empty.
    EXPECT_GT(host_.log[3].size(), QString("Error ejecutando " + DirFix_ + "KV_Morvik.exe :").size());
    EXPECT_FALSE(r.programStarted);
}

TEST_F(InstallTest, AStopRequestedDuringTheInstallLeavesTheFixFolderAsItWasAndStartsNothing)
{
    // Asks for the stop at its n-th chance to process events (0: from the start).
    struct StoppingHost : RecordingHost {
        int stopAt = 0;
        int ticks = 0;
        // stopRequested turns true once processEvents has been called stopAt times; with 0 it is
        // true before any call.
        void processEvents() override { ++ticks; }
        bool stopRequested() const override { return ticks >= stopAt; }
    };
    makeZip(DirVrs_ + "A.EXE.2.ZIP", {zfile("A.EXE", "a")});
    makeZip(DirVrs_ + "B.EXE.2.ZIP", {zfile("B.EXE", "b"), zfile("Datos/B.TXT", "b")});
    makeZip(DirVrs_ + "C.EXE.2.ZIP", {zfile("C.EXE", "c")});
    const auto listed = listing({"A.EXE.2.ZIP", "B.EXE.2.ZIP", "C.EXE.2.ZIP"});

    StoppingHost host;
    // Stopping throws InstallStopped rather than returning a result.
    EXPECT_THROW(tarvex::Fix_Apl(DirVrs_, DirFix_, listed, host), tarvex::InstallStopped);
    EXPECT_TRUE(host.log.isEmpty());
    EXPECT_TRUE(snapshot(DirFix_).isEmpty());

    // After the first file of B: nothing of A, B or C is installed (the staged files go too),
    // and KV_Morvik.exe (missing here, so that a start would show in the log) is not started.
    host.stopAt = 2;
    // ticks is not reset, so this run's count continues from what the first run left.
    EXPECT_THROW(tarvex::Fix_Apl(DirVrs_, DirFix_, listed, host), tarvex::InstallStopped);
    // The log holds the Desempaquetar lines of all three packages but no summary or completion
    // line.
    EXPECT_EQ(host.log, QStringList({"Desempaquetar " + DirVrs_ + "A.EXE.2.ZIP", "Desempaquetar " + DirVrs_ + "B.EXE.2.ZIP",
                                     "Desempaquetar " + DirVrs_ + "C.EXE.2.ZIP"}));
    EXPECT_TRUE(snapshot(DirFix_).isEmpty());
}

TEST_F(InstallTest, TmpLimpDeletesOnlyTemporaryFiles)
{
    // Only names beginning "Temp." in any case go. TEMPX.ZIP and "Temp" lack the dot, ATemp.x does
    // not begin with it, and the folder Temp.carpeta is kept.
    for (const char* name : {"Temp.A.EXE.1.ZIP", "TEMP.B", "temp.c", "TEMPX.ZIP", "ATemp.x", "PROG.EXE.13.ZIP", "Temp"})
        kvtest::writeFile(DirVrs_ + name, "x");
    QDir().mkpath(DirVrs_ + "Temp.carpeta");

    tarvex::TmpLimp(DirVrs_, host_);

    EXPECT_EQ(host_.log, QStringList{"TmpLimp"});
    // QDir::Name without IgnoreCase sorts by code point, so upper-case names come first.
    EXPECT_EQ(QDir(DirVrs_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
              QStringList({"ATemp.x", "PROG.EXE.13.ZIP", "TEMPX.ZIP", "Temp", "Temp.carpeta"}));
}

TEST_F(InstallTest, TmpLimpRefusesAReadOnlyTemporaryFile)
{
    // Marked read-only by someone: LTMP stops the run rather than delete it (whoever runs it).
    kvtest::writeFile(DirVrs_ + "Temp.PROG.EXE.13.ZIP", "x");
    // Owner and group may read but nobody may write.
    ASSERT_TRUE(QFile::setPermissions(DirVrs_ + "Temp.PROG.EXE.13.ZIP", QFile::ReadOwner | QFile::ReadGroup));
    try {
        tarvex::TmpLimp(DirVrs_, host_);
        ADD_FAILURE() << "no error";
    } catch (const kv::AppError& e) {
        EXPECT_EQ(e.description(), "No se pudo borrar el archivo " + DirVrs_ + "Temp.PROG.EXE.13.ZIP: es de solo lectura");
    }
    // The refusal leaves the file in place.
    EXPECT_TRUE(QFile::exists(DirVrs_ + "Temp.PROG.EXE.13.ZIP"));
}

TEST_F(InstallTest, TmpLimpAndFixAplStopTheRunWhenTheyCannotWork)
{
    // A version folder that does not exist.
    const QString missing = path("tbj/9.9/");
    EXPECT_THROW(tarvex::TmpLimp(missing, host_), kv::AppError);
    try {
        // An empty listing still makes Fix_Apl check the folder first.
        tarvex::Fix_Apl(missing, DirFix_, {}, host_);
        ADD_FAILURE() << "no error";
    } catch (const kv::AppError& e) {
        EXPECT_EQ(e.description(), "No se encontró la ruta de acceso " + missing);
    }

    kvtest::writeFile(DirVrs_ + "Temp.PROG.EXE.13.ZIP", "x");
    // An immutable file cannot be deleted by any user; the check is skipped where the flag cannot
    // be set.
    if (!kvtest::setImmutable(DirVrs_ + "Temp.PROG.EXE.13.ZIP", true)) GTEST_SKIP() << "no immutable files on this file system";
    try {
        tarvex::TmpLimp(DirVrs_, host_);
        ADD_FAILURE() << "no error";
    } catch (const kv::AppError& e) {
        EXPECT_TRUE(e.description().startsWith("No se pudo borrar el archivo " + DirVrs_ + "Temp.PROG.EXE.13.ZIP"))
            << e.description().toStdString();
    }
    // Cleared so QTemporaryDir can remove the file.
    kvtest::setImmutable(DirVrs_ + "Temp.PROG.EXE.13.ZIP", false);
}

TEST_F(InstallTest, KavrinIsStartedFromTheProgramFolderOrItsAbsenceShown)
{
    // Style and title are recorded as given; the absence is shown in a message, not logged.
    EXPECT_FALSE(tarvex::Kavrin_Eje(progDir_, host_));
    EXPECT_EQ(host_.messages, QStringList{"16|Error|No encuentro el archivo Kavrin.exe"});
    EXPECT_TRUE(host_.log.isEmpty());

    const QString record = path("kavrin.rec");
    kvtest::writeFile(progDir_ + "/Kavrin.exe", standIn(record));
    QFile::setPermissions(progDir_ + "/Kavrin.exe", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    host_.messages.clear();
    EXPECT_TRUE(tarvex::Kavrin_Eje(progDir_, host_));
    EXPECT_TRUE(host_.messages.isEmpty());
    const QString rec = waitForRecord(record);
    // progDir_ has no trailing "/", as pwd prints it.
    EXPECT_TRUE(rec.startsWith("cwd=" + progDir_ + "\n")) << rec.toStdString();
}

TEST_F(InstallTest, FixBackupCopiesTheFixFolderFilesIntoADatedFolderBesideIt)
{
    // The backup folder's name is the fix folder's name followed by the clock's year, month and
    // day digits: suite/Fix becomes suite/Fix20261206.
    const SetClock clock(QDateTime(QDate(2026, 12, 6), QTime(23, 59, 30)));
    const QString ini = progDir_ + "/Tarvex.ini";
    kvtest::writeFile(DirFix_ + "A.EXE", "a");
    kvtest::writeFile(DirFix_ + "B.DLL", "b");
    kvtest::writeFile(DirFix_ + ".oculto", "h");
    QDir().mkpath(DirFix_ + "sub");
    kvtest::writeFile(DirFix_ + "sub/C.TXT", "c");
    const QDateTime when(QDate(2025, 5, 4), QTime(3, 2, 1));
    kvtest::setModified(DirFix_ + "A.EXE", when);
    const QString D = path("suite/Fix20261206/");
    QDir().mkpath(D);
    // A backup folder of the same day may already exist; its B.DLL must be overwritten.
    kvtest::writeFile(D + "B.DLL", "an earlier backup of the same day");

    // The setting is stored with a trailing "/", without one, and padded with spaces; all three
    // must give the same backup folder.
    for (const QString& stored : {DirFix_, QDir::cleanPath(DirFix_), "  " + DirFix_ + "  "}) {
        SCOPED_TRACE(stored.toStdString());
        kvtest::writeFile(ini, "[CFG]\r\nDirFix=" + stored.toUtf8() + "\r\n");
        host_.log.clear();

        EXPECT_TRUE(tarvex::Fix_Resp(ini, progDir_, host_));

        EXPECT_EQ(host_.log, QStringList({"Respaldando en " + D + "...", "Respaldo Listo"}));
        // Only files directly in the fix folder, hidden ones included, are copied; sub/ is not.
        EXPECT_EQ(QDir(D).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                  QStringList({".oculto", "A.EXE", "B.DLL"}));
        EXPECT_EQ(kvtest::readFile(D + "B.DLL"), "b");
        // The copy keeps the original's modification time.
        EXPECT_EQ(QFileInfo(D + "A.EXE").lastModified(), when);
    }

    // Without a setting the fix folder is the program folder.
    QFile::remove(ini);
    // With no ini file the program folder is backed up, into a dated folder beside it under root_.
    kvtest::writeFile(progDir_ + "/Kavrin.exe", "k");
    host_.log.clear();
    EXPECT_TRUE(tarvex::Fix_Resp(ini, progDir_, host_));
    EXPECT_EQ(host_.log.value(0), "Respaldando en " + path("Fix20261206/") + "...");
    EXPECT_EQ(kvtest::readFile(path("Fix20261206/Kavrin.exe")), "k");
}

TEST_F(InstallTest, FixBackupOfAMissingOrEmptyFixFolderIsOneErrorEntryAndNoFolder)
{
    const SetClock clock(QDateTime(QDate(2026, 12, 6), QTime(8, 0)));
    const QString ini = progDir_ + "/Tarvex.ini";
    struct Case {
        const char* label;
        QString fix;
        QString error;
    };
    // vacia holds only a subfolder, which counts as having no files.
    QDir().mkpath(path("vacia/sub"));
    QDir().mkpath(path("bloqueada"));
    kvtest::writeFile(path("bloqueada/A.EXE"), "a");
    // A plain file stands where bloqueada's backup folder, beside it in root_, would be made.
    kvtest::writeFile(path("Fix20261206"), "a file where the backup folder would go");
    const QList<Case> cases = {
        {"missing", path("suite/NoEsta/"), "No se encontró la ruta de acceso " + path("suite/NoEsta")},
        {"empty", path("vacia/"), "No se encontró el archivo: la carpeta " + path("vacia") + " no tiene archivos"},
        {"parent cannot take the folder", path("bloqueada"), path("Fix20261206/") + " no es una carpeta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        kvtest::writeFile(ini, "[CFG]\r\nDirFix=" + c.fix.toUtf8() + "\r\n");
        host_.log.clear();

        EXPECT_FALSE(tarvex::Fix_Resp(ini, progDir_, host_));

        // Each failure is one log entry beginning "Error Respaldando " and a CRLF, with the reason
        // after it.
        ASSERT_EQ(host_.log.size(), 1) << host_.log.join('\n').toStdString();
        EXPECT_TRUE(host_.log[0].startsWith("Error Respaldando \r\n")) << host_.log[0].toStdString();
        EXPECT_TRUE(host_.log[0].contains(c.error)) << host_.log[0].toStdString();
    }
    // The failing cases under suite must not create the dated folder there.
    EXPECT_FALSE(QFileInfo::exists(path("suite/Fix20261206")));
}
