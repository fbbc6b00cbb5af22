#include "series.h"

#include "atomicfile.h"

#include <QFileInfo>
#include <QList>

namespace tarvex {

bool SeriesFile::read(QList<std::pair<quint64, QString>>* lines, QString* why) const
{
    lines->clear();
    if (!QFileInfo::exists(path_)) return true;
    QByteArray bytes;
    if (!kv::readWholeFile(path_, kMaxSeriesFileBytes, &bytes, why)) return false;
    for (const QByteArray& line : kv::splitLines(bytes, nullptr)) {
        if (line.trimmed().isEmpty()) continue;
        const qsizetype sp = line.indexOf(' ');
        bool ok = sp > 0;
        const quint64 serie = ok ? line.left(sp).toULongLong(&ok) : 0;
        if (!ok || sp + 1 >= line.size()) {
            *why = QStringLiteral("una línea no es \"serie versión\"");
            return false;
        }
        lines->append({serie, QString::fromUtf8(line.mid(sp + 1))});
    }
    return true;
}

bool SeriesFile::highest(const QString& version, std::optional<quint64>* serie, QString* why) const
{
    QList<std::pair<quint64, QString>> lines;
    if (!read(&lines, why)) return false;
    serie->reset();
    for (const auto& [n, v] : std::as_const(lines))
        if (v == version && (!*serie || n > **serie)) *serie = n;
    return true;
}

bool SeriesFile::record(const QString& version, quint64 serie, QString* why) const
{
    QList<std::pair<quint64, QString>> lines;
    if (!read(&lines, why)) return false;
    quint64 highest = serie;
    for (const auto& [n, v] : std::as_const(lines))
        if (v == version) highest = qMax(highest, n);
    QByteArray out;
    for (const auto& [n, v] : std::as_const(lines))
        if (v != version) out += QByteArray::number(n) + ' ' + v.toUtf8() + '\n';
    out += QByteArray::number(highest) + ' ' + version.toUtf8() + '\n';
    return kv::writeFileAtomically(path_, out, why);
}

}  // namespace tarvex
