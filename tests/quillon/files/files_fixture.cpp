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
    QDirIterator it(dir_.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) names << QDir(dir_.path()).relativeFilePath(it.next());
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
    out.truncate(size);
    return out;
}

bool setImmutable(const QString& path, bool on)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

FileSizeLimit::FileSizeLimit(qint64 bytes)
{
    rlimit rl{};
    ::getrlimit(RLIMIT_FSIZE, &rl);
    oldSoft_ = rl.rlim_cur;
    rl.rlim_cur = static_cast<rlim_t>(bytes);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &rl);
}

FileSizeLimit::~FileSizeLimit()
{
    rlimit rl{};
    ::getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = static_cast<rlim_t>(oldSoft_);
    ::setrlimit(RLIMIT_FSIZE, &rl);
    std::signal(SIGXFSZ, oldHandler_);
}

void writeScript(const QString& path, const QByteArray& body)
{
    kvtest::writeFile(path, body);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                    QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                    QFileDevice::ExeOther);
}

}  // namespace filestest
