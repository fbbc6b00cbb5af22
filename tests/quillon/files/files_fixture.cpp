/*
 * Implements the scratch folder's tree listing and two helpers that the file tests share: a
 * generator of deterministic backup-like bytes and a writer of executable scripts. tree() walks
 * the fixture's temporary folder, while the helpers take their paths from the caller.
 */
#include "files_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>

#include <csignal>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace filestest {

QStringList ScratchTest::tree() const
{
    QStringList names;
    // The Hidden and System flags also list dot-files, FIFOs, sockets, device nodes and broken
    // links. Without FollowSymlinks, the walk does not enter a link to a folder.
    QDirIterator it(dir_.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) names << QDir(dir_.path()).relativeFilePath(it.next());
    // Sorting makes the result independent of directory order, so tests can compare it with a
    // literal list.
    names.sort();
    return names;
}

QByteArray backupLike(qsizetype size, quint32 seed)
{
    QRandomGenerator rng(seed);
    QByteArray out;
    out.reserve(size);
    int row = 0;
    while (out.size() < size) {
        // Each round adds one of three blocks: 60 text rows with a row counter, a run of 1 to
        // 8,999 zero bytes, or 1 to 8,191 random bytes. The same seed always gives the same bytes.
        switch (rng.bounded(3)) {
        case 0:
            for (int i = 0; i < 60; ++i)
                out += QStringLiteral("%1|CLIENTE %2|MONTERREY|%3.%4|\n")
                           .arg(++row, 8, 10, QLatin1Char('0'))
                           .arg(rng.bounded(500))
                           .arg(rng.bounded(100000))
                           .arg(rng.bounded(100), 2, 10, QLatin1Char('0'))
                           .toLatin1();
            break;
        case 1: out += QByteArray(int(rng.bounded(1, 9000)), '\0'); break;
        default: {
            QByteArray r(int(rng.bounded(1, 8192)), Qt::Uninitialized);
            for (char& c : r) c = static_cast<char>(rng.generate() & 0xFF);
            out += r;
        }
        }
    }
    // The last block usually overshoots, so the result is cut to exactly the requested size.
    out.truncate(size);
    return out;
}

void writeScript(const QString& path, const QByteArray& body)
{
    kvtest::writeFile(path, body);
    // Read and execute for everyone, plus write for the owner, which is mode 0755.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                    QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                    QFileDevice::ExeOther);
}

}  // namespace filestest
