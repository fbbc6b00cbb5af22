#include "ajustes.h"

#include "cipher/kv_eptbf.h"
#include "ini.h"

namespace quillon {

namespace {
const QString kSection = QStringLiteral("Ajustes");

QString readOr(const QString& path, const QString& key, const QString& def)
{
    const QString v = kv::ReadIniValue(path, kSection, key);
    return v.isEmpty() ? def : v;
}

int readInt(const QString& path, const QString& key, int def, int min, int max)
{
    bool ok = false;
    const int v = kv::ReadIniValue(path, kSection, key).toInt(&ok);
    return ok && v >= min && v <= max ? v : def;
}
}  // namespace

Ajustes readAjustes(const QString& path)
{
    Ajustes a;
    a.programKey = readOr(path, QStringLiteral("ClaveProg"), builtInProgramKey());
    a.suiteKey = readOr(path, QStringLiteral("ClaveSuite"), builtInSuiteKey());
    QStringList hosts;
    for (const QString& h : readOr(path, QStringLiteral("ServidoresBuscar"), QStringLiteral("localhost")).split(u','))
        if (!h.trimmed().isEmpty()) hosts << h.trimmed();
    a.sql.browseHosts = hosts;
    a.sql.browseBroadcast = readInt(path, QStringLiteral("BuscarEnRed"), 0, 0, 1) == 1;
    a.sql.browseTimeoutMs = readInt(path, QStringLiteral("EsperaBusqueda"), 1000, 50, 60000);
    a.sql.loginTimeoutSecs = readInt(path, QStringLiteral("EsperaConexion"), 15, 1, 600);
    a.zipThreads = readInt(path, QStringLiteral("HilosZip"), 0, 0, 4096);
    a.sql.queryTimeoutSecs = readInt(path, QStringLiteral("EsperaConsulta"), 30, 1, 3600);
    a.sql.backupIdleTimeoutSecs = readInt(path, QStringLiteral("EsperaBackup"), 7200, 1, 7 * 86400);
    a.verifySilenceSecs = readInt(path, QStringLiteral("EsperaVerif"), 43200, 1, 7 * 86400);
    a.metricsFolder = kv::ReadIniValue(path, kSection, QStringLiteral("MetricasProm")).trimmed();
    return a;
}

}  // namespace quillon
