#pragma once
// The temporary file a download is written to as its body arrives: written in large blocks,
// never held whole in memory, and every write checked, so that a full disk fails the download
// instead of leaving a short file that looks complete.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace tarvex {

class BodyFile {
public:
    // Bytes gathered before they are written.
    static constexpr qsizetype kBlock = 256 * 1024;

    // Creates (or empties) the file. On failure error() says why.
    bool open(const QString& path);
    bool isOpen() const { return file_.isOpen(); }
    // Appends bytes; false when they cannot be written (error() says why).
    bool write(const char* data, qsizetype size);
    // Writes what is still gathered and closes the file; false when that fails.
    bool finish();
    // Closes the file without caring for what is still gathered (the download failed).
    void discard();
    qint64 written() const { return written_ + buffer_.size(); }
    // Bytes that have reached the file (after a failed write: what the file holds).
    qint64 onDisk() const { return written_; }
    QString error() const { return error_; }

private:
    bool flushBuffer();

    QFile file_;
    QByteArray buffer_;
    qint64 written_ = 0;
    QString error_;
};

}  // namespace tarvex
