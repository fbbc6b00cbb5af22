/*
 * Keeps a history of backup runs as one compact JSON object per line, in a file that is moved
 * aside to a ".1.jsonl" companion once a new line would take it past kRotateBytes. Registro turns
 * a run into such a line and back, and Identidad records the resolved path and "<device>:<inode>"
 * of each file a run left. Historial::append writes one line and syncs it, taking back anything
 * written half. forEach reads the rotated file and then the current one, block by block, and hands
 * each record or unreadable piece to callbacks. read, of and lastProven are filters built on
 * forEach, so they see records oldest file first.
 */
#include "historial.h"

#include "error.h"
#include "ownfile.h"
#include "sysfile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon {

namespace {

// The error code of every AppError that append throws.
constexpr int kErrHistory = 75;  // path/file access error

// An absent value (no file, no checksum) is written as null; toString on null gives an empty
// string, so textOf reads it back as empty and the round trip holds.
QJsonValue textOrNull(const QString& s) { return s.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s); }

QString textOf(const QJsonObject& o, const char* key) { return o.value(QLatin1String(key)).toString(); }

// A missing or malformed date gives an invalid QDateTime, which fromJsonLine accepts without
// refusing the record.
QDateTime dateOf(const QJsonObject& o, const char* key)
{
    return QDateTime::fromString(textOf(o, key), Qt::ISODate);
}

// A missing key gives an empty list, and an element that is not a string becomes an empty string,
// so the list keeps its length.
QStringList textsOf(const QJsonObject& o, const char* key)
{
    QStringList out;
    for (const QJsonValue& v : o.value(QLatin1String(key)).toArray()) out << v.toString();
    return out;
}

// "<device>:<inode>", the form the history keeps a file's identity in.
QString idText(const struct stat& st)
{
    return QStringLiteral("%1:%2").arg(quint64(st.st_dev)).arg(quint64(st.st_ino));
}

}  // namespace

// The result stays empty for an empty path, a failed lstat, anything but a regular file (a link at
// the name is seen by lstat as a link, not as its target) or a failed realpath; id comes from the
// lstat of the name itself.
Identidad Identidad::of(const QString& path)
{
    Identidad out;
    if (path.isEmpty()) return out;
    const QByteArray native = kv::nativePath(path);
    struct stat st {};
    // The file itself, never a link at its name: the program makes no links.
    if (::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
    char resolved[PATH_MAX];
    if (::realpath(native.constData(), resolved) == nullptr) return out;
    out.real = QFile::decodeName(resolved);
    out.id = idText(st);
    return out;
}

// Rebuilt in the order of volumenes, so volumenesId[i] is always the identity of volumenes[i].
void Registro::identify()
{
    archivoId = Identidad::of(archivo);
    volumenesId.clear();
    for (const QString& v : volumenes) volumenesId << Identidad::of(v);
    copiaId = Identidad::of(copia);
}

// Ninguna and any value outside the switch both give "ninguna".
QString verificacionText(Verificacion v)
{
    switch (v) {
    case Verificacion::Archivo: return QStringLiteral("archivo");
    case Verificacion::Restauracion: return QStringLiteral("restauracion");
    case Verificacion::Ninguna: break;
    }
    return QStringLiteral("ninguna");
}

// The offset is always written in numbers: an offset of -10800 seconds gives 180 minutes and
// "-03:00", and 19800 seconds gives 330 minutes and "+05:30"; seconds short of a whole minute are
// dropped.
QString isoWithOffset(const QDateTime& t)
{
    const int offset = t.offsetFromUtc();
    const int minutes = qAbs(offset) / 60;
    return t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
           QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QByteArray Registro::toJsonLine() const
{
    QJsonObject o;
    o.insert(QStringLiteral("cfg"), cfg);
    o.insert(QStringLiteral("base"), base);
    o.insert(QStringLiteral("inicio"), isoWithOffset(inicio));
    o.insert(QStringLiteral("fin"), isoWithOffset(fin));
    o.insert(QStringLiteral("estado"), ok ? QStringLiteral("ok") : QStringLiteral("fallo"));
    o.insert(QStringLiteral("verificacion"), verificacionText(verificacion));
    o.insert(QStringLiteral("archivo"), textOrNull(archivo));
    o.insert(QStringLiteral("archivo_real"), textOrNull(archivoId.real));
    o.insert(QStringLiteral("archivo_id"), textOrNull(archivoId.id));
    // The volume arrays are written only for a split archive; value(i) yields an empty Identidad
    // when volumenesId is shorter, so all three arrays have the length of volumenes.
    if (volumenes.size() > 1) {
        QStringList real, ids;
        for (qsizetype i = 0; i < volumenes.size(); ++i) {
            real << volumenesId.value(i).real;
            ids << volumenesId.value(i).id;
        }
        o.insert(QStringLiteral("volumenes"), QJsonArray::fromStringList(volumenes));
        o.insert(QStringLiteral("volumenes_real"), QJsonArray::fromStringList(real));
        o.insert(QStringLiteral("volumenes_id"), QJsonArray::fromStringList(ids));
    }
    // A negative size is unknown and is written as null; as a JSON number it is a double, exact up
    // to 2^53 bytes.
    o.insert(QStringLiteral("bytes"), bytes < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(double(bytes)));
    o.insert(QStringLiteral("sha256"), textOrNull(sha256));
    o.insert(QStringLiteral("copia"), textOrNull(copia));
    o.insert(QStringLiteral("copia_real"), textOrNull(copiaId.real));
    o.insert(QStringLiteral("copia_id"), textOrNull(copiaId.id));
    o.insert(QStringLiteral("error"), textOrNull(error));
    // Compact JSON escapes every control character, so a line never holds a line break.
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// A line is refused when it is not an object, when cfg or base is empty, or when estado is neither
// "ok" nor "fallo"; an unknown verificacion reads as Ninguna, and a bytes that is not a number
// reads back as -1, as the writer's null.
std::optional<Registro> Registro::fromJsonLine(const QByteArray& line)
{
    QJsonParseError e{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &e);
    if (e.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    Registro r;
    r.cfg = textOf(o, "cfg");
    r.base = textOf(o, "base");
    r.inicio = dateOf(o, "inicio");
    r.fin = dateOf(o, "fin");
    const QString estado = textOf(o, "estado");
    if (r.cfg.isEmpty() || r.base.isEmpty() || (estado != QLatin1String("ok") && estado != QLatin1String("fallo")))
        return std::nullopt;
    r.ok = estado == QLatin1String("ok");
    const QString v = textOf(o, "verificacion");
    r.verificacion = v == QLatin1String("restauracion") ? Verificacion::Restauracion
                     : v == QLatin1String("archivo")    ? Verificacion::Archivo
                                                        : Verificacion::Ninguna;
    r.archivo = textOf(o, "archivo");
    r.archivoId = {textOf(o, "archivo_real"), textOf(o, "archivo_id")};
    r.volumenes = textsOf(o, "volumenes");
    const QStringList real = textsOf(o, "volumenes_real"), ids = textsOf(o, "volumenes_id");
    // Identities are padded with empty ones to the number of volumes, so a line with short or
    // missing id arrays still keeps the index pairing.
    for (qsizetype i = 0; i < r.volumenes.size(); ++i) r.volumenesId << Identidad{real.value(i), ids.value(i)};
    const QJsonValue bytes = o.value(QStringLiteral("bytes"));
    r.bytes = bytes.isDouble() ? qint64(bytes.toDouble()) : -1;
    r.sha256 = textOf(o, "sha256");
    r.copia = textOf(o, "copia");
    r.copiaId = {textOf(o, "copia_real"), textOf(o, "copia_id")};
    r.error = textOf(o, "error");
    return r;
}


// "h.jsonl" becomes "h.1.jsonl"; a path without that suffix gets it added, so "h.log" becomes
// "h.log.1.jsonl".
QString Historial::rotatedPath() const
{
    QString p = path_;
    if (p.endsWith(QLatin1String(".jsonl"))) p.chop(6);
    return p + QStringLiteral(".1.jsonl");
}

void Historial::append(const Registro& r, QString* rotation) const
{
    if (rotation) rotation->clear();
    QByteArray line = r.toJsonLine() + '\n';
    auto failure = [this](const QString& why) {
        return kv::AppError(kErrHistory, QStringLiteral("No se pudo escribir el historial ") + kv::shownPath(path_) +
                                             QStringLiteral(": ") + why);
    };
    // Appended to in place: a file with another name would carry the line elsewhere.
    QString why;
    kv::Fd f(kv::openOwnFile(path_, O_RDWR | O_APPEND | O_CREAT, 0600, &why, kv::OtherNames::Refused));
    if (f.fd < 0) throw failure(why);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw failure(kv::errnoText(errno));
    // An empty file is never rotated, even when the line alone passes the limit.
    if (st.st_size > 0 && st.st_size + line.size() > kRotateBytes) {
        // A file past what is ever read is not a history this program wrote (a good rotated
        // file would be dropped for it): it is left for a person to look at.
        if (st.st_size > kReadLimitBytes)
            throw failure(QStringLiteral("mide %1 bytes, más que el límite de %2 que se lee; no se escribe en él ni se rota, para "
                                         "no perder %3 (muévalo a otro sitio y la próxima ejecución empezará uno nuevo)")
                              .arg(st.st_size)
                              .arg(kv::sizeLimitText(kReadLimitBytes), kv::shownPath(rotatedPath())));
        const QString rotated = rotatedPath();
        const QString there = kv::whatIsAt(rotated);
        QString refused;
        // A file already at the rotated path is never replaced: the line still goes to the current
        // file and the reason is handed back through rotation instead of being thrown.
        if (!there.isEmpty())
            refused = kv::shownPath(rotated) + QStringLiteral(" es ") + there;
        else if (::rename(kv::nativePath(path_).constData(), kv::nativePath(rotated).constData()) != 0)
            refused = kv::errnoText(errno);
        if (refused.isEmpty()) {
            f.closeNow();
            // The descriptor still points at the renamed file, so the name is opened again and its
            // size taken anew (zero for a fresh file), which before and the pread below rely on.
            f.fd = kv::openOwnFile(path_, O_RDWR | O_APPEND | O_CREAT, 0600, &why, kv::OtherNames::Refused);
            if (f.fd < 0) throw failure(why);
            if (::fstat(f.fd, &st) != 0) throw failure(kv::errnoText(errno));
        } else if (rotation) {
            *rotation = QStringLiteral("No se pudo rotar el historial ") + kv::shownPath(path_) + QStringLiteral(": ") + refused +
                        QStringLiteral("; las líneas se siguen añadiendo a él");
        }
    }
    // The size where this line starts: takeBack truncates to it so a failed write leaves the file
    // as it was.
    const off_t before = st.st_size;
    // A last line cut short (a crash in the middle of a write) stays a line of its own (read
    // back, hence the file is opened for reading too).
    char last = '\n';
    // With O_APPEND every write lands at the end anyway; the last byte is read only to see whether
    // a newline must come first.
    if (before > 0 && ::pread(f.fd, &last, 1, before - 1) == 1 && last != '\n') line.prepend('\n');
    // What a write cut short left is taken back: no half record is ever left to glue onto.
    auto takeBack = [&](int err) {
        QString text = kv::errnoText(err);
        if (::ftruncate(f.fd, before) != 0)
            text += QStringLiteral("; no se pudo quitar lo escrito a medias (") + kv::errnoText(errno) + QLatin1Char(')');
        return failure(text);
    };
    // write may take part of the buffer, so the loop goes on from where it stopped; an interrupted
    // call is retried, and a write of zero bytes is treated as a full disk.
    qsizetype done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(f.fd, line.constData() + done, std::size_t(line.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw takeBack(errno);
        if (n == 0) throw takeBack(ENOSPC);
        done += n;
    }
    // The data is synced before success is reported; a failed sync also takes the line back.
    if (::fdatasync(f.fd) != 0) throw takeBack(errno);
    // A failure on closing, after the sync, is reported without truncating.
    if (const int err = f.closeNow()) throw failure(kv::errnoText(err));
}

namespace {

// One line of a history file: its records, and what cannot be read. Records are split where a
// record starts ("{\"" appears nowhere else in a line the program writes), so that a record
// glued onto a line cut short is still read.
void readLine(const QByteArray& raw, const QString& file, qint64 number, const std::function<void(const Registro&)>& record,
              const std::function<void(const LineaIlegible&)>& unreadable)
{
    // A line over kMaxLineBytes is reported whole as one unreadable line, carrying its first
    // kMaxLineBytes bytes and its full size.
    const QByteArray line = raw.trimmed();
    if (line.isEmpty()) return;
    auto bad = [&](const QByteArray& text) {
        if (unreadable) unreadable(LineaIlegible{file, number, text.left(Historial::kMaxLineBytes), text.size()});
    };
    if (line.size() > Historial::kMaxLineBytes) {
        bad(line);
        return;
    }
    qsizetype from = 0;
    while (from < line.size()) {
        // The search starts one byte past the piece's own opening brace; for a line
        // "{\"cfg\":\"a\",...{\"cfg\":\"b\",...}" the cut-short first piece fails to parse and
        // goes to unreadable, and the second is read as a record.
        qsizetype next = line.indexOf("{\"", from + 1);
        if (next < 0) next = line.size();
        const QByteArray piece = line.mid(from, next - from).trimmed();
        if (!piece.isEmpty()) {
            if (auto r = Registro::fromJsonLine(piece))
                record(*r);
            else
                bad(piece);
        }
        from = next;
    }
}

}  // namespace

// Line numbers start again for each file; a file that does not exist is skipped silently, and
// every other failure marks the Lectura incomplete, its reasons joined by "; ".
Lectura Historial::forEach(const std::function<void(const Registro&)>& record,
                           const std::function<void(const LineaIlegible&)>& unreadable) const
{
    Lectura out;
    auto incomplete = [&out](const QString& file, const QString& why) {
        out.complete = false;
        if (!out.why.isEmpty()) out.why += QStringLiteral("; ");
        out.why += kv::shownPath(file) + QStringLiteral(" ") + why;
    };
    for (const QString& file : {rotatedPath(), path_}) {
        QString why;
        const int fd = kv::openOwnFile(file, O_RDONLY, 0, &why);
        if (fd < 0) {
            // A reason that begins with "es " is used as it stands; any other is prefixed with "no
            // se puede leer: ".
            if (errno != ENOENT) incomplete(file, why.startsWith(QStringLiteral("es ")) ? why : QStringLiteral("no se puede leer: ") + why);
            continue;
        }
        const kv::Fd f(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            incomplete(file, QStringLiteral("no se puede leer: ") + kv::errnoText(errno));
            continue;
        }
        // A file already over the limit is skipped unread; the count of bytes read in the loop
        // catches one that grows past it while being read.
        if (st.st_size > kReadLimitBytes) {
            incomplete(file, QStringLiteral("mide %1 bytes, más que el límite de %2").arg(st.st_size).arg(kv::sizeLimitText(kReadLimitBytes)));
            continue;
        }
        // Read in blocks, line by line: only the line being read is held.
        constexpr qsizetype kBlock = 256 * 1024;
        QByteArray pending;
        QByteArray block(kBlock, Qt::Uninitialized);
        qint64 total = 0, number = 0;
        bool failed = false;
        for (;;) {
            const ssize_t n = ::read(fd, block.data(), std::size_t(block.size()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                incomplete(file, QStringLiteral("no se puede leer: ") + kv::errnoText(errno));
                failed = true;
                break;
            }
            if (n == 0) break;
            total += n;
            if (total > kReadLimitBytes) {
                incomplete(file, QStringLiteral("mide más que el límite de %1").arg(kv::sizeLimitText(kReadLimitBytes)));
                failed = true;
                break;
            }
            qsizetype from = 0;
            for (;;) {
                // When no newline is left in the block, the rest goes to pending and is joined to
                // the start of the next block.
                const qsizetype end = qsizetype(std::find(block.constData() + from, block.constData() + n, '\n') - block.constData());
                if (end >= n) break;
                pending.append(block.constData() + from, end - from);
                readLine(pending, file, ++number, record, unreadable);
                pending.clear();
                from = end + 1;
            }
            pending.append(block.constData() + from, n - from);
        }
        // A last line without a newline is still read; after a read error the partial line is
        // dropped. A file ending in a newline leaves pending empty, which readLine ignores.
        if (!failed) readLine(pending, file, ++number, record, unreadable);
    }
    return out;
}

QList<Registro> Historial::read() const
{
    QList<Registro> out;
    // Unreadable lines and the completeness of the reading are both ignored here.
    forEach([&out](const Registro& r) { out << r; });
    return out;
}

QList<Registro> Historial::of(const QString& cfg) const
{
    QList<Registro> out;
    forEach([&](const Registro& r) {
        // The name is compared without regard to case, as the configurations' sections are found.
        if (r.cfg.compare(cfg, Qt::CaseInsensitive) == 0) out << r;
    });
    return out;
}

QMap<QString, Registro> Historial::lastProven(const QString& cfg) const
{
    QMap<QString, Registro> out;
    forEach([&](const Registro& r) {
        // insert replaces an earlier entry, and records come oldest file first in line order, so
        // each base keeps its last successful record; base names are compared with case.
        if (r.ok && r.cfg.compare(cfg, Qt::CaseInsensitive) == 0) out.insert(r.base, r);
    });
    return out;
}

}  // namespace quillon
