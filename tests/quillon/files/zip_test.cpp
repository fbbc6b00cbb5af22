// The zip step and the zip class: round trip checked with libzip and unzip -t, names,
// a full disk, the read-back check, the levels, and the class's options.

#include "cZip.h"
#include "compress.h"
#include "file_faults.h"
#include "files_fixture.h"
#include "mArchFunc.h"
#include "mZip.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>

#include <zip.h>
#include <zlib.h>

using namespace quillon;
using filestest::ScratchTest;
using FilesZipOptions = filestest::ScratchTest;

namespace {

struct Entry {
    QString name;
    QByteArray data;
    quint16 method = 0;
    bool ok = false;
};

// Every entry of an archive, read with libzip (which checks each entry's CRC).
QList<Entry> readArchive(const QString& archive, const char* password = nullptr)
{
    QList<Entry> out;
    int err = 0;
    zip_t* za = zip_open(QFile::encodeName(archive).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        Entry e;
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        e.name = QString::fromUtf8(st.name);
        e.method = st.comp_method;
        zip_file_t* f = zip_fopen_index_encrypted(za, static_cast<zip_uint64_t>(i), 0, password);
        if (f) {
            char buf[65536];
            zip_int64_t n;
            while ((n = zip_fread(f, buf, sizeof buf)) > 0) e.data.append(buf, static_cast<qsizetype>(n));
            e.ok = n == 0 && e.data.size() == static_cast<qsizetype>(st.size);
            zip_fclose(f);
        }
        out << e;
    }
    zip_discard(za);
    return out;
}

int unzipTest(const QString& archive, QString* output = nullptr)
{
    QProcess p;
    p.start(QStringLiteral("unzip"), {QStringLiteral("-t"), archive});
    p.waitForFinished(120000);
    if (output) *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace

class FilesZipStep : public ScratchTest {
protected:
    kvtest::RecordingSinks sinks_;
    CompressContext ctx_;
    QString backup_;
    QByteArray data_;
    void SetUp() override
    {
        ctx_.status = &sinks_;
        ctx_.messages = &sinks_;
        QDir().mkpath(path(QStringLiteral("bak")));
        backup_ = path(QStringLiteral("bak/Ventas20261206_1805"));
        // Several deflate blocks and a ragged end.
        data_ = filestest::backupLike(5 * 1024 * 1024 + 12345);
        kvtest::writeFile(backup_, data_);
    }
};

TEST_F(FilesZipStep, RoundTrip)
{
    const QString cwd = QDir::currentPath();
    QString archive;
    bool ok = true;
    Exe_ZipDB(backup_, archive, ok, ctx_);
    ASSERT_TRUE(ok) << sinks_.messages.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(archive, backup_ + QStringLiteral(".zip"));
    const auto entries = readArchive(archive);
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].name, QStringLiteral("Ventas20261206_1805"));
    EXPECT_EQ(entries[0].method, ZIP_CM_DEFLATE);
    EXPECT_TRUE(entries[0].ok);
    EXPECT_TRUE(entries[0].data == data_);
    QString out;
    EXPECT_EQ(unzipTest(archive, &out), 0) << out.toStdString();
    EXPECT_LT(QFileInfo(archive).size(), data_.size() * 3 / 4);

    // The backup file stays as it was, nothing else is left, the current folder is unchanged.
    EXPECT_TRUE(kvtest::readFile(backup_) == data_);
    EXPECT_EQ(tree(), (QStringList{"bak", "bak/Ventas20261206_1805", "bak/Ventas20261206_1805.zip"}));
    EXPECT_EQ(QDir::currentPath(), cwd);

    // A handful of "Comprimiendo: " lines, not one per block.
    EXPECT_TRUE(sinks_.messages.isEmpty());
    ASSERT_GE(sinks_.status.size(), 2);
    EXPECT_LE(sinks_.status.size(), 8);
    for (const QString& s : sinks_.status) EXPECT_TRUE(s.startsWith(QStringLiteral("Comprimiendo: "))) << s.toStdString();
    EXPECT_EQ(sinks_.status.first(), QStringLiteral("Comprimiendo:   adding: Ventas20261206_1805"));
}

TEST_F(FilesZipStep, ServerPrefixAndAnEmptyFile)
{
    ctx_.prfSvr = true;
    ctx_.server = QStringLiteral("SRV1");
    QString archive;
    bool ok = true;
    Exe_ZipDB(backup_, archive, ok, ctx_);
    ASSERT_TRUE(ok);
    EXPECT_EQ(archive, path(QStringLiteral("bak/SRV1.Ventas20261206_1805.zip")));
    ASSERT_EQ(readArchive(archive).size(), 1);
    EXPECT_EQ(readArchive(archive)[0].name, QStringLiteral("Ventas20261206_1805"));

    // A blank server name gives the plain name; an empty backup file is an empty entry.
    ctx_.server = QStringLiteral("  ");
    const QString empty = path(QStringLiteral("bak/Vacia20261206_1805"));
    kvtest::writeFile(empty, QByteArray());
    Exe_ZipDB(empty, archive, ok, ctx_);
    ASSERT_TRUE(ok);
    EXPECT_EQ(archive, empty + QStringLiteral(".zip"));
    const auto entries = readArchive(archive);
    ASSERT_EQ(entries.size(), 1);
    EXPECT_TRUE(entries[0].ok);
    EXPECT_TRUE(entries[0].data.isEmpty());
    EXPECT_EQ(unzipTest(archive), 0);
}

// A database name may hold the characters of a file pattern; the backup file is still the
// one file of that name.
TEST_F(FilesZipStep, PatternCharactersInTheNameAreLiteral)
{
    const QString odd = path(QStringLiteral("bak/Ventas[2]*?20261206_1805"));
    kvtest::writeFile(odd, "literal");
    kvtest::writeFile(path(QStringLiteral("bak/Ventas2xy20261206_1805")), "other");
    QString archive;
    bool ok = true;
    Exe_ZipDB(odd, archive, ok, ctx_);
    ASSERT_TRUE(ok) << sinks_.messages.join(QLatin1Char('\n')).toStdString();
    const auto entries = readArchive(archive);
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].name, QStringLiteral("Ventas[2]*?20261206_1805"));
    EXPECT_EQ(entries[0].data, QByteArray("literal"));
}

TEST_F(FilesZipStep, RerunReplacesTheEntryOfAnExistingArchive)
{
    QString archive;
    bool ok = true;
    Exe_ZipDB(backup_, archive, ok, ctx_);
    ASSERT_TRUE(ok);
    const QByteArray second = filestest::backupLike(700000, 99);
    kvtest::writeFile(backup_, second);
    Exe_ZipDB(backup_, archive, ok, ctx_);
    ASSERT_TRUE(ok);
    const auto entries = readArchive(archive);
    ASSERT_EQ(entries.size(), 1);
    EXPECT_TRUE(entries[0].data == second);
    EXPECT_EQ(tree(), (QStringList{"bak", "bak/Ventas20261206_1805", "bak/Ventas20261206_1805.zip"}));
}

TEST_F(FilesZipStep, MissingBackupFileFails)
{
    QString archive;
    bool ok = true;
    Exe_ZipDB(path(QStringLiteral("bak/Nada20261206_1805")), archive, ok, ctx_);
    EXPECT_FALSE(ok);
    ASSERT_EQ(sinks_.messages.size(), 1);
    EXPECT_EQ(sinks_.styles[0], 16);
    const QString m = sinks_.messages[0];
    EXPECT_TRUE(m.startsWith(QStringLiteral("Exe_ZipDB: "))) << m.toStdString();
    EXPECT_TRUE(m.contains(QStringLiteral(" (12)\r\nArchivo Bak: ") + path(QStringLiteral("bak/Nada20261206_1805")) +
                           QStringLiteral("\r\nArchivo Zip: ") + path(QStringLiteral("bak/Nada20261206_1805.zip"))))
        << m.toStdString();
    EXPECT_EQ(tree(), (QStringList{"bak", "bak/Ventas20261206_1805"}));
}

// A disk that fills up while the archive is written: the backup file stays whole, no partial
// archive and no temporary file stay behind, and the step says so.
TEST_F(FilesZipStep, FullDiskKeepsTheBackupAndLeavesNoArchive)
{
    // An older archive of the same name stays as it was.
    kvtest::writeFile(path(QStringLiteral("bak/Other")), "previous");
    {
        cZip z;
        z.setZipFile(backup_ + QStringLiteral(".zip"));
        z.setBasePath(path(QStringLiteral("bak")));
        z.AddFileSpec(QStringLiteral("Other"));
        ASSERT_EQ(z.Zip(), cZip::ZE_OK);
    }
    const QByteArray before = kvtest::readFile(backup_ + QStringLiteral(".zip"));
    QString archive;
    bool ok = true;
    {
        kvtest::FileSizeLimit full(1024 * 1024);
        Exe_ZipDB(backup_, archive, ok, ctx_);
    }
    EXPECT_FALSE(ok);
    ASSERT_EQ(sinks_.messages.size(), 1);
    const QString m = sinks_.messages[0];
    EXPECT_TRUE(m.startsWith(QStringLiteral("Exe_ZipDB: No se pudo escribir el archivo zip "))) << m.toStdString();
    EXPECT_TRUE(m.contains(QStringLiteral("(14)\r\nArchivo Bak: "))) << m.toStdString();
    EXPECT_TRUE(kvtest::readFile(backup_) == data_);
    EXPECT_TRUE(kvtest::readFile(archive) == before);
    EXPECT_EQ(tree(), (QStringList{"bak", "bak/Other", "bak/Ventas20261206_1805", "bak/Ventas20261206_1805.zip"}));
}

// The read-back check finds damage in the stored data and a wrong size or CRC.
TEST_F(FilesZipStep, ReadBackCheckFindsDamage)
{
    const QString entry = QStringLiteral("Ventas20261206_1805");
    cZip z;
    z.setZipFile(backup_ + QStringLiteral(".zip"));
    z.setBasePath(path(QStringLiteral("bak")));
    z.AddFileSpec(entry);
    ASSERT_EQ(z.Zip(), cZip::ZE_OK) << z.LastError().text().toStdString();
    const QString archive = z.ZipFile();

    // What the class reports having written is the file's own size and CRC (counted here
    // apart), and what the archive's directory holds.
    ASSERT_EQ(z.LastWritten().size(), 1);
    const cZip::Written written = z.LastWritten().first();
    EXPECT_EQ(written.entry, entry);
    EXPECT_EQ(written.size, static_cast<quint64>(data_.size()));
    const quint32 crc = static_cast<quint32>(
        ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data_.constData()), static_cast<uInt>(data_.size())));
    EXPECT_EQ(written.crc, crc);
    {
        int err = 0;
        zip_t* za = zip_open(QFile::encodeName(archive).constData(), ZIP_RDONLY, &err);
        ASSERT_NE(za, nullptr);
        zip_stat_t st;
        ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
        EXPECT_EQ(st.crc, crc);
        zip_discard(za);
    }

    EXPECT_NO_THROW(Zip_Verify(archive, entry, written.size, written.crc));
    EXPECT_THROW(Zip_Verify(archive, entry, written.size + 1, written.crc), kv::AppError);
    EXPECT_THROW(Zip_Verify(archive, entry, written.size, written.crc ^ 1), kv::AppError);
    EXPECT_THROW(Zip_Verify(archive, QStringLiteral("other"), 0, 0), kv::AppError);

    // One flipped byte in the middle of the deflated data.
    QByteArray bytes = kvtest::readFile(archive);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
    kvtest::writeFile(archive, bytes);
    try {
        Zip_Verify(archive, entry, written.size, written.crc);
        ADD_FAILURE() << "damage not found";
    } catch (const kv::AppError& e) {
        EXPECT_EQ(e.number(), cZip::ZE_TEST);
    }
}

// NivelZip at its two ends (1 fastest, 9 smallest), at 6 and at the default: each archive is
// proven by the step itself (every block inflated again and compared, the written archive
// read back), read again whole by the project's reader (Zip_Verify), and read by two readers
// of others, unzip -t and Python's zipfile, which must give back the backup file. The levels
// do what they say: 9 smaller than the default, the default smaller than 1, and the default
// is 6.
TEST_F(FilesZipStep, EachEndOfTheLevelMakesAProvenArchive)
{
    const QString entry = QStringLiteral("Ventas20261206_1805");
    const quint32 crc = static_cast<quint32>(
        ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data_.constData()), static_cast<uInt>(data_.size())));
    ctx_.zipThreads = 2;
    QMap<int, QByteArray> archives;
    for (const int level : {1, 9, 6, 0}) {
        SCOPED_TRACE(level);
        ctx_.zipLevel = level;
        QString archive;
        bool ok = true;
        Exe_ZipDB(backup_, archive, ok, ctx_);
        ASSERT_TRUE(ok) << sinks_.messages.join(QLatin1Char('\n')).toStdString();
        EXPECT_NO_THROW(Zip_Verify(archive, entry, static_cast<quint64>(data_.size()), crc));
        QString out;
        EXPECT_EQ(unzipTest(archive, &out), 0) << out.toStdString();
        EXPECT_EQ(kvtest::pythonZipReads(archive, backup_), QStringLiteral("ok"));
        archives[level] = kvtest::readFile(archive);
        ASSERT_TRUE(QFile::remove(archive));
    }
    EXPECT_LT(archives[9].size(), archives[0].size());
    EXPECT_LT(archives[0].size(), archives[1].size());
    EXPECT_TRUE(archives[0] == archives[6]);
    EXPECT_EQ(Zip_Level(0), 6);
    EXPECT_EQ(Zip_Level(10), 6);
    EXPECT_EQ(Zip_DeflateLevel(0), 7);
    EXPECT_EQ(Zip_DeflateLevel(1), 1);
    EXPECT_EQ(Zip_DeflateLevel(9), 12);
}

// A "%1" in a folder or a database name is text: the archive, its messages and the copy of
// it (whose temporary name is built from it) all keep it as it is.
TEST_F(FilesZipStep, PercentSignsInTheFolderAndTheNameAreText)
{
    QDir().mkpath(path(QStringLiteral("bak%1")));
    const QString odd = path(QStringLiteral("bak%1/%1%2Ventas20261206_1805"));
    const QByteArray data = data_.left(400000);
    kvtest::writeFile(odd, data);
    ctx_.prfSvr = true;
    ctx_.server = QStringLiteral("%2");
    QString archive;
    bool ok = true;
    Exe_ZipDB(odd, archive, ok, ctx_);
    ASSERT_TRUE(ok) << sinks_.messages.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(archive, path(QStringLiteral("bak%1/%2.%1%2Ventas20261206_1805.zip")));
    const auto entries = readArchive(archive);
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].name, QStringLiteral("%1%2Ventas20261206_1805"));
    EXPECT_TRUE(entries[0].data == data);
    ASSERT_FALSE(sinks_.status.isEmpty());
    EXPECT_EQ(sinks_.status.first(), QStringLiteral("Comprimiendo:   adding: %1%2Ventas20261206_1805"));
    EXPECT_EQ(sinks_.status.filter(QRegularExpression(QStringLiteral(
                  "^Comprimiendo:   adding: %1%2Ventas20261206_1805 \\(deflated \\d+%\\)$"))).size(), 1)
        << sinks_.status.join(QLatin1Char('\n')).toStdString();

    const QString copy = path(QStringLiteral("cop%1/%2.%1%2.zip"));
    ASSERT_TRUE(Arch_Cop(archive, copy, &sinks_, &sinks_)) << sinks_.messages.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(kvtest::readFile(copy) == kvtest::readFile(archive));
    EXPECT_EQ(tree(), (QStringList{"bak", "bak%1", "bak%1/%1%2Ventas20261206_1805", "bak%1/%2.%1%2Ventas20261206_1805.zip",
                                   "bak/Ventas20261206_1805", "cop%1", "cop%1/%2.%1%2.zip"}));
}

// A new object stores the files it is given without their folders and without folder
// entries, and zips the specs as they stand when Zip is called.
TEST_F(FilesZipOptions, ANewObjectZipsItsSpecsAsEditedWithoutFolders)
{
    QDir().mkpath(path(QStringLiteral("src/sub")));
    kvtest::writeFile(path(QStringLiteral("src/a.txt")), "a");
    kvtest::writeFile(path(QStringLiteral("src/b1.bak")), "b1");
    kvtest::writeFile(path(QStringLiteral("src/b2.bak")), "b2");
    kvtest::writeFile(path(QStringLiteral("src/sub/c.txt")), "c");
    const QString archive = path(QStringLiteral("out.zip"));

    cZip z;
    z.setZipFile(archive);
    z.setBasePath(path(QStringLiteral("src")));
    EXPECT_EQ(z.AddFileSpec(QStringLiteral("a.txt")), 0);
    EXPECT_EQ(z.AddFileSpec(QStringLiteral("b*")), 1);
    EXPECT_EQ(z.AddFileSpec(QStringLiteral("sub")), 2);
    z.setFileSpec(0, QStringLiteral("sub/c.txt"));  // replaces "a.txt"
    ASSERT_EQ(z.Zip(), cZip::ZE_OK) << z.LastError().text().toStdString();
    QStringList names;
    for (const auto& e : readArchive(archive)) names << e.name;
    names.sort();
    // No "a.txt"; "sub" itself is neither entered nor stored; c.txt without its folder.
    EXPECT_EQ(names, (QStringList{"b1.bak", "b2.bak", "c.txt"}));

    // Cleared specs give nothing to do, and the archive stays as it was.
    const QByteArray before = kvtest::readFile(archive);
    z.ClearFileSpecs();
    EXPECT_EQ(z.FileSpecCount(), 0);
    EXPECT_EQ(z.Zip(), cZip::ZE_NONE);
    EXPECT_TRUE(kvtest::readFile(archive) == before);

    // The options are properties too, for callers that name them.
    cZip f;
    f.setZipFile(path(QStringLiteral("folders.zip")));
    f.setBasePath(path(QStringLiteral("src")));
    ASSERT_TRUE(f.setProperty("StoreFolderNames", true));
    f.AddFileSpec(QStringLiteral("sub/c.txt"));
    ASSERT_EQ(f.Zip(), cZip::ZE_OK) << f.LastError().text().toStdString();
    const auto stored = readArchive(path(QStringLiteral("folders.zip")));
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].name, QStringLiteral("sub/c.txt"));
}

TEST_F(FilesZipOptions, ZipClassOptions)
{
    QDir().mkpath(path(QStringLiteral("src/sub")));
    kvtest::writeFile(path(QStringLiteral("src/a.txt")), "uno\ndos\n");
    kvtest::writeFile(path(QStringLiteral("src/b.bak")), "b");
    kvtest::writeFile(path(QStringLiteral("src/sub/c.txt")), "tres\r\n");
    kvtest::writeFile(path(QStringLiteral("src/.hidden.txt")), "h");
    const QString archive = path(QStringLiteral("out.zip"));

    // Patterns, recursion, folder names relative to the base, hidden files left out.
    cZip z;
    z.setZipFile(archive);
    z.setBasePath(path(QStringLiteral("src")));
    z.setStoreFolderNames(true);
    z.setRecurseSubDirs(true);
    z.AddFileSpec(QStringLiteral("*.txt"));
    z.AddFileSpec(QStringLiteral("missing.doc"));
    QStringList progress;
    QObject::connect(&z, &cZip::Progress, [&](qint32 n, const QString& m) {
        EXPECT_EQ(n, 1);
        progress << m;
    });
    ASSERT_EQ(z.Zip(), cZip::ZE_OK) << z.LastError().text().toStdString();
    QStringList names;
    for (const auto& e : readArchive(archive)) names << e.name;
    EXPECT_EQ(names, (QStringList{"a.txt", "sub/c.txt"}));
    EXPECT_TRUE(progress.contains(QStringLiteral("zip warning: name not matched: missing.doc")));

    // Without folder names and with line ends converted; then delete one entry.
    cZip y;
    y.setZipFile(path(QStringLiteral("crlf.zip")));
    y.setBasePath(path(QStringLiteral("src")));
    y.setConvertLFToCRLF(true);
    y.AddFileSpec(QStringLiteral("a.txt"));
    y.AddFileSpec(QStringLiteral("sub/c.txt"));
    ASSERT_EQ(y.Zip(), cZip::ZE_OK) << y.LastError().text().toStdString();
    auto entries = readArchive(path(QStringLiteral("crlf.zip")));
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].name, QStringLiteral("a.txt"));
    EXPECT_EQ(entries[0].data, QByteArray("uno\r\ndos\r\n"));
    EXPECT_EQ(entries[1].name, QStringLiteral("c.txt"));
    EXPECT_EQ(entries[1].data, QByteArray("tres\r\n"));
    EXPECT_EQ(unzipTest(path(QStringLiteral("crlf.zip"))), 0);

    y.ClearFileSpecs();
    y.AddFileSpec(QStringLiteral("a.*"));
    ASSERT_EQ(y.Delete(), cZip::ZE_OK) << y.LastError().text().toStdString();
    entries = readArchive(path(QStringLiteral("crlf.zip")));
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].name, QStringLiteral("c.txt"));

    // Nothing that matches: ZE_NONE, and no archive.
    cZip n;
    n.setZipFile(path(QStringLiteral("none.zip")));
    n.setBasePath(path(QStringLiteral("src")));
    n.AddFileSpec(QStringLiteral("*.doc"));
    EXPECT_EQ(n.Zip(), cZip::ZE_NONE);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("none.zip"))));
}

TEST_F(FilesZipOptions, ZipClassEncryptsWithThePasswordItAsksFor)
{
    kvtest::writeFile(path(QStringLiteral("secret")), filestest::backupLike(200000));
    cZip z;
    z.setZipFile(path(QStringLiteral("s.zip")));
    z.setBasePath(dir_.path());
    z.setEncrypt(true);
    z.AddFileSpec(QStringLiteral("secret"));
    QObject::connect(&z, &cZip::PasswordRequest, [](QString& pw, bool&) { pw = QStringLiteral("clave"); });
    ASSERT_EQ(z.Zip(), cZip::ZE_OK) << z.LastError().text().toStdString();
    EXPECT_TRUE(readArchive(path(QStringLiteral("s.zip")), "clave").value(0).ok);
    EXPECT_FALSE(readArchive(path(QStringLiteral("s.zip")), "otra").value(0).ok);

    cZip c;
    c.setZipFile(path(QStringLiteral("c.zip")));
    c.setBasePath(dir_.path());
    c.setEncrypt(true);
    c.AddFileSpec(QStringLiteral("secret"));
    QObject::connect(&c, &cZip::PasswordRequest, [](QString&, bool& cancel) { cancel = true; });
    EXPECT_EQ(c.Zip(), cZip::ZE_ABORT);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("c.zip"))));
}
