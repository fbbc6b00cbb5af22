/*
 * Turns libzip error codes into Spanish reasons for the log, and opens a package read-only with
 * its central directory checked for consistency. zipReason gives its own words for the codes of a
 * missing, damaged, incomplete or encrypted package. For open, read and seek failures it adds the
 * system error text, and for other codes it falls back to libzip's own text. openZip puts that
 * reason into the kv::AppError it throws.
 */
#include "zip_util.h"

namespace tarvex::install {

QString zipReason(int ze, int se)
{
    switch (ze) {
    case ZIP_ER_NOENT: return QStringLiteral("el archivo no existe");
    case ZIP_ER_NOZIP: return QStringLiteral("no es un archivo zip o está incompleto");
    case ZIP_ER_INCONS: return QStringLiteral("el archivo zip es inconsistente (incompleto o dañado)");
    case ZIP_ER_CRC: return QStringLiteral("error de CRC (contenido dañado)");
    case ZIP_ER_EOF: return QStringLiteral("el archivo termina antes de tiempo (incompleto)");
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA: return QStringLiteral("datos comprimidos no válidos (contenido dañado)");
    case ZIP_ER_COMPNOTSUPP: return QStringLiteral("método de compresión no soportado");
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD: return QStringLiteral("el contenido está cifrado");
    case ZIP_ER_EXISTS: return QStringLiteral("dos entradas tienen el mismo nombre");
    case ZIP_ER_MULTIDISK: return QStringLiteral("los archivos zip de varios discos no están soportados");
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    // `se` is the system error number. openZip passes the errno saved right after zip_open fails.
    case ZIP_ER_SEEK: return QStringLiteral("error de lectura: %1").arg(kv::errnoText(se));
    default: {
        zip_error_t e;
        // A temporary zip_error_t is built from the code alone, and its text is copied into the
        // QString before zip_error_fini frees it.
        zip_error_init_with_code(&e, ze);
        const QString s = QString::fromUtf8(zip_error_strerror(&e));
        zip_error_fini(&e);
        return s;
    }
    }
}

ZipPtr openZip(const QString& package)
{
    int zerr = 0;
    ZipPtr z(zip_open(kv::nativePath(package).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
    if (!z) {
        // errno is saved before the message is built, since the calls that build it could change
        // errno.
        const int se = errno;
        // Only a missing file is kErrFileNotFound. Every other failure, read errors included, is
        // reported as kErrBadFormat.
        throw kv::AppError(zerr == ZIP_ER_NOENT ? kErrFileNotFound : kErrBadFormat,
                           QStringLiteral("No se puede abrir el paquete %1: %2").arg(kv::shownPath(package), zipReason(zerr, se)));
    }
    return z;
}

}  // namespace tarvex::install
