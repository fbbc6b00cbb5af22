#pragma once
// SHA-256 of files: the packages a component list names ("sha256=" and 64 hex digits), the
// archives and copies of a backup run.
//
// Files can be several GiB: a file is read in blocks and never held whole in memory. A caller
// on the window's thread can let pending events run (and stop the hash) between blocks.

#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <functional>

namespace kv {

// Called after each block with the bytes hashed so far; returning false stops the hash, which
// then throws kv::AppError (number kHashStopped).
using HashProgress = std::function<bool(qint64 bytesDone)>;
inline constexpr int kHashStopped = 18;

// Lower-case hex SHA-256 of bytes in memory.
QString sha256Hex(QByteArrayView bytes);

// Lower-case hex SHA-256 of a file's contents. Throws kv::AppError (with the file and the reason
// in its description) when the file cannot be opened or read.
QString fileSha256(const QString& path, const HashProgress& progress = {});

// Whether a text is a SHA-256 in hex: exactly 64 hex digits, either case.
bool isSha256Hex(QStringView text);

}  // namespace kv
