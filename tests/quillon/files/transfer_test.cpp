// Copy and move: replacing, creating folders, failing without harming the source.

#include "file_faults.h"
#include "files_fixture.h"
#include "mArchFunc.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

using namespace quillon;
using filestest::ScratchTest;

// Fixture: each test starts with one source file of backup-like data under bak/, stamped with a
// fixed modification time, and every call reports into the same recording sinks.
class FilesTransfer : public ScratchTest {
protected:
    kvtest::RecordingSinks sinks_;
    // 3 * 1024 * 1024 + 17 = 3145745 bytes, an odd size, so the last piece of the copy is a short
    // one.
    QByteArray data_ = filestest::backupLike(3 * 1024 * 1024 + 17);
    // Compared against the destination's modification time after a copy or a cross-device move,
    // which must carry it over.
    QDateTime stamp_ = QDateTime(QDate(2026, 12, 6), QTime(18, 5, 0));
    QString source_;
    void SetUp() override
    {
        source_ = path(QStringLiteral("bak/SRV1.Ventas20261206_1805.zip"));
        QDir().mkpath(path(QStringLiteral("bak")));
        kvtest::writeFile(source_, data_);
        kvtest::setModified(source_, stamp_);
    }
    // Expects exactly one message, of style 16, naming the verb, the source, the destination and a
    // reason; callers clear the messages between uses because the count must be one.
    void expectFailureMessage(const QString& verb, const QString& dest)
    {
        ASSERT_EQ(sinks_.messages.size(), 1);
        EXPECT_EQ(sinks_.styles.value(0), 16);
        const QString m = sinks_.messages.value(0);
        EXPECT_TRUE(m.startsWith(QStringLiteral("No se pudo %1 el archivo.").arg(verb))) << m.toStdString();
        EXPECT_TRUE(m.contains(QStringLiteral("Origen: ") + source_)) << m.toStdString();
        EXPECT_TRUE(m.contains(QStringLiteral("Destino: ") + dest)) << m.toStdString();
        EXPECT_TRUE(m.contains(QStringLiteral("Motivo: "))) << m.toStdString();
    }
};

TEST_F(FilesTransfer, CopyCreatesFoldersReplacesAndKeepsTheSource)
{
    const QString dest = path(QStringLiteral("copies/a/b/Ventas.zip"));
    // The three missing folders copies/a/b are created by the copy itself.
    ASSERT_TRUE(Arch_Cop(source_, dest, &sinks_, &sinks_));
    EXPECT_EQ(kvtest::readFile(dest), data_);
    EXPECT_EQ(kvtest::readFile(source_), data_);
    EXPECT_EQ(QFileInfo(dest).lastModified(), stamp_);

    // An existing destination is replaced.
    kvtest::writeFile(dest, "old copy");
    ASSERT_TRUE(Arch_Cop(source_, dest, &sinks_, &sinks_));
    EXPECT_EQ(kvtest::readFile(dest), data_);

    EXPECT_TRUE(sinks_.messages.isEmpty());
    EXPECT_TRUE(sinks_.status.isEmpty()) << "progress must not add log lines";
    ASSERT_FALSE(sinks_.progressPercents.isEmpty());
    // Progress reports reach 100 and then end with -1.
    EXPECT_EQ(sinks_.progressPercents.last(), -1);
    EXPECT_TRUE(sinks_.progressPercents.contains(100));
    // The tree holds every path under the scratch folder, so this also shows that no temporary
    // file stayed beside the copy.
    EXPECT_EQ(tree(), (QStringList{"bak", "bak/SRV1.Ventas20261206_1805.zip", "copies", "copies/a", "copies/a/b",
                                   "copies/a/b/Ventas.zip"}));
}

TEST_F(FilesTransfer, FailedCopyOrMoveReportsAndKeepsEverything)
{
    // A destination below a regular file cannot be written, whoever runs the test.
    kvtest::writeFile(path(QStringLiteral("plain")), "not a folder");
    const QString dest = path(QStringLiteral("plain/sub/Ventas.zip"));
    // No folder can be made under "plain" because it is a regular file, so the destination can't
    // be created.
    EXPECT_FALSE(Arch_Cop(source_, dest, &sinks_, &sinks_));
    expectFailureMessage(QStringLiteral("copiar"), dest);
    sinks_.messages.clear();
    // Move fails the same way, and the check after it shows the source is still whole.
    EXPECT_FALSE(Arch_Mov(source_, dest, &sinks_, &sinks_));
    expectFailureMessage(QStringLiteral("mover"), dest);
    EXPECT_EQ(kvtest::readFile(source_), data_);

    // A folder in the destination's place is not replaced.
    sinks_.messages.clear();
    QDir().mkpath(path(QStringLiteral("dir/Ventas.zip")));
    // The destination path already names a folder, which must not be deleted to make room.
    EXPECT_FALSE(Arch_Cop(source_, path(QStringLiteral("dir/Ventas.zip")), &sinks_, &sinks_));
    EXPECT_EQ(sinks_.messages.size(), 1);
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("dir/Ventas.zip"))).isDir());

    // A missing source.
    sinks_.messages.clear();
    EXPECT_FALSE(Arch_Mov(path(QStringLiteral("bak/none")), path(QStringLiteral("x")), &sinks_, &sinks_));
    EXPECT_EQ(sinks_.messages.size(), 1);

    // Nothing was created under "plain", and no "x" appeared from the missing source.
    EXPECT_EQ(tree(), (QStringList{"bak", "bak/SRV1.Ventas20261206_1805.zip", "dir", "dir/Ventas.zip", "plain"}));
}

TEST_F(FilesTransfer, MoveOnTheSameFileSystemReplaces)
{
    const QString dest = path(QStringLiteral("moved/x/Ventas.zip"));
    QDir().mkpath(path(QStringLiteral("moved/x")));
    kvtest::writeFile(dest, "older");
    ASSERT_TRUE(Arch_Mov(source_, dest, &sinks_, &sinks_));
    EXPECT_FALSE(QFileInfo::exists(source_));
    EXPECT_EQ(kvtest::readFile(dest), data_);
    EXPECT_TRUE(sinks_.messages.isEmpty());
}

// Across file systems a move is a copy and then the removal of the source; a copy that
// fails half-way (a full disk) must leave the source and no partial destination.
TEST_F(FilesTransfer, MoveAcrossFileSystems)
{
    // Skipped when /dev/shm can't be used or is on the same device as the scratch folder, since
    // the move would then not cross file systems.
    QTemporaryDir other(QStringLiteral("/dev/shm/quillon-files-XXXXXX"));
    if (!other.isValid() || QStorageInfo(other.path()).device() == QStorageInfo(dir_.path()).device())
        GTEST_SKIP() << "no second file system";
    const QString dest = other.path() + QStringLiteral("/new/Ventas.zip");
    {
        // The 1 MiB limit lasts only while "full" is in scope; the 3 MiB source can't fit under
        // it, so the copy step stops part-way.
        kvtest::FileSizeLimit full(1024 * 1024);
        EXPECT_FALSE(Arch_Mov(source_, dest, &sinks_, &sinks_));
    }
    expectFailureMessage(QStringLiteral("mover"), dest);
    EXPECT_EQ(kvtest::readFile(source_), data_);
    // The "new" folder may have been created, but it must be empty, with no partial or hidden file
    // left.
    EXPECT_EQ(QDir(other.path() + QStringLiteral("/new")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{});

    sinks_.messages.clear();
    // With the limit gone, the same move now succeeds and removes the source.
    ASSERT_TRUE(Arch_Mov(source_, dest, &sinks_, &sinks_));
    EXPECT_FALSE(QFileInfo::exists(source_));
    EXPECT_EQ(kvtest::readFile(dest), data_);
    EXPECT_EQ(QFileInfo(dest).lastModified(), stamp_);
    EXPECT_EQ(sinks_.progressPercents.last(), -1);
}
