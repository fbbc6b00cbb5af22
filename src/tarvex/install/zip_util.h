#pragma once
// The few libzip calls the install makes, with its errors in words for the log.

#include "error.h"
#include "sysfile.h"
#include "textcodec.h"
#include "unpack.h"

#include <QString>

#include <zip.h>

#include <memory>
#include <vector>

namespace tarvex::install {

struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

// The libzip error in words for the log.
QString zipReason(int ze, int se);
inline QString zipReason(const zip_error_t* e) { return zipReason(zip_error_code_zip(e), zip_error_code_system(e)); }

// Opens a package for reading, its directory checked for consistency. Throws kv::AppError
// naming the package.
ZipPtr openZip(const QString& package);

// Reads the whole entry into `sink`; every byte passes the CRC check at its end. Throws
// kv::AppError naming the package and the entry when the data is damaged.
template <typename Sink>
void readEntry(zip_t* z, zip_uint64_t index, const QString& package, const QString& entry, Sink&& sink)
{
    const auto damaged = [&](const zip_error_t* e) {
        return kv::AppError(kErrBadFormat, QStringLiteral("El paquete %1 está dañado: %2 (entrada \"%3\")")
                                               .arg(kv::shownPath(package), zipReason(e), kv::printable(entry)));
    };
    ZipFilePtr f(zip_fopen_index(z, index, 0));
    if (!f) throw damaged(zip_get_error(z));
    std::vector<char> buf(256 * 1024);
    for (;;) {
        const zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
        if (n < 0) throw damaged(zip_file_get_error(f.get()));
        if (n == 0) break;
        sink(buf.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace tarvex::install
