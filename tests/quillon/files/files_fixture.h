#pragma once
// A scratch folder per test, and small helpers for the file tests.

#include "qt_print.h"
#include "test_util.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace filestest {

class ScratchTest : public ::testing::Test {
protected:
    QTemporaryDir dir_;
    QString path(const QString& rel) const { return dir_.path() + QLatin1Char('/') + rel; }
    // Every name in the scratch folder tree, relative, sorted.
    QStringList tree() const;
};

// Bytes that deflate like a backup: text rows, zero runs and random blocks. Deterministic.
QByteArray backupLike(qsizetype size, quint32 seed = 7);

// Marks a file immutable (even root cannot delete it) or clears the mark. Returns false when
// the file system does not support it.
bool setImmutable(const QString& path, bool on);

// Lowers the size a file of this process may grow to (a full disk, as the writer sees it)
// for the life of the object; SIGXFSZ is ignored meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(qint64 bytes);
    ~FileSizeLimit();

private:
    unsigned long long oldSoft_ = 0;
    void (*oldHandler_)(int) = nullptr;
};

// Writes an executable shell script.
void writeScript(const QString& path, const QByteArray& body);

}  // namespace filestest
