// Zip_Dsmp: what a package puts into the fix folder, and the packages it refuses or finds
// corrupt, which leave the fix folder exactly as it was.

#include "file_faults.h"
#include "install_fixture.h"
#include "unpack.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <climits>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace installtest;

namespace {

mode_t modeOf(const QString& path)
{
    struct stat sb;
    if (::lstat(QFile::encodeName(path).constData(), &sb) != 0) return 0;
    return sb.st_mode & 07777;
}

mode_t currentUmask()
{
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

bool hasStagingLeft(const QString& folder)
{
    return !QDir(folder).entryList({QStringLiteral(".tarvex-*")}, QDir::AllEntries | QDir::Hidden).isEmpty();
}

}  // namespace

TEST_F(InstallTest, UnpackWritesEveryEntryReplacingFilesAndRecreatingSubfolders)
{
    kvtest::writeFile(DirFix_ + "PROG.EXE", "old");
    ASSERT_EQ(::chmod(QFile::encodeName(DirFix_ + "PROG.EXE").constData(), 0750), 0);
    kvtest::writeFile(DirFix_ + "OTRO.DLL", "untouched");
    const QDateTime when(QDate(2026, 1, 2), QTime(3, 4, 6));
    Entry prog = zfile("PROG.EXE", "new program");
    prog.mtime = when;
    Entry script = zfile("bin/run.sh", "#!/bin/sh\n");
    script.unixMode = 0755;
    Entry wide = zfile("Datos/Grande.dat", QByteArray(3 * 1024 * 1024 + 17, 'x'));
    const QString pkg = DirVrs_ + "PROG.EXE.13.ZIP";
    makeZip(pkg,
            {prog, zfile("Datos/Reportes/R1.RPT", "r1"), zfile("Datos\\Win.ini", "w"), zdir("Vacia/"), script, wide});

    ASSERT_TRUE(tarvex::Zip_Dsmp(pkg, DirVrs_, DirFix_, host_));

    EXPECT_EQ(host_.log, QStringList{"Desempaquetar " + pkg});
    EXPECT_EQ(kvtest::readFile(DirFix_ + "PROG.EXE"), "new program");
    EXPECT_EQ(modeOf(DirFix_ + "PROG.EXE"), 0750u)
        << "a file from a Windows package keeps the bits of the file it replaces";
    EXPECT_EQ(QFileInfo(DirFix_ + "PROG.EXE").lastModified(), when);
    EXPECT_EQ(kvtest::readFile(DirFix_ + "OTRO.DLL"), "untouched");
    EXPECT_EQ(kvtest::readFile(DirFix_ + "Datos/Reportes/R1.RPT"), "r1");
    EXPECT_EQ(kvtest::readFile(DirFix_ + "Datos/Win.ini"), "w") << "\"\\\" between folders is a folder too";
    EXPECT_EQ(kvtest::readFile(DirFix_ + "Datos/Grande.dat").size(), 3 * 1024 * 1024 + 17);
    EXPECT_TRUE(QFileInfo(DirFix_ + "Vacia").isDir());
    EXPECT_EQ(modeOf(DirFix_ + "bin/run.sh"), 0755u & ~currentUmask());
    EXPECT_FALSE(hasStagingLeft(DirFix_));
}

TEST_F(InstallTest, UnpackDropsSetUserIdBitsAndKeepsLinksThatStayInside)
{
    Entry setuid = zfile("herramienta", "#!/bin/sh\n");
    setuid.unixMode = 04755;
    QDir().mkpath(DirFix_ + "Real");
    kvtest::writeFile(DirFix_ + "Real/ya.txt", "ya");
    ASSERT_TRUE(QFile::link(DirFix_ + "Real", DirFix_ + "actual"));  // a link already in the folder, inside it
    const QString pkg = DirVrs_ + "LIB.SO.2.ZIP";
    makeZip(pkg, {setuid, zfile("lib/libx.so.1", "lib"), zlink("lib/libx.so", "libx.so.1"), zlink("cur", "lib"),
                  zfile("cur/extra.txt", "extra"), zfile("actual/nuevo.txt", "nuevo"), zlink("arriba", "lib/../Real")});

    ASSERT_TRUE(tarvex::Zip_Dsmp(pkg, DirVrs_, DirFix_, host_)) << host_.log.join('\n').toStdString();

    EXPECT_EQ(modeOf(DirFix_ + "herramienta") & 07000, 0u);
    EXPECT_EQ(QFile::symLinkTarget(DirFix_ + "lib/libx.so"), DirFix_ + "lib/libx.so.1");
    EXPECT_EQ(kvtest::readFile(DirFix_ + "lib/libx.so"), "lib");
    EXPECT_EQ(kvtest::readFile(DirFix_ + "lib/extra.txt"), "extra") << "written through the package's own link";
    EXPECT_EQ(kvtest::readFile(DirFix_ + "Real/nuevo.txt"), "nuevo") << "written through the folder's own link";
    EXPECT_TRUE(QFileInfo(DirFix_ + "actual").isSymLink());
    EXPECT_TRUE(QFileInfo(DirFix_ + "arriba").isSymLink());
}

TEST_F(InstallTest, UnpackCreatesAMissingFixFolderButNotItsParents)
{
    const QString pkg = DirVrs_ + "PROG.EXE.13.ZIP";
    makeZip(pkg, {zfile("PROG.EXE", "p")});

    const QString fresh = path("suite/Nueva/");
    ASSERT_TRUE(tarvex::Zip_Dsmp(pkg, DirVrs_, fresh, host_));
    EXPECT_EQ(kvtest::readFile(fresh + "PROG.EXE"), "p");

    const QString deep = path("suite/no/existe/");
    EXPECT_FALSE(tarvex::Zip_Dsmp(pkg, DirVrs_, deep, host_));
    ASSERT_EQ(host_.log.size(), 3);
    EXPECT_TRUE(host_.log[2].startsWith("No se encontró la ruta de acceso")) << host_.log[2].toStdString();
    EXPECT_FALSE(QFileInfo::exists(path("suite/no")));
}

// Every package here holds a good file first: it must not reach the fix folder either.
TEST_F(InstallTest, UnpackRefusesAPackageWithAnEntryThatLeavesTheFixFolder)
{
    struct Case {
        const char* label;
        std::function<QList<Entry>()> entries;
        std::function<void(const QString& fix, const QString& outside)> prepare;
        const char* entry;  // the entry named in the reason
        const char* reason;
    };
    const char* dotdot = "(contiene \"..\")";
    const char* absolute = "(nombre absoluto)";
    const char* linkOut = "(enlace simbólico que apunta fuera de la carpeta de fixes)";
    const char* throughLink = "(queda fuera de la carpeta de fixes a través de un enlace simbólico)";
    const QList<Case> cases = {
        {"parent folder", [] { return QList<Entry>{zfile("../x", "pwn")}; }, {}, "../x", dotdot},
        {"parent folder with \\",
         [] { return QList<Entry>{zfile("..\\..\\outside\\x", "pwn")}; },
         {},
         "..\\..\\outside\\x",
         dotdot},
        {"parent folder in the middle",
         [] { return QList<Entry>{zfile("sub/../../x", "pwn")}; },
         {},
         "sub/../../x",
         dotdot},
        {"absolute", [this] { return QList<Entry>{zfile(outside_ + "/pwn", "pwn")}; }, {}, nullptr, absolute},
        {"drive", [] { return QList<Entry>{zfile("C:\\x", "pwn")}; }, {}, "C:\\x", absolute},
        {"link entry out, then a file through it",
         [this] {
             return QList<Entry>{zlink("lnk", outside_.toUtf8()), zfile("lnk/pwn", "pwn")};
         },
         {},
         "lnk",
         linkOut},
        {"relative link entry out, then a file through it",
         [] {
             return QList<Entry>{zlink("lnk", "../../outside"), zfile("lnk/pwn", "pwn")};
         },
         {},
         "lnk",
         linkOut},
        {"link entry out alone", [] { return QList<Entry>{zlink("etc", "/etc")}; }, {}, "etc", linkOut},
        {"link in the fix folder out", [] { return QList<Entry>{zfile("logs/pwn", "pwn")}; },
         [](const QString& fix, const QString& out) { QFile::link(out, fix + "logs"); }, "logs/pwn", throughLink},
        {"chain of links in the fix folder out", [] { return QList<Entry>{zfile("a/pwn", "pwn")}; },
         [](const QString& fix, const QString& out) {
             QFile::link(fix + "b", fix + "a");
             QFile::link(out, fix + "b");
         },
         "a/pwn", throughLink},
        {"a later link turns an earlier one outward",
         [] {
             return QList<Entry>{zdir("d/"), zlink("l", "d/x/.."), zlink("d/x", "..")};
         },
         {},
         "l",
         linkOut},
        {"loop of links",
         [] {
             return QList<Entry>{zlink("a", "b"), zlink("b", "a"), zfile("a/pwn", "pwn")};
         },
         {},
         "a/pwn",
         "demasiados enlaces simbólicos"},
        {"a file used as a folder",
         [] {
             return QList<Entry>{zfile("f", "f"), zfile("f/g", "g")};
         },
         {},
         "f/g",
         "f no es una carpeta"},
        {"a file over a folder", [] { return QList<Entry>{zfile("Datos", "pwn")}; },
         [](const QString& fix, const QString&) { QDir().mkpath(fix + "Datos"); }, "Datos", "reemplazaría la carpeta"},
        {"a name of the program's own files",
         [] { return QList<Entry>{zlink("sub/.TARVEX-desempaque-1-x", "../config")}; },
         {},
         "sub/.TARVEX-desempaque-1-x",
         "nombre reservado para los archivos de tarvex"},
        {"a link in the fix folder into the program's own folder",
         [] { return QList<Entry>{zfile("cfg/diario", "pwn")}; },
         [](const QString& fix, const QString&) { QFile::link(fix + ".tarvex-instalacion", fix + "cfg"); },
         "cfg/diario",
         "nombre reservado para los archivos de tarvex"},
        {"a control character in a name (the install's journal could not hold it)",
         [] { return QList<Entry>{zfile("Ayuda/a\nb.txt", "pwn")}; },
         {},
         "Ayuda/a\\x0ab.txt",
         "contiene un carácter de control"},
        {"a link entry into the program's own folder",
         [] { return QList<Entry>{zlink("cfg", ".tarvex-instalacion")}; },
         {},
         "cfg",
         "nombre reservado para los archivos de tarvex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QDir(DirFix_).removeRecursively();
        QDir().mkpath(DirFix_);
        kvtest::writeFile(DirFix_ + "PROG.EXE", "old");
        if (c.prepare) c.prepare(DirFix_, outside_);
        const QString pkg = DirVrs_ + "MALO.EXE.1.ZIP";
        QList<Entry> entries{zfile("PROG.EXE", "new")};
        entries << c.entries();
        makeZip(pkg, entries);
        const auto fixBefore = snapshot(DirFix_);
        const auto outsideBefore = snapshot(path(""));
        host_.log.clear();

        EXPECT_FALSE(tarvex::Zip_Dsmp(pkg, DirVrs_, DirFix_, host_));

        ASSERT_EQ(host_.log.size(), 2);
        EXPECT_TRUE(host_.log[1].contains("no está permitida")) << host_.log[1].toStdString();
        EXPECT_TRUE(host_.log[1].contains(QString::fromUtf8(c.reason))) << host_.log[1].toStdString();
        const QString named = c.entry ? QString::fromUtf8(c.entry) : outside_ + "/pwn";
        EXPECT_TRUE(host_.log[1].contains("\"" + named + "\"")) << host_.log[1].toStdString();
        EXPECT_EQ(snapshot(DirFix_), fixBefore);
        EXPECT_EQ(snapshot(path("")), outsideBefore) << "nothing written anywhere";
        EXPECT_FALSE(QFileInfo::exists(outside_ + "/pwn"));
        EXPECT_FALSE(QFileInfo::exists(path("x")));
        QFile::remove(pkg);
    }
}

TEST_F(InstallTest, UnpackFindsACorruptPackageBeforeWritingAnything)
{
    kvtest::writeFile(DirFix_ + "PROG.EXE", "old");
    const auto before = snapshot(DirFix_);
    struct Case {
        const char* label;
        std::function<void(const QString& pkg)> spoil;
        const char* reason;
    };
    const QList<Case> cases = {
        {"bad CRC",
         [](const QString& pkg) { spoilCrc(pkg, "the last part of the program"); },
         "CRC"},
        {"truncated", [](const QString& pkg) { QFile::resize(pkg, QFileInfo(pkg).size() * 6 / 10); },
         "No se puede abrir el paquete"},
        {"last bytes missing", [](const QString& pkg) { QFile::resize(pkg, QFileInfo(pkg).size() - 10); },
         "No se puede abrir el paquete"},
        {"not a zip", [](const QString& pkg) { kvtest::writeFile(pkg, "PROG.EXE|13\r\n"); }, "no es un archivo zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QString pkg = DirVrs_ + "PROG.EXE.13.ZIP";
        Entry first = zfile("NUEVO.DLL", QByteArray(100000, 'n'));
        Entry second = zfile("PROG.EXE", "the last part of the program");
        first.store = second.store = true;
        makeZip(pkg, {first, zfile("Datos/R.RPT", "r"), second});
        c.spoil(pkg);
        host_.log.clear();

        EXPECT_FALSE(tarvex::Zip_Dsmp(pkg, DirVrs_, DirFix_, host_));

        ASSERT_EQ(host_.log.size(), 2);
        EXPECT_TRUE(host_.log[1].contains(c.reason)) << host_.log[1].toStdString();
        EXPECT_EQ(snapshot(DirFix_), before);
    }
}

TEST_F(InstallTest, UnpackThatRunsOutOfSpaceLeavesTheFixFolderAsItWas)
{
    kvtest::writeFile(DirFix_ + "PROG.EXE", "old");
    const auto before = snapshot(DirFix_);
    const QString pkg = DirVrs_ + "PROG.EXE.13.ZIP";
    makeZip(pkg, {zfile("PROG.EXE", "new"), zfile("GRANDE.DAT", QByteArray(2 * 1024 * 1024, 'g'))});
    {
        kvtest::FileSizeLimit full(1024 * 1024);
        EXPECT_FALSE(tarvex::Zip_Dsmp(pkg, DirVrs_, DirFix_, host_));
    }
    ASSERT_EQ(host_.log.size(), 2);
    EXPECT_TRUE(host_.log[1].contains("GRANDE.DAT")) << host_.log[1].toStdString();
    EXPECT_EQ(snapshot(DirFix_), before);
}

namespace {

void putLe(QByteArray& b, quint64 v, int bytes)
{
    for (int i = 0; i < bytes; ++i) b.append(char((v >> (8 * i)) & 0xff));
}

quint32 crc32Of(const QByteArray& data)
{
    quint32 crc = 0xffffffffu;
    for (const char c : data) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A package whose entries declare, in their zip64 fields, sizes other than what they hold: a
// writer would never make one, a hostile server may. Each entry is deflated data of `data`.
void makeZipDeclaring(const QString& path, const QList<QPair<QString, quint64>>& declared, const QByteArray& data)
{
    const QByteArray zlib = qCompress(data);  // 4 bytes of length, then a zlib stream
    const QByteArray deflated = zlib.mid(6, zlib.size() - 10);
    QByteArray out, central;
    for (const auto& [name, size] : declared) {
        const QByteArray n = name.toUtf8();
        QByteArray extra;
        putLe(extra, 0x0001, 2);
        putLe(extra, 16, 2);
        putLe(extra, size, 8);
        putLe(extra, quint64(deflated.size()), 8);
        const auto header = [&](QByteArray& b, bool local) {
            putLe(b, local ? 0x04034b50 : 0x02014b50, 4);
            if (!local) putLe(b, 45, 2);  // made by
            putLe(b, 45, 2);              // needed
            putLe(b, 0, 2);               // flags
            putLe(b, 8, 2);               // deflate
            putLe(b, 0, 2);               // time
            putLe(b, 0x21, 2);            // date: 1980-01-01
            putLe(b, crc32Of(data), 4);
            putLe(b, 0xffffffffu, 4);
            putLe(b, 0xffffffffu, 4);
            putLe(b, quint64(n.size()), 2);
            putLe(b, quint64(extra.size()), 2);
        };
        QByteArray c;
        header(c, false);
        putLe(c, 0, 2);  // comment
        putLe(c, 0, 2);  // disk
        putLe(c, 0, 2);  // internal attributes
        putLe(c, 0, 4);  // external attributes
        putLe(c, quint64(out.size()), 4);
        central += c + n + extra;
        header(out, true);
        out += n + extra + deflated;
    }
    const qsizetype centralAt = out.size();
    out += central;
    putLe(out, 0x06054b50, 4);
    putLe(out, 0, 4);
    putLe(out, quint64(declared.size()), 2);
    putLe(out, quint64(declared.size()), 2);
    putLe(out, quint64(central.size()), 4);
    putLe(out, quint64(centralAt), 4);
    putLe(out, 0, 2);
    kvtest::writeFile(path, out);
}

}  // namespace

// The sizes that a package declares are what the free space is checked against, however large
// they are: a declaration that no disk could hold is refused before anything is written, and an
// entry that brings more than it declares is refused as damaged.
TEST_F(InstallTest, DeclaredSizesBeyondAnyDiskAreRefusedBeforeAnythingIsWritten)
{
    kvtest::writeFile(DirFix_ + "PROG.EXE", "old");
    const auto before = snapshot(DirFix_);
    const QString pkg = DirVrs_ + "PROG.EXE.13.ZIP";
    const QByteArray zeros(3 * 1024 * 1024, '\0');
    struct Case {
        const char* label;
        QList<QPair<QString, quint64>> declared;
        const char* reason;
    };
    const QList<Case> cases = {
        {"the largest size a zip can declare", {{"GRANDE.DAT", ~quint64(0)}}, "No hay espacio para desempaquetar"},
        {"the largest size a file can have", {{"GRANDE.DAT", quint64(LLONG_MAX)}}, "No hay espacio para desempaquetar"},
        {"sizes whose sum is past the largest",
         {{"A.DAT", quint64(1) << 62}, {"B.DAT", quint64(1) << 62}, {"C.DAT", quint64(1) << 62}},
         "No hay espacio para desempaquetar"},
        {"less than the entry brings", {{"GRANDE.DAT", 1000}}, "trae más datos de los que declara"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        makeZipDeclaring(pkg, c.declared, zeros);
        host_.log.clear();
        EXPECT_FALSE(tarvex::Zip_Dsmp(pkg, DirVrs_, DirFix_, host_));
        ASSERT_EQ(host_.log.size(), 2) << host_.log.join('\n').toStdString();
        EXPECT_TRUE(host_.log[1].contains(c.reason)) << host_.log[1].toStdString();
        EXPECT_EQ(snapshot(DirFix_), before);
        EXPECT_FALSE(hasStagingLeft(DirFix_));
    }
    // The same data declared as it is: installed.
    makeZipDeclaring(pkg, {{"GRANDE.DAT", quint64(zeros.size())}}, zeros);
    host_.log.clear();
    EXPECT_TRUE(tarvex::Zip_Dsmp(pkg, DirVrs_, DirFix_, host_)) << host_.log.join('\n').toStdString();
    EXPECT_EQ(kvtest::readFile(DirFix_ + "GRANDE.DAT"), zeros);
}

// What a package names reaches the log written out: an entry name with a line break never
// starts a line of its own (a forged "Fin" in the daily log), and a package with two entries of
// one name is refused in the log's language.
TEST_F(InstallTest, EntryNamesCannotForgeALogLineAndDuplicatesAreRefusedInSpanish)
{
    const QString pkg = DirVrs_ + "PROG.EXE.13.ZIP";
    // The writer refuses such a name: it goes in over one of the same length.
    makeZip(pkg, {zfile("PROG.EXE", "p"), zfile("PPPPPPPPP", "fuera")});
    QByteArray bytes = kvtest::readFile(pkg);
    bytes.replace("PPPPPPPPP", "../x\r\nFin");
    kvtest::writeFile(pkg, bytes);
    host_.log.clear();
    EXPECT_FALSE(tarvex::Zip_Dsmp(pkg, DirVrs_, DirFix_, host_));
    ASSERT_EQ(host_.log.size(), 2);
    EXPECT_FALSE(host_.log[1].contains(u'\r') || host_.log[1].contains(u'\n') || host_.log[1].contains(QChar(0x1b)))
        << host_.log[1].toStdString();
    EXPECT_TRUE(host_.log[1].contains(QStringLiteral("\"../x\\x0d\\x0aFin\""))) << host_.log[1].toStdString();

    makeZip(pkg, {zfile("UNO.EXE", "1"), zfile("DOS.EXE", "2")});
    bytes = kvtest::readFile(pkg);
    bytes.replace("DOS.EXE", "UNO.EXE");
    kvtest::writeFile(pkg, bytes);
    host_.log.clear();
    EXPECT_FALSE(tarvex::Zip_Dsmp(pkg, DirVrs_, DirFix_, host_));
    ASSERT_EQ(host_.log.size(), 2);
    EXPECT_TRUE(host_.log[1].contains(QStringLiteral("dos entradas tienen el mismo nombre"))) << host_.log[1].toStdString();
    EXPECT_FALSE(QFile::exists(DirFix_ + "UNO.EXE"));
}
