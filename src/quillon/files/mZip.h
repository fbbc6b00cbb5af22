#pragma once
// mZip: the work behind cZip, over libzip.
//
// Zip writes the archive under a temporary name beside ZipFile (a copy of the existing
// archive when there is one), adds every file the specs name, reads every new entry back
// (inflating it and comparing its CRC-32 and size with what was read from the file), puts
// the archive on disk and only then renames it over ZipFile. The heavy work runs on worker
// threads; the calling thread keeps processing its events and raises Progress.

#include <QString>

namespace quillon {

class cZip;

// Runs cZip::Zip (deleting false) or cZip::Delete (deleting true). Returns the result code
// and leaves the failure in the object's LastError.
qint32 Zip_Run(cZip& zip, bool deleting);

// Reads one entry of an archive back: the archive's directory must list it with the given
// size and CRC-32, and its data must inflate to exactly that many bytes with that CRC-32.
// Throws kv::AppError (number cZip::ZE_TEST) when anything differs or cannot be read.
void Zip_Verify(const QString& archive, const QString& entry, quint64 size, quint32 crc,
                const QString& password = QString());

// The number of deflate threads the zip step uses on this machine.
int Zip_Threads();

}  // namespace quillon
