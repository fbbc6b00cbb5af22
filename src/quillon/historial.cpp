#include "historial.h"

#include "error.h"
#include "sysfile.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon {

namespace {

constexpr int kErrHistory = 75;  // path/file access error

QJsonValue textOrNull(const QString& s) { return s.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s); }

QString textOf(const QJsonObject& o, const char* key) { return o.value(QLatin1String(key)).toString(); }

QDateTime dateOf(const QJsonObject& o, const char* key)
{
    return QDateTime::fromString(textOf(o, key), Qt::ISODate);
}

}  // namespace

QString verificacionText(Verificacion v)
{
    switch (v) {
    case Verificacion::Archivo: return QStringLiteral("archivo");
    case Verificacion::Restauracion: return QStringLiteral("restauracion");
    case Verificacion::Ninguna: break;
    }
    return QStringLiteral("ninguna");
}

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
    if (volumenes.size() > 1) o.insert(QStringLiteral("volumenes"), QJsonArray::fromStringList(volumenes));
    o.insert(QStringLiteral("bytes"), bytes < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(double(bytes)));
    o.insert(QStringLiteral("sha256"), textOrNull(sha256));
    o.insert(QStringLiteral("copia"), textOrNull(copia));
    o.insert(QStringLiteral("error"), textOrNull(error));
    // Compact JSON escapes every control character, so a line never holds a line break.
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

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
    for (const QJsonValue& volume : o.value(QStringLiteral("volumenes")).toArray()) r.volumenes << volume.toString();
    const QJsonValue bytes = o.value(QStringLiteral("bytes"));
    r.bytes = bytes.isDouble() ? qint64(bytes.toDouble()) : -1;
    r.sha256 = textOf(o, "sha256");
    r.copia = textOf(o, "copia");
    r.error = textOf(o, "error");
    return r;
}

QString Historial::rotatedPath() const
{
    QString p = path_;
    if (p.endsWith(QLatin1String(".jsonl"))) p.chop(6);
    return p + QStringLiteral(".1.jsonl");
}

void Historial::append(const Registro& r) const
{
    const QByteArray line = r.toJsonLine() + '\n';
    auto failure = [this](int err) {
        return kv::AppError(kErrHistory, QStringLiteral("No se pudo escribir el historial ") + kv::shownPath(path_) +
                                             QStringLiteral(": ") + kv::errnoText(err));
    };
    const QByteArray native = kv::nativePath(path_);
    struct stat st {};
    if (::stat(native.constData(), &st) == 0 && st.st_size > 0 && st.st_size + line.size() > kRotateBytes) {
        if (::rename(native.constData(), kv::nativePath(rotatedPath()).constData()) != 0) throw failure(errno);
    }
    kv::Fd f(::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (f.fd < 0) throw failure(errno);
    const ssize_t n = ::write(f.fd, line.constData(), std::size_t(line.size()));
    if (n < 0) throw failure(errno);
    if (n != line.size()) throw failure(ENOSPC);
    if (::fdatasync(f.fd) != 0) throw failure(errno);
    if (const int err = f.closeNow()) throw failure(err);
}

QList<Registro> Historial::read() const
{
    QList<Registro> out;
    for (const QString& file : {rotatedPath(), path_}) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) continue;
        while (!f.atEnd()) {
            const QByteArray line = f.readLine().trimmed();
            if (line.isEmpty()) continue;
            if (auto r = Registro::fromJsonLine(line)) out << *r;
        }
    }
    return out;
}

QList<Registro> Historial::of(const QString& cfg) const
{
    QList<Registro> out;
    for (const Registro& r : read())
        if (r.cfg.compare(cfg, Qt::CaseInsensitive) == 0) out << r;
    return out;
}

QMap<QString, Registro> Historial::lastProven(const QString& cfg) const
{
    QMap<QString, Registro> out;
    for (const Registro& r : of(cfg))
        if (r.ok) out.insert(r.base, r);
    return out;
}

}  // namespace quillon
