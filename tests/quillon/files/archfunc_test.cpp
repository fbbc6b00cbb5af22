// The path functions (tables of cases), Arch_Brr and the purge by age.

#include "files_fixture.h"
#include "mArchFunc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace quillon;
using filestest::ScratchTest;
using FilesScratch = filestest::ScratchTest;

TEST(FilesPaths, Tables)
{
    struct Bsl { const char* in; const char* out; };
    for (const Bsl& c : {Bsl{"/bak", "/bak/"}, Bsl{"/bak/", "/bak/"}, Bsl{"", "/"}, Bsl{"bak", "bak/"}})
        EXPECT_EQ(Pth_Bsl(c.in), QString::fromUtf8(c.out)) << c.in;

    struct Dir { const char* in; bool drop; const char* out; };
    for (const Dir& c : {Dir{"/tools/run.sh", false, "/tools/"}, Dir{"/tools/run.sh", true, "/tools"},
                         Dir{"/run.sh", true, "/"}, Dir{"/run.sh", false, "/"}, Dir{"run.sh", false, "run.sh"},
                         Dir{"run.sh", true, "run.sh"}, Dir{"/a/b/", true, "/a/b"}, Dir{"a/b", false, "a/"}})
        EXPECT_EQ(Pth_Dir(c.in, c.drop), QString::fromUtf8(c.out)) << c.in << " " << c.drop;

    struct Div { const char* in; const char* folder; const char* file; };
    for (const Div& c : {Div{"/bak/Ventas", "/bak", "Ventas"}, Div{" /bak / Ventas ", "/bak", "Ventas"},
                         Div{"/Ventas", "", "Ventas"}, Div{"Ventas", "kept", "Ventas"}, Div{"/bak/", "/bak", ""}}) {
        QString folder = QStringLiteral("kept"), file = QStringLiteral("kept");
        Pth_Div(c.in, folder, file);
        EXPECT_EQ(folder, QString::fromUtf8(c.folder)) << c.in;
        EXPECT_EQ(file, QString::fromUtf8(c.file)) << c.in;
    }

    struct Nom { const char* in; const char* out; };
    for (const Nom& c : {Nom{"/bak/Ventas.zip", "Ventas.zip"}, Nom{"Ventas", "Ventas"}, Nom{"/bak/", ""}})
        EXPECT_EQ(Arch_Nom(c.in), QString::fromUtf8(c.out)) << c.in;

    struct Ext { const char* in; const char* out; };
    for (const Ext& c : {Ext{"a.b.zip", "ZIP"}, Ext{"Ventas20261206_1805", ""}, Ext{" x.Bak ", "BAK"},
                         Ext{"name.", ""}, Ext{".hidden", "HIDDEN"}})
        EXPECT_EQ(Arch_Ext(c.in), QString::fromUtf8(c.out)) << c.in;

    struct Prf { const char* path; const char* prefix; const char* out; };
    for (const Prf& c : {Prf{"/bak/Ventas.zip", "SRV1", "/bak/SRV1.Ventas.zip"}, Prf{"Ventas", "SRV1", "SRV1.Ventas"},
                         Prf{"/bak/Ventas.zip", "", "/bak/Ventas.zip"}, Prf{"/bak/Ventas.zip", "   ", "/bak/Ventas.zip"},
                         Prf{"/Ventas", "SRV1", "/SRV1.Ventas"}})
        EXPECT_EQ(Arch_Prf(c.path, c.prefix, QStringLiteral(".")), QString::fromUtf8(c.out)) << c.path << "|" << c.prefix;

    const QString tmp = Tmp_Pth();
    EXPECT_TRUE(tmp.endsWith(QLatin1Char('/')));
    EXPECT_TRUE(QFileInfo(tmp).isDir());
    EXPECT_FALSE(tmp.contains(QChar(0)));
}

class FilesPurge : public ScratchTest {
protected:
    QDateTime limit_ = QDateTime(QDate(2026, 12, 6), QTime(0, 0));
    void make(const QString& name, qint64 secsFromLimit)
    {
        kvtest::writeFile(path(name), "x");
        kvtest::setModified(path(name), limit_.addSecs(secsFromLimit));
    }
};

TEST_F(FilesPurge, AgeExtensionReadOnlyAndSubfolders)
{
    make(QStringLiteral("Ventas20261201_1805"), -5 * 86400);   // old backup: goes
    make(QStringLiteral("Ventas20261205_2359"), -1);           // a second before the limit: goes
    make(QStringLiteral("AtLimit"), 0);                        // exactly at the limit: stays
    make(QStringLiteral("Today"), 60);                         // after: stays
    make(QStringLiteral("Old.zip"), -86400);                   // has an extension: stays for ""
    make(QStringLiteral("Old2.ZIP"), -86400);
    make(QStringLiteral("Cia.Ventas20261201_1805"), -86400);   // a database name with "." has an extension
    make(QStringLiteral("ReadOnly"), -86400);
    QFile::setPermissions(path(QStringLiteral("ReadOnly")), QFileDevice::ReadOwner);
    QDir(dir_.path()).mkdir(QStringLiteral("sub"));
    make(QStringLiteral("sub/Nested"), -10 * 86400);           // subfolders are not entered
    kvtest::setModified(path(QStringLiteral("sub")), limit_.addDays(-10));

    Arch_BrrAnt(dir_.path(), QString(), limit_);
    EXPECT_EQ(tree(), (QStringList{"AtLimit", "Cia.Ventas20261201_1805", "Old.zip", "Old2.ZIP", "Today", "sub",
                                   "sub/Nested"}));

    // The extension is trimmed and compared without case.
    make(QStringLiteral("New.zip"), 1);
    Arch_BrrAnt(dir_.path() + QLatin1Char('/'), QStringLiteral(" zip "), limit_);
    EXPECT_EQ(tree(), (QStringList{"AtLimit", "Cia.Ventas20261201_1805", "New.zip", "Today", "sub", "sub/Nested"}));
}

TEST_F(FilesPurge, MissingFolderAndUndeletableFileRaise)
{
    EXPECT_THROW(Arch_BrrAnt(path(QStringLiteral("missing")), QString(), limit_), kv::AppError);
    // A regular file given as the folder is no folder either.
    make(QStringLiteral("file"), 0);
    EXPECT_THROW(Arch_BrrAnt(path(QStringLiteral("file")), QString(), limit_), kv::AppError);

    make(QStringLiteral("Locked"), -86400);
    if (!filestest::setImmutable(path(QStringLiteral("Locked")), true)) GTEST_SKIP() << "no immutable files here";
    try {
        Arch_BrrAnt(dir_.path(), QString(), limit_);
        ADD_FAILURE() << "no error for a file that cannot be deleted";
    } catch (const kv::AppError& e) {
        EXPECT_TRUE(e.description().contains(QStringLiteral("Locked"))) << e.text().toStdString();
    }
    EXPECT_THROW(Arch_Brr(path(QStringLiteral("Locked"))), kv::AppError);
    filestest::setImmutable(path(QStringLiteral("Locked")), false);
}

TEST_F(FilesScratch, ArchBrrDeletesAFileAndIgnoresTheRest)
{
    kvtest::writeFile(path(QStringLiteral("f")), "x");
    QDir(dir_.path()).mkdir(QStringLiteral("d"));
    Arch_Brr(path(QStringLiteral("f")));
    Arch_Brr(path(QStringLiteral("missing")));
    Arch_Brr(path(QStringLiteral("d")));   // a folder is not a file
    EXPECT_EQ(tree(), QStringList{"d"});
}
