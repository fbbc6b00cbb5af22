#pragma once
// The outcome of a run for monitoring: quillon_<Cfg>.prom in the Prometheus text exposition
// format, written atomically (a temporary file flushed and renamed) into the folder that the
// node exporter's textfile collector reads. The time of the last proven backup of each database
// comes from the run history, so a night that fails still shows when each one was last proven
// (0 for a database never proven).

#include "historial.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace quillon {

struct RunOutcome {
    QString cfg;
    QDateTime inicio;
    QDateTime fin;
    bool exito = false;
    QStringList bases;  // every database of the job, in the job's order
    int fallidas = 0;   // the databases of the job that failed in this run
    int basesPrueba = 0;  // scratch databases of restore drills the server would not drop, still noted
};

// The text of the file.
QByteArray Met_Txt(const RunOutcome& run, const QMap<QString, Registro>& lastProven);
// The file's name for a configuration: "quillon_" + the name (characters other than letters,
// digits, "_", "-" and "." become "_") + ".prom".
QString Met_Nom(const QString& cfg);
// Writes the file into the folder. Returns false with the reason.
bool Met_Esc(const QString& folder, const RunOutcome& run, const Historial& history, QString* why);

}  // namespace quillon
