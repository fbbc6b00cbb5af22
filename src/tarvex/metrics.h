#pragma once
// What an unattended run leaves for monitoring: tarvex.prom in the folder that MetricasProm names
// (the textfile folder of the usual node exporter), in the Prometheus text exposition format,
// replaced whole at the end of every run (written beside it, flushed, renamed over it):
//
//   tarvex_ultima_ejecucion_timestamp_seconds   when the last run ended
//   tarvex_ultima_ejecucion_exito               1 when it did its whole job (exit status 0), else 0
//   tarvex_ultimo_exito_timestamp_seconds       when the last run that did its whole job ended
//   tarvex_paquetes_bajados                     packages the last run fetched
//   tarvex_paquetes_instalados                  packages the last run installed into the fix folder
//   tarvex_lista_serie{version="5.0_w"}         the highest series of a signed list accepted for
//                                               the installation's version folder (with ClavePub)

#include <QDateTime>
#include <QString>

#include <optional>

namespace tarvex {

// A metrics file is a few hundred bytes; an earlier one larger than this is not read.
inline constexpr qint64 kMaxMetricsFileBytes = 64 * 1024;

inline const QString kMetricsFileName = QStringLiteral("tarvex.prom");

struct RunMetrics {
    QDateTime ended;
    bool success = false;
    int fetched = 0;
    int installed = 0;
    QString version;               // VrsSis & Pfj
    std::optional<quint64> serie;  // highest accepted for `version`
};

// The file's text. `lastSuccess` is the end of the last run that did its whole job before this
// one, kept when this one did not.
QByteArray metricsText(const RunMetrics& m, std::optional<qint64> lastSuccess);

// Writes folder/tarvex.prom, keeping the last success of the file it replaces. False, with the
// reason in *why, when it cannot be written, or when anything but nothing or a regular file within
// kMaxMetricsFileBytes is at the name (then left as it is).
bool writeMetrics(const QString& folder, const RunMetrics& m, QString* why);

}  // namespace tarvex
