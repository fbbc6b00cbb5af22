#include "settings.h"

#include "error.h"
#include "ini.h"
#include "ed25519.h"
#include "names.h"

#include <QDir>
#include <cmath>

namespace tarvex {

std::optional<bool> textToBool(const QString& text)
{
    const QString t = text.trimmed();
    if (t.compare(QStringLiteral("True"), Qt::CaseInsensitive) == 0) return true;
    if (t.compare(QStringLiteral("False"), Qt::CaseInsensitive) == 0) return false;
    if (const auto n = decimalNumber(t)) return *n != 0.0;
    return std::nullopt;
}

namespace {

QString where(const QString& archIni, const QString& key, const QString& value)
{
    return QDir::toNativeSeparators(archIni) + QStringLiteral(" [") + kSection + QStringLiteral("] ") + key +
           QStringLiteral("=\"") + value + QLatin1Char('"');
}

bool readBool(const QString& archIni, const QString& key)
{
    const QString stored = kv::ReadIniValue(archIni, kSection, key, false);
    const auto b = textToBool(stored);
    if (!b) {
        throw kv::AppError(13, QStringLiteral("Valor no válido en ") + where(archIni, key, stored) +
                                   QStringLiteral(": se espera True, False o un número"));
    }
    return *b;
}

// A whole number within [low, high], rounded as the settings' integers are.
int readInt(const QString& archIni, const QString& key, int def, int low, int high)
{
    const QString stored = kv::ReadIniValue(archIni, kSection, key, def);
    const auto n = decimalNumber(stored);
    if (!n) {
        throw kv::AppError(13, QStringLiteral("Valor no válido en ") + where(archIni, key, stored) +
                                   QStringLiteral(": se espera un número"));
    }
    const auto r = roundToInt32(*n);
    if (!r || *r < low || *r > high) {
        throw kv::AppError(6, QStringLiteral("Valor fuera de rango en ") + where(archIni, key, stored) +
                                  QStringLiteral(": se espera un número de ") + QString::number(low) +
                                  QStringLiteral(" a ") + QString::number(high));
    }
    return *r;
}

}  // namespace

void Cfg_Crg(const QString& archIni, const QString& programFolder, Settings& s)
{
    s.AplFix = readBool(archIni, QStringLiteral("AplFix"));
    s.BajSie = readBool(archIni, QStringLiteral("BajSie"));
    s.DirFix = kv::ReadIniValue(archIni, kSection, QStringLiteral("DirFix"), programFolder);
    s.DirTbj = kv::ReadIniValue(archIni, kSection, QStringLiteral("DirTbj"), programFolder);
    s.GrdLog = readBool(archIni, QStringLiteral("GrdLog"));
    s.Srv = kv::ReadIniValue(archIni, kSection, QStringLiteral("Srv"), QStringLiteral("Server"));
    s.TipCon = qint16(readInt(archIni, QStringLiteral("TipCon"), TipConFtp, -32768, 32767));
    s.Sfj = kv::ReadIniValue(archIni, kSection, QStringLiteral("Sfj"), QString());
    s.Pfj = kv::ReadIniValue(archIni, kSection, QStringLiteral("Pfj"), QString());
    s.EsperaRed = readInt(archIni, QStringLiteral("EsperaRed"), kEsperaRedDefault, 1, kEsperaRedMax);
    s.ClavePub = readClavePub(archIni);
    s.CertCA = kv::ReadIniValue(archIni, kSection, QStringLiteral("CertCA"), QString());
    if (!s.CertCA.isEmpty() && QDir::isRelativePath(s.CertCA)) s.CertCA = QDir(programFolder).filePath(s.CertCA);
}

QString readClavePub(const QString& archIni)
{
    const QString stored = kv::ReadIniValue(archIni, kSection, QStringLiteral("ClavePub"), QString()).trimmed();
    if (stored.isEmpty()) return {};
    QString why;
    if (!sign::PublicKey::fromBase64(stored, &why)) {
        throw kv::AppError(13, QStringLiteral("Valor no válido en ") + where(archIni, QStringLiteral("ClavePub"), stored) +
                                   QStringLiteral(": ") + why);
    }
    return stored;
}

bool Cfg_Grd(const QString& archIni, const Settings& s)
{
    bool ok = true;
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
    return ok;
}

}  // namespace tarvex
