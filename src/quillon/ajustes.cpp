/*
 * Reads the "Ajustes" section of the settings file. readAjustes never fails: every missing, empty
 * or unusable value takes its default. ajustesProblem checks the same values in a fixed order (a
 * file that cannot be read, a metrics folder with a control character, then the whole numbers in
 * table order) and returns only the first problem, or empty text.
 */
#include "ajustes.h"

#include "kv_eptbf.h"
#include "ini.h"
#include "sysfile.h"
#include "textcodec.h"

namespace quillon {

namespace {
const QString kSection = QStringLiteral("Ajustes");

// The file is read whole once; values come whole (a folder is never cut short).
QString valueOf(const kv::IniFile& ini, const QString& key) { return ini.value(kSection, key).value_or(QString()); }

// A key that is absent and a key that is present but empty both give the default.
QString readOr(const kv::IniFile& ini, const QString& key, const QString& def)
{
    const QString v = valueOf(ini, key);
    return v.isEmpty() ? def : v;
}

// The whole-number settings, their defaults and the values they may take.
struct IntSetting {
    const char* key;
    int def, min, max;
};
// The bounds are inclusive. Example: EsperaBusqueda=30 is below 50, so it reads as 1000, and
// ajustesProblem names it.
constexpr IntSetting kIntSettings[] = {
    {"BuscarEnRed", 0, 0, 1},           {"EsperaBusqueda", 1000, 50, 60000},   {"EsperaConexion", 15, 1, 600},
    {"HilosZip", 0, 0, 4096},           {"EsperaConsulta", 30, 1, 3600},       {"EsperaBackup", 7200, 1, 7 * 86400},
    {"EsperaVerif", 43200, 1, 7 * 86400}, {"NivelZip", 0, 1, 9},  // NivelZip: 0 is the zip step's default level
};

const IntSetting& intSetting(const char* key)
{
    for (const IntSetting& s : kIntSettings)
        if (qstrcmp(s.key, key) == 0) return s;
    // Every caller passes a key of the table; any other key is outside this function's contract.
    Q_UNREACHABLE();
}

int readInt(const kv::IniFile& ini, const char* key)
{
    const IntSetting& s = intSetting(key);
    bool ok = false;
    const int v = valueOf(ini, QString::fromLatin1(key)).toInt(&ok);
    // A value that does not parse (e.g. "abc") or is out of range takes the default rather than
    // being clamped.
    return ok && v >= s.min && v <= s.max ? v : s.def;
}
}  // namespace

QString ajustesProblem(const QString& path)
{
    const kv::IniFile ini = kv::IniFile::load(path);
    if (ini.state() == kv::IniFile::State::Unreadable)
        return QStringLiteral("No se puede leer ") + kv::shownPath(path) + QStringLiteral(": ") + ini.error();
    // A folder with a control character in it (a NUL, a line break) is a damaged value.
    const QString metrics = valueOf(ini, QStringLiteral("MetricasProm"));
    if (kv::hasControlChars(metrics))
        return QStringLiteral("MetricasProm=\"") + kv::printable(metrics) + QStringLiteral("\" en [") + kSection +
               QStringLiteral("] de ") + path + QStringLiteral(": contiene caracteres de control");
    // Blank values are skipped, because they take their default; the others are trimmed before
    // they are parsed.
    for (const IntSetting& s : kIntSettings) {
        const QString key = QString::fromLatin1(s.key);
        const QString text = valueOf(ini, key);
        if (text.trimmed().isEmpty()) continue;
        bool ok = false;
        const int v = text.trimmed().toInt(&ok);
        if (ok && v >= s.min && v <= s.max) continue;
        return key + QStringLiteral("=\"") + kv::printable(text) + QStringLiteral("\" en [") + kSection + QStringLiteral("] de ") + path +
               QStringLiteral(": debe ser un número entero de %1 a %2").arg(s.min).arg(s.max);
    }
    return QString();
}

Ajustes readAjustes(const QString& path)
{
    const kv::IniFile ini = kv::IniFile::load(path);
    Ajustes a;
    // An empty key falls back to the built-in one, so passwords stored with it still decrypt.
    a.programKey = readOr(ini, QStringLiteral("ClaveProg"), kv::builtInProgramKey());
    a.suiteKey = readOr(ini, QStringLiteral("ClaveSuite"), kv::builtInSuiteKey());
    QStringList hosts;
    // Blank entries between commas are dropped: "a, ,b" gives a and b. localhost is used only when
    // the whole value is empty.
    for (const QString& h : readOr(ini, QStringLiteral("ServidoresBuscar"), QStringLiteral("localhost")).split(u','))
        if (!h.trimmed().isEmpty()) hosts << h.trimmed();
    a.sql.browseHosts = hosts;
    // Only the value 1 turns the broadcast on; 0 and every unusable value leave it off.
    a.sql.browseBroadcast = readInt(ini, "BuscarEnRed") == 1;
    a.sql.browseTimeoutMs = readInt(ini, "EsperaBusqueda");
    a.sql.loginTimeoutSecs = readInt(ini, "EsperaConexion");
    a.zipThreads = readInt(ini, "HilosZip");
    a.zipLevel = readInt(ini, "NivelZip");
    a.sql.queryTimeoutSecs = readInt(ini, "EsperaConsulta");
    a.sql.backupIdleTimeoutSecs = readInt(ini, "EsperaBackup");
    a.verifySilenceSecs = readInt(ini, "EsperaVerif");
    a.metricsFolder = valueOf(ini, QStringLiteral("MetricasProm"));
    return a;
}

}  // namespace quillon
