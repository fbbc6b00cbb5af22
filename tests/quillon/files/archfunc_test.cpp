// The path functions (tables of cases), names that cannot be file names, the default backup
// folder, Arch_Brr and the purge by age.

#include "file_faults.h"
#include "files_fixture.h"
#include "mArchFunc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using namespace quillon;
using filestest::ScratchTest;
using FilesScratch = filestest::ScratchTest;

// The table rows pin the edges of each path helper: an empty input, a name with no slash, a
// trailing slash and a file at the root. Each EXPECT streams its input so that a failing row names
// itself.
TEST(FilesPaths, Tables)
{
    struct Bsl { const char* in; const char* out; };
    // Pth_Bsl adds a slash only when the path lacks one: "/bak" becomes "/bak/", "/bak/" stays as
    // it is, "bak" becomes "bak/", and even "" comes back as "/".
    for (const Bsl& c : {Bsl{"/bak", "/bak/"}, Bsl{"/bak/", "/bak/"}, Bsl{"", "/"}, Bsl{"bak", "bak/"}})
        EXPECT_EQ(Pth_Bsl(c.in), QString::fromUtf8(c.out)) << c.in;

    struct Dir { const char* in; bool drop; const char* out; };
    // Pth_Dir keeps everything up to the last slash, and the flag drops that slash except at the
    // root. So "/tools/run.sh" gives "/tools/" or "/tools", and "/run.sh" gives "/" either way. A
    // name with no slash comes back whole with either flag, and "a/b" with false gives "a/".
    for (const Dir& c : {Dir{"/tools/run.sh", false, "/tools/"}, Dir{"/tools/run.sh", true, "/tools"},
                         Dir{"/run.sh", true, "/"}, Dir{"/run.sh", false, "/"}, Dir{"run.sh", false, "run.sh"},
                         Dir{"run.sh", true, "run.sh"}, Dir{"/a/b/", true, "/a/b"}, Dir{"a/b", false, "a/"}})
        EXPECT_EQ(Pth_Dir(c.in, c.drop), QString::fromUtf8(c.out)) << c.in << " " << c.drop;

    struct Div { const char* in; const char* folder; const char* file; };
    // Pth_Div trims the blanks around each part, so " /bak / Ventas " splits like "/bak/Ventas". A
    // name at the root gets an empty folder, while a name with no slash leaves the folder argument
    // as it found it, which is why the expected folder there is "kept".
    for (const Div& c : {Div{"/bak/Ventas", "/bak", "Ventas"}, Div{" /bak / Ventas ", "/bak", "Ventas"},
                         Div{"/Ventas", "", "Ventas"}, Div{"Ventas", "kept", "Ventas"}, Div{"/bak/", "/bak", ""}}) {
        // Both outputs start as "kept", so a row can tell an argument that Pth_Div never assigned
        // from one it set to empty.
        QString folder = QStringLiteral("kept"), file = QStringLiteral("kept");
        Pth_Div(c.in, folder, file);
        EXPECT_EQ(folder, QString::fromUtf8(c.folder)) << c.in;
        EXPECT_EQ(file, QString::fromUtf8(c.file)) << c.in;
    }

    struct Nom { const char* in; const char* out; };
    // Arch_Nom returns what follows the last slash, so a path ending in "/" yields an empty name.
    for (const Nom& c : {Nom{"/bak/Ventas.zip", "Ventas.zip"}, Nom{"Ventas", "Ventas"}, Nom{"/bak/", ""}})
        EXPECT_EQ(Arch_Nom(c.in), QString::fromUtf8(c.out)) << c.in;

    struct Ext { const char* in; const char* out; };
    // Arch_Ext upper-cases the text after the last dot of the trimmed name: "a.b.zip" gives "ZIP"
    // and " x.Bak " gives "BAK". A trailing dot gives "". A leading dot counts as an extension, so
    // ".hidden" gives "HIDDEN".
    for (const Ext& c : {Ext{"a.b.zip", "ZIP"}, Ext{"Ventas20261206_1805", ""}, Ext{" x.Bak ", "BAK"},
                         Ext{"name.", ""}, Ext{".hidden", "HIDDEN"}})
        EXPECT_EQ(Arch_Ext(c.in), QString::fromUtf8(c.out)) << c.in;

    struct Prf { const char* path; const char* prefix; const char* out; };
    // Arch_Prf puts the prefix and the separator before the file name only, never before the
    // folder: "/bak/Ventas.zip" with "SRV1" becomes "/bak/SRV1.Ventas.zip". An empty or all-blank
    // prefix leaves the path unchanged.
    for (const Prf& c : {Prf{"/bak/Ventas.zip", "SRV1", "/bak/SRV1.Ventas.zip"}, Prf{"Ventas", "SRV1", "SRV1.Ventas"},
                         Prf{"/bak/Ventas.zip", "", "/bak/Ventas.zip"}, Prf{"/bak/Ventas.zip", "   ", "/bak/Ventas.zip"},
                         Prf{"/Ventas", "SRV1", "/SRV1.Ventas"}})
        EXPECT_EQ(Arch_Prf(c.path, c.prefix, QStringLiteral(".")), QString::fromUtf8(c.out)) << c.path << "|" << c.prefix;

    // Tmp_Pth must name an existing folder, end in a slash so that names can be appended to it
    // directly, and hold no NUL character.
    const QString tmp = Tmp_Pth();
    EXPECT_TRUE(tmp.endsWith(QLatin1Char('/')));
    EXPECT_TRUE(QFileInfo(tmp).isDir());
    EXPECT_FALSE(tmp.contains(QChar(0)));
}

// Fixture for the purge: each file gets a modification time given in seconds relative to one fixed
// limit, so every case sits at a known side of it, whatever today's date is.
class FilesPurge : public ScratchTest {
protected:
    QDateTime limit_ = QDateTime(QDate(2026, 12, 6), QTime(0, 0));
    void make(const QString& name, qint64 secsFromLimit)
    {
        // The file is written first and dated second, because writing it would reset the
        // modification time.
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
    // The file is readable by its owner only, yet it is expected to go. Being read-only does not
    // stop Arch_BrrAnt from removing an old file.
    QFile::setPermissions(path(QStringLiteral("ReadOnly")), QFileDevice::ReadOwner);
    QDir(dir_.path()).mkdir(QStringLiteral("sub"));
    make(QStringLiteral("sub/Nested"), -10 * 86400);           // subfolders are not entered
    // The folder is dated after Nested is written into it, because that write updates the folder's
    // own time. So "sub" is old as well, and it must still survive, like its content.
    kvtest::setModified(path(QStringLiteral("sub")), limit_.addDays(-10));

    // With an empty extension, only names without a dot are candidates, and each of those dated
    // strictly before limit_ goes. The expected list is sorted because tree() sorts.
    Arch_BrrAnt(dir_.path(), QString(), limit_);
    EXPECT_EQ(tree(), (QStringList{"AtLimit", "Cia.Ventas20261201_1805", "Old.zip", "Old2.ZIP", "Today", "sub",
                                   "sub/Nested"}));

    // The extension is trimmed and compared without case.
    make(QStringLiteral("New.zip"), 1);
    // A trailing slash on the folder and the extension " zip " both work here. Old.zip and
    // Old2.ZIP go, and New.zip, one second after the limit, stays. Cia.Ventas20261201_1805 has a
    // different extension and is not touched.
    Arch_BrrAnt(dir_.path() + QLatin1Char('/'), QStringLiteral(" zip "), limit_);
    EXPECT_EQ(tree(), (QStringList{"AtLimit", "Cia.Ventas20261201_1805", "New.zip", "Today", "sub", "sub/Nested"}));
}

TEST_F(FilesPurge, MissingFolderAndUndeletableFileRaise)
{
    // A missing folder raises kv::AppError instead of purging nothing in silence.
    EXPECT_THROW(Arch_BrrAnt(path(QStringLiteral("missing")), QString(), limit_), kv::AppError);
    // A regular file given as the folder is no folder either.
    make(QStringLiteral("file"), 0);
    EXPECT_THROW(Arch_BrrAnt(path(QStringLiteral("file")), QString(), limit_), kv::AppError);

    make(QStringLiteral("Locked"), -86400);
    // Setting the immutable flag needs privileges and a filesystem that supports it, so the rest
    // of the test is skipped where it cannot be set.
    if (!kvtest::setImmutable(path(QStringLiteral("Locked")), true)) GTEST_SKIP() << "no immutable files here";
    try {
        // A file that is selected but cannot be removed raises an error whose description names
        // the file. A try block is used instead of EXPECT_THROW so that the message can be
        // checked.
        Arch_BrrAnt(dir_.path(), QString(), limit_);
        ADD_FAILURE() << "no error for a file that cannot be deleted";
    } catch (const kv::AppError& e) {
        EXPECT_TRUE(e.description().contains(QStringLiteral("Locked"))) << e.text().toStdString();
    }
    // Unlike a missing path (see the next test), an existing file that cannot be removed makes
    // Arch_Brr throw.
    EXPECT_THROW(Arch_Brr(path(QStringLiteral("Locked"))), kv::AppError);
    // The flag is cleared so that QTemporaryDir can remove the scratch folder when the test ends.
    kvtest::setImmutable(path(QStringLiteral("Locked")), false);
}

// Arch_Brr removes a regular file and returns quietly for a missing path or a folder. Only a
// failed removal of an existing file raises an error.
TEST_F(FilesScratch, ArchBrrDeletesAFileAndIgnoresTheRest)
{
    kvtest::writeFile(path(QStringLiteral("f")), "x");
    QDir(dir_.path()).mkdir(QStringLiteral("d"));
    Arch_Brr(path(QStringLiteral("f")));
    Arch_Brr(path(QStringLiteral("missing")));
    Arch_Brr(path(QStringLiteral("d")));   // a folder is not a file
    EXPECT_EQ(tree(), QStringList{"d"});
}

// Only regular files go, and links as links: a FIFO, a socket or a device node never does,
// and neither does whatever a link points to, however old.
TEST_F(FilesPurge, OnlyRegularFilesAndLinksAsLinks)
{
    // The link targets live outside the scratch folder, so tree() does not list them and only the
    // checks at the end can show that they were left alone.
    QTemporaryDir outside;
    const QString target = outside.path() + QStringLiteral("/Importante");
    kvtest::writeFile(target, "no tocar");
    kvtest::setModified(target, limit_.addDays(-30));
    QDir(outside.path()).mkdir(QStringLiteral("carpeta"));
    kvtest::writeFile(outside.path() + QStringLiteral("/carpeta/Dentro"), "x");

    // old() uses utimensat with AT_SYMLINK_NOFOLLOW, which dates the entry itself (a link, not its
    // target). It also works on FIFOs and sockets, which make() cannot write to. Both the access
    // and modification times are set ten days before the limit.
    const auto old = [&](const QString& name) {
        const QByteArray p = QFile::encodeName(path(name));
        const qint64 secs = limit_.addDays(-10).toSecsSinceEpoch();
        const timespec times[2] = {{secs, 0}, {secs, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.constData(), times, AT_SYMLINK_NOFOLLOW), 0) << name.toStdString();
    };
    make(QStringLiteral("Viejo"), -10 * 86400);
    // mkfifo creates the node without opening it, so no reader has to be present.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path(QStringLiteral("Fifo"))).constData(), 0600), 0);
    old(QStringLiteral("Fifo"));
    {
        // Binding a Unix socket to a path leaves a socket node there even after the descriptor is
        // closed.
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path(QStringLiteral("Socket")));
        // The path must be strictly shorter than sun_path, so that a zero byte from the zeroed
        // addr still ends it.
        ASSERT_LT(size_t(p.size()), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(s);
    }
    old(QStringLiteral("Socket"));
    // A device node can only be made by root.
    const bool device = ::mknod(QFile::encodeName(path(QStringLiteral("Dispositivo"))).constData(), S_IFCHR | 0600,
                                makedev(1, 3)) == 0;
    // A device node is made only when mknod succeeded, and the expected list follows that.
    if (device) old(QStringLiteral("Dispositivo"));
    ASSERT_TRUE(QFile::link(target, path(QStringLiteral("Enlace"))));
    old(QStringLiteral("Enlace"));  // an old link: the link goes, its target stays
    ASSERT_TRUE(QFile::link(target, path(QStringLiteral("EnlaceNuevo"))));  // a new link to an old file stays
    // An old link to a folder goes as a link. The folder and its file stay, as checked after the
    // purge.
    ASSERT_TRUE(QFile::link(outside.path() + QStringLiteral("/carpeta"), path(QStringLiteral("EnlaceCarpeta"))));
    old(QStringLiteral("EnlaceCarpeta"));
    // An old broken link goes too, so removing a link does not depend on its target existing.
    ASSERT_TRUE(QFile::link(outside.path() + QStringLiteral("/NoExiste"), path(QStringLiteral("EnlaceRoto"))));
    old(QStringLiteral("EnlaceRoto"));

    Arch_BrrAnt(dir_.path(), QString(), limit_);
    QStringList expected{"EnlaceNuevo", "Fifo", "Socket"};
    // "Dispositivo" sorts before the other names, hence prepend.
    if (device) expected.prepend(QStringLiteral("Dispositivo"));
    EXPECT_EQ(tree(), expected);
    // The target ten days past the limit still holds its text, so no link was followed into it.
    EXPECT_EQ(kvtest::readFile(target), QByteArray("no tocar"));
    EXPECT_TRUE(QFileInfo::exists(outside.path() + QStringLiteral("/carpeta/Dentro")));

    // The same for the archives: an old link named like one goes as a link.
    ASSERT_TRUE(QFile::link(target, path(QStringLiteral("Enlace.zip"))));
    old(QStringLiteral("Enlace.zip"));
    Arch_BrrAnt(dir_.path(), QStringLiteral("ZIP"), limit_);
    // isSymLink is false once the link itself is gone, and the next line shows that its target was
    // neither removed nor changed.
    EXPECT_FALSE(QFileInfo(path(QStringLiteral("Enlace.zip"))).isSymLink());
    EXPECT_EQ(kvtest::readFile(target), QByteArray("no tocar"));
}

// Nom_Arch returns an empty text for a usable name, or else a reason in Spanish. Odd but allowed
// names (blanks, accents, quotes, "%1", "...", a leading dot) are set against slashes,
// backslashes, the two special names and control characters, including DEL (0x7F) and the C1
// control 0x85.
TEST(FilesNames, ANameThatCannotBeAFileName)
{
    struct Case {
        QString name;
        QString why;  // empty: usable
    } cases[] = {
        {QStringLiteral("Ventas"), {}},
        {QStringLiteral("Años 2024"), {}},
        {QStringLiteral("a]b'c"), {}},
        {QStringLiteral("%1%2"), {}},
        {QStringLiteral("..."), {}},
        {QStringLiteral(".oculta"), {}},
        {QStringLiteral("../fuera"), QStringLiteral("su nombre contiene \"/\"")},
        {QStringLiteral("a/b"), QStringLiteral("su nombre contiene \"/\"")},
        {QStringLiteral("..\\fuera"), QStringLiteral("su nombre contiene \"\\\"")},
        {QStringLiteral("."), QStringLiteral("su nombre es \".\"")},
        {QStringLiteral(".."), QStringLiteral("su nombre es \"..\"")},
        {QStringLiteral("a\nb"), QStringLiteral("su nombre contiene un carácter de control")},
        {QStringLiteral("a\tb"), QStringLiteral("su nombre contiene un carácter de control")},
        {QStringLiteral("a") + QChar(0x7F), QStringLiteral("su nombre contiene un carácter de control")},
        {QStringLiteral("a") + QChar(0x85), QStringLiteral("su nombre contiene un carácter de control")},
    };
    for (const Case& c : cases) EXPECT_EQ(Nom_Arch(c.name), c.why) << c.name.toStdString();
    // Nom_Vis writes each control character as \x followed by two upper-case hex digits, so CR, LF
    // and 0x01 become "\x0D", "\x0A" and "\x01". Other characters, accented ones included, pass
    // through unchanged.
    EXPECT_EQ(Nom_Vis(QStringLiteral("a\r\nb\x01")), QStringLiteral("a\\x0D\\x0Ab\\x01"));
    EXPECT_EQ(Nom_Vis(QStringLiteral("Años 2024")), QStringLiteral("Años 2024"));
}

TEST_F(FilesScratch, TheDefaultBackupFolderIsPrivate)
{
    // The default: a folder of the program's own in the temporary folder, per user.
    const QString def = Bak_PthDef();
    // The default lies under Tmp_Pth, is not Tmp_Pth itself, ends in a slash, and contains the
    // effective user id, so each user gets a separate folder.
    EXPECT_TRUE(def.startsWith(Tmp_Pth())) << def.toStdString();
    EXPECT_TRUE(def.endsWith(QLatin1Char('/')));
    EXPECT_NE(def, Tmp_Pth());
    EXPECT_TRUE(def.contains(QString::number(::geteuid())));

    // lstat does not follow links, so a link reports its own mode. The mask 07777 keeps the
    // setuid, setgid and sticky bits, and -1 means the path is missing.
    const auto mode = [](const QString& p) {
        struct stat st {};
        return ::lstat(QFile::encodeName(p).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    // Missing: made for the owner alone.
    const QString made = path(QStringLiteral("nueva/"));
    // A path with a trailing slash is accepted. The folder did not exist and is created with mode
    // 0700 exactly.
    Bak_PthPrv(made);
    EXPECT_EQ(mode(path(QStringLiteral("nueva"))), 0700);
    // Open to others: closed.
    QDir(dir_.path()).mkdir(QStringLiteral("abierta"));
    ::chmod(QFile::encodeName(path(QStringLiteral("abierta"))).constData(), 01777);
    // The folder starts world-writable with the sticky bit (01777). Afterwards only the permission
    // bits are compared, so whatever happens to the sticky bit is not checked.
    Bak_PthPrv(path(QStringLiteral("abierta")));
    EXPECT_EQ(mode(path(QStringLiteral("abierta"))) & 0777, 0700);
    // A link put in its place, or a file, is refused, and what it points to is left alone.
    QDir(dir_.path()).mkdir(QStringLiteral("ajena"));
    ::chmod(QFile::encodeName(path(QStringLiteral("ajena"))).constData(), 0755);
    ASSERT_TRUE(QFile::link(path(QStringLiteral("ajena")), path(QStringLiteral("enlace"))));
    // A link in place of the folder, even with a trailing slash, is refused, and the 0755 of the
    // folder it points to is not changed.
    EXPECT_THROW(Bak_PthPrv(path(QStringLiteral("enlace/"))), kv::AppError);
    EXPECT_EQ(mode(path(QStringLiteral("ajena"))), 0755);
    kvtest::writeFile(path(QStringLiteral("archivo")), "x");
    EXPECT_THROW(Bak_PthPrv(path(QStringLiteral("archivo"))), kv::AppError);
    // Another user's folder (only root can make one here).
    if (::geteuid() == 0) {
        // Giving the folder to another user works only as root, which is why this block needs euid
        // 0.
        ASSERT_EQ(::chown(QFile::encodeName(path(QStringLiteral("ajena"))).constData(), 4321, 4321), 0);
        try {
            Bak_PthPrv(path(QStringLiteral("ajena")));
            ADD_FAILURE() << "another user's folder was taken";
        } catch (const kv::AppError& e) {
            EXPECT_TRUE(e.description().contains(QStringLiteral("pertenece a otro usuario"))) << e.text().toStdString();
        }
        // The refusal leaves the other user's folder with its 0755 mode.
        EXPECT_EQ(mode(path(QStringLiteral("ajena"))), 0755);
    }
}
