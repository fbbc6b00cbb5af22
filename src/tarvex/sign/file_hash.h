#pragma once
// SHA-256 of packages, as the component list names them ("sha256=" and 64 hex digits): the
// common SHA-256 of files, and the check of a package against its list.

#include "file_sha256.h"

#include <QString>
#include <QStringView>

namespace tarvex::sign {

using kv::fileSha256;
using kv::HashProgress;
using kv::isSha256Hex;
using kv::kHashStopped;
using kv::sha256Hex;

// A file checked against the hash a list expects.
struct HashCheck {
    bool matches = false;
    QString expected;  // as expected, in lower case
    QString actual;    // the file's, in lower case
};
// Hashes the file and compares it with the expected hash (either case). An expected text that is
// not 64 hex digits matches no file. Throws kv::AppError as fileSha256 does.
HashCheck checkFileSha256(const QString& path, QStringView expectedHex, const HashProgress& progress = {});

}  // namespace tarvex::sign
