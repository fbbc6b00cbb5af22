#pragma once
// The updater's settings: section CFG of <program folder>/Tarvex.ini, read at start-up in a fixed
// order and written back by the configuration dialog.

#include <QString>
#include <optional>

namespace tarvex {

// Connection types (key TipCon).
enum TipConValue : qint16 { TipConFtp = 1, TipConHttp = 2, TipConDirectorio = 3, TipConHttp2 = 4 };

// The settings as the program holds them. The initial values (false, 0, empty) are what a key
// keeps when reading stops before it.
struct Settings {
    bool AplFix = false;   // queue LTMP and APFX after the component list
    bool BajSie = false;   // fetch a file even when it is already in the working folder
    QString DirFix;        // fix folder
    QString DirTbj;        // working folder root
    bool GrdLog = false;   // also write the log to the daily file
    QString Srv;           // server host (FTP, HTTP) or source folder (Directorio)
    qint16 TipCon = 0;     // connection type
    QString Sfj;           // path segment after the server in HTTP addresses
    QString Pfj;           // text after the version in the server's folder name
    int EsperaRed = 60;    // seconds a network wait may stay silent (not shown in the dialog)
    int VelMin = 1024;     // bytes per second a transfer must average over EsperaRed seconds; 0: no
                           // bound (not shown in the dialog)
    QString ClavePub;      // the publisher's public key (base64); set, the run checks the signed
                           // list and the packages (not shown in the dialog)
    QString CertCA;        // PEM file of authorities trusted for https besides the system's (not in the dialog)
    QString MetricasProm;  // folder where every unattended run writes tarvex.prom (not in the dialog)
    QString Proxy;         // empty (no proxy), "sistema" or http://[usuario:clave@]servidor:puerto; the
                           // clave comes from the key Proxy itself or, encrypted, from ClaveProxy
};

inline const QString kSection = QStringLiteral("CFG");
// The folder of the registry that holds "VrsSis" and the component versions.
inline const QString kSuiteKey = QStringLiteral("Software\\Norvane\\Orbelix Pro\\");
inline constexpr int kEsperaRedDefault = 60;
inline constexpr int kEsperaRedMax = 86400;
inline constexpr int kVelMinDefault = 1024;
inline constexpr int kVelMinMax = 1 << 30;

// Reads AplFix, BajSie, DirFix, DirTbj, GrdLog, Srv, TipCon, Sfj, Pfj, then EsperaRed, VelMin,
// ClavePub, CertCA, MetricasProm and Proxy, in this order, each with its default (the folders
// default to the program folder, Srv to "Server", TipCon to 1, CertCA and MetricasProm to none; a
// relative CertCA or MetricasProm is taken from the program folder; MetricasProm must be a folder
// that exists). Values are read whole, never cut. Booleans are the words True and False or decimal
// numbers (0 false, any other true); TipCon is a decimal number rounded to a 16-bit integer; a
// text holding a control character is not valid, and neither is a Proxy that is not empty,
// "sistema" or an http:// address with a port (its password is never shown in the message). The
// proxy's password is either part of Proxy or, encrypted with the suite's key (ClaveSuite, by
// default the key built into the programs), the value of ClaveProxy, which then needs a user in
// Proxy and no password there; a ClaveProxy that does not decrypt with that key is not valid. A
// file that is there but cannot be read throws kv::AppError (75); at the first value that does not
// convert it throws kv::AppError (13, or 6 out of range, 76 for a folder that does not exist),
// leaving that key and the later ones as they were in *s. The folders are returned as stored (see
// Dir_Cmpl).
void Cfg_Crg(const QString& archIni, const QString& programFolder, Settings& s);

// Writes the keys in the order AplFix, BajSie, GrdLog, TipCon, Sfj, Pfj, DirFix, DirTbj,
// Srv, then Proxy (also in the dialog): its address without the password, and the password
// encrypted with the file's suite key in ClaveProxy (empty without one). EsperaRed, VelMin, ClavePub, CertCA, MetricasProm and any
// other key of the file are left as they are. Returns false when a key could not be written.
bool Cfg_Grd(const QString& archIni, const Settings& s);

// The installed system version, "VrsSis" of the suite's registry key, trimmed. It names the
// working folder of every run (DirTbj + VrsSis) and the server's version folder, so a registry
// that cannot be read, a missing or empty value, or one that is not a plain folder name ("..",
// a separator, a control character) throws kv::AppError naming the registry file: a run without
// it would work in DirTbj itself (the program folder by default).
QString readVrsSis();
// Why a text cannot be the installed system version; empty when it can.
QString vrsSisProblem(const QString& vrsSis);

// ClavePub as stored: the empty text when the key is missing or blank (checking off); otherwise
// the base64 text of an Ed25519 public key (32 bytes), blanks around it removed. Anything else
// throws kv::AppError (13): a key that cannot check a signature must never turn checking off.
QString readClavePub(const QString& archIni);

// The conversions of stored texts, exposed for the tests. Nothing when the text does not convert.
std::optional<bool> textToBool(const QString& text);

}  // namespace tarvex
