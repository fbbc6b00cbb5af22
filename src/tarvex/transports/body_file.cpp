#include "body_file.h"

#include <QDir>
#include <cstring>

namespace tarvex {

bool BodyFile::open(const QString& path)
{
    discard();
    error_.clear();
    written_ = 0;
    file_.setFileName(path);
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        error_ = QStringLiteral("No se pudo crear el archivo %1: %2")
                     .arg(QDir::toNativeSeparators(path), file_.errorString());
        return false;
    }
    buffer_.reserve(kBlock);
    return true;
}

bool BodyFile::write(const char* data, qsizetype size)
{
    if (!file_.isOpen()) return false;
    if (buffer_.size() + size < kBlock) {
        buffer_.append(data, size);
        return true;
    }
    // Fill the block, write it, and write what is left of a large piece straight through.
    const qsizetype fill = kBlock - buffer_.size();
    buffer_.append(data, fill);
    if (!flushBuffer()) return false;
    data += fill;
    size -= fill;
    if (size >= kBlock) {
        const qsizetype whole = size - size % kBlock;
        const qint64 n = file_.write(data, whole);
        if (n != whole) {
            error_ = QStringLiteral("No se pudo escribir el archivo %1: %2")
                         .arg(QDir::toNativeSeparators(file_.fileName()), file_.errorString());
            return false;
        }
        written_ += n;
        data += whole;
        size -= whole;
    }
    buffer_.append(data, size);
    return true;
}

bool BodyFile::flushBuffer()
{
    if (buffer_.isEmpty()) return true;
    const qint64 n = file_.write(buffer_.constData(), buffer_.size());
    if (n != buffer_.size()) {
        error_ = QStringLiteral("No se pudo escribir el archivo %1: %2")
                     .arg(QDir::toNativeSeparators(file_.fileName()), file_.errorString());
        return false;
    }
    written_ += n;
    buffer_.resize(0);
    return true;
}

bool BodyFile::finish()
{
    if (!file_.isOpen()) return false;
    const bool ok = flushBuffer();
    file_.close();
    if (ok && file_.error() != QFileDevice::NoError) {
        error_ = QStringLiteral("No se pudo escribir el archivo %1: %2")
                     .arg(QDir::toNativeSeparators(file_.fileName()), file_.errorString());
        return false;
    }
    return ok;
}

void BodyFile::discard()
{
    buffer_.resize(0);
    if (file_.isOpen()) file_.close();
}

}  // namespace tarvex
