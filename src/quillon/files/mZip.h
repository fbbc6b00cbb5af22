#pragma once
// mZip: the work behind cZip, over libzip.
//
// Zip writes the archive under a temporary name beside ZipFile (a copy of the existing
// archive when there is one), adds every file the specs name, puts the archive on disk
// (a write error that shows only when the data is flushed fails the step), proves every new
// entry and only then renames it over ZipFile. A file deflated in blocks is proven by the
// workers that deflated it (each block inflated again and compared byte for byte with what
// was read) and by a check of the file written: its structure (end records, central
// directory, local header: name, method, CRC-32, sizes, the place of the data) and its stored
// bytes read back in parallel against the CRC-32s of the proven blocks. Any other entry
// (line ends converted, encrypted) is read back and inflated whole (Zip_Verify). The heavy
// work runs on worker threads; the calling thread keeps processing its events and raises
// Progress.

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

// The number of deflate threads the zip step uses on this machine: every processor this
// process may run on, or at most `cap` of them when cap is above 0.
int Zip_Threads(int cap = 0);

// Compression levels as an administrator gives them (NivelZip): 1 fastest ... 9 smallest, the
// scale of zip and gzip. 0 stands for the default.
constexpr int kZipLevelDefault = 6;
// The level a given one stands for: 1 to 9 as they are, anything else the default.
int Zip_Level(int level);
// The libdeflate level the blocks are deflated with at a level of that scale:
//   NivelZip   1  2  3  4  5  6  7  8   9
//   libdeflate 1  2  3  4  6  7  8  10  12
// 1 to 4 are the library's greedy levels as they are. Its level 6 makes archives about the
// size of zlib's (and zip's) 6 on backup files, on some a few per cent larger; its 7 is
// smaller on every one measured, at about 1.3 times the time of its 6 and still well ahead of
// zlib's 6: so the default 6 is the library's 7, and 5 its 6. 7 is its 8; 8 and 9 its optimal
// parsing (10 and 12), 2 % smaller than zlib's 6 at 2 to 7 times its time. The library's 5, 9
// and 11 are left out: 5 is hardly faster than 6, 9 no smaller than 8, 11 no smaller than 12.
int Zip_DeflateLevel(int level);

}  // namespace quillon
