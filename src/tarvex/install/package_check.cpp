/*
 * Checks a downloaded zip the way the install reads it: the archive is opened with a consistency
 * check, then each entry is read to its end in 256 KiB blocks so the library verifies it. The
 * first failure becomes a reason text.
 */
#include "package_check.h"

#include "zip_util.h"

#include <memory>
#include <vector>

namespace tarvex {

namespace {

QString inEntry(const zip_error_t* e, const char* name)
{
    return install::zipReason(zip_error_code_zip(e), zip_error_code_system(e)) + QStringLiteral(" en la entrada \"") +
           kv::printable(QString::fromUtf8(name), kv::kPrintablePath) + u'"';
}

}  // namespace

bool isPackageName(const QString& name) { return name.endsWith(QLatin1String(".ZIP"), Qt::CaseInsensitive); }

QString packageProblem(const QString& path, const UnpackTick& tick)
{
    int zerr = 0;
    // ZIP_CHECKCONS makes the open itself fail when the directory and headers disagree, as in a
    // cut-short download.
    install::ZipPtr z(zip_open(kv::nativePath(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
    if (!z) return install::zipReason(zerr, errno);
    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    std::vector<char> buffer(256 * 1024);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z.get(), zip_uint64_t(i), 0, &st) != 0) return install::zipReason(zip_error_code_zip(zip_get_error(z.get())), 0);
        install::ZipFilePtr f(zip_fopen_index(z.get(), zip_uint64_t(i), 0));
        if (!f) return inEntry(zip_get_error(z.get()), st.name);
        for (;;) {
            // A negative count covers read errors and a CRC mismatch at the entry's end. Zero
            // means the entry was read whole.
            const zip_int64_t n = zip_fread(f.get(), buffer.data(), buffer.size());
            if (n < 0) return inEntry(zip_file_get_error(f.get()), st.name);
            if (n == 0) break;
            if (tick) tick();
        }
    }
    return {};
}

}  // namespace tarvex
