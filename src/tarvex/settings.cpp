/*
 * Loads the CFG section of the settings file into Settings, and writes part of it back. Cfg_Crg
 * opens the file once and reads key after key with typed readers. Each reader throws kv::AppError
 * at the first value that does not convert, naming the place through where. Cfg_Grd writes key by
 * key and stores the proxy password apart, encrypted with the suite key found in the file.
 * readVrsSis takes the installed version from the registry and checks it with vrsSisProblem.
 */
#include "settings.h"

#include "error.h"
#include "ini.h"
#include "kv_eptbf.h"
#include "kv_reg.h"
#include "regfile.h"
#include "ed25519.h"
#include "names.h"
#include "proxy.h"
#include "sysfile.h"
#include "textcodec.h"

#include <QDir>
#include <QFileInfo>
#include <cmath>

namespace tarvex {

// The words are matched after trimming and regardless of case, so " true " and "TRUE" give true.
// Any other text is true when decimalNumber converts it to a non-zero value, and gives nothing
// when it does not convert, as "yes" does.
std::optional<bool> textToBool(const QString& text)
{
    const QString t = text.trimmed();
    if (t.compare(QStringLiteral("True"), Qt::CaseInsensitive) == 0) return true;
    if (t.compare(QStringLiteral("False"), Qt::CaseInsensitive) == 0) return false;
    if (const auto n = decimalNumber(t)) return *n != 0.0;
    return std::nullopt;
}

namespace {

// Builds the place shown in messages, as path [CFG] key="value", with the value passed through
// kv::printable.
QString where(const QString& archIni, const QString& key, const QString& value)
{
    return kv::shownPath(archIni) + QStringLiteral(" [") + kSection + QStringLiteral("] ") + key +
           QStringLiteral("=\"") + kv::printable(value) + QLatin1Char('"');
}

// The settings file, read whole once. A file that is there but cannot be read stops the
// start-up: every key at its default would be a run the user never configured.
kv::IniFile loadSettings(const QString& archIni)
{
    kv::IniFile ini = kv::IniFile::load(archIni);
    // Only the Unreadable state throws here. In any other state the readers below fall back on
    // their defaults for keys the file does not give.
    if (ini.state() == kv::IniFile::State::Unreadable)
        throw kv::AppError(75, QStringLiteral("No se puede leer el archivo de configuración ") + kv::shownPath(archIni) +
                                   QStringLiteral(": ") + ini.error());
    return ini;
}

// A text setting, whole. One that holds a control character (a NUL, a line break, an escape)
// names no folder, server or key that a run could use: it stops the start-up.
QString readText(const kv::IniFile& ini, const QString& key, const QString& def)
{
    // A missing key takes def. trimmed() removes blanks and line breaks at both ends first, so
    // only control characters inside the value are refused.
    const QString value = ini.value(kSection, key).value_or(def).trimmed();
    for (QChar c : value)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            throw kv::AppError(13, QStringLiteral("Valor no válido en ") + where(ini.path(), key, value) +
                                       QStringLiteral(": contiene caracteres de control"));
    return value;
}

bool readBool(const kv::IniFile& ini, const QString& key)
{
    // A missing key reads as the text of false, so an absent boolean is false.
    const QString stored = ini.value(kSection, key).value_or(kv::boolText(false)).trimmed();
    const auto b = textToBool(stored);
    if (!b) {
        throw kv::AppError(13, QStringLiteral("Valor no válido en ") + where(ini.path(), key, stored) +
                                   QStringLiteral(": se espera True, False o un número"));
    }
    return *b;
}

// A whole number within [low, high], rounded as the settings' integers are.
int readInt(const kv::IniFile& ini, const QString& key, int def, int low, int high)
{
    // The default goes through the same conversion as a stored value.
    const QString stored = ini.value(kSection, key).value_or(QString::number(def)).trimmed();
    const auto n = decimalNumber(stored);
    if (!n) {
        throw kv::AppError(13, QStringLiteral("Valor no válido en ") + where(ini.path(), key, stored) +
                                   QStringLiteral(": se espera un número"));
    }
    const auto r = roundToInt32(*n);
    // A number that roundToInt32 cannot fit in 32 bits is reported as out of range, like one
    // outside [low, high]. With EsperaRed's bounds, a stored 0 that rounds to 0 throws code 6 with
    // "de 1 a 86400".
    if (!r || *r < low || *r > high) {
        throw kv::AppError(6, QStringLiteral("Valor fuera de rango en ") + where(ini.path(), key, stored) +
                                  QStringLiteral(": se espera un número de ") + QString::number(low) +
                                  QStringLiteral(" a ") + QString::number(high));
    }
    return *r;
}

// The key of the stored proxy password: ClaveSuite, the suite's key, by default the one built into
// the programs (the key the suite's own stored logins are encrypted with).
QString suiteKeyOf(const kv::IniFile& ini)
{
    // A ClaveSuite that is missing or blank gives the built-in key.
    const QString stored = ini.value(kSection, QStringLiteral("ClaveSuite")).value_or(QString()).trimmed();
    return stored.isEmpty() ? kv::builtInSuiteKey() : stored;
}

// Proxy, with the password of ClaveProxy put back into it: the setting as the transports take it.
// Neither the password nor its stored form ever appears in the message of a value that is not valid.
QString proxyOf(const kv::IniFile& ini)
{
    const QString key = QStringLiteral("Proxy");
    const QString stored = ini.value(kSection, key).value_or(QString()).trimmed();
    QString why;
    // Every character is checked. proxySettingProblem runs only when no control character was
    // found.
    for (QChar c : stored)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) why = QStringLiteral("contiene caracteres de control");
    if (why.isEmpty()) why = proxySettingProblem(stored);
    if (!why.isEmpty())
        throw kv::AppError(13, QStringLiteral("Valor no válido en ") + where(ini.path(), key, maskedProxy(stored)) +
                                   QStringLiteral(": ") + why);

    const QString keyClave = QStringLiteral("ClaveProxy");
    const QString sealed = ini.value(kSection, keyClave).value_or(QString()).trimmed();
    if (sealed.isEmpty()) return stored;
    // The error is built here and thrown by the caller; its message shows *** in place of the
    // sealed value.
    auto refuse = [&](const QString& reason) {
        return kv::AppError(13, QStringLiteral("Valor no válido en ") + where(ini.path(), keyClave, QStringLiteral("***")) +
                                    QStringLiteral(": ") + reason);
    };
    QString address, inline_;
    splitProxyPassword(stored, &address, &inline_);
    // A password inside Proxy together with a ClaveProxy is refused, rather than choosing one of
    // them.
    if (!inline_.isEmpty()) throw refuse(QStringLiteral("Proxy ya lleva una clave; deje solo una de las dos"));
    // DecryptStrict gives nothing when the sealed text does not decrypt with the suite key, and
    // this is reported instead of running with a wrong password.
    const auto password = kv::DecryptStrict(sealed, suiteKeyOf(ini));
    if (!password)
        throw refuse(QStringLiteral("no es una clave cifrada con la clave de la suite (ClaveSuite); "
                                    "cífrela con: printf %s 'clave' | quillon-cifrar --suite"));
    // joinProxyPassword gives nothing when Proxy names no user for the password; otherwise its
    // result is the setting the transports take.
    const auto joined = joinProxyPassword(stored, *password);
    if (!joined) throw refuse(QStringLiteral("Proxy no nombra un usuario para esa clave"));
    return *joined;
}

QString clavePubOf(const kv::IniFile& ini)
{
    const QString stored = readText(ini, QStringLiteral("ClavePub"), QString());
    if (stored.isEmpty()) return {};
    QString why;
    // The key is parsed only to check it. The stored text is what is kept, and readText has
    // already refused control characters.
    if (!sign::PublicKey::fromBase64(stored, &why)) {
        throw kv::AppError(13, QStringLiteral("Valor no válido en ") + where(ini.path(), QStringLiteral("ClavePub"), stored) +
                                   QStringLiteral(": ") + why);
    }
    return stored;
}

// A folder that must exist when it is set (relative: from the program folder); empty when not set.
QString folderOf(const kv::IniFile& ini, const QString& programFolder, const QString& key)
{
    const QString stored = readText(ini, key, QString()).trimmed();
    if (stored.isEmpty()) return {};
    // A relative path is resolved against the program folder; an absolute one stays as it is. The
    // resolved path is returned, and a folder that is not there throws code 76.
    const QString folder = QDir(programFolder).filePath(stored);
    if (!QFileInfo(folder).isDir())
        throw kv::AppError(76, QStringLiteral("Valor no válido en ") + where(ini.path(), key, stored) +
                                   QStringLiteral(": la carpeta no existe"));
    return folder;
}

}  // namespace

void Cfg_Crg(const QString& archIni, const QString& programFolder, Settings& s)
{
    // Reading goes in a fixed order and stops at the first throw. Keys read before it are already
    // in s, and the later ones keep their earlier values.
    const kv::IniFile ini = loadSettings(archIni);
    s.AplFix = readBool(ini, QStringLiteral("AplFix"));
    s.BajSie = readBool(ini, QStringLiteral("BajSie"));
    s.DirFix = readText(ini, QStringLiteral("DirFix"), programFolder);
    s.DirTbj = readText(ini, QStringLiteral("DirTbj"), programFolder);
    s.GrdLog = readBool(ini, QStringLiteral("GrdLog"));
    s.Srv = readText(ini, QStringLiteral("Srv"), QStringLiteral("Server"));
    // readInt is given the range of qint16, so the cast cannot wrap.
    s.TipCon = qint16(readInt(ini, QStringLiteral("TipCon"), TipConFtp, -32768, 32767));
    s.Sfj = readText(ini, QStringLiteral("Sfj"), QString());
    s.Pfj = readText(ini, QStringLiteral("Pfj"), QString());
    s.EsperaRed = readInt(ini, QStringLiteral("EsperaRed"), kEsperaRedDefault, 1, kEsperaRedMax);
    s.VelMin = readInt(ini, QStringLiteral("VelMin"), kVelMinDefault, 0, kVelMinMax);
    s.ClavePub = clavePubOf(ini);
    s.CertCA = readText(ini, QStringLiteral("CertCA"), QString());
    // A relative CertCA is resolved against the program folder, but unlike MetricasProm the file
    // is not checked for existence.
    if (!s.CertCA.isEmpty() && QDir::isRelativePath(s.CertCA)) s.CertCA = QDir(programFolder).filePath(s.CertCA);
    s.MetricasProm = folderOf(ini, programFolder, QStringLiteral("MetricasProm"));
    s.Proxy = proxyOf(ini);
}

// Loads and checks the whole file again, though only ClavePub is taken from it. An unreadable file
// throws code 75, as it does in Cfg_Crg.
QString readClavePub(const QString& archIni) { return clavePubOf(loadSettings(archIni)); }

QString vrsSisProblem(const QString& vrsSis)
{
    if (vrsSis.isEmpty()) return QStringLiteral("falta el valor VrsSis (la versión instalada del sistema)");
    // Example: "5.0_w" gives the empty text, while "..", "a/b" and "a\b" give the folder-name
    // reason. The text is checked as given, without trimming.
    if (vrsSis == QLatin1String(".") || vrsSis == QLatin1String("..") || vrsSis.contains(u'/') || vrsSis.contains(u'\\'))
        return QStringLiteral("el valor VrsSis \"") + kv::printable(vrsSis) + QStringLiteral("\" no es un nombre de carpeta");
    for (QChar c : vrsSis)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QStringLiteral("el valor VrsSis \"") + kv::printable(vrsSis) + QStringLiteral("\" contiene caracteres de control");
    return {};
}

QString readVrsSis()
{
    const QString file = kv::defaultRegistryFilePath();
    const QString where = QStringLiteral("el registro ") + kv::shownPath(file) + QStringLiteral(" (") +
                          QStringLiteral("HKEY_LOCAL_MACHINE\\") + kSuiteKey + QStringLiteral(")");
    // The registry file is checked before readMachineValue is reached, so a file that cannot be
    // read throws code 75 rather than being judged by its value.
    if (const QString why = kv::registryFileProblem(file); !why.isEmpty())
        throw kv::AppError(75, QStringLiteral("No se puede leer el registro ") + kv::shownPath(file) + QStringLiteral(": ") + why);
    const QString vrsSis = kv::readMachineValue(kSuiteKey, QStringLiteral("VrsSis"));
    if (const QString why = vrsSisProblem(vrsSis); !why.isEmpty())
        throw kv::AppError(13, QStringLiteral("No se puede actualizar: en ") + where + QStringLiteral(" ") + why);
    return vrsSis;
}

bool Cfg_Grd(const QString& archIni, const Settings& s)
{
    bool ok = true;
    // A failed key only clears ok and the remaining keys are still written, so a false result can
    // leave some keys new and others old.
    auto put = [&](const char* key, const QString& value) {
        if (kv::WriteIniValue(archIni, kSection, QString::fromLatin1(key), value) == 0) ok = false;
    };
    put("AplFix", kv::boolText(s.AplFix));
    put("BajSie", kv::boolText(s.BajSie));
    put("GrdLog", kv::boolText(s.GrdLog));
    put("TipCon", QString::number(s.TipCon));
    put("Sfj", s.Sfj);
    put("Pfj", s.Pfj);
    put("DirFix", s.DirFix);
    put("DirTbj", s.DirTbj);
    put("Srv", s.Srv);
    // The proxy's password goes apart, encrypted with the file's own suite key.
    QString address, password;
    splitProxyPassword(s.Proxy, &address, &password);
    put("Proxy", address);
    // The suite key is read from the file as it is on disk now, so the password is sealed with the
    // same ClaveSuite that proxyOf will later use to open it.
    put("ClaveProxy", kv::EncryptString(password, suiteKeyOf(kv::IniFile::load(archIni))));
    return ok;
}

}  // namespace tarvex
