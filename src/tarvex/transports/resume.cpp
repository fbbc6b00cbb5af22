#include "resume.h"

#include "ownfile.h"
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

// Why what an earlier run left under the temporary name cannot be gone on from (it is not there,
// empty, or not a regular file of its own).
QString tempProblem(const QString& path)
{
    struct stat st {};
    const QString name = shownName(path);
    if (::lstat(kv::nativePath(path).constData(), &st) != 0) return QStringLiteral("%1 falta").arg(name);
    if (const QString why = kv::notOwnFileReason(path); !why.isEmpty()) return name + u' ' + why;
    return QStringLiteral("%1 está vacío").arg(name);
}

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

// Writes the record anew: an earlier record under the name goes first (a regular file with no
// other name; anything else there is left as it is), and the new one is created without following
// a link.
QString writeRecord(const QString& path, const Record& r)
{
    const QByteArray name = kv::nativePath(path);
    QString why;
    switch (kv::removeOwnFile(path, &why)) {
    case kv::RemoveStatus::Removed:
    case kv::RemoveStatus::Missing: break;
    default: return why;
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
    if (::lstat(kv::nativePath(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return -1;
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
    // "bytes <first>-<last>/<complete length>", blanks around the parts allowed; each part is
    // decimal digits only (no sign, no other base).
    const QByteArray v = contentRange.trimmed();
    bool ok = v.startsWith("bytes ");
    const qsizetype dash = v.indexOf('-'), slash = v.indexOf('/');
    qint64 first = -1, last = -1, length = -1;
    const auto number = [](const QByteArray& part, qint64* value) {
        const QByteArray digits = part.trimmed();
        if (digits.isEmpty() || digits.size() > 18) return false;
        for (const char c : digits)
            if (c < '0' || c > '9') return false;
        *value = digits.toLongLong();
        return true;
    };
    if (ok && dash > 6 && slash > dash) {
        ok = number(v.mid(6, dash - 6), &first) && number(v.mid(dash + 1, slash - dash - 1), &last) &&
             number(v.mid(slash + 1), &length);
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
    else if (size <= 0) why = tempProblem(d.tempPath);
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
        kv::removeOwnFile(tempPath_);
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
    else kv::removeOwnFile(tempPath_);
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
    // Only a regular file with no other name goes, by its own name: a link under the name is
    // never followed, and is left alone with whatever else is not the program's own file.
    struct stat st {};
    if (::lstat(kv::nativePath(path).constData(), &st) != 0) return;
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
        log_(QStringLiteral("No se borra %1: es de solo lectura").arg(kv::shownPath(path)));
        return;
    }
    QString why;
    switch (kv::removeOwnFile(path, &why)) {
    case kv::RemoveStatus::Removed: log_(QStringLiteral("Borrando ") + shownName(path)); break;
    case kv::RemoveStatus::Missing: break;
    case kv::RemoveStatus::Refused: log_(QStringLiteral("No se borra %1: %2").arg(kv::shownPath(path), why)); break;
    case kv::RemoveStatus::Failed: log_(QStringLiteral("No se pudo borrar %1: %2").arg(kv::shownPath(path), why)); break;
    }
}

}  // namespace tarvex::resume
