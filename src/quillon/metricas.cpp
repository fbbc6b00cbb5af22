/*
 * Builds one run's monitoring file in the Prometheus text format and writes it into a folder.
 * Met_Txt emits gauge families in a fixed order: run end time, success, duration, then
 * per-database last proven backup time and archive size, then failed and undropped scratch
 * databases. A single pass over run.bases fills two buffers, so each family's HELP/TYPE header
 * still comes before all its samples. Met_Nom derives the file name from the configuration name.
 * Met_Esc checks the folder, takes lastProven for run.cfg from the history, and hands the name and
 * text to kv::writeFileAtomically.
 */
#include "metricas.h"

#include "atomicfile.h"

#include <QDir>
#include <QFileInfo>

namespace quillon {

namespace {

// A label value as the exposition format wants it: backslash, double quote and line feed
// escaped.
QString labelValue(const QString& v)
{
    QString out;
    // The reserve covers the usual case where nothing needs escaping; each escape adds one more
    // character.
    out.reserve(v.size());
    for (const QChar c : v) {
        if (c == u'\\')
            out += QStringLiteral("\\\\");
        else if (c == u'"')
            out += QStringLiteral("\\\"");
        else if (c == u'\n')
            out += QStringLiteral("\\n");
        else
            out += c;
    }
    return out;
}

// Milliseconds divided by 1000 give fractional seconds: 1500 ms becomes 1.5.
double seconds(const QDateTime& t) { return double(t.toMSecsSinceEpoch()) / 1000.0; }

// Fixed notation with three decimals, so 1.5 prints as "1.500" and large timestamps never switch
// to exponent form.
QString number(double v) { return QString::number(v, 'f', 3); }

// The name and help text of one metric family, written once before its samples.
struct Family {
    const char* name;
    const char* help;
};

void head(QString& out, const Family& f)
{
    // %1 appears twice, so the name goes into both the HELP and TYPE lines; every family here is
    // declared a gauge.
    out += QStringLiteral("# HELP %1 %2\n# TYPE %1 gauge\n").arg(QLatin1String(f.name), QString::fromUtf8(f.help));
}

}  // namespace

QString Met_Nom(const QString& cfg)
{
    QString name;
    // Only ASCII letters and digits are kept, plus "_", "-" and "."; anything else becomes "_".
    // For example, "Nómina diaria" becomes "N_mina_diaria", because "ó" is above 127 and the space
    // is not allowed.
    for (const QChar c : cfg)
        name += (c.isLetterOrNumber() && c.unicode() < 128) || c == u'_' || c == u'-' || c == u'.' ? c : QChar(u'_');
    return QStringLiteral("quillon_") + name + QStringLiteral(".prom");
}

QByteArray Met_Txt(const RunOutcome& run, const QMap<QString, Registro>& lastProven)
{
    // The escaped cfg label is built once and reused in every sample line.
    const QString cfg = QStringLiteral("cfg=\"%1\"").arg(labelValue(run.cfg));
    QString out;
    head(out, {"quillon_ultima_ejecucion_timestamp_seconds", "Fin de la última ejecución desatendida (segundos desde 1970)."});
    out += QStringLiteral("quillon_ultima_ejecucion_timestamp_seconds{%1} %2\n").arg(cfg, number(seconds(run.fin)));
    head(out, {"quillon_ultima_ejecucion_exito", "1 si la última ejecución hizo todo su trabajo, 0 si no."});
    out += QStringLiteral("quillon_ultima_ejecucion_exito{%1} %2\n").arg(cfg, run.exito ? QStringLiteral("1") : QStringLiteral("0"));
    head(out, {"quillon_ultima_ejecucion_duracion_segundos", "Duración de la última ejecución en segundos."});
    // A negative span, with fin before inicio, is clamped to 0. A span of 90500 ms prints as
    // "90.500".
    out += QStringLiteral("quillon_ultima_ejecucion_duracion_segundos{%1} %2\n")
               .arg(cfg, number(qMax<qint64>(0, run.inicio.msecsTo(run.fin)) / 1000.0));
    QString when, size;
    // The time and size lines of every database are collected here and appended later, under their
    // own headers.
    for (const QString& base : run.bases) {
        const QString labels = cfg + QStringLiteral(",base=\"%1\"").arg(labelValue(base));
        const auto proven = lastProven.constFind(base);
        const bool known = proven != lastProven.constEnd();
        // A database with no proven record in the history reports 0 instead of being left out.
        when += QStringLiteral("quillon_ultimo_backup_ok_timestamp_seconds{%1} %2\n")
                    .arg(labels, known ? number(seconds(proven->fin)) : QStringLiteral("0"));
        // A known record with negative bytes gives no size sample, so the size family may have
        // fewer lines than the time family.
        if (known && proven->bytes >= 0)
            size += QStringLiteral("quillon_archivo_bytes{%1} %2\n").arg(labels, QString::number(proven->bytes));
    }
    // Written after the loop so the header comes before the buffered samples; it appears even when
    // run.bases is empty.
    head(out, {"quillon_ultimo_backup_ok_timestamp_seconds",
               "Fin del último backup probado de la base (segundos desde 1970; 0 si nunca lo hubo)."});
    out += when;
    head(out, {"quillon_archivo_bytes", "Bytes del archivo del último backup probado de la base."});
    out += size;
    head(out, {"quillon_ultima_ejecucion_bases_fallidas", "Bases de la configuración sin backup probado en la última ejecución."});
    out += QStringLiteral("quillon_ultima_ejecucion_bases_fallidas{%1} %2\n").arg(cfg, QString::number(run.fallidas));
    head(out, {"quillon_bases_prueba_sin_borrar",
               "Bases de prueba de restauraciones que el servidor no dejó borrar y siguen anotadas (ninguna restauración "
               "de prueba se hace mientras haya alguna)."});
    out += QStringLiteral("quillon_bases_prueba_sin_borrar{%1} %2\n").arg(cfg, QString::number(run.basesPrueba));
    return out.toUtf8();
}

bool Met_Esc(const QString& folder, const RunOutcome& run, const Historial& history, QString* why)
{
    // why is written without a null check, so callers must pass a valid pointer.
    if (!QFileInfo(folder).isDir()) {
        *why = QStringLiteral("no es una carpeta");
        return false;
    }
    return kv::writeFileAtomically(QDir(folder).filePath(Met_Nom(run.cfg)), Met_Txt(run, history.lastProven(run.cfg)), why);
}

}  // namespace quillon
