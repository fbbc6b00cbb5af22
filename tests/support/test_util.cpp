/*
 * Helpers the tests share: whole-file reads and writes, setting modification times, seeded bytes,
 * build paths, a zip check through Python, polling and a loopback port with nothing listening.
 */
#include "test_util.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QThread>
#include <gtest/gtest.h>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>

namespace kvtest {

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    // Creating the parent folder first lets open succeed under folders that do not exist yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        throw std::runtime_error(("cannot write " + path).toStdString());
}

void setModified(const QString& path, const QDateTime& when)
{
    // utimensat works on read-only files too.
    const qint64 ms = when.toMSecsSinceEpoch();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ms / 1000;
    // Example: ms 1500 gives tv_sec 1 and tv_nsec 500000000, set as both the access and the
    // modification time.
    times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
    if (::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) != 0)
        throw std::runtime_error(("cannot set the time of " + path).toStdString());
}

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    // Each byte is the low 8 bits of one 32-bit draw, so one seed always gives the same bytes.
    for (char& c : out) c = char(gen.generate());
    return out;
}

QString programPath(const QString& name) { return QStringLiteral(KV_BIN_DIR "/") + name; }

QString pythonZipReads(const QString& archive, const QString& original)
{
    static const char* script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1]) as z:\n"
        "    names = z.namelist()\n"
        "    bad = z.testzip()\n"
        "    data = z.read(names[0])\n"
        "same = data == open(sys.argv[2], 'rb').read()\n"
        "print('ok' if len(names) == 1 and bad is None and same else 'names=%r bad=%r same=%r' % (names, bad, same))\n";
    QProcess p;
    p.start(QStringLiteral(KV_PYTHON), {QStringLiteral("-c"), QString::fromLatin1(script), archive, original});
    // Waits up to two minutes; standard error is appended so a Python traceback shows in the
    // result.
    if (!p.waitForFinished(120000)) return QStringLiteral("python did not finish");
    return QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError()).trimmed();
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // done is tested before the deadline, so a condition that already holds returns true even with
    // timeoutMs 0.
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(20);
    }
    return true;
}

int closedLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    // Port 0 lets the system choose a free port; the server closes when probe leaves scope,
    // leaving nothing listening there.
    return probe.serverPort();
}

}  // namespace kvtest
