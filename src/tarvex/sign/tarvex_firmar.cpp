// tarvex-firmar: the publisher's side of signed updates.
//
//   tarvex-firmar generar CLAVE               a new private key in CLAVE; ClavePub on standard output
//   tarvex-firmar firmar CLAVE CARPETA [--version V] [--serie N]
//                                             hashes of the packages into CARPETA/LSTCOMP.TXT, then
//                                             CARPETA/LSTCOMP.SIG for version folder V and series N
//   tarvex-firmar verificar CLAVEPUB CARPETA  checks a folder as an installation would
//
// Messages go to standard error in Spanish; the exit status is 0 only when the whole command was
// done, 1 when it failed, 2 when the command line is wrong.

#include "atomicfile.h"
#include "ed25519.h"
#include "error.h"
#include "file_hash.h"
#include "list_line.h"
#include "list_signature.h"
#include "ownfile.h"
#include "sysfile.h"
#include "textcodec.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <optional>

using namespace tarvex::sign;

namespace {

// The largest component list the tool signs: as large as tarvex takes one (complist.h).
constexpr qint64 kMaxListFile = 4 * 1024 * 1024;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char* const kUsageText =
    "uso:\n"
    "  tarvex-firmar generar CLAVE\n"
    "      Crea una clave privada Ed25519 nueva en el archivo CLAVE, legible solo por su dueño\n"
    "      (no sobrescribe un archivo que ya existe), y escribe en la salida estándar la clave\n"
    "      pública: el valor de ClavePub en la sección CFG de Tarvex.ini.\n"
    "  tarvex-firmar firmar CLAVE CARPETA [--version V] [--serie N]\n"
    "      Agrega (o reemplaza) en cada línea de CARPETA/LSTCOMP.TXT el SHA-256 de su paquete\n"
    "      N.V.ZIP, que debe estar en CARPETA, y firma la lista en CARPETA/LSTCOMP.SIG.\n"
    "      La firma vale solo para la carpeta de versión V del servidor (la que pide tarvex:\n"
    "      VrsSis seguido de Pfj, por ejemplo 5.0_w; por omisión el nombre de CARPETA, que\n"
    "      debe empezar con un número) y lleva la serie N, un número que solo crece de una\n"
    "      firma a la siguiente (por omisión la fecha y hora UTC, AAAAMMDDhhmmss): una\n"
    "      instalación rechaza una lista de serie menor que la mayor que ya aceptó.\n"
    "      Si falta un paquete o una línea no es válida no se escribe nada.\n"
    "  tarvex-firmar verificar CLAVEPUB CARPETA\n"
    "      Comprueba, como lo hará cada instalación, la firma de CARPETA/LSTCOMP.TXT con la clave\n"
    "      pública CLAVEPUB y el SHA-256 de cada paquete, y muestra la versión y la serie.\n";

void say(FILE* to, const QString& text)
{
    std::fputs(text.toUtf8().constData(), to);
    std::fputc('\n', to);
}
void error(const QString& text) { say(stderr, QStringLiteral("tarvex-firmar: ") + text); }

int usage(const QString& problem)
{
    error(problem);
    std::fputs(kUsageText, stderr);
    return kUsage;
}

// Standard output written whole, or the command failed (a full disk, a closed pipe).
bool flushOutput()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        error(QStringLiteral("no se pudo escribir en la salida estándar"));
        return false;
    }
    return true;
}

int generar(const QString& keyPath)
{
    const PrivateKey key = PrivateKey::generate();
    key.writeNewFile(keyPath);
    say(stdout, key.publicKeyBase64());
    if (!flushOutput()) return kFailed;
    error(QStringLiteral("clave privada escrita en ") + keyPath +
          QStringLiteral(" (solo su dueño puede leerla; guárdela a salvo); la clave pública, el valor de "
                         "ClavePub, va en la salida estándar"));
    return kOk;
}

// One component line of the list, read as the program reads it.
struct Component {
    QString name;
    qint32 version = 0;
    QString package;  // N.V.ZIP
};

// Reads the component of a line that is not blank; a problem is put in *problem instead.
std::optional<Component> readComponent(const QByteArray& bytes, QString* problem)
{
    const QString text = kv::bytesToText(bytes);
    const QStringView t = trimLine(text);
    const qsizetype bar = t.indexOf(u'|');
    if (bar < 0) {
        *problem = QStringLiteral("falta \"|\" entre el nombre y la versión: ") + t.toString();
        return std::nullopt;
    }
    Component c;
    c.name = t.first(bar).toString();
    const QString why = nameProblem(c.name);
    if (!why.isEmpty()) {
        *problem = why + QStringLiteral(": ") + t.toString();
        return std::nullopt;
    }
    const auto version = listVersion(t.sliced(bar + 1));
    if (!version) {
        *problem = QStringLiteral("la versión no cabe en un entero de 32 bits: ") + t.toString();
        return std::nullopt;
    }
    c.version = *version;
    c.package = packageFileName(c.name, c.version);
    return c;
}

bool readList(const QDir& folder, QByteArray* bytes)
{
    const QString path = folder.filePath(kListFileName);
    QString why;
    if (!QFileInfo(path).isFile()) {
        error(QStringLiteral("no existe la lista ") + path);
        return false;
    }
    if (!kv::readWholeFile(path, kMaxListFile, bytes, &why, kv::LinkAtName::Followed)) {
        error(QStringLiteral("no se pudo leer ") + path + QStringLiteral(": ") + why);
        return false;
    }
    return true;
}

bool checkFolder(const QString& folder)
{
    if (QFileInfo(folder).isDir()) return true;
    error(folder + QStringLiteral(" no es una carpeta"));
    return false;
}

// What the signature binds the list to: the version folder and the series, as given or by default.
std::optional<ListBinding> bindingFor(const QString& folderPath, const std::optional<QString>& version,
                                      const std::optional<QString>& serie)
{
    ListBinding b;
    if (version) {
        b.version = *version;
    } else {
        b.version = QFileInfo(QDir::cleanPath(QFileInfo(folderPath).absoluteFilePath())).fileName();
        if (b.version.isEmpty() || !b.version.front().isDigit()) {
            error(QStringLiteral("el nombre de la carpeta \"%1\" no empieza con un número: indique con --version la carpeta de "
                                 "versión para la que se firma la lista (VrsSis seguido de Pfj, por ejemplo --version 5.0_w)")
                      .arg(b.version));
            return std::nullopt;
        }
    }
    if (const QString why = versionProblem(b.version); !why.isEmpty()) {
        error(QStringLiteral("--version \"%1\" no es válida: %2").arg(b.version, why));
        return std::nullopt;
    }
    if (serie) {
        bool ok = !serie->isEmpty() && serie->size() <= 18;
        for (QChar c : *serie) ok = ok && c >= u'0' && c <= u'9';
        if (!ok) {
            error(QStringLiteral("--serie \"%1\" no es un número de 1 a 18 cifras").arg(*serie));
            return std::nullopt;
        }
        b.serie = serie->toULongLong();
    } else {
        b.serie = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddhhmmss")).toULongLong();
    }
    return b;
}

int firmar(const QString& keyPath, const QString& folderPath, const std::optional<QString>& version,
           const std::optional<QString>& serie)
{
    const PrivateKey key = PrivateKey::readFile(keyPath);
    if (!checkFolder(folderPath)) return kFailed;
    const QDir folder(folderPath);
    const auto binding = bindingFor(folderPath, version, serie);
    if (!binding) return kFailed;
    // A series lower than that of the signature in place would make every installation that took
    // it refuse the new list.
    QByteArray current;
    if (QFileInfo(folder.filePath(kSignatureFileName)).isFile() && kv::readWholeFile(folder.filePath(kSignatureFileName), kMaxSignatureFile, &current, nullptr, kv::LinkAtName::Followed)) {
        const auto before = readSignatureFile(current);
        if (before && before->binding.version == binding->version && before->binding.serie > binding->serie) {
            error(QStringLiteral("la serie %1 es menor que la de la firma actual de %2 (%3): las instalaciones que ya aceptaron "
                                 "esa lista rechazarían esta; no se escribió nada")
                      .arg(QString::number(binding->serie), folder.filePath(kSignatureFileName), QString::number(before->binding.serie)));
            return kFailed;
        }
    }
    QByteArray list;
    if (!readList(folder, &list)) return kFailed;

    // Every line is checked before anything is written, and every problem is reported at once.
    // Blank lines stay as they are; any other line must name a component whose package is in
    // the folder: a signed list vouches for every line in it.
    QByteArray signedList;
    QStringList problems;
    QStringList hashed;
    const QList<kv::FileLine> lines = kv::splitLinesWithEnds(list);
    for (qsizetype k = 0; k < lines.size(); ++k) {
        const kv::FileLine& line = lines[k];
        // The bytes as Latin-1: one character per byte, so the line is rebuilt byte for byte
        // whatever its encoding; every character the line's structure uses is ASCII.
        const QString latin = QString::fromLatin1(line.text);
        if (trimLine(latin).isEmpty()) {
            signedList += line.text + line.end;
            continue;
        }
        const QString where = QStringLiteral("línea %1: ").arg(k + 1);
        QString problem;
        const auto component = readComponent(line.text, &problem);
        if (!component) {
            problems << where + problem;
            continue;
        }
        const QString packagePath = folder.filePath(component->package);
        if (!QFileInfo(packagePath).isFile()) {
            problems << where + QStringLiteral("no existe el paquete ") + packagePath;
            continue;
        }
        QString hex;
        try {
            hex = fileSha256(packagePath);
        } catch (const kv::AppError& e) {
            problems << where + e.description();
            continue;
        }
        signedList += lineWithHash(latin, hex).toLatin1() + line.end;
        hashed << component->package + QStringLiteral(" sha256=") + hex;
    }
    if (!problems.isEmpty()) {
        for (const QString& p : problems) error(p);
        error(QStringLiteral("no se escribió nada: ") + folder.filePath(kListFileName) +
              QStringLiteral(" y su firma quedan como estaban"));
        return kFailed;
    }

    const QByteArray signature = signatureFileFor(key, *binding, signedList);
    QString why;
    if (!kv::writeFileAtomically(folder.filePath(kListFileName), signedList, &why)) {
        error(QStringLiteral("no se pudo escribir ") + folder.filePath(kListFileName) + QStringLiteral(": ") + why +
              QStringLiteral(" (la lista y su firma quedan como estaban)"));
        return kFailed;
    }
    if (!kv::writeFileAtomically(folder.filePath(kSignatureFileName), signature, &why)) {
        error(QStringLiteral("no se pudo escribir ") + folder.filePath(kSignatureFileName) + QStringLiteral(": ") + why +
              QStringLiteral(" (la lista ya tiene sus hashes pero no su firma: vuelva a firmar)"));
        return kFailed;
    }
    for (const QString& h : hashed) say(stdout, h);
    if (!flushOutput()) return kFailed;
    // One arg() for all: a folder named with "%1" stays as it is.
    error(QStringLiteral("%1 firmada para la versión %2, serie %3: %4 componentes; firma en %5")
              .arg(folder.filePath(kListFileName), binding->version, QString::number(binding->serie),
                   QString::number(hashed.size()), folder.filePath(kSignatureFileName)));
    return kOk;
}

int verificar(const QString& clavePub, const QString& folderPath)
{
    QString why;
    if (!PublicKey::fromBase64(clavePub, &why)) {
        error(QStringLiteral("CLAVEPUB no es válida: ") + why);
        return kFailed;
    }
    if (!checkFolder(folderPath)) return kFailed;
    const QDir folder(folderPath);
    QByteArray list;
    if (!readList(folder, &list)) return kFailed;
    const QString sigPath = folder.filePath(kSignatureFileName);
    QByteArray signature;
    if (!QFileInfo(sigPath).isFile()) {
        error(QStringLiteral("no existe la firma ") + sigPath);
        return kFailed;
    }
    if (!kv::readWholeFile(sigPath, kMaxSignatureFile, &signature, &why, kv::LinkAtName::Followed)) {
        error(QStringLiteral("no se pudo leer ") + sigPath + QStringLiteral(": ") + why);
        return kFailed;
    }
    const ListVerification v = verifyList(list, signature, clavePub);
    if (!v.ok()) {
        error(v.reason);
        return kFailed;
    }
    say(stdout, QStringLiteral("firma correcta: ") + folder.filePath(kListFileName));
    say(stdout, QStringLiteral("versión ") + v.binding.version);
    say(stdout, QStringLiteral("serie ") + QString::number(v.binding.serie));

    int problems = 0;
    const QList<kv::FileLine> lines = kv::splitLinesWithEnds(list);
    for (qsizetype k = 0; k < lines.size(); ++k) {
        const QString latin = QString::fromLatin1(lines[k].text);
        if (trimLine(latin).isEmpty()) continue;
        const QString where = QStringLiteral("línea %1: ").arg(k + 1);
        QString problem;
        const auto component = readComponent(lines[k].text, &problem);
        if (!component) {
            error(where + problem);
            ++problems;
            continue;
        }
        const LineHash expected = lineHash(latin);
        if (expected.state != LineHash::Present) {
            error(where + component->name +
                  (expected.state == LineHash::Absent ? QStringLiteral(" no tiene hash: una instalación con ClavePub "
                                                                       "no lo bajará")
                                                      : QStringLiteral(" tiene un campo sha256 mal formado")));
            ++problems;
            continue;
        }
        const QString packagePath = folder.filePath(component->package);
        if (!QFileInfo(packagePath).isFile()) {
            error(where + QStringLiteral("no existe el paquete ") + packagePath);
            ++problems;
            continue;
        }
        try {
            const HashCheck check = checkFileSha256(packagePath, expected.hex);
            if (!check.matches) {
                error(where + component->package + QStringLiteral(" no corresponde a la lista: sha256 esperado ") +
                      check.expected + QStringLiteral(", obtenido ") + check.actual);
                ++problems;
                continue;
            }
        } catch (const kv::AppError& e) {
            error(where + e.description());
            ++problems;
            continue;
        }
        say(stdout, component->package + QStringLiteral(" correcto"));
    }
    if (!flushOutput()) return kFailed;
    if (problems > 0) {
        error(QStringLiteral("%1 línea(s) con problemas").arg(problems));
        return kFailed;
    }
    return kOk;
}

}  // namespace

int main(int argc, char** argv)
{
    // The private key is the publisher's secret: a crash never writes it into a core file.
    if (!kv::disableCoreDumps())
        error(QStringLiteral("no se pudieron desactivar los volcados de memoria (core): ") + kv::errnoText(errno));
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QFile::decodeName(argv[i]);
    if (args.isEmpty()) return usage(QStringLiteral("falta la orden"));
    const QString command = args.takeFirst();
    if (command == QStringLiteral("-h") || command == QStringLiteral("--help") || command == QStringLiteral("ayuda")) {
        std::fputs(kUsageText, stdout);
        return flushOutput() ? kOk : kFailed;
    }
    try {
        if (command == QStringLiteral("generar")) {
            if (args.size() != 1) return usage(QStringLiteral("generar lleva un argumento: CLAVE"));
            return generar(args[0]);
        }
        if (command == QStringLiteral("firmar")) {
            std::optional<QString> version, serie;
            QStringList plain;
            for (qsizetype i = 0; i < args.size(); ++i) {
                const QString& a = args[i];
                std::optional<QString>* option = a == QStringLiteral("--version") ? &version
                                                 : a == QStringLiteral("--serie") ? &serie
                                                                                  : nullptr;
                if (!option) {
                    if (a.startsWith(QStringLiteral("--"))) return usage(QStringLiteral("opción desconocida: ") + a);
                    plain << a;
                    continue;
                }
                if (*option) return usage(a + QStringLiteral(" aparece dos veces"));
                if (i + 1 >= args.size()) return usage(a + QStringLiteral(" lleva un valor"));
                *option = args[++i];
            }
            if (plain.size() != 2) return usage(QStringLiteral("firmar lleva dos argumentos: CLAVE CARPETA"));
            return firmar(plain[0], plain[1], version, serie);
        }
        if (command == QStringLiteral("verificar")) {
            if (args.size() != 2) return usage(QStringLiteral("verificar lleva dos argumentos: CLAVEPUB CARPETA"));
            return verificar(args[0], args[1]);
        }
    } catch (const kv::AppError& e) {
        error(e.description());
        return kFailed;
    } catch (const std::exception& e) {
        error(QString::fromLocal8Bit(e.what()));
        return kFailed;
    }
    return usage(QStringLiteral("orden desconocida: ") + command);
}
