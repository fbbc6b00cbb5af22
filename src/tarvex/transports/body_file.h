#pragma once
// The temporary file a download is written to as its body arrives: written in large blocks,
// never held whole in memory, and every write checked, so that a full disk fails the download
// instead of leaving a short file that looks complete. The file is created afresh (an earlier
// download's file under its name goes first; a link, a FIFO, a folder or a second name of another
// file there is left as it is and fails the download), and a finished file is on
// the disk, not only in the cache, before the run gives it its final name: its writeback runs
// behind the download, so that little is left to wait for at the end.

#include "transport.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

namespace tarvex {

// Keeps the C library from giving each large buffer of a transfer pages of its own: the
// toolkit's HTTP client hands the body over in buffers of up to a few MiB, which by default are
// mapped afresh and unmapped again, so that every page of a package would be faulted in twice
// over. Freed buffers stay in the heap for the next ones instead (up to a bound, so memory does
// not grow with the package). Called once at start-up, before any thread is started.
void keepTransferBuffersInHeap();

// What a download may take. A body larger than maxBytes (0: no such bound) fails; so does one
// that would leave less than the reserve free on the file system of the file (an announced size
// before anything is written: admits(); a body without one as it arrives), and one that arrives
// slower than minRate bytes per second on average over rateWindowSecs seconds (0: no such bound).
struct DownloadLimits {
    qint64 maxBytes = 0;
    int minRate = 0;
    int rateWindowSecs = 60;
};

// The limits of one download of a run.
inline DownloadLimits limitsOf(const TransportConfig& config, const Download& d)
{
    return DownloadLimits{d.maxBytes, config.minRate, config.waitSeconds};
}

// The free space a download leaves on a file system of this size: 5 % of it, at most 64 MiB.
qint64 diskReserve(qint64 fileSystemSize);

class BodyFile {
public:
    // Bytes gathered before they are written.
    static constexpr qsizetype kBlock = 256 * 1024;
    // Writeback of what is written is started every step, and waited for one step behind.
    static constexpr qint64 kFlushStep = 8 * 1024 * 1024;

    BodyFile() = default;
    ~BodyFile() { discard(); }
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;

    // Creates the file anew. On failure error() says why.
    bool open(const QString& path, const DownloadLimits& limits = {});
    // Opens the file an earlier download left, to go on after its `offset` bytes: it must be a
    // regular file with no other name (never through a link) of exactly that length. The limits count the whole
    // file. On failure error() says why.
    bool openAt(const QString& path, qint64 offset, const DownloadLimits& limits = {});
    // Empties the open file to write it again from the start (the server sends the whole file).
    bool restart();
    // Whether a body of the announced size may be written (its bound, the free space less the
    // reserve); false with error() saying why.
    bool admits(qint64 announced);
    bool isOpen() const { return fd_ >= 0; }
    // Appends bytes; false when they cannot be written (error() says why).
    bool write(const char* data, qsizetype size);
    // Writes what is still gathered, flushes the file to the disk and closes it; false when that
    // fails.
    bool finish();
    // Closes the file without caring for what is still gathered (the download failed).
    void discard();
    // Closes the file after writing what is gathered, so that it holds all that arrived (the
    // download was cut, and may go on later); write faults are not reported.
    void keep();
    // Bytes that have reached the file (after a failed write: what the file holds).
    qint64 onDisk() const { return written_; }
    QString error() const { return error_; }

private:
    void reset(const QString& path, const DownloadLimits& limits, qint64 offset);
    bool writeOut(const char* data, qsizetype size);
    void writeback();
    bool fail(const QString& what, int err);
    bool refuse(const QString& why);
    bool roomFor(qint64 more);
    bool fastEnough();

    int fd_ = -1;
    QString path_;
    QByteArray buffer_;
    qint64 written_ = 0;
    qint64 flushed_ = 0;   // writeback started up to here
    QString error_;
    DownloadLimits limits_;
    qint64 total_ = 0;     // bytes handed to write(), gathered ones included
    // The rate: bytes and time at the start of the current measure, and since when it has
    // stayed below the minimum.
    QElapsedTimer clock_;
    qint64 sampleBytes_ = 0;
    qint64 sampleAt_ = 0;
    qint64 slowSince_ = -1;
};

}  // namespace tarvex
