#include "metrics.h"

#include "ownfile.h"

#include <QDir>

namespace tarvex {

namespace {

// A label value as the exposition format writes it: backslash, double quote and line feed escaped.
QByteArray labelValue(const QString& text)
{
    QByteArray out;
    for (const char c : text.toUtf8()) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

void gauge(QByteArray& out, const char* name, const char* help, const QByteArray& labels, const QByteArray& value)
{
    out += QByteArray("# HELP ") + name + ' ' + help + '\n';
    out += QByteArray("# TYPE ") + name + " gauge\n";
    out += QByteArray(name) + labels + ' ' + value + '\n';
}

}  // namespace

QByteArray metricsText(const RunMetrics& m, std::optional<qint64> lastSuccess)
{
    const qint64 ended = m.ended.toSecsSinceEpoch();
    if (m.success) lastSuccess = ended;
    QByteArray out;
    gauge(out, "tarvex_ultima_ejecucion_timestamp_seconds", "Fin de la última ejecución desatendida de tarvex (segundos desde 1970).",
          {}, QByteArray::number(ended));
    gauge(out, "tarvex_ultima_ejecucion_exito", "1 si la última ejecución hizo todo su trabajo (estado 0), 0 si no.", {},
          m.success ? "1" : "0");
    if (lastSuccess)
        gauge(out, "tarvex_ultimo_exito_timestamp_seconds",
              "Fin de la última ejecución que hizo todo su trabajo (segundos desde 1970).", {}, QByteArray::number(*lastSuccess));
    gauge(out, "tarvex_paquetes_bajados", "Paquetes que bajó la última ejecución.", {}, QByteArray::number(m.fetched));
    gauge(out, "tarvex_paquetes_instalados", "Paquetes que la última ejecución instaló en la carpeta de fixes.", {},
          QByteArray::number(m.installed));
    if (m.serie)
        gauge(out, "tarvex_lista_serie", "Mayor serie de lista firmada aceptada para la versión (con ClavePub).",
              "{version=\"" + labelValue(m.version) + "\"}", QByteArray::number(*m.serie));
    return out;
}

bool writeMetrics(const QString& folder, const RunMetrics& m, QString* why)
{
    const QString path = QDir(folder).filePath(kMetricsFileName);
    // Only nothing or the program's own file is replaced: what else is at the name (a link, a
    // FIFO, a device, a file far larger than a metrics file) is reported and left as it is.
    QByteArray before;
    switch (kv::readOwnFile(path, kMaxMetricsFileBytes, &before, why)) {
    case kv::ReadStatus::Missing:
    case kv::ReadStatus::Ok: break;
    default: return false;
    }
    // The last success of the file in place, when this run is not one.
    std::optional<qint64> lastSuccess;
    if (!m.success) {
        for (const QByteArray& line : before.split('\n')) {
            if (!line.startsWith("tarvex_ultimo_exito_timestamp_seconds ")) continue;
            bool ok = false;
            const qint64 t = line.mid(line.indexOf(' ') + 1).trimmed().toLongLong(&ok);
            if (ok) lastSuccess = t;
        }
    }
    return kv::replaceOwnFile(path, metricsText(m, lastSuccess), why);
}

}  // namespace tarvex
