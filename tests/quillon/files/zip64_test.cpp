// A backup file over 4 GiB (sparse, so it costs no disk) becomes a Zip64 archive that
// libzip and unzip read back.

#include "compress.h"
#include "files_fixture.h"

#include <QFile>
#include <QProcess>

#include <zip.h>

#include <fcntl.h>
#include <unistd.h>

using namespace quillon;
using FilesZip64 = filestest::ScratchTest;

TEST_F(FilesZip64, Zip64OfASparseFileOver4GiB)
{
    const QString backup = path(QStringLiteral("Grande20261206_1805"));
    const qint64 size = (4LL << 30) + 1234567;
    {
        const int fd = ::open(QFile::encodeName(backup).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Some text at the start, in the middle and at the very end; holes in between.
        const QByteArray text = filestest::backupLike(300000);
        ASSERT_EQ(::pwrite(fd, text.constData(), static_cast<size_t>(text.size()), 0), text.size());
        ASSERT_EQ(::pwrite(fd, text.constData(), static_cast<size_t>(text.size()), 3LL << 30), text.size());
        ASSERT_EQ(::pwrite(fd, text.constData(), static_cast<size_t>(text.size()), size - text.size()), text.size());
        ::close(fd);
    }
    kvtest::RecordingSinks sinks;
    CompressContext ctx;
    ctx.status = &sinks;
    ctx.messages = &sinks;
    QString archive;
    bool ok = true;
    Exe_ZipDB(backup, archive, ok, ctx);
    ASSERT_TRUE(ok) << sinks.messages.join(QLatin1Char('\n')).toStdString();

    int err = 0;
    zip_t* za = zip_open(QFile::encodeName(archive).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    ASSERT_NE(za, nullptr);
    ASSERT_EQ(zip_get_num_entries(za, 0), 1);
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
    EXPECT_EQ(QString::fromUtf8(st.name), QStringLiteral("Grande20261206_1805"));
    EXPECT_EQ(st.size, static_cast<zip_uint64_t>(size));
    zip_discard(za);

    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-t"), archive});
    ASSERT_TRUE(unzip.waitForFinished(300000));
    EXPECT_EQ(unzip.exitCode(), 0) << unzip.readAll().toStdString();
}
