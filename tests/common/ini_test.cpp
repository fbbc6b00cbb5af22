// The INI service: reads and writes of single values with the profile-string behaviour, and
// what happens to the rest of the file and to the file itself when something goes wrong.

#include "file_faults.h"
#include "ini.h"
#include "qt_print.h"
#include "test_util.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kv;
using kvtest::readFile;
using kvtest::writeFile;

// A small read buffer, as the profile-string service's callers pass one.
constexpr int kSmallBuffer = 255;

namespace {

class Ini : public ::testing::Test {
protected:
    void TearDown() override { setIniReadBuffer(kIniBufferQuillon); }
    QString path(const QString& name = QStringLiteral("quillon.INI")) const { return dir.filePath(name); }

    QTemporaryDir dir;
};

TEST_F(Ini, ReadsLikeTheProfileStringService)
{
    writeFile(path(), "; settings\r\n"
                      "[Cfgs]\r\n"
                      "Svr=elsewhere\r\n"
                      "[Cfg]\r\n"
                      "Svr=  abc  \r\n"
                      "Usr=\r\n"
                      "  PthBak  =  C:\\Backups  \r\n"
                      "Tab=\tx\t\r\n"
                      "Nul=ab" + QByteArray(1, '\0') + "cd\r\n"
                      "Eq=a=b\r\n"
                      "Latin=A\xF1o\r\n"
                      "Utf=A\xC3\xB1o\r\n"
                      "[Otra]\r\n"
                      "Zip=1\r\n");
    struct Case {
        const char* section;
        const char* key;
        QString def;
        QString expected;
    } cases[] = {
        {"Cfg", "Svr", "x", "abc"},           // blanks around the value are trimmed
        {"CFG", "sVR", "x", "abc"},           // sections and keys match without regard to case
        {"Cfg", "Usr", "dflt", ""},           // a stored empty value is empty, not the default
        {"Cfg", "PthBak", "", "C:\\Backups"},  // blanks around the key too
        {"Cfg", "Tab", "", "x"},              // the service trims tabs as well
        {"Cfg", "Nul", "", "ab"},             // the text ends at the first NUL
        {"Cfg", "Eq", "", "a=b"},             // only the first "=" separates
        {"Cfg", "Latin", "", "Año"},          // a line in the Windows code page
        {"Cfg", "Utf", "", "Año"},            // a line in UTF-8
        {"Cfg", "Zip", "  0 ", "0"},          // key of another section: the default, trimmed
        {"Nada", "Svr", "def", "def"},        // missing section
        {"Cfg", "Nada", "", ""},              // missing key, no default
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadIniValue(path(), c.section, c.key, c.def), c.expected) << c.section << "/" << c.key;

    // Defaults of other types arrive in their text form.
    EXPECT_EQ(ReadIniValue(path(), "Cfg", "Nada", false), "False");
    EXPECT_EQ(ReadIniValue(path(), "Cfg", "Nada", true), "True");
    EXPECT_EQ(ReadIniValue(path(), "Cfg", "Nada", -3), "-3");
}

TEST_F(Ini, MissingOrUnreadableFileGivesTheTrimmedDefault)
{
    EXPECT_EQ(ReadIniValue(path("nada.ini"), "Cfg", "Svr", "  def  "), "def");
    EXPECT_EQ(ReadIniValue(path("nada.ini"), "Cfg", "Svr"), "");
    // A folder where the file should be, and a path below a regular file.
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.ini"));
    EXPECT_EQ(ReadIniValue(path("folder.ini"), "Cfg", "Svr", "d"), "d");
    writeFile(path("plain"), "x");
    EXPECT_EQ(ReadIniValue(path("plain/quillon.INI"), "Cfg", "Svr", "d"), "d");
    EXPECT_EQ(ReadIniValue(QString(), "Cfg", "Svr", "d"), "d");
}

TEST_F(Ini, ReadsThroughTheBufferAreCutWholeReadsAreNot)
{
    const QString v300 = QString(300, u'x');
    const QString v1100 = QString(1100, u'y');
    WriteIniValue(path(), "CFG", "Srv", v300);
    WriteIniValue(path(), "Cfg", "Cmd", v1100);

    setIniReadBuffer(kSmallBuffer);
    EXPECT_EQ(ReadIniValue(path(), "CFG", "Srv"), v300.left(254));
    // The default passes through the same buffer.
    EXPECT_EQ(ReadIniValue(path(), "CFG", "Nada", v300), v300.left(254));

    setIniReadBuffer(kIniBufferQuillon);
    EXPECT_EQ(ReadIniValue(path(), "Cfg", "Cmd"), v1100.left(1023));
    EXPECT_EQ(ReadIniValue(path(), "CFG", "Srv"), v300);
    // A value that must never be cut is read whole, trimmed the same way, whatever the buffer.
    const QString list = QStringLiteral(" ") + QStringList(QList<QString>(60, QStringLiteral("Base de datos"))).join(QStringLiteral(", ")) + QStringLiteral(" ");
    WriteIniValue(path(), "Cfg", "DBs", list);
    EXPECT_EQ(ReadIniValueWhole(path(), "Cfg", "DBs"), list.trimmed());
    EXPECT_EQ(ReadIniValueWhole(path(), "Cfg", "Nada", v1100), v1100);
    setIniReadBuffer(kSmallBuffer);
    EXPECT_EQ(ReadIniValueWhole(path(), "Cfg", "DBs"), list.trimmed());

    // The value is cut first and trimmed afterwards: a blank that lands at the cut goes.
    setIniReadBuffer(kSmallBuffer);
    WriteIniValue(path(), "CFG", "Cut", QString(253, u'z') + QStringLiteral(" tail"));
    EXPECT_EQ(ReadIniValue(path(), "CFG", "Cut"), QString(253, u'z'));
}

TEST_F(Ini, WriteCreatesFileSectionAndKey)
{
    const QString file = path("nuevo.ini");
    EXPECT_NE(WriteIniValue(file, "Cfg", "Svr", "SERVIDOR"), 0);
    EXPECT_EQ(readFile(file), "[Cfg]\r\nSvr=SERVIDOR\r\n");
    EXPECT_NE(WriteIniValue(file, "Cfg", "Usr", "sa"), 0);
    EXPECT_NE(WriteIniValue(file, "Cfgs", "Cfg1", "Diaria"), 0);
    EXPECT_NE(WriteIniValue(file, "cfg", "SVR", "OTRO"), 0);  // replaced, matched without case
    EXPECT_NE(WriteIniValue(file, "Cfg", "Psw", ""), 0);
    EXPECT_NE(WriteIniValue(file, "Cfg", "Pmt", "Año €"), 0);
    EXPECT_EQ(readFile(file), "[Cfg]\r\nSvr=OTRO\r\nUsr=sa\r\nPsw=\r\nPmt=A\xC3\xB1o \xE2\x82\xAC\r\n"
                              "\r\n[Cfgs]\r\nCfg1=Diaria\r\n");
    EXPECT_EQ(ReadIniValue(file, "Cfg", "Psw", "d"), "");
    EXPECT_EQ(ReadIniValue(file, "Cfg", "Pmt"), "Año €");
}

TEST_F(Ini, WriteChangesOneLineAndKeepsEverythingElse)
{
    // Comments, lines the service does not understand, odd spacing, NULs, bytes in the Windows
    // code page, both kinds of line end and a missing final line end.
    const QByteArray before = "; comentario\r\n"
                              "basura sin igual\n"
                              "[Cfg]\r\n"
                              "  Svr = viejo  \r\n"
                              "# otro comentario\r\n"
                              "Raro=a" + QByteArray(1, '\0') + "b\r\n"
                              "Cmd=\"C:\\x y\\z.exe\" /q\n"
                              "\r\n"
                              "[Otra]\r\n"
                              "Ds=A\xF1o 7";
    writeFile(path(), before);

    EXPECT_NE(WriteIniValue(path(), "CFG", "svr", "nuevo"), 0);
    QByteArray expected = before;
    expected.replace("  Svr = viejo  \r\n", "Svr=nuevo\r\n");
    EXPECT_EQ(readFile(path()), expected);

    // A new key goes after the last line of its section, before the blank line.
    EXPECT_NE(WriteIniValue(path(), "Cfg", "Zip", "1"), 0);
    expected.replace("/q\n\r\n[Otra]", "/q\nZip=1\r\n\r\n[Otra]");
    EXPECT_EQ(readFile(path()), expected);

    // A key added to the last section of a file without a final line end.
    EXPECT_NE(WriteIniValue(path(), "Otra", "Cop", "0"), 0);
    expected += "\r\nCop=0\r\n";
    EXPECT_EQ(readFile(path()), expected);
    EXPECT_EQ(ReadIniValue(path(), "Otra", "Ds"), "Año 7");
    EXPECT_EQ(ReadIniValue(path(), "Cfg", "Cmd"), "\"C:\\x y\\z.exe\" /q");
}

TEST_F(Ini, LfFileStaysLf)
{
    writeFile(path(), "[Cfg]\nA=1\n");
    EXPECT_NE(WriteIniValue(path(), "Cfg", "B", "2"), 0);
    EXPECT_NE(WriteIniValue(path(), "Nueva", "C", "3"), 0);
    EXPECT_EQ(readFile(path()), "[Cfg]\nA=1\nB=2\n\n[Nueva]\nC=3\n");
}

TEST_F(Ini, DuplicateSectionsAndKeys)
{
    // The first section of a name and the first key of a name are the ones that count; the
    // later copies are kept as they are.
    writeFile(path(), "[Cfg]\r\nSvr=uno\r\nSvr=dos\r\n[cfg]\r\nSvr=tres\r\nUsr=sa\r\n");
    EXPECT_EQ(ReadIniValue(path(), "Cfg", "Svr"), "uno");
    EXPECT_EQ(ReadIniValue(path(), "Cfg", "Usr", "d"), "d");
    EXPECT_NE(WriteIniValue(path(), "Cfg", "Svr", "X"), 0);
    EXPECT_NE(WriteIniValue(path(), "Cfg", "Usr", "Y"), 0);
    EXPECT_EQ(readFile(path()), "[Cfg]\r\nSvr=X\r\nSvr=dos\r\nUsr=Y\r\n[cfg]\r\nSvr=tres\r\nUsr=sa\r\n");
}

TEST_F(Ini, NamesAreReadBackAsTheyWereWritten)
{
    // Blanks around a name given by the caller do not count, on writing or on reading.
    EXPECT_NE(WriteIniValue(path(), " Cfg ", "  Svr ", "x"), 0);
    EXPECT_EQ(readFile(path()), "[Cfg]\r\nSvr=x\r\n");
    EXPECT_EQ(ReadIniValue(path(), " Cfg ", "  Svr ", "d"), "x");
    EXPECT_EQ(ReadIniValue(path(), "Cfg", "Svr", "d"), "x");
    // Nor does a line break inside a name, which the file cannot hold.
    EXPECT_NE(WriteIniValue(path(), "Cfg", "Cfg\n1", "y"), 0);
    EXPECT_EQ(ReadIniValue(path(), "Cfg", "Cfg\n1", "d"), "y");
}

TEST_F(Ini, ValueCannotAddLinesOfItsOwn)
{
    EXPECT_NE(WriteIniValue(path(), "Cfg", "Cmd", "a\r\n[Cfgs]\r\nCfg1=x\nb"), 0);
    EXPECT_EQ(ReadIniValue(path(), "Cfgs", "Cfg1", "none"), "none");
    EXPECT_EQ(readFile(path()).count('\n'), 2);
}

TEST_F(Ini, BadFilesAreReadAsFarAsTheyMakeSense)
{
    // Binary garbage before a valid section, a section line without "]", a very long line,
    // lines without "=", and a file cut in the middle of its last line.
    QByteArray garbage;
    for (int i = 0; i < 4096; ++i) garbage.append(char((i * 131 + 7) % 256));
    garbage.replace('\n', 'x');
    const QByteArray longLine = "Largo=" + QByteArray(1 << 20, 'L') + "\r\n";
    writeFile(path(), garbage + "\r\n[Roto\r\nsin igual\r\n[Cfg]\r\n" + longLine + "Svr=ok\r\nUsr=medio");
    EXPECT_EQ(ReadIniValue(path(), "Cfg", "Svr"), "ok");
    EXPECT_EQ(ReadIniValue(path(), "Cfg", "Usr"), "medio");
    EXPECT_EQ(ReadIniValue(path(), "Cfg", "Largo"), QString(1023, u'L'));
    EXPECT_EQ(ReadIniValue(path(), "Roto", "x", "d"), "d");
    const QByteArray before = readFile(path());
    EXPECT_NE(WriteIniValue(path(), "Cfg", "Svr", "nuevo"), 0);
    QByteArray expected = before;
    expected.replace("Svr=ok", "Svr=nuevo");
    EXPECT_EQ(readFile(path()), expected);

    // A file that is nothing but a NUL-filled block.
    writeFile(path("ceros.ini"), QByteArray(8192, '\0'));
    EXPECT_EQ(ReadIniValue(path("ceros.ini"), "Cfg", "Svr", "d"), "d");
}

TEST_F(Ini, WriteThatCannotHappenReturnsZeroAndKeepsTheFile)
{
    // Folder missing, a path below a regular file, a folder in place of the file.
    writeFile(path("plain"), "x");
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.ini"));
    EXPECT_EQ(WriteIniValue(path("nada/quillon.INI"), "Cfg", "Svr", "x"), 0);
    EXPECT_EQ(WriteIniValue(path("plain/quillon.INI"), "Cfg", "Svr", "x"), 0);
    EXPECT_EQ(WriteIniValue(path("folder.ini"), "Cfg", "Svr", "x"), 0);
    EXPECT_FALSE(QFileInfo::exists(path("nada")));
    EXPECT_TRUE(QFileInfo(path("folder.ini")).isDir());
    EXPECT_EQ(kvtest::entriesOf(dir.path()), QStringList({"folder.ini", "plain"}));
}

TEST_F(Ini, DiskFullDuringWriteKeepsTheOldFileWhole)
{
    const QByteArray before = "[Cfg]\r\nSvr=viejo\r\n" + QByteArray(200, ';') + "\r\n";
    writeFile(path(), before);
    qint16 result = -1;
    {
        // Room for a few bytes only: the new file cannot be written whole.
        kvtest::FileSizeLimit limit(16);
        result = WriteIniValue(path(), "Cfg", "Svr", "nuevo");
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(readFile(path()), before);
    EXPECT_EQ(kvtest::entriesOf(dir.path()), QStringList({"quillon.INI"}));

    // A new file in the same situation does not appear at all.
    {
        kvtest::FileSizeLimit limit(4);
        result = WriteIniValue(path("nuevo.ini"), "Cfg", "Svr", "nuevo");
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(kvtest::entriesOf(dir.path()), QStringList({"quillon.INI"}));
}

TEST_F(Ini, WriteKeepsThePermissionsOfTheFile)
{
    writeFile(path(), "[Cfg]\r\nSvr=a\r\n");
    const QByteArray name = QFile::encodeName(path());
    ASSERT_EQ(::chmod(name.constData(), 0640), 0);
    EXPECT_NE(WriteIniValue(path(), "Cfg", "Svr", "b"), 0);
    struct stat st {};
    ASSERT_EQ(::stat(name.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// INI files hold stored passwords: one that the service creates is its owner's alone,
// whatever the process's umask lets through.
TEST_F(Ini, ANewFileIsReadableByItsOwnerOnly)
{
    const mode_t old = ::umask(0);
    const QString file = path("nuevo.ini");
    const qint16 written = WriteIniValue(file, "Cfg", "Psw", "0123456789ABCDEF");
    ::umask(old);
    ASSERT_NE(written, 0);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace

namespace {

QByteArray utf16(const QString& text, bool littleEndian)
{
    QByteArray out = littleEndian ? QByteArray("\xFF\xFE") : QByteArray("\xFE\xFF");
    for (QChar c : text) {
        const char lo = char(c.unicode() & 0xFF), hi = char(c.unicode() >> 8);
        out.append(littleEndian ? lo : hi).append(littleEndian ? hi : lo);
    }
    return out;
}

// Files as other programs write them: UTF-16 with a byte-order mark (both orders), line ends of
// CR alone (old Mac editors), a UTF-8 mark. Each is read whole and written back in its own form.
TEST_F(Ini, EveryUsualFormIsReadAndWrittenBackInItsOwnForm)
{
    const QString text = QStringLiteral("[CFG]\r\nDirFix=/opt/año/fix\r\nTipCon=3\r\n");
    const QString added = QStringLiteral("[CFG]\r\nDirFix=/opt/año/fix\r\nTipCon=3\r\nSrv=€ servidor\r\n");
    struct Case {
        const char* name;
        QByteArray before;
        QByteArray after;
    } cases[] = {
        {"utf-16le", utf16(text, true), utf16(added, true)},
        {"utf-16be", utf16(text, false), utf16(added, false)},
        {"cr", "[CFG]\rDirFix=/opt/a\xC3\xB1o/fix\rTipCon=3\r", "[CFG]\rDirFix=/opt/a\xC3\xB1o/fix\rTipCon=3\rSrv=\xE2\x82\xAC servidor\r"},
        {"utf-8 mark", "\xEF\xBB\xBF[CFG]\nDirFix=/opt/a\xC3\xB1o/fix\nTipCon=3",
         "\xEF\xBB\xBF[CFG]\nDirFix=/opt/a\xC3\xB1o/fix\nTipCon=3\nSrv=\xE2\x82\xAC servidor\n"},
        {"code page", "[CFG]\r\nDirFix=/opt/a\xF1o/fix\r\nTipCon=3\r\n",
         "[CFG]\r\nDirFix=/opt/a\xF1o/fix\r\nTipCon=3\r\nSrv=\xE2\x82\xAC servidor\r\n"},
    };
    for (const Case& c : cases) {
        writeFile(path(), c.before);
        EXPECT_EQ(ReadIniValue(path(), "cfg", "DirFix"), "/opt/año/fix") << c.name;
        EXPECT_EQ(ReadIniValue(path(), "CFG", "TipCon"), "3") << c.name;
        EXPECT_NE(WriteIniValue(path(), "CFG", "Srv", "€ servidor"), 0) << c.name;
        EXPECT_EQ(readFile(path()), c.after) << c.name;
        EXPECT_EQ(ReadIniValue(path(), "CFG", "Srv"), "€ servidor") << c.name;
        // An unchanged value written again leaves the file byte for byte.
        EXPECT_NE(WriteIniValue(path(), "CFG", "TipCon", "3"), 0) << c.name;
        EXPECT_EQ(readFile(path()), c.after) << c.name;
    }
}

TEST_F(Ini, AWholeFileTellsMissingFromUnreadable)
{
    const QString longPath = QStringLiteral("/srv/") + QString(300, u'p');
    writeFile(path(), "[Uno]\r\nA=1\r\nb=2\r\n[dos]\r\nC=  " + longPath.toUtf8() + "  \r\n[UNO]\r\nA=otra\r\nD=4\r\n");
    const IniFile ini = IniFile::load(path());
    ASSERT_EQ(ini.state(), IniFile::State::Loaded);
    EXPECT_EQ(ini.value("Dos", "c"), longPath) << "whole, never cut";
    EXPECT_EQ(ini.value("uno", "A"), QStringLiteral("1"));
    EXPECT_EQ(ini.value("Uno", "D"), std::nullopt) << "a later section of the same name does not count";
    EXPECT_EQ(ini.value("Tres", "A"), std::nullopt);
    EXPECT_EQ(ini.sections(), (QStringList{"Uno", "dos"}));
    EXPECT_EQ(ini.keys("UNO"), (QStringList{"A", "b"}));

    EXPECT_EQ(IniFile::load(path("nada.ini")).state(), IniFile::State::Missing);
    EXPECT_EQ(IniFile::load(path("nada/x.ini")).state(), IniFile::State::Missing);
    ASSERT_TRUE(QDir(dir.path()).mkdir("carpeta.ini"));
    const IniFile folder = IniFile::load(path("carpeta.ini"));
    EXPECT_EQ(folder.state(), IniFile::State::Unreadable);
    EXPECT_FALSE(folder.error().isEmpty());
    EXPECT_FALSE(folder.save()) << "never written over";
}

// Many values set in memory and saved once.
TEST_F(Ini, ValuesSetInMemoryAreSavedOnce)
{
    IniFile ini = IniFile::load(path());
    ASSERT_EQ(ini.state(), IniFile::State::Missing);
    for (int i = 0; i < 3; ++i) ini.setValue(QStringLiteral("S%1").arg(i), "K", QString::number(i));
    ini.setValue("s1", "k", "uno");
    EXPECT_FALSE(QFileInfo::exists(path()));
    ASSERT_TRUE(ini.save());
    EXPECT_EQ(readFile(path()), "[S0]\r\nK=0\r\n\r\n[S1]\r\nK=uno\r\n\r\n[S2]\r\nK=2\r\n");
}

}  // namespace
