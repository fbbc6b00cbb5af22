#include "install_fixture.h"

#include "journal.h"
#include "test_util.h"
#include "unpack.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <zip.h>

#include <stdexcept>

#include <sys/stat.h>

namespace installtest {

// Each entry is added and then refers to its index idx for the optional store mode, attributes and
// mtime; any libzip failure throws std::runtime_error and nothing is kept.
void makeZip(const QString& path, const QList<Entry>& entries)
{
    int err = 0;
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open failed");
    // zip_strerror is read before zip_discard frees z, and discarding means a half-built archive
    // is never written to path.
    auto check = [&](bool ok) {
        if (!ok) {
            const std::string why = zip_strerror(z);
            zip_discard(z);
            throw std::runtime_error("building the zip: " + why);
        }
    };
    for (const Entry& e : entries) {
        const QByteArray name = e.name.toUtf8();
        zip_int64_t idx = -1;
        if (e.kind == Entry::Dir) {
            idx = zip_dir_add(z, name.constData(), ZIP_FL_ENC_UTF_8);
            check(idx >= 0);
        } else {
            // The buffer is copied, so the source does not depend on e.data staying alive.
            void* copy = ::malloc(static_cast<size_t>(qMax<qsizetype>(1, e.data.size())));
            ::memcpy(copy, e.data.constData(), static_cast<size_t>(e.data.size()));
            // The last argument 1 gives libzip ownership of copy, which is freed with the source.
            zip_source_t* src = zip_source_buffer(z, copy, static_cast<zip_uint64_t>(e.data.size()), 1);
            check(src != nullptr);
            idx = zip_file_add(z, name.constData(), src, ZIP_FL_ENC_UTF_8);
            // A source that zip_file_add did not take still belongs to the caller, so it is freed
            // here before check throws.
            if (idx < 0) zip_source_free(src);
            check(idx >= 0);
        }
        // A stored entry keeps its bytes verbatim in the archive, which is what lets spoilCrc find
        // a marker there.
        if (e.store) check(zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0) == 0);
        // The Unix mode goes in the upper 16 bits of the external attributes. A Link gets S_IFLNK
        // with its data as the target, a File with unixMode gets S_IFREG plus those bits, and a
        // plain File gets DOS attributes only, so an install sees no permission to run it.
        if (e.kind == Entry::Link)
            check(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                                   static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16) == 0);
        else if (e.unixMode)
            check(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                                   static_cast<zip_uint32_t>(S_IFREG | *e.unixMode) << 16) == 0);
        else if (e.kind == Entry::File)
            // As made on Windows: no Unix permission bits.
            check(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_DOS, 0x20) == 0);
        if (e.mtime)
            check(zip_file_set_mtime(z, static_cast<zip_uint64_t>(idx),
                                     static_cast<time_t>(e.mtime->toSecsSinceEpoch()), 0) == 0);
    }
    // The archive reaches the disk only at zip_close.
    check(zip_close(z) == 0);
}

// Flips the first byte of the first match between 'T' and 't': the marker "the last part..."
// becomes "The last part...". The stored CRC no longer matches. An ASSERT failure returns from
// this function only.
void spoilCrc(const QString& path, const QByteArray& marker)
{
    QByteArray b = kvtest::readFile(path);
    const qsizetype at = b.indexOf(marker);
    ASSERT_GE(at, 0) << "no " << marker.constData() << " in " << path.toStdString();
    b[at] = b[at] == 'T' ? 't' : 'T';
    kvtest::writeFile(path, b);
}

void InstallTest::SetUp()
{
    ASSERT_TRUE(tmp_.isValid());
    root_ = QFileInfo(tmp_.path()).canonicalFilePath();
    // DirVrs_ and DirFix_ end in "/" because tests append file names directly; outside_ and
    // progDir_ do not.
    DirVrs_ = path(QStringLiteral("tbj/5.0/"));
    DirFix_ = path(QStringLiteral("suite/Fix/"));
    outside_ = path(QStringLiteral("outside"));
    progDir_ = path(QStringLiteral("prog"));
    for (const QString& d : {DirVrs_, DirFix_, outside_, progDir_}) ASSERT_TRUE(QDir().mkpath(d));
    // keep.txt gives outside_ content, so a write or deletion there changes its snapshot.
    kvtest::writeFile(outside_ + QStringLiteral("/keep.txt"), "outside");
}

QMap<QString, QByteArray> InstallTest::snapshot(const QString& folder)
{
    QMap<QString, QByteArray> out;
    // Hidden and System also list dotfiles, such as the install's own folder, and special files.
    // Without FollowSymlinks the iterator does not descend through linked folders.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(folder);
    while (it.hasNext()) {
        it.next();
        const QFileInfo fi = it.fileInfo();
        const QString rel = base.relativeFilePath(fi.filePath());
        // The link test comes first because isDir and isFile follow links, so a link to a folder
        // would otherwise be listed as a folder. Files over 16 MiB are compared by size only.
        if (fi.isSymLink())
            out.insert(rel + QStringLiteral(" -> ") + fi.symLinkTarget(), {});
        else if (fi.isDir())
            out.insert(rel + QLatin1Char('/'), {});
        else if (!fi.isFile())
            out.insert(rel + QStringLiteral(" (no es un archivo)"), {});  // a FIFO is never opened
        else if (fi.size() > (16 << 20))
            out.insert(rel, "(" + QByteArray::number(fi.size()) + " bytes)");
        else
            out.insert(rel, kvtest::readFile(fi.filePath()));
    }
    return out;
}

QByteArray InstallTest::standIn(const QString& record) const
{
    const QByteArray rec = QFile::encodeName(record);
    // Field 6 of /proc/$$/stat is the session id; the five fields before it are skipped. The
    // record is written to a .part file and then renamed, so waitForRecord, which polls for the
    // name, never reads it half written.
    return "#!/bin/sh\n"
           "read -r _ _ _ _ _ sid _ < /proc/$$/stat\n"
           "{ echo \"cwd=$(pwd)\"; echo \"sid=$sid\"; ls -1A \"$(dirname \"$0\")\"; } > '" +
           rec +
           ".part'\n"
           "mv '" +
           rec + ".part' '" + rec + "'\n";
}

QString InstallTest::waitForRecord(const QString& record)
{
    // Existence is checked before the deadline, so a record that has appeared is read at once;
    // after 30 s it is read anyway.
    QDeadlineTimer deadline(30000);
    while (!QFileInfo::exists(record) && !deadline.hasExpired()) QThread::msleep(20);
    return QString::fromUtf8(kvtest::readFile(record));
}

void leaveJournal(const QString& fix, tarvex::install::Journal j)
{
    const QString own = fix + tarvex::kInstallFolder + u'/';
    for (const QString& folder : {own, own + QStringLiteral("nuevos"), own + QStringLiteral("apartados")}) {
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    }
    const auto identity = [](const QString& path, struct stat* st) {
        return ::lstat(QFile::encodeName(path).constData(), st) == 0;
    };
    // A move's identity is the staged file nuevos/<n> if there is one. Otherwise it is the file at
    // its place, unless that inode is the one set aside in apartados/<n>, which is still the old
    // file. Otherwise it is 1. In leaveKilledInstall, move 0 takes the new PROG.EXE's inode and
    // move 1 takes nuevos/1's.
    for (tarvex::install::Journal::Move& m : j.moves) {
        struct stat staged, there, aside;
        const QString n = QString::number(m.n);
        if (identity(own + QStringLiteral("nuevos/") + n, &staged)) {
            m.ino = staged.st_ino;
        } else if (identity(fix + m.path, &there) &&
                   !(identity(own + QStringLiteral("apartados/") + n, &aside) && aside.st_ino == there.st_ino)) {
            m.ino = there.st_ino;
        } else {
            m.ino = 1;  // the new file is nowhere
        }
    }
    // Written only after every move has its identity.
    kvtest::writeFile(own + QStringLiteral("diario"), j.encode());
    ASSERT_EQ(::chmod(QFile::encodeName(own + QStringLiteral("diario")).constData(), 0600), 0);
}

void leaveKilledInstall(const QString& fix)
{
    using tarvex::install::Journal;
    const QString own = fix + tarvex::kInstallFolder + u'/';
    ASSERT_TRUE(QDir().mkpath(own + QStringLiteral("apartados")));
    // A rename keeps the old file's inode, so leaveJournal can tell it apart from the new PROG.EXE
    // written next.
    ASSERT_TRUE(QFile::rename(fix + QStringLiteral("PROG.EXE"), own + QStringLiteral("apartados/0")));
    kvtest::writeFile(fix + QStringLiteral("PROG.EXE"), "prog 13");
    kvtest::writeFile(own + QStringLiteral("nuevos/1"), "lib 4");
    Journal j;
    j.phase = Journal::Moving;
    j.moves = {{0, QStringLiteral("PROG.EXE")}, {1, QStringLiteral("LIB.DLL")}};
    leaveJournal(fix, j);
}

}  // namespace installtest
