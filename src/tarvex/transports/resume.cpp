#include "resume.h"

#include "sysfile.h"

#include <QFileInfo>
#include <QList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex::resume {

namespace {

const QByteArray kFirstLine = "tarvex reanudar 1";
constexpr qint64 kMaxRecord = 8 * 1024;   // a record is a few short lines

// A field value fit for a line of the record: visible ASCII and blanks, nothing else.
bool lineSafe(const QByteArray& v)
{
    for (char c : v)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

QString shownName(const QString& path) { return kv::printable(QFileInfo(path).fileName()); }

// The record beside tempPath, read without following a link; nothing when it is missing, not a
// regular file, too large or not a record.
std::optional<Record> readRecord(const QString& path)
{
    const kv::Fd fd{::open(kv::nativePath(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (fd.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxRecord) return std::nullopt;
    QByteArray text(qsizetype(st.st_size), Qt::Uninitialized);
    qint64 got = 0;
    while (got < st.st_size) {
        const ssize_t n = ::read(fd.fd, text.data() + got, size_t(st.st_size - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += n;
    }
    return parse(text);
}

// Writes the record anew: whatever regular file held the name goes first, and the new one is
// created without following a link.
QString writeRecord(const QString& path, const Record& r)
{
    const QByteArray name = kv::nativePath(path);
    struct stat st {};
    if (::lstat(name.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return QStringLiteral("%1 no es un archivo normal").arg(kv::shownPath(path));
        if (::unlink(name.constData()) != 0) return kv::errnoText(errno);
    }
    kv::Fd fd{::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (fd.fd < 0) return kv::errnoText(errno);
    const QByteArray text = format(r);
    qint64 done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.fd, text.constData() + done, size_t(text.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            ::unlink(name.constData());
            return kv::errnoText(err);
        }
        done += n;
    }
    if (::fdatasync(fd.fd) != 0) {
        const int err = errno;
        ::unlink(name.constData());
        return kv::errnoText(err);
    }
    return QString();
}

}  // namespace

QString recordPath(const QString& tempPath) { return tempPath + QStringLiteral(".reanudar"); }

QByteArray format(const Record& r)
{
    return kFirstLine + "\narchivo=" + r.file.toUtf8() + "\norigen=" + r.source.toUtf8() + "\nvalidador=" + r.validator +
           "\nlongitud=" + QByteArray::number(r.total) + "\nsha256=" + r.sha256.toLatin1() + '\n';
}

std::optional<Record> parse(const QByteArray& text)
{
    if (!text.endsWith('\n')) return std::nullopt;
    const QList<QByteArray> lines = text.chopped(1).split('\n');
    if (lines.size() != 6 || lines[0] != kFirstLine) return std::nullopt;
    static const char* const kKeys[] = {"archivo=", "origen=", "validador=", "longitud=", "sha256="};
    QByteArray values[5];
    for (int i = 0; i < 5; ++i) {
        const QByteArray& line = lines[i + 1];
        if (!line.startsWith(kKeys[i]) || !lineSafe(line)) return std::nullopt;
        values[i] = line.mid(qsizetype(qstrlen(kKeys[i])));
    }
    Record r;
    r.file = QString::fromUtf8(values[0]);
    r.source = QString::fromUtf8(values[1]);
    r.validator = values[2];
    bool ok = false;
    r.total = values[3].toLongLong(&ok);
    r.sha256 = QString::fromLatin1(values[4]);
    if (r.file.isEmpty() || r.source.isEmpty() || r.validator.isEmpty() || !ok || r.total <= 0 ||
        values[3] != QByteArray::number(r.total))
        return std::nullopt;
    if (!r.sha256.isEmpty() && (r.sha256.size() != 64 || QByteArray::fromHex(values[4]).toHex() != values[4].toLower()))
        return std::nullopt;
    return r;
}

qint64 regularSize(const QString& path)
{
    struct stat st {};
    if (::lstat(kv::nativePath(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return qint64(st.st_size);
}

QByteArray validatorOf(const QByteArray& etag, const QByteArray& lastModified)
{
    // A weak ETag may not go into If-Range; a date of a file is good enough where there is one.
    if (etag.startsWith('"') && etag.endsWith('"') && etag.size() >= 2 && lineSafe(etag)) return etag;
    if (!lastModified.isEmpty() && lineSafe(lastModified)) return lastModified;
    return QByteArray();
}

QByteArray rangeHeaders(qint64 from, const QByteArray& validator)
{
    return "Range: bytes=" + QByteArray::number(from) + "-\r\nIf-Range: " + validator + "\r\n";
}

QString contentRangeProblem(const QByteArray& contentRange, qint64 from, qint64 total)
{
    const QString shown = kv::printable(QString::fromLatin1(contentRange.left(200)));
    const QString expected = QStringLiteral("bytes %1-%2/%3").arg(from).arg(total - 1).arg(total);
    // "bytes <first>-<last>/<complete length>", blanks around the parts allowed.
    const QByteArray v = contentRange.trimmed();
    bool ok = v.startsWith("bytes ");
    const qsizetype dash = v.indexOf('-'), slash = v.indexOf('/');
    qint64 first = -1, last = -1, length = -1;
    if (ok && dash > 6 && slash > dash) {
        bool a = false, b = false, c = false;
        first = v.mid(6, dash - 6).trimmed().toLongLong(&a);
        last = v.mid(dash + 1, slash - dash - 1).trimmed().toLongLong(&b);
        length = v.mid(slash + 1).trimmed().toLongLong(&c);
        ok = a && b && c;
    } else {
        ok = false;
    }
    if (ok && first == from && last == total - 1 && length == total) return QString();
    return QStringLiteral("El servidor continuó con Content-Range \"%1\" en lugar de \"%2\"").arg(shown, expected);
}

QByteArray ftpValidator(qint64 size, const QDateTime& date)
{
    return "size=" + QByteArray::number(size) + ";date=" +
           (date.isValid() ? date.toUTC().toString(Qt::ISODate).toLatin1() : QByteArray("-"));
}

// --- The current download --------------------------------------------------------------------

void Partial::begin(Download& d, const QString& source, const QString& sha256)
{
    pending_ = true;
    active_ = d.resumable;
    answered_ = false;
    started_ = false;
    resumedFrom_ = 0;
    tempPath_ = d.tempPath;
    record_ = Record{d.file, source, {}, 0, sha256};
    kept_.remove(QFileInfo(d.tempPath).fileName());
    kept_.remove(QFileInfo(recordPath(d.tempPath)).fileName());
    if (!active_) return;
    const QString recordFile = recordPath(d.tempPath);
    if (regularSize(recordFile) < 0) return;   // no record of ours: nothing to go on from
    const qint64 size = regularSize(d.tempPath);
    const std::optional<Record> old = readRecord(recordFile);
    QString why;
    if (!old) why = QStringLiteral("%1 no se puede leer").arg(shownName(recordFile));
    else if (old->file != d.file || old->source != source) why = QStringLiteral("el registro es de otra descarga");
    else if (old->sha256 != sha256) why = QStringLiteral("la lista da otro sha256");
    else if (size <= 0) why = QStringLiteral("%1 falta o no es un archivo normal").arg(shownName(d.tempPath));
    else if (size >= old->total) why = QStringLiteral("%1 no es más corto que el archivo entero").arg(shownName(d.tempPath));
    if (why.isEmpty()) {
        d.resumeFrom = size;
        d.validator = old->validator;
        d.resumeTotal = old->total;
        resumedFrom_ = size;
        log_(QStringLiteral("Reanudando %1 desde %2").arg(d.file, QString::number(size)));
        return;
    }
    log_(QStringLiteral("No se reanuda %1: %2; se baja desde el principio").arg(d.file, why));
    remove(recordFile);
    remove(d.tempPath);
}

void Partial::bodyStarts(qint64 from, const QByteArray& validator, qint64 total)
{
    if (!active_) return;
    started_ = true;
    record_.validator = validator;
    record_.total = total;
    answered_ = !validator.isEmpty() && lineSafe(validator) && total > 0;
    // The whole file again: what an earlier run recorded no longer describes it.
    if (from == 0 && regularSize(recordPath(tempPath_)) >= 0) remove(recordPath(tempPath_));
}

void Partial::cut()
{
    if (!pending_) return;
    pending_ = false;
    if (!active_) {
        // Not a package (the list, its signature): nothing of it is kept.
        ::unlink(kv::nativePath(tempPath_).constData());
        return;
    }
    active_ = false;
    const QString recordFile = recordPath(tempPath_);
    const qint64 size = regularSize(tempPath_);
    if (!started_ && resumedFrom_ > 0 && size == resumedFrom_ && regularSize(recordFile) >= 0) {
        // No body came this time (no answer, an error answer): the file and its record stay as
        // the earlier run left them.
        keep(size);
        return;
    }
    if (answered_ && size > 0 && size < record_.total) {
        const QString why = writeRecord(recordFile, record_);
        if (why.isEmpty()) {
            keep(size);
            return;
        }
        log_(QStringLiteral("No se pudo guardar %1: %2").arg(shownName(recordFile), why));
    }
    if (regularSize(recordFile) >= 0) remove(recordFile);
    // Bytes the server vouched for are named when they go; a body that could never be continued
    // goes as it always did.
    if ((answered_ || resumedFrom_ > 0) && size > 0) remove(tempPath_);
    else ::unlink(kv::nativePath(tempPath_).constData());
}

void Partial::keep(qint64 size)
{
    log_(QStringLiteral("Se guardan %1 bytes de %2 en %3 para reanudar").arg(size).arg(record_.file, shownName(tempPath_)));
    kept_ << QFileInfo(tempPath_).fileName() << QFileInfo(recordPath(tempPath_)).fileName();
}

QString Partial::lengthProblem() const
{
    if (!active_ || !answered_) return QString();
    const qint64 size = regularSize(tempPath_);
    if (size == record_.total) return QString();
    return QStringLiteral("tiene %1 bytes y el servidor dio %2").arg(size).arg(record_.total);
}

bool Partial::drop(const QString& tempPath)
{
    if (!pending_ || !active_ || resumedFrom_ <= 0 || tempPath != tempPath_) return false;
    remove(tempPath);
    return true;
}

void Partial::end()
{
    if (!pending_) return;
    pending_ = false;
    if (!active_) return;
    active_ = false;
    if (regularSize(recordPath(tempPath_)) >= 0) remove(recordPath(tempPath_));
}

void Partial::remove(const QString& path)
{
    // Only a regular file goes, by its own name: a link under the name is never followed, and
    // is left alone.
    const QByteArray name = kv::nativePath(path);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (!(st.st_mode & S_IWUSR)) {
        log_(QStringLiteral("No se borra %1: es de solo lectura").arg(kv::shownPath(path)));
        return;
    }
    log_(QStringLiteral("Borrando ") + shownName(path));
    if (::unlink(name.constData()) != 0 && errno != ENOENT)
        log_(QStringLiteral("No se pudo borrar %1: %2").arg(kv::shownPath(path), kv::errnoText(errno)));
}

}  // namespace tarvex::resume
