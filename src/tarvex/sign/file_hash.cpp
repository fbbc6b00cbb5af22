#include "file_hash.h"

namespace tarvex::sign {

HashCheck checkFileSha256(const QString& path, QStringView expectedHex, const HashProgress& progress)
{
    HashCheck check;
    check.expected = expectedHex.toString().toLower();
    check.actual = fileSha256(path, progress);
    check.matches = isSha256Hex(expectedHex) && check.actual == check.expected;
    return check;
}

}  // namespace tarvex::sign
