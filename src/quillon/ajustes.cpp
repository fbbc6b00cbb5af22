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

// The whole-number settings, their defaults and the values they may take.
struct IntSetting {
    const char* key;
    int def, min, max;
};
constexpr IntSetting kIntSettings[] = {
    {"BuscarEnRed", 0, 0, 1},           {"EsperaBusqueda", 1000, 50, 60000},   {"EsperaConexion", 15, 1, 600},
    {"HilosZip", 0, 0, 4096},           {"EsperaConsulta", 30, 1, 3600},       {"EsperaBackup", 7200, 1, 7 * 86400},
    {"EsperaVerif", 43200, 1, 7 * 86400},
};

const IntSetting& intSetting(const char* key)
{
    for (const IntSetting& s : kIntSettings)
        if (qstrcmp(s.key, key) == 0) return s;
    Q_UNREACHABLE();
}

int readInt(const QString& path, const char* key)
{
    const IntSetting& s = intSetting(key);
    bool ok = false;
    const int v = kv::ReadIniValue(path, kSection, QString::fromLatin1(key)).toInt(&ok);
    return ok && v >= s.min && v <= s.max ? v : s.def;
}
}  // namespace

QString ajustesProblem(const QString& path)
{
    for (const IntSetting& s : kIntSettings) {
        const QString key = QString::fromLatin1(s.key);
        const QString text = kv::ReadIniValue(path, kSection, key);
        if (text.trimmed().isEmpty()) continue;
        bool ok = false;
        const int v = text.trimmed().toInt(&ok);
        if (ok && v >= s.min && v <= s.max) continue;
        return key + QStringLiteral("=\"") + text + QStringLiteral("\" en [") + kSection + QStringLiteral("] de ") + path +
               QStringLiteral(": debe ser un número entero de %1 a %2").arg(s.min).arg(s.max);
    }
    return QString();
}

Ajustes readAjustes(const QString& path)
{
    Ajustes a;
    a.programKey = readOr(path, QStringLiteral("ClaveProg"), builtInProgramKey());
    a.suiteKey = readOr(path, QStringLiteral("ClaveSuite"), builtInSuiteKey());
    QStringList hosts;
    for (const QString& h : readOr(path, QStringLiteral("ServidoresBuscar"), QStringLiteral("localhost")).split(u','))
        if (!h.trimmed().isEmpty()) hosts << h.trimmed();
    a.sql.browseHosts = hosts;
    a.sql.browseBroadcast = readInt(path, "BuscarEnRed") == 1;
    a.sql.browseTimeoutMs = readInt(path, "EsperaBusqueda");
    a.sql.loginTimeoutSecs = readInt(path, "EsperaConexion");
    a.zipThreads = readInt(path, "HilosZip");
    a.sql.queryTimeoutSecs = readInt(path, "EsperaConsulta");
    a.sql.backupIdleTimeoutSecs = readInt(path, "EsperaBackup");
    a.verifySilenceSecs = readInt(path, "EsperaVerif");
    a.metricsFolder = kv::ReadIniValue(path, kSection, QStringLiteral("MetricasProm")).trimmed();
    return a;
}

}  // namespace quillon
